// The process log: one line per event, prefixed with the local date and time to the second
// ("2026/12/14 05:06:07 "). It goes to standard error until the server sends it to tavi.log.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/core.h>

namespace tavi::log {

// Writes one line (a trailing newline is added when missing). Safe from any thread.
void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Sends the log to `out` (not owned; nullptr means standard error). Returns the previous sink.
std::FILE* SetOutput(std::FILE* out);

// The prefix for the given local time in Unix milliseconds ("2026/12/14 05:06:07 ").
std::string Prefix(long long unixMillis);

}  // namespace tavi::log
