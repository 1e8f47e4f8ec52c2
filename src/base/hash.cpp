/*
 * Wraps OpenSSL's SHA-256 as lower-case hex and its CRYPTO_memcmp for comparison.
 */
#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace tavi {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof digest * 2);
  // Each digest byte gives two hex digits, high nibble first, so 0xAB becomes "ab" and the result
  // is always 64 characters.
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length check runs in ordinary time, so only the lengths can show in timing.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavi
