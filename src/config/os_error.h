// Texts of failed file-system calls, written the way the messages of this program quote them:
// "open tavi.conf: no such file or directory".
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace tavi::config::detail {

inline std::string osErrorText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string out;
  out.append(op).append(" ").append(path).append(": ").append(reason);
  return out;
}

}  // namespace tavi::config::detail
