// Staff accounts for administrators.
#include "auth/staff_accounts.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

// The errors of staff accounts as the API shows them.
void writeStaffError(http::ResponseWriter& w, const Error& err) {
  // Errors are checked in this order and the first match answers. Only ErrInvalidStaff passes the
  // auth layer's own text to the client; the others get fixed messages, and any unmatched error
  // ends in serverError.
  if (Is(err, auth::ErrInvalidStaff)) return writeError(w, 400, "data_tidak_valid", err.text());
  if (Is(err, auth::ErrUsernameTaken)) return writeError(w, 409, "username_dipakai", "Username ini sudah dipakai.");
  if (Is(err, auth::ErrStaffNotFound)) {
    return writeError(w, 404, "staf_tidak_ditemukan", "Akun staf tidak ditemukan.");
  }
  // ErrLastAdmin and ErrDeactivateSelf share status 409 with ErrUsernameTaken, so the client tells
  // them apart by the code string, not the status.
  if (Is(err, auth::ErrLastAdmin)) {
    return writeError(w, 409, "admin_terakhir",
                      "Harus tetap ada minimal satu admin aktif. Jadikan staf lain admin dulu.");
  }
  if (Is(err, auth::ErrDeactivateSelf)) {
    return writeError(w, 409, "akun_sendiri", "Kamu tidak bisa menonaktifkan akunmu sendiri.");
  }
  if (Is(err, auth::ErrResetSelf)) {
    return writeError(w, 409, "akun_sendiri_reset",
                      "Akunmu sendiri tidak ikut di-reset. Hapus centang pada akunmu, atau ganti passwordmu lewat "
                      "tombol Reset password di barisnya.");
  }
  serverError(w, err);
}

// Used when the body cannot be read within the limit or does not parse, before the auth layer
// runs. It shares the code data_tidak_valid with ErrInvalidStaff but has its own message.
void writeBadStaffBody(http::ResponseWriter& w) { writeError(w, 400, "data_tidak_valid", "Data staf rusak."); }

// The generated password goes back as {"password": ...} with status 200; create and reset both
// answer this way.
void writePassword(http::ResponseWriter& w, std::string_view password) {
  JsonWriter j;
  j.beginObject().field("password", password).endObject();
  writeJSON(w, 200, j.str());
}

}  // namespace

void Server::handleStaffList(http::Request& r, http::ResponseWriter& w) {
  auto rows = auth::ListStaff(db_);
  if (!rows) return writeStaffError(w, rows.error());
  JsonWriter j;
  // The caller's username comes from the Staff value on the request, which is read here without a
  // null check; the list writer receives it along with the rows.
  auth::WriteStaffList(j, *rows, r.Value<auth::Staff>()->username);
  writeJSON(w, 200, j.str());
}

void Server::handleStaffCreate(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  // A failed read and an unparsable body both end in nullopt, so both get writeBadStaffBody.
  auto in = body ? auth::ParseStaffInput(*body) : std::nullopt;
  if (!in) return writeBadStaffBody(w);
  // The acting username and the current time go to the auth layer with the new account's fields;
  // on success the result holds the password that is sent back.
  auto password = auth::CreateStaff(db_, r.Value<auth::Staff>()->username, now(), in->username, in->name, in->roles);
  if (!password) return writeStaffError(w, password.error());
  writePassword(w, *password);
}

void Server::handleStaffUpdate(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto in = body ? auth::ParseStaffInput(*body) : std::nullopt;
  if (!in) return writeBadStaffBody(w);
  // The target account is the {username} path parameter, passed separately from the parsed input.
  auto s = auth::UpdateStaff(db_, r.Value<auth::Staff>()->username, r.PathParam("username"), now(), *in);
  if (!s) return writeStaffError(w, s.error());
  writeOK(w);
}

void Server::handleStaffActive(http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto active = body ? auth::ParseActiveRequest(*body) : std::nullopt;
  if (!active) return writeError(w, 400, "data_tidak_valid", "Pilih aktif atau nonaktif.");
  auto s = auth::SetStaffActive(db_, r.Value<auth::Staff>()->username, r.PathParam("username"), *active, now());
  if (!s) return writeStaffError(w, s.error());
  writeOK(w);
}

void Server::handleStaffPassword(http::Request& r, http::ResponseWriter& w) {
  // No body is read: the caller and the target are all the reset needs, though the route still
  // declares LimitSingle.
  auto password = auth::ResetStaffPassword(db_, r.Value<auth::Staff>()->username, r.PathParam("username"), now());
  if (!password) return writeStaffError(w, password.error());
  writePassword(w, *password);
}

std::span<const Route> Server::staffRoutes() {
  // The create and reset rows, the two that answer with a password, add Lane::Login; the other
  // rows leave that field at its default.
  static const Route rows[] = {
    {"GET", "/api/panel/admin/staff", Access::Staff, 0, false, &Server::handleStaffList},
    {"POST", "/api/panel/admin/staff", Access::Staff, LimitSingle, false, &Server::handleStaffCreate, Lane::Login},
    {"PUT", "/api/panel/admin/staff/{username}", Access::Staff, LimitSingle, false, &Server::handleStaffUpdate},
    {"POST", "/api/panel/admin/staff/{username}/active", Access::Staff, LimitSingle, false, &Server::handleStaffActive},
    {"POST", "/api/panel/admin/staff/{username}/password", Access::Staff, LimitSingle, false,
     &Server::handleStaffPassword, Lane::Login},
  };
  // The array is static, so the span stays valid after return.
  return rows;
}

}  // namespace tavi::server
