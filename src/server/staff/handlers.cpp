// Staff accounts for administrators.
#include "auth/staff_accounts.h"
#include "base/text.h"
#include "roster/roster.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"
#include "sheet/write.h"
#include "system/settings.h"

namespace tavi::server::staff {

namespace {

// The errors of staff accounts as the API shows them.
void writeStaffError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, auth::ErrInvalidStaff)) return writeError(w, 400, code::kDataTidakValid, err.text());
  if (Is(err, auth::ErrUsernameTaken)) return writeError(w, 409, code::kUsernameDipakai, "Username ini sudah dipakai.");
  if (Is(err, auth::ErrStaffNotFound)) {
    return writeError(w, 404, code::kStafTidakDitemukan, "Akun staf tidak ditemukan.");
  }
  if (Is(err, auth::ErrLastAdmin)) {
    return writeError(w, 409, code::kAdminTerakhir,
                      "Harus tetap ada minimal satu admin aktif. Jadikan staf lain admin dulu.");
  }
  if (Is(err, auth::ErrDeactivateSelf)) {
    return writeError(w, 409, code::kAkunSendiri, "Kamu tidak bisa menonaktifkan akunmu sendiri.");
  }
  if (Is(err, auth::ErrResetSelf)) {
    return writeError(w, 409, code::kAkunSendiriReset,
                      "Akunmu sendiri tidak ikut di-reset. Hapus centang pada akunmu, atau ganti passwordmu lewat "
                      "tombol Reset password di barisnya.");
  }
  serverError(w, err);
}

void writeBadStaffBody(http::ResponseWriter& w) { writeError(w, 400, code::kDataTidakValid, "Data staf rusak."); }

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
  auth::WriteStaffList(j, *rows, r.Value<auth::Staff>()->username);
  writeJSON(w, 200, j.str());
}

void handleStaffCreate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStaffInput(*body) : std::nullopt;
  if (!in) return writeBadStaffBody(w);
  auto password = auth::CreateStaff(c.db, r.Value<auth::Staff>()->username, c.now(), in->username, in->name, in->roles);
  if (!password) return writeStaffError(w, password.error());
  writePassword(w, *password);
}

void handleStaffUpdate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStaffInput(*body) : std::nullopt;
  if (!in) return writeBadStaffBody(w);
  auto s = auth::UpdateStaff(c.db, r.Value<auth::Staff>()->username, r.PathParam("username"), c.now(), *in);
  if (!s) return writeStaffError(w, s.error());
  writeOK(w);
}

void handleStaffActive(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto active = body ? auth::ParseActiveRequest(*body) : std::nullopt;
  if (!active) return writeError(w, 400, code::kDataTidakValid, "Pilih aktif atau nonaktif.");
  auto s = auth::SetStaffActive(c.db, r.Value<auth::Staff>()->username, r.PathParam("username"), *active, c.now());
  if (!s) return writeStaffError(w, s.error());
  writeOK(w);
}

void handleStaffPassword(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto password = auth::ResetStaffPassword(c.db, r.Value<auth::Staff>()->username, r.PathParam("username"), c.now());
  if (!password) return writeStaffError(w, password.error());
  writePassword(w, *password);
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
  auto creds = auth::ResetStaffPasswords(c.db, r.Value<auth::Staff>()->username, *names, now,
                                         [&](std::span<const auth::StaffCredential> list) -> Status {
                                           auto b = roster::StaffExcel(list, *school, panel, now);
                                           if (!b) return Fail(b.error());
                                           bytes = std::move(*b);
                                           return {};
                                         });
  if (!creds) return writeStaffError(w, creds.error());
  w.Header().Set("Cache-Control", "no-store");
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
    {"POST", "/api/panel/admin/staff/export", Access::Staff, LimitSingle, false, &handleStaffExport, Lane::Login},
  };
  return {"staff", rows};
}

}  // namespace tavi::server::staff
