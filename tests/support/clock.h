// Durations in the server's unit (Unix milliseconds) and a fixed "now" for tests that pass the
// time in themselves. One definition for every test program: their files are compiled together.
#pragma once

#include <cstdint>

namespace tavi::testing {

inline constexpr int64_t Second = 1000;
inline constexpr int64_t Minute = 60 * Second;
inline constexpr int64_t Hour = 60 * Minute;
inline constexpr int64_t Day = 24 * Hour;
inline constexpr int64_t T0 = 1'800'000'000'000;  // a fixed "now"

}  // namespace tavi::testing
