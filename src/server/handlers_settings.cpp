// The first-run setup wizard, the settings page and the QR code of an address.
#include "auth/session.h"
#include "auth/staff_accounts.h"
#include "config/buildinfo.h"
#include "server/respond.h"
#include "server/server.h"
#include "system/qr.h"
#include "system/settings.h"
#include "system/setup.h"

namespace tavi::server {

namespace {

// The errors of the setup wizard and the settings page as the API shows them.
void writeSetupError(http::ResponseWriter& w, const Error& err) {
  // ErrSetupDone gives a 409 that points the user to the admin login.
  if (Is(err, system::ErrSetupDone)) {
    return writeError(w, 409, "setup_selesai", "Setup awal sudah dilakukan. Masuk dengan akun admin.");
  }
  // Validation failures send err.text() to the client as the message, so wording from the setup
  // and account code reaches the user.
  if (Is(err, system::ErrInvalidSetup) || Is(err, auth::ErrInvalidStaff)) {
    return writeError(w, 400, "isian_tidak_valid", err.text());
  }
  serverError(w, err);
}

// Candidate addresses are built from the request's Host header and the machine's local addresses.
std::vector<std::string> suggestedURLs(const http::Request& r) {
  return system::SuggestedURLs(r.Header().Get("Host"), system::LocalAddresses());
}

}  // namespace

// Reports whether setup is needed. Address suggestions are computed only when it is; otherwise an
// empty list is sent.
void Server::handleSetupStatus(http::Request& r, http::ResponseWriter& w) {
  auto needed = system::NeedsSetup(db_);
  if (!needed) return serverError(w, needed.error());
  JsonWriter j;
  system::WriteSetupStatus(j, *needed, *needed ? suggestedURLs(r) : std::vector<std::string>{});
  writeJSON(w, 200, j.str());
}

void Server::handleSetup(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  // A missing body and a body that ParseSetupInput rejects get the same 400.
  auto in = body ? system::ParseSetupInput(*body) : std::nullopt;
  if (!in) return writeError(w, 400, "data_tidak_lengkap", "Data wizard rusak. Muat ulang halaman.");
  const int64_t t = now();
  // CompleteSetup returns the new administrator's username, which is then used for the login.
  auto username = system::CompleteSetup(db_, t, *in);
  if (!username) return writeSetupError(w, username.error());
  // The new administrator goes straight into the panel, through the same login as ever.
  auto login = auth::LoginStaff(db_, *username, in->adminPassword, t);
  // CompleteSetup has already succeeded at this point, so a login failure gives 500 without
  // undoing the setup.
  if (!login) return serverError(w, login.error());
  JsonWriter j;
  auth::WriteStaffLoginResponse(j, *login);
  writeJSON(w, 200, j.str());
}

void Server::handleSettings(http::Request& r, http::ResponseWriter& w) {
  auto settings = system::GetServerSettings(db_);
  if (!settings) return serverError(w, settings.error());
  JsonWriter j;
  system::WriteSettingsPage(j, *settings, suggestedURLs(r), buildinfo::Get());
  writeJSON(w, 200, j.str());
}

// Saves settings as the calling staff. Errors go through writeSetupError, so validation text
// reaches the client in the same way as during setup.
void Server::handleSaveSettings(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? system::ParseServerSettings(*body) : std::nullopt;
  if (!in) return writeError(w, 400, "data_tidak_lengkap", "Data pengaturan rusak. Muat ulang halaman.");
  auto saved = system::UpdateServerSettings(db_, r.Value<auth::Staff>()->username, now(), *in);
  if (!saved) return writeSetupError(w, saved.error());
  JsonWriter j;
  system::WriteSettingsSaved(j, *saved);
  writeJSON(w, 200, j.str());
}

void Server::handleQR(http::Request& r, http::ResponseWriter& w) {
  auto png = system::QRCodePNG(r.Query("text"));
  if (!png) {
    // Only ErrInvalidQRText becomes a 400; any other failure is a server error.
    if (Is(png.error(), system::ErrInvalidQRText)) {
      return writeError(w, 400, "alamat_tidak_valid", "Alamat untuk QR harus berupa http:// atau https://.");
    }
    return serverError(w, png.error());
  }
  w.Header().Set("Content-Type", "image/png");
  // The PNG for a given text can be cached by the browser only, for an hour.
  w.Header().Set("Cache-Control", "private, max-age=3600");
  w.Write(*png);
}

// Both setup routes are public. The POST runs in Lane::Login because it hashes a password.
std::span<const Route> Server::settingsRoutes() {
  static const Route rows[] = {
    {"GET", "/api/setup", Access::Public, 0, false, &Server::handleSetupStatus},
    // Setup hashes the first administrator's password.
    {"POST", "/api/setup", Access::Public, LimitSingle, false, &Server::handleSetup, Lane::Login},
    {"GET", "/api/panel/qr.png", Access::Staff, 0, false, &Server::handleQR},
    {"GET", "/api/panel/admin/settings", Access::Staff, 0, false, &Server::handleSettings},
    {"PUT", "/api/panel/admin/settings", Access::Staff, LimitSingle, false, &Server::handleSaveSettings},
  };
  return rows;
}

}  // namespace tavi::server
