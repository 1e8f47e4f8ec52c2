// The wall clock. Only the outermost layer reads it; every operation takes `now` as Unix
// milliseconds, which keeps deadlines and schedules testable without sleeping.
#pragma once

#include <cstdint>
#include <string>

namespace tavi {

int64_t NowMillis();

// "2026-11-19T13:00:52Z": RFC 3339 in UTC with second precision.
std::string FormatRFC3339UTC(int64_t unixMillis);

}  // namespace tavi
