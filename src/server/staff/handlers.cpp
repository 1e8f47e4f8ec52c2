// Staff accounts for administrators, and every staff member's own password.
#include <string>

#include <fmt/core.h>

#include "auth/staff_accounts.h"
#include "auth/throttle.h"
#include "base/text.h"
#include "roster/roster.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"
#include "sheet/write.h"
#include "system/settings.h"

namespace tavi::server::staff {

namespace {

// The errors of staff accounts as the API shows them.
constexpr ErrorAnswer kErrors[] = {
    // The account rules' own messages are made for the form.
    {&auth::ErrInvalidStaff, 400, code::kDataTidakValid, ""},
    {&auth::ErrUsernameTaken, 409, code::kUsernameDipakai, "Username ini sudah dipakai."},
    {&auth::ErrStaffNotFound, 404, code::kStafTidakDitemukan, "Akun staf tidak ditemukan."},
    {&auth::ErrLastAdmin, 409, code::kAdminTerakhir,
     "Harus tetap ada minimal satu admin aktif. Jadikan staf lain admin dulu."},
    {&auth::ErrDeactivateSelf, 409, code::kAkunSendiri, "Kamu tidak bisa menonaktifkan akunmu sendiri."},
    {&auth::ErrResetSelf, 409, code::kAkunSendiriReset,
     "Akunmu sendiri tidak ikut di-reset. Hapus centang pada akunmu, atau ganti passwordmu lewat tombol Reset "
     "password di barisnya."},
    // A mistyped field of a form, not a missing right: the panel shows it under the form.
    {&auth::ErrWrongCurrentPassword, 400, code::kPasswordSalah, "Password lama salah."},
};

// Maps the error through kErrors above. For example, ErrLastAdmin becomes 409 "admin_terakhir"
// with its fixed message.
void writeStaffError(http::ResponseWriter& w, const Error& err) { writeMapped(w, err, kErrors); }

void writeBadStaffBody(http::ResponseWriter& w) { writeError(w, 400, code::kDataTidakValid, "Data staf rusak."); }

// Create and reset both answer 200 {"password": ...} with the password they generated, so the
// panel can show it once.
void writePassword(http::ResponseWriter& w, std::string_view password) {
  JsonWriter j;
  j.beginObject().field("password", password).endObject();
  writeJSON(w, 200, j.str());
}

}  // namespace

void handleStaffList(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto rows = auth::ListStaff(c.db);
  if (!rows) return writeStaffError(w, rows.error());
  JsonWriter j;
  // The caller's username goes to the list writer so their own row can be told apart.
  auth::WriteStaffList(j, *rows, r.Value<auth::Staff>()->username);
  writeJSON(w, 200, j.str());
}

void handleStaffCreate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStaffInput(*body) : std::nullopt;
  if (!in) return writeBadStaffBody(w);
  // CreateStaff records the acting administrator and `now`, and returns the new account's
  // generated password. An invalid or taken username comes back as 400 or 409 through kErrors.
  auto password = auth::CreateStaff(c.db, r.Value<auth::Staff>()->username, c.now(), in->username, in->name, in->roles);
  if (!password) return writeStaffError(w, password.error());
  writePassword(w, *password);
}

void handleStaffUpdate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStaffInput(*body) : std::nullopt;
  if (!in) return writeBadStaffBody(w);
  // The acting staff member comes from the request; the account being changed comes from the
  // {username} path segment.
  auto s = auth::UpdateStaff(c.db, r.Value<auth::Staff>()->username, r.PathParam("username"), c.now(), *in);
  if (!s) return writeStaffError(w, s.error());
  writeOK(w);
}

void handleStaffActive(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto active = body ? auth::ParseActiveRequest(*body) : std::nullopt;
  if (!active) return writeError(w, 400, code::kDataTidakValid, "Pilih aktif atau nonaktif.");
  // Turning off one's own account or the last active admin is refused by SetStaffActive and
  // answers 409 through kErrors.
  auto s = auth::SetStaffActive(c.db, r.Value<auth::Staff>()->username, r.PathParam("username"), *active, c.now());
  if (!s) return writeStaffError(w, s.error());
  writeOK(w);
}

void handleStaffPassword(Context& c, http::Request& r, http::ResponseWriter& w) {
  // No body is read: the server picks the new password and returns it.
  auto password = auth::ResetStaffPassword(c.db, r.Value<auth::Staff>()->username, r.PathParam("username"), c.now());
  if (!password) return writeStaffError(w, password.error());
  writePassword(w, *password);
}

// Any staff member changes their own password. A wrong current password counts as a failed login
// of the account from this address: a session left open does not give unlimited guesses.
void handleOwnPassword(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParsePasswordChange(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakValid, "Isi password lama dan password baru.");
  const auth::Staff& me = *r.Value<auth::Staff>();
  const int64_t t = c.now();
  // The throttle is keyed by the account and the client's host. Begin is asked before the password
  // is checked, so a blocked caller never reaches ChangeOwnPassword.
  auto attempt = c.staffThrottle.Begin(me.username, auth::ClientHost(r.RemoteAddr()), t);
  if (!attempt.Allowed()) {
    // Retry-After and the message carry the same number of seconds.
    w.Header().Set("Retry-After", std::to_string(attempt.WaitSeconds()));
    return writeError(w, 429, code::kTerlaluSering,
                      fmt::format("Terlalu banyak percobaan password yang salah. Coba lagi dalam {} detik.",
                                  attempt.WaitSeconds()));
  }
  auto s = auth::ChangeOwnPassword(c.db, me, bearerToken(r), in->current, in->chosen, t);
  if (!s) {
    // Only a wrong current password counts as a failed attempt. Other errors, such as a new
    // password the rules refuse, record nothing.
    if (Is(s.error(), auth::ErrWrongCurrentPassword)) attempt.Failed(t);
    return writeStaffError(w, s.error());
  }
  // A successful change is recorded with the throttle, using the same `t` the attempt began with.
  attempt.Succeeded(t);
  writeOK(w);
}

// The account sheet: the chosen accounts get new passwords, and the sheet that carries them is
// built inside the same transaction, so a sheet that cannot be built leaves every password and
// session as it was.
void handleStaffExport(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto names = body ? auth::ParseExportRequest(*body) : std::nullopt;
  if (!names) return writeError(w, 400, code::kDataTidakValid, "Pilih akun yang mau diekspor.");
  auto school = system::GetSetting(c.db, "school_name");
  if (!school) return serverError(w, school.error());
  auto url = system::GetSetting(c.db, "server_url");
  if (!url) return serverError(w, url.error());
  std::string base(text::TrimSpace(*url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The server speaks plain HTTP; an address the school set (perhaps https behind a proxy) wins.
  if (base.empty()) base = "http://" + r.Header().Get("Host");
  const std::string panel = base + "/panel.html";
  const int64_t now = c.now();
  std::string bytes;
  // The callback builds the sheet from the new credentials inside the reset. When it returns Fail,
  // the whole reset fails and `bytes` stays empty; `bytes` is only filled on success.
  auto creds = auth::ResetStaffPasswords(c.db, r.Value<auth::Staff>()->username, *names, now,
                                         [&](std::span<const auth::StaffCredential> list) -> Status {
                                           auto b = roster::StaffExcel(list, *school, panel, now);
                                           if (!b) return Fail(b.error());
                                           bytes = std::move(*b);
                                           return {};
                                         });
  if (!creds) return writeStaffError(w, creds.error());
  // The sheet carries the new passwords in plain text, so it must not be stored in any cache.
  w.Header().Set("Cache-Control", "no-store");
  // The file name comes from sheet::FileName("akun", "staf", now), using the same `now` the
  // passwords were reset at.
  writeXLSX(w, sheet::FileName("akun", "staf", now), bytes);
}

Area Rows() {
  static const Route rows[] = {
    {"GET", "/api/panel/admin/staff", Access::Staff, 0, false, &handleStaffList},
    {"POST", "/api/panel/admin/staff", Access::Staff, LimitSingle, false, &handleStaffCreate, Lane::Login},
    {"PUT", "/api/panel/admin/staff/{username}", Access::Staff, LimitSingle, false, &handleStaffUpdate},
    {"POST", "/api/panel/admin/staff/{username}/active", Access::Staff, LimitSingle, false, &handleStaffActive},
    {"POST", "/api/panel/admin/staff/{username}/password", Access::Staff, LimitSingle, false,
     &handleStaffPassword, Lane::Login},
    {"POST", "/api/panel/password", Access::Staff, LimitSingle, false, &handleOwnPassword, Lane::Login},
    {"POST", "/api/panel/admin/staff/export", Access::Staff, LimitSingle, false, &handleStaffExport, Lane::Login},
  };
  // Staff has no rows waiting to be built.
  return {"staff", rows};
}

}  // namespace tavi::server::staff
