// Staff accounts: administrators list, create, change, switch on and off and reset the passwords
// of the school's staff. No staff password is ever chosen by a person except the first
// administrator's in the setup wizard: every other one is generated, shown once and stored only
// as a bcrypt hash. One rule guards everything here: at least one active administrator remains.
//
// This file also owns the password generator and the parallel hashing that student accounts use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::auth {

// Validation failures; the error's text is the message shown to the user unchanged.
inline constexpr Sentinel ErrInvalidStaff{"data staf tidak valid"};
inline constexpr Sentinel ErrStaffNotFound{"akun staf tidak ditemukan"};
inline constexpr Sentinel ErrUsernameTaken{"username sudah dipakai"};
inline constexpr Sentinel ErrLastAdmin{"harus tetap ada minimal satu admin aktif"};
inline constexpr Sentinel ErrDeactivateSelf{"tidak bisa menonaktifkan akun sendiri"};
inline constexpr Sentinel ErrResetSelf{"akun sendiri tidak ikut di-reset"};
// The current password given when changing one's own password does not match.
inline constexpr Sentinel ErrWrongCurrentPassword{"password lama salah"};

// The three roles in their fixed order; stored role strings follow it.
inline constexpr std::string_view RoleList[] = {RoleAdmin, RoleGuru, RoleProktor};

// Generated passwords: lower-case letters without i, l and o, and the digits 2 to 9, so that a
// printed password cannot be misread.
inline constexpr std::string_view PasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
// The most accounts one account sheet resets.
inline constexpr size_t MaxExportAccounts = 200;

// One row of the staff list.
struct StaffRow {
  std::string username;
  std::string name;
  std::vector<std::string> roles;
  bool active = false;
};

// The body of creating or changing an account.
struct StaffInput {
  std::string username;
  std::string name;
  std::vector<std::string> roles;
};

// A freshly reset account for the account sheet; the password exists nowhere else.
struct StaffCredential {
  std::string username;
  std::string name;
  std::vector<std::string> roles;
  std::string password;
};

// The first administrator, checked and with the password already hashed.
struct FirstAdmin {
  std::string username;
  std::string name;
  std::string passwordHash;
};

// --- Passwords ---

// Six characters drawn uniformly from PasswordAlphabet with the secure random source.
std::string NewStudentPassword();
// Eight characters from the same alphabet.
std::string NewStaffPassword();

using HashFunc = std::function<Result<std::string>(std::string_view)>;
// How hashAll schedules its workers.
enum class HashPriority {
  Normal,      // the caller's thread works too: a handful of staff passwords, done at once
  Background,  // only threads of its own at a lower priority: thousands of student passwords,
               // which during an exam must yield to the answer saves
};
// Hashes every password with `hash` on at most one worker per logical processor and returns the
// hashes in input order. If any failed, the error joins every failure in index order (the first
// failure's identity is kept).
Result<std::vector<std::string>> hashAll(std::span<const std::string> passwords, const HashFunc& hash,
                                         HashPriority priority = HashPriority::Normal);

// "admin", "guru", "proktor" that occur verbatim in `roles`, in role-list order, each once.
std::vector<std::string> cleanRoles(std::span<const std::string> roles);
// The stored form of a role list: joined by "," without spaces.
std::string joinRoles(std::span<const std::string> roles);

// --- Operations ---

// Every account, ordered by username.
Result<std::vector<StaffRow>> ListStaff(db::DB& db);

// Creates an active account with a generated password and returns that password.
// ErrInvalidStaff, ErrUsernameTaken or a database error.
Result<std::string> CreateStaff(db::DB& db, std::string_view actor, int64_t now, std::string_view username,
                                std::string_view name, std::span<const std::string> roles);

// Changes name and roles of `username` (the username inside `input` is ignored). An unchanged
// account is no change and writes nothing. ErrInvalidStaff, ErrStaffNotFound, ErrLastAdmin.
Status UpdateStaff(db::DB& db, std::string_view actor, std::string_view username, int64_t now,
                   const StaffInput& input);

// Switches an account on or off; switching off ends all its sessions. A state it already has is
// no change. ErrDeactivateSelf, ErrStaffNotFound, ErrLastAdmin.
Status SetStaffActive(db::DB& db, std::string_view actor, std::string_view username, bool active, int64_t now);

// Gives the account a new generated password, ends all its sessions and returns the password.
// ErrStaffNotFound.
Result<std::string> ResetStaffPassword(db::DB& db, std::string_view actor, std::string_view username,
                                       int64_t now);

// Called with the new credentials inside the reset's transaction; its error rolls the reset back.
using CredentialSeal = std::function<Status(std::span<const StaffCredential>)>;

// Resets the passwords of several active accounts at once for the account sheet; returns their
// credentials in username order. All or nothing: ErrInvalidStaff (no account, too many, one
// missing or inactive), ErrResetSelf. `seal` (the account sheet being built) runs before the
// commit: when it fails, no password changes and no session ends, so nobody is left with a
// password that nobody has seen.
Result<std::vector<StaffCredential>> ResetStaffPasswords(db::DB& db, std::string_view actor,
                                                         std::span<const std::string> usernames, int64_t now,
                                                         const CredentialSeal& seal = nullptr);

// A staff member changes their own password: `current` must match the stored hash, `chosen`
// follows the first administrator's rules (8 characters to 72 bytes, no control characters).
// Every other session of the account ends; the session of `token` stays open. Both bcrypt runs
// happen before the transaction. ErrInvalidStaff, ErrWrongCurrentPassword, ErrStaffNotFound.
Status ChangeOwnPassword(db::DB& db, const Staff& me, std::string_view token, std::string_view current,
                         std::string_view chosen, int64_t now);

// Checks the first administrator's username, name and chosen password (used as typed: 8
// characters to 72 bytes, no control characters) and hashes the password. Slow: call it before
// the setup's transaction opens. ErrInvalidStaff.
Result<FirstAdmin> PrepareFirstAdmin(std::string_view username, std::string_view name, std::string_view password);

// Inserts the prepared administrator (role admin) on the caller's open transaction `tx`, without
// an audit row, and returns the username.
Result<std::string> CreateFirstAdmin(db::Conn& tx, const FirstAdmin& admin, int64_t now);

// --- Request and response shapes ---

// {"username", "name", "roles": [strings]}; nullopt when the body is no JSON object or a member
// has another type.
std::optional<StaffInput> ParseStaffInput(std::string_view body);
// {"active": true|false}; nullopt also when "active" is missing or null.
std::optional<bool> ParseActiveRequest(std::string_view body);
// {"current_password", "new_password"}; nullopt when the body is no JSON object or a member has
// another type.
struct PasswordChange {
  std::string current;
  std::string chosen;
};
std::optional<PasswordChange> ParsePasswordChange(std::string_view body);
// {"usernames": [strings]}; nullopt when the body does not decode.
std::optional<std::vector<std::string>> ParseExportRequest(std::string_view body);

// {"staff": [{"username", "name", "roles", "active"}...], "me": me}.
void WriteStaffList(JsonWriter& w, std::span<const StaffRow> rows, std::string_view me);

}  // namespace tavi::auth
