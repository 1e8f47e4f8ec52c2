// Password hashes: bcrypt through libxcrypt. Students' hashes use cost 8 (hundreds of them are
// made at once for a class), staff hashes cost 10. Hash before opening a write transaction: the
// write connection is the process-wide lock and bcrypt is the slowest thing we do.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavi::auth {

inline constexpr int StudentCost = 8;
inline constexpr int StaffCost = 10;

// A password with a NUL character cannot be hashed: crypt would silently stop at the NUL.
inline constexpr Sentinel ErrPasswordHasNul{"password berisi karakter NUL"};

// A new "$2b$" bcrypt hash of `password` at `cost` (4 to 31), with a fresh random salt.
Result<std::string> HashPassword(std::string_view password, int cost = StaffCost);

// Whether `password` matches `hash`. Only bcrypt hashes ("$2a$", "$2b$", "$2y$") are accepted;
// anything else, a malformed hash, or a password containing NUL never matches. The computed
// hash is compared in constant time.
bool CheckPassword(std::string_view hash, std::string_view password);

// Spends the time of one CheckPassword against a hash of `cost`, for logins that name no active
// account, so that a wrong account name costs what a wrong password costs. The dummy hash for
// each cost is made once, on first use.
void EqualiseTiming(std::string_view password, int cost);

// Makes the dummy hashes of both costs now, so that the first failed login is not the slow one.
void PrepareDummyHashes();

}  // namespace tavi::auth
