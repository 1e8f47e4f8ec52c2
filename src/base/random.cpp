/*
 * Wraps OpenSSL's RAND_bytes as the secure source and a per-thread Mersenne Twister as the general
 * one; both reach uniform numbers through the same rejection loop, and the string and hex helpers
 * build on secure draws.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace tavi::random {

void SecureBytes(void* buf, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    std::fputs("sumber acak aman tidak tersedia\n", stderr);
    std::abort();
  }
}

namespace {
// Rejection sampling: draws outside the largest multiple of n are thrown away, so every value in
// [0, n) is equally likely.
template <class Draw>
uint64_t uniformWith(uint64_t n, Draw draw) {
  // n of 0 or 1 returns 0 without drawing.
  if (n <= 1) return 0;
  // Example n = 10: UINT64_MAX % 10 is 5, so the six highest values are redrawn and the values
  // kept number a multiple of 10.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    uint64_t v = draw();
    if (v < limit) return v % n;
  }
}
}  // namespace

uint64_t SecureUniform(uint64_t n) {
  return uniformWith(n, [] {
    uint64_t v;
    SecureBytes(&v, sizeof v);
    return v;
  });
}

std::string SecureString(std::string_view alphabet, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out += alphabet[SecureUniform(alphabet.size())];
  return out;
}

std::string SecureHex(size_t bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  SecureBytes(raw.data(), bytes);
  std::string out;
  out.reserve(bytes * 2);
  // Each byte gives two characters, high nibble first, so 16 bytes make 32 characters.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {
std::mt19937_64& generator() {
  // Seeded on a thread's first use, from 8 secure bytes.
  thread_local std::mt19937_64 gen([] {
    uint64_t seed;
    SecureBytes(&seed, sizeof seed);
    return seed;
  }());
  return gen;
}
}  // namespace

uint64_t Uint64() { return generator()(); }
uint64_t Uniform(uint64_t n) { return uniformWith(n, [] { return generator()(); }); }

}  // namespace tavi::random
