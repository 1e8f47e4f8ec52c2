// Texts of failed file-system calls, written the way the messages of this program quote them:
// "open tavi.conf: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "base/os_error.h"

namespace tavi::config::detail {

inline std::string osErrorText(std::string_view op, std::string_view path, int err) {
  return OSErrorText(op, path, err);
}

}  // namespace tavi::config::detail
