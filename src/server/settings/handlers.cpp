// The first-run setup wizard, the settings page and the QR code of an address.
#include "auth/session.h"
#include "auth/staff_accounts.h"
#include "config/buildinfo.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"
#include "system/qr.h"
#include "system/settings.h"
#include "system/setup.h"

namespace tavi::server::settings {

namespace {

// The errors of the setup wizard and the settings page as the API shows them.
void writeSetupError(http::ResponseWriter& w, const Error& err) {
  // Setup that has already finished answers 409, so the wizard can send the user to the login.
  // Input the setup or account rules refuse answers 400 with the error's own text. Any other error
  // answers 500.
  if (Is(err, system::ErrSetupDone)) {
    return writeError(w, 409, code::kSetupSelesai, "Setup awal sudah dilakukan. Masuk dengan akun admin.");
  }
  if (Is(err, system::ErrInvalidSetup) || Is(err, auth::ErrInvalidStaff)) {
    return writeError(w, 400, code::kIsianTidakValid, err.text());
  }
  serverError(w, err);
}

// The addresses offered to devices come from the Host header this client used, together with the
// machine's local addresses.
std::vector<std::string> suggestedURLs(const http::Request& r) {
  return system::SuggestedURLs(r.Header().Get("Host"), system::LocalAddresses());
}

}  // namespace

void handleSetupStatus(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto needed = system::NeedsSetup(c.db);
  if (!needed) return serverError(w, needed.error());
  JsonWriter j;
  // Addresses are suggested only while setup is still needed. Once it is done, the status carries
  // an empty list.
  system::WriteSetupStatus(j, *needed, *needed ? suggestedURLs(r) : std::vector<std::string>{});
  writeJSON(w, 200, j.str());
}

void handleSetup(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  // A body that cannot be read within LimitSingle and a body that does not parse both end in the
  // same 400.
  auto in = body ? system::ParseSetupInput(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakLengkap, "Data wizard rusak. Muat ulang halaman.");
  const int64_t t = c.now();
  // One timestamp `t` serves both the setup and the login that follows it.
  auto username = system::CompleteSetup(c.db, t, *in);
  if (!username) return writeSetupError(w, username.error());
  // The new administrator goes straight into the panel, through the same login as ever.
  auto login = auth::LoginStaff(c.db, *username, in->adminPassword, t);
  // A failed login here answers 500 even though CompleteSetup has already succeeded.
  if (!login) return serverError(w, login.error());
  JsonWriter j;
  auth::WriteStaffLoginResponse(j, *login);
  writeJSON(w, 200, j.str());
}

void handleSettings(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto settings = system::GetServerSettings(c.db);
  if (!settings) return serverError(w, settings.error());
  JsonWriter j;
  system::WriteSettingsPage(j, *settings, suggestedURLs(r), buildinfo::Get());
  writeJSON(w, 200, j.str());
}

void handleSaveSettings(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? system::ParseServerSettings(*body) : std::nullopt;
  if (!in) return writeError(w, 400, code::kDataTidakLengkap, "Data pengaturan rusak. Muat ulang halaman.");
  // The staff member comes from the request, where the staff wrapper of this Access::Staff row put
  // it.
  auto saved = system::UpdateServerSettings(c.db, r.Value<auth::Staff>()->username, c.now(), *in);
  // Save errors go through the setup mapping, so settings the rules refuse answer 400 with their
  // own text.
  if (!saved) return writeSetupError(w, saved.error());
  JsonWriter j;
  system::WriteSettingsSaved(j, *saved);
  writeJSON(w, 200, j.str());
}

void handleQR(Context&, http::Request& r, http::ResponseWriter& w) {
  auto png = system::QRCodePNG(r.Query("text"));
  if (!png) {
    // Only ErrInvalidQRText is the caller's fault (400). Any other failure to render answers 500.
    if (Is(png.error(), system::ErrInvalidQRText)) {
      return writeError(w, 400, code::kAlamatTidakValid, "Alamat untuk QR harus berupa http:// atau https://.");
    }
    return serverError(w, png.error());
  }
  w.Header().Set("Content-Type", "image/png");
  // The image is the same for the same text, so the browser may keep it privately for an hour.
  w.Header().Set("Cache-Control", "private, max-age=3600");
  w.Write(*png);
}

Area Rows() {
  static const Route rows[] = {
    {"GET", "/api/setup", Access::Public, 0, false, &handleSetupStatus},
    // Setup hashes the first administrator's password.
    {"POST", "/api/setup", Access::Public, LimitSingle, false, &handleSetup, Lane::Login},
    {"GET", "/api/panel/qr.png", Access::Staff, 0, false, &handleQR},
    {"GET", "/api/panel/admin/settings", Access::Staff, 0, false, &handleSettings},
    {"PUT", "/api/panel/admin/settings", Access::Staff, LimitSingle, false, &handleSaveSettings},
  };
  // Settings has no rows waiting to be built.
  return {"settings", rows, {}};
}

}  // namespace tavi::server::settings
