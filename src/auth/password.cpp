#include "auth/password.h"

#include <crypt.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/hash.h"

namespace tavi::auth {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool isBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_rn over a heap buffer: struct crypt_data is 32 KiB, too much for the stack of a request
// coroutine. Returns "" on any failure.
std::string runCrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

// Fixed and 19 characters long, like a real password would be.
constexpr std::string_view dummyPassword = "tavi-dummy-password";

// One dummy hash per cost, made on first use. The mutex is held while hashing so that
// concurrent first logins wait for the one computation instead of racing to make their own.
const std::string& dummyFor(int cost) {
  static std::mutex mu;
  static std::map<int, std::string> hashes;  // "" when making it failed: comparisons fail fast
  std::lock_guard lock(mu);
  auto it = hashes.find(cost);
  if (it == hashes.end()) {
    auto h = HashPassword(dummyPassword, cost);
    it = hashes.emplace(cost, h ? std::move(*h) : std::string()).first;
  }
  return it->second;  // map nodes never move, and entries are never erased
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (hasNul(password)) return Fail(ErrPasswordHasNul);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Fail(Errorf("membuat salt bcrypt (cost {}) gagal", cost));
  }
  std::string hash = runCrypt(std::string(password), salt);
  if (hash.empty()) return Fail(Errorf("bcrypt gagal"));
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hasNul(password) || hasNul(hash) || !isBcrypt(hash)) return false;
  std::string computed = runCrypt(std::string(password), std::string(hash));
  if (computed.empty()) return false;
  return ConstantTimeEqual(computed, hash);
}

void EqualiseTiming(std::string_view password, int cost) {
  // A password with NUL is refused without bcrypt wherever it appears, so it needs no disguise.
  (void)CheckPassword(dummyFor(cost), password);
}

void PrepareDummyHashes() {
  dummyFor(StudentCost);
  dummyFor(StaffCost);
}

}  // namespace tavi::auth
