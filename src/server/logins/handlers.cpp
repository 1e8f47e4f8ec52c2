// Logins, identity and logout of students and staff, and the health probe.
#include <fmt/core.h>

#include "auth/session.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"
#include "system/settings.h"

namespace tavi::server::logins {

namespace {

// The login errors as the API shows them.
void writeLoginError(http::ResponseWriter& w, const Error& err, bool student) {
  if (Is(err, auth::ErrWrongCredentials)) {
    return writeError(w, 401, code::kLoginSalah,
                      student ? "Nomor peserta atau password salah. Periksa lagi kartu ujianmu."
                              : "Nama pengguna atau password salah.");
  }
  if (Is(err, auth::ErrActiveSession)) {
    return writeError(w, 409, code::kSesiAktif,
                      "Akun ini masih dipakai di perangkat lain. Minta pengawas menekan Reset (pindah perangkat).");
  }
  serverError(w, err);
}

// 429 for a login pair that must wait, with the wait in the message and in Retry-After.
void writeThrottled(http::ResponseWriter& w, int64_t seconds) {
  w.Header().Set("Retry-After", std::to_string(seconds));
  writeError(w, 429, code::kTerlaluSering,
             fmt::format("Terlalu banyak percobaan login yang salah. Coba lagi dalam {} detik.", seconds));
}

}  // namespace

void handleHealth(Context&, http::Request&, http::ResponseWriter& w) { writeJSON(w, 200, R"({"status":"ok"})"); }

void handleStudentLogin(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto req = body ? auth::ParseStudentLoginRequest(*body) : std::nullopt;
  if (!req) return writeError(w, 400, code::kDataTidakLengkap, "Isi nomor peserta dan password.");
  const int64_t t = c.now();
  auto attempt = c.studentThrottle.Begin(auth::LoginName(req->participantNo), auth::ClientHost(r.RemoteAddr()), t);
  if (!attempt.Allowed()) return writeThrottled(w, attempt.WaitSeconds());
  // Past the password check the login is a database write that waits for the disk: its slot in
  // the login lane goes to the next password meanwhile.
  auto login = auth::LoginStudent(c.db, req->participantNo, req->password, t, [&] { r.LeaveLoginLane(); });
  if (!login) {
    if (Is(login.error(), auth::ErrWrongCredentials)) attempt.Failed(t);
    return writeLoginError(w, login.error(), true);
  }
  attempt.Succeeded(t);
  auto mode = system::GetSetting(c.db, "mode");
  if (!mode) return serverError(w, mode.error());
  c.presence.Seen(login->student.id, t);
  JsonWriter j;
  auth::WriteStudentLoginResponse(j, *login, *mode);
  writeJSON(w, 200, j.str());
}

void handleStaffLogin(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, LimitSingle);
  auto req = body ? auth::ParseStaffLoginRequest(*body) : std::nullopt;
  if (!req) return writeError(w, 400, code::kDataTidakLengkap, "Isi nama pengguna dan password.");
  const int64_t t = c.now();
  auto attempt = c.staffThrottle.Begin(auth::LoginName(req->username), auth::ClientHost(r.RemoteAddr()), t);
  if (!attempt.Allowed()) return writeThrottled(w, attempt.WaitSeconds());
  auto login = auth::LoginStaff(c.db, req->username, req->password, t);
  if (!login) {
    if (Is(login.error(), auth::ErrWrongCredentials)) attempt.Failed(t);
    return writeLoginError(w, login.error(), false);
  }
  attempt.Succeeded(t);
  JsonWriter j;
  auth::WriteStaffLoginResponse(j, *login);
  writeJSON(w, 200, j.str());
}

void handleStudentMe(Context&, http::Request& r, http::ResponseWriter& w) {
  JsonWriter j;
  auth::WriteStudentMe(j, *r.Value<auth::Student>());
  writeJSON(w, 200, j.str());
}

void handleStaffMe(Context&, http::Request& r, http::ResponseWriter& w) {
  JsonWriter j;
  auth::WriteStaffMe(j, *r.Value<auth::Staff>());
  writeJSON(w, 200, j.str());
}

void handleStudentLogout(Context& c, http::Request& r, http::ResponseWriter& w) {
  if (auto s = auth::RevokeStudentToken(c.db, bearerToken(r), c.now()); !s) return serverError(w, s.error());
  writeOK(w);
}

void handleStaffLogout(Context& c, http::Request& r, http::ResponseWriter& w) {
  if (auto s = auth::RevokeStaffToken(c.db, bearerToken(r), c.now()); !s) return serverError(w, s.error());
  writeOK(w);
}

Area Rows() {
  static const Route rows[] = {
    {"GET", "/api/health", Access::Public, 0, false, &handleHealth},
    {"POST", "/api/student/login", Access::Public, LimitSingle, false, &handleStudentLogin, Lane::Login},
    {"POST", "/api/panel/login", Access::Public, LimitSingle, false, &handleStaffLogin, Lane::Login},
    {"GET", "/api/student/me", Access::Student, 0, false, &handleStudentMe},
    {"GET", "/api/panel/me", Access::Staff, 0, false, &handleStaffMe},
    // Logging out is idempotent: the token is revoked whatever state its session is in, so a
    // second logout (or one from a device whose session already ended) still answers 200.
    {"POST", "/api/student/logout", Access::Public, 0, false, &handleStudentLogout},
    {"POST", "/api/panel/logout", Access::Public, 0, false, &handleStaffLogout},
  };
  return {"logins", rows, {}};
}

}  // namespace tavi::server::logins
