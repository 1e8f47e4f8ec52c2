#include "base/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tavi {

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatRFC3339UTC(int64_t unixMillis) {
  std::time_t t = static_cast<std::time_t>(unixMillis >= 0 ? unixMillis / 1000 : (unixMillis - 999) / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Room for any int fields, so that no compiler can find the text cut short.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace tavi
