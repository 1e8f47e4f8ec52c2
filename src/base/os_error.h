// The one way this program words a failed operating-system call: the system's own text with a
// lower-case first letter, so it reads well after a colon ("open tavi.conf: no such file or
// directory", "listen tcp :80: bind: permission denied").
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace tavi {

// The text of errno value `err`.
std::string OSErrorText(int err);
// The text of an error code (also Boost's, which converts to std::error_code).
std::string OSErrorText(const std::error_code& ec);
// "<op> <path>: <text of err>".
std::string OSErrorText(std::string_view op, std::string_view path, int err);

}  // namespace tavi
