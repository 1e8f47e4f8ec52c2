/*
 * Keeps a sliding record of save timings and reports percentiles from sorted copies taken under
 * the mutex. Add trims by age and count on every call, Summary trims before reading, and Window
 * only filters what is already kept.
 */
#include "answer/stats.h"

#include <algorithm>
#include <vector>

namespace tavi::answer {

namespace {

double ms(int64_t micros) { return static_cast<double>(micros) / 1000.0; }

// Element ⌊q·n⌋ of the sorted durations, capped at the last.
int64_t quantile(const std::vector<int64_t>& sorted, double q) {
  const size_t n = sorted.size();
  // Example: with 20 durations, q = 0.95 gives index 19, the last one, and q = 0.5 gives index 10.
  // Callers return early on an empty list, so n is never 0 here.
  size_t i = static_cast<size_t>(q * static_cast<double>(n));
  return sorted[std::min(i, n - 1)];
}

}  // namespace

void SaveStats::Add(int64_t startMs, int64_t tookMicros) {
  std::lock_guard lock(mu_);
  starts_.push_back(startMs);
  took_.push_back(tookMicros);
  trim(startMs);
}

void SaveStats::trim(int64_t nowMs) {
  size_t drop = 0;
  while (drop < starts_.size() && nowMs - starts_[drop] > StatsSpanMillis) ++drop;
  // Example: 50,003 entries, none of them too old, drop the oldest 3.
  if (starts_.size() - drop > StatsMaxEntries) drop = starts_.size() - StatsMaxEntries;
  starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(drop));
  took_.erase(took_.begin(), took_.begin() + static_cast<std::ptrdiff_t>(drop));
}

SaveSummary SaveStats::Summary(int64_t nowMs) {
  std::vector<int64_t> d;
  {
    std::lock_guard lock(mu_);
    // Trimming here also drops entries that aged out after the last Add.
    trim(nowMs);
    d.assign(took_.begin(), took_.end());
  }
  if (d.empty()) return {};
  std::sort(d.begin(), d.end());
  return {static_cast<int64_t>(d.size()), ms(quantile(d, 0.5)), ms(quantile(d, 0.95)), ms(d.back())};
}

SaveWindow SaveStats::Window(int64_t nowMs, int64_t spanMs) {
  std::vector<int64_t> d;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < starts_.size(); ++i) {
      // Nothing is trimmed here, so a span longer than a minute can only see what the last trim
      // kept.
      if (nowMs - starts_[i] <= spanMs) d.push_back(took_[i]);
    }
  }
  if (d.empty()) return {};
  std::sort(d.begin(), d.end());
  return {static_cast<int64_t>(d.size()), ms(quantile(d, 0.95))};
}

}  // namespace tavi::answer
