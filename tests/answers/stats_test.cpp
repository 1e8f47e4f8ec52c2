// The save statistics: percentiles over the last minute, trimming by age and by count, windows.
#include "answer/stats.h"

#include <gtest/gtest.h>

namespace tavi::answer {
namespace {

TEST(SaveStats, PercentilesOverTheLastMinute) {
  SaveStats s;
  EXPECT_EQ(s.Summary(0).count, 0);
  EXPECT_FALSE(s.Window(0, 1000).p95Ms.has_value());
  // 20 saves of 1..20 ms (in microseconds), one per ms, added out of order of duration.
  for (int i = 20; i >= 1; --i) s.Add(1'000 + (20 - i), i * 1000 + 500);
  SaveSummary sum = s.Summary(1'019);
  EXPECT_EQ(sum.count, 20);
  EXPECT_DOUBLE_EQ(sum.p50Ms, 11.5);  // element 10 of 20
  EXPECT_DOUBLE_EQ(sum.p95Ms, 20.5);  // element 19
  EXPECT_DOUBLE_EQ(sum.maxMs, 20.5);

  // The newest five started within the last 4 ms: durations 5..1 ms.
  SaveWindow w = s.Window(1'019, 4);
  EXPECT_EQ(w.count, 5);
  EXPECT_DOUBLE_EQ(*w.p95Ms, 5.5);

  // Exactly 60 s after a start still counts; one ms more does not.
  EXPECT_EQ(s.Summary(61'000).count, 20);
  EXPECT_EQ(s.Summary(61'001).count, 19);
  EXPECT_EQ(s.Summary(200'000).count, 0);
}

TEST(SaveStats, KeepsAtMostTheNewestEntries) {
  SaveStats s;
  for (size_t i = 0; i < StatsMaxEntries + 10; ++i) s.Add(5'000, static_cast<int64_t>(i));
  SaveSummary sum = s.Summary(5'000);
  EXPECT_EQ(sum.count, static_cast<int64_t>(StatsMaxEntries));
  EXPECT_DOUBLE_EQ(sum.maxMs, static_cast<double>(StatsMaxEntries + 9) / 1000);
}

}  // namespace
}  // namespace tavi::answer
