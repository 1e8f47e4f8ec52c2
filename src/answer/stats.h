// Timings of answer saves, kept for the health page: the start and duration of each successful
// save request over the last minute (at most the newest 50,000). Request threads add to it while
// the health loop reads it, so every access holds the mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace tavi::answer {

inline constexpr int64_t StatsSpanMillis = 60'000;
inline constexpr size_t StatsMaxEntries = 50'000;

// Milliseconds, with microsecond precision.
struct SaveSummary {
  int64_t count = 0;
  double p50Ms = 0;
  double p95Ms = 0;
  double maxMs = 0;
};

struct SaveWindow {
  int64_t count = 0;
  std::optional<double> p95Ms;  // none when no save fell in the window
};

class SaveStats {
 public:
  // Records one save that started at `startMs` (Unix ms) and took `tookMicros`.
  void Add(int64_t startMs, int64_t tookMicros);
  // The saves of the last minute before `nowMs`.
  SaveSummary Summary(int64_t nowMs);
  // The saves that started at most `spanMs` before `nowMs`.
  SaveWindow Window(int64_t nowMs, int64_t spanMs);

 private:
  void trim(int64_t nowMs);  // holds mu_

  std::mutex mu_;
  std::deque<int64_t> starts_;  // parallel lists, oldest first
  std::deque<int64_t> took_;    // microseconds
};

}  // namespace tavi::answer
