// The one way the program ends on a fatal error: the message goes through the process log (into
// tavi.log when the server logs to a file), a window opened by double-click waits for Enter so
// that the message can be read, and the process exits with the code.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tavi {

[[noreturn]] void Fatal(int code, std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(int code, fmt::format_string<Args...> f, Args&&... args) {
  Fatal(code, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tavi
