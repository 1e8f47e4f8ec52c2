/*
 * Words operating-system errors as the system's own message with its first byte lower-cased,
 * optionally after an operation and a path.
 */
#include "base/os_error.h"

#include <cctype>
#include <cstring>

namespace tavi {

namespace {

std::string lowerFirst(std::string s) {
  // Only the first byte changes, so "No such file or directory" becomes "no such file or
  // directory"; an empty message stays empty.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string OSErrorText(int err) { return lowerFirst(std::strerror(err)); }

std::string OSErrorText(const std::error_code& ec) { return lowerFirst(ec.message()); }

std::string OSErrorText(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.append(op).append(" ").append(path).append(": ").append(OSErrorText(err));
  return out;
}

}  // namespace tavi
