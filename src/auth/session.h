// Login sessions of students and staff. The browser keeps an opaque bearer token; the database
// keeps only its SHA-256, so a copied database file logs nobody in. A student holds one live
// session at a time, and each student session carries the student's session version: a proctor
// reset raises the version, which turns the old device's session into a moved session.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::auth {

// Unknown or inactive account, or a wrong password; staff logins use the same error.
inline constexpr Sentinel ErrWrongCredentials{"nomor peserta atau password salah"};
// The student already has a live session of the current version on another device.
inline constexpr Sentinel ErrActiveSession{"siswa masih punya sesi aktif"};
// Empty, unknown, revoked or expired token, or an inactive account.
inline constexpr Sentinel ErrInvalidToken{"token tidak berlaku"};
// A valid token of an older session version. The error carries the Student as its payload.
inline constexpr Sentinel ErrSessionMoved{"sesi sudah dipindah ke perangkat lain"};

inline constexpr int64_t StudentSessionMillis = 24LL * 60 * 60 * 1000;
inline constexpr int64_t StaffSessionMillis = 12LL * 60 * 60 * 1000;

inline constexpr std::string_view RoleAdmin = "admin";
inline constexpr std::string_view RoleGuru = "guru";
inline constexpr std::string_view RoleProktor = "proktor";

// The logged-in student that authentication attaches to a request.
struct Student {
  int64_t id = 0;
  int64_t sessionVersion = 0;  // of the session, which for a moved session is the older one
  std::string participantNo;
  std::string name;
  std::string className;
};

// The logged-in staff member that authentication attaches to a request.
struct Staff {
  int64_t id = 0;
  std::string username;
  std::string name;
  std::vector<std::string> roles;
};

struct StudentLogin {
  std::string token;
  Student student;
};

struct StaffLogin {
  std::string token;
  Staff staff;
};

// A login name (participant number or username) as both logins look it up: without surrounding
// white space, case kept. The login throttle counts failures under this name too, so that every
// spelling that reaches one account shares its count.
std::string LoginName(std::string_view typed);

// Checks the participant number and password (trimmed, as students type them from a card) and
// opens a 24-hour session. ErrWrongCredentials, ErrActiveSession, or a database error.
// `passwordChecked`, when set, runs once the password proved right, before the session is
// written (the server hands the login's CPU slot on there).
Result<StudentLogin> LoginStudent(db::DB& db, std::string_view participantNo,
                                  std::string_view password, int64_t now,
                                  const std::function<void()>& passwordChecked = {});

// The student of a live session. ErrInvalidToken when the session is unknown, revoked, expired
// (expires_at <= now) or the student inactive; ErrSessionMoved, with the Student (carrying the
// session's older version) as payload, when a proctor has since moved the student; otherwise a
// database error.
Result<Student> StudentFromToken(db::DB& db, std::string_view token, int64_t now);

// The student carried by an ErrSessionMoved error, or nullptr for any other error.
const Student* MovedStudent(const Error& err);

// Ends the session of `token`. Unknown or already revoked tokens change nothing and are no error.
Status RevokeStudentToken(db::DB& db, std::string_view token, int64_t now);

// Checks username (trimmed) and password (exactly as typed) and opens a 12-hour session; staff
// may hold any number of sessions. ErrWrongCredentials or a database error.
Result<StaffLogin> LoginStaff(db::DB& db, std::string_view username, std::string_view password,
                              int64_t now);

// The staff member of a live session; ErrInvalidToken as for students (there are no versions).
Result<Staff> StaffFromToken(db::DB& db, std::string_view token, int64_t now);

// Ends the session of `token`. Unknown or already revoked tokens change nothing and are no error.
Status RevokeStaffToken(db::DB& db, std::string_view token, int64_t now);

// Whether any of `roles` is in the staff member's role list (exact, case-sensitive).
bool HasAnyRole(const Staff& staff, std::initializer_list<std::string_view> roles);

// The roles of a `staff.roles` column: split at ",", trimmed, only admin, guru and proktor, each
// once, in the order first written.
std::vector<std::string> SplitRoles(std::string_view column);

// Account name formats, checked where accounts are created: a participant number is 1 to 30 of
// A-Z a-z 0-9 . _ -; a staff username 3 to 30 of a-z 0-9 . _ -.
bool ValidParticipantNo(std::string_view s);
bool ValidStaffUsername(std::string_view s);

// 32 secure random bytes as unpadded URL-safe base64 (43 characters).
std::string newToken();
// The stored form of a token: its SHA-256 in lower-case hexadecimal.
std::string hashToken(std::string_view token);

// --- Request and response shapes of the login endpoints ---

// POST /api/student/login. nullopt when the body is not a JSON object with the right member
// types, the participant number is blank after trimming, or the password is empty: the handler
// answers 400 "data_tidak_lengkap" "Isi nomor peserta dan password.".
struct StudentLoginRequest {
  std::string participantNo;
  std::string password;
};
std::optional<StudentLoginRequest> ParseStudentLoginRequest(std::string_view body);

// POST /api/panel/login. nullopt as above (blank username or empty password): 400
// "data_tidak_lengkap" "Isi nama pengguna dan password.".
struct StaffLoginRequest {
  std::string username;
  std::string password;
};
std::optional<StaffLoginRequest> ParseStaffLoginRequest(std::string_view body);

// {"participant_no", "name", "class_name"}; id and version stay on the server.
void WriteStudent(JsonWriter& w, const Student& s);
// {"username", "name", "roles": [...]}.
void WriteStaff(JsonWriter& w, const Staff& s);
// {"token", "student", "mode"}; `mode` is the "mode" setting, "lan" when empty.
void WriteStudentLoginResponse(JsonWriter& w, const StudentLogin& login, std::string_view mode);
// {"token", "staff"}.
void WriteStaffLoginResponse(JsonWriter& w, const StaffLogin& login);
// {"student": ...} for GET /api/student/me.
void WriteStudentMe(JsonWriter& w, const Student& s);
// {"staff": ...} for GET /api/panel/me.
void WriteStaffMe(JsonWriter& w, const Staff& s);

}  // namespace tavi::auth
