/*
 * Formats a local-time prefix and writes each whole line under a mutex to the chosen sink or to
 * standard error.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tavi::log {

namespace {
std::mutex mu;
std::FILE* sink = nullptr;
}  // namespace

std::string Prefix(long long unixMillis) {
  // Milliseconds are truncated to the second.
  std::time_t t = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];  // room for any int the fields may hold, so the compiler sees nothing cut
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Line(std::string_view message) {
  std::string line = Prefix(NowMillis());
  line.append(message);
  // The prefix is never empty, so this only adds a newline when the message lacks one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // The line is built before locking; the lock covers the sink choice, the write and the flush, so
  // lines from different threads never interleave.
  std::lock_guard lock(mu);
  std::FILE* out = sink ? sink : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::FILE* SetOutput(std::FILE* out) {
  std::lock_guard lock(mu);
  std::FILE* old = sink;
  sink = out;
  return old;
}

}  // namespace tavi::log
