// What belongs to an identity but needs no database: roles, account name formats and tokens.
#include <algorithm>

#include "auth/session.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/text.h"

namespace tavi::auth {

// True as soon as any requested role is held; an empty request list gives false.
bool HasAnyRole(const Staff& staff, std::initializer_list<std::string_view> roles) {
  for (std::string_view want : roles) {
    if (std::find(staff.roles.begin(), staff.roles.end(), want) != staff.roles.end()) return true;
  }
  return false;
}

// Pieces are trimmed; unknown roles and repeats are dropped, and each kept role stays at its first
// position.
std::vector<std::string> SplitRoles(std::string_view column) {
  std::vector<std::string> out;
  for (std::string_view part : text::Split(column, ",")) {
    std::string_view role = text::TrimSpace(part);
    if (role != RoleAdmin && role != RoleGuru && role != RoleProktor) continue;
    if (std::find(out.begin(), out.end(), role) != out.end()) continue;
    out.emplace_back(role);
  }
  return out;
}

namespace {

// Names are ASCII only, so counting bytes is counting characters.
bool nameOf(std::string_view s, size_t minLen, size_t maxLen, bool upperAllowed) {
  // Participant numbers take 1 to 30 characters including capitals; staff usernames take 3 to 30
  // with lowercase letters only. Both allow digits, '.', '_' and '-'.
  if (s.size() < minLen || s.size() > maxLen) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (upperAllowed && c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

bool ValidParticipantNo(std::string_view s) { return nameOf(s, 1, 30, true); }
bool ValidStaffUsername(std::string_view s) { return nameOf(s, 3, 30, false); }

// 32 random bytes are encoded with the URL-safe base64 alphabet and no padding: ten 3-byte groups
// give 40 characters, and the last two bytes give 3 more, so 43 in all.
std::string newToken() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[32];
  random::SecureBytes(raw, sizeof raw);
  std::string out;
  out.reserve(43);
  size_t i = 0;
  for (; i + 3 <= sizeof raw; i += 3) {
    uint32_t v = (uint32_t(raw[i]) << 16) | (uint32_t(raw[i + 1]) << 8) | raw[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // 32 = 10 * 3 + 2: the last two bytes make three characters, without padding.
  uint32_t v = (uint32_t(raw[i]) << 16) | (uint32_t(raw[i + 1]) << 8);
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  out += alphabet[(v >> 6) & 63];
  return out;
}

// The token is turned into its SHA-256 hex digest.
std::string hashToken(std::string_view token) { return Sha256Hex(token); }

}  // namespace tavi::auth
