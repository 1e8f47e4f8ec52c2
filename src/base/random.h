// Two random sources. The secure one (the operating system's, through OpenSSL) makes passwords,
// session tokens and room tokens; the general one is for shuffles and sample data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavi::random {

// Fills `buf` from the secure source. Aborts the process if the source fails: continuing with
// guessable tokens would be worse than stopping.
void SecureBytes(void* buf, size_t n);
// A uniformly distributed number in [0, n) from the secure source, without modulo bias. n > 0.
uint64_t SecureUniform(uint64_t n);
// `length` characters drawn uniformly from `alphabet` with the secure source.
std::string SecureString(std::string_view alphabet, size_t length);
// `bytes` secure random bytes as lower-case hexadecimal.
std::string SecureHex(size_t bytes);

// The general source: fast, seeded once per thread from the secure one.
uint64_t Uint64();
// A uniformly distributed number in [0, n). n > 0.
uint64_t Uniform(uint64_t n);

}  // namespace tavi::random
