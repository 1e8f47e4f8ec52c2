// SHA-256 and constant-time comparison (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace tavi {

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Equality of two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavi
