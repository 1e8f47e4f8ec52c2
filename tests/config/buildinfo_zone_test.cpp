/*
 * Checks the version banner and its JSON form, then the school time-zone helpers: picking one of
 * three zone names from the UTC offset or from an explicit setting, converting millisecond
 * timestamps to and from civil fields, finding the start of a day, and formatting. The zone choice
 * and TZ are process-wide, so after each test LocalZone restores TZ, rereads it with tzset and
 * clears any explicit zone.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/buildinfo.h"
#include "config/zone.h"

namespace tavi {
namespace {

TEST(BuildInfo, VersionLine) {
  EXPECT_EQ(buildinfo::String({"v1.0.0", "", "", "gcc 12.2.0", "linux/amd64"}),
            "TAVI CBT v1.0.0 (commit tidak diketahui, build tidak diketahui, gcc 12.2.0, linux/amd64)");
  EXPECT_EQ(buildinfo::String({"v1.0.0", "abc1234-dirty", "2026-11-19T13:00:52Z", "gcc 12.2.0", "linux/amd64"}),
            "TAVI CBT v1.0.0 (commit abc1234-dirty, build 2026-11-19T13:00:52Z, gcc 12.2.0, linux/amd64)");

  const buildinfo::Info info = buildinfo::Get();
  EXPECT_EQ(info.Version, "v1.0.0");
  EXPECT_EQ(info.Toolchain.rfind("gcc ", 0), 0u) << info.Toolchain;
  EXPECT_EQ(info.Platform.rfind("linux/", 0), 0u) << info.Platform;
  EXPECT_EQ(info.Commit.empty(), info.Date.empty()) << "the date is stamped only for a known revision";
}

TEST(BuildInfo, Json) {
  JsonWriter w;
  // Fields keep a fixed order, the toolchain sits under the key go, and an empty date is still
  // written as an empty string.
  buildinfo::WriteJson(w, {"v1.0.0", "abc1234", "", "gcc 12.2.0", "linux/amd64"});
  EXPECT_EQ(w.str(),
            R"({"version":"v1.0.0","commit":"abc1234","date":"","go":"gcc 12.2.0","platform":"linux/amd64"})");
}

// Restores the process time zone after a test that changes it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
  }
  void TearDown() override {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    zone::Set("");
  }
  void setLocal(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  bool had_ = false;
  std::string old_;
};

// Only offsets of 7, 8 and 9 hours have their own zone; other offsets, such as 0 or 19800 seconds,
// fall back to WIB.
TEST_F(LocalZone, DefaultFollowsTheComputersOffset) {
  const std::pair<int, std::string_view> offsets[] = {
      {7 * 3600, "WIB"}, {8 * 3600, "WITA"}, {9 * 3600, "WIT"}, {0, "WIB"}, {19800, "WIB"}, {-7 * 3600, "WIB"}};
  for (auto [offset, want] : offsets) EXPECT_EQ(zone::DefaultForOffset(offset), want) << offset;

  zone::Set("");
  setLocal("UTC-8");  // POSIX writes the offset with the opposite sign: this is UTC+8
  EXPECT_EQ(zone::Default(), "WITA");
  EXPECT_EQ(zone::Name(), "WITA");
  // With no explicit zone, the name follows TZ at each call.
  setLocal("UTC0");
  EXPECT_EQ(zone::Name(), "WIB");
}

TEST_F(LocalZone, SetReplacesOrClears) {
  setLocal("UTC-9");
  EXPECT_TRUE(zone::Set("WITA"));
  EXPECT_EQ(zone::Name(), "WITA");
  EXPECT_EQ(zone::Loc().offsetSeconds, 8 * 3600);
  // Unknown and empty names count as not set: the computer's zone applies again.
  for (std::string_view bad : {"wita", "UTC", ""}) {
    zone::Set("WIB");
    EXPECT_FALSE(zone::Set(bad));
    // A refused name also clears the earlier WIB setting, so the name falls back to the UTC+9
    // computer zone, WIT; names are case-sensitive.
    EXPECT_EQ(zone::Name(), "WIT") << bad;
  }
}

// In WIB, which is UTC+7, the first case is a UTC midnight, 1767225600000 ms, shown as 07:00;
// subtracting 7 h, or 25,200,000 ms, gives 1767200400000, the local midnight.
TEST_F(LocalZone, CivilTimeInTheSchoolZone) {
  zone::Set("WIB");
  struct Case {
    int64_t ms;
    zone::Civil want;
  } cases[] = {
      {1767225600000, {2026, 1, 1, 7, 0, 0, 4}},      // 2026-01-01T00:00:00Z
      {1767200400000, {2026, 1, 1, 0, 0, 0, 4}},      // the first second of the day in WIB
      {1767200399000, {2025, 12, 31, 23, 59, 59, 3}},  // the last second of the day before
      {1772321400000, {2026, 3, 1, 6, 30, 0, 0}},     // across the end of February
      {-1, {1970, 1, 1, 6, 59, 59, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    zone::Civil got = zone::In(c.ms);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.weekday, c.want.weekday);
    // (ms % 1000 + 1000) % 1000 is the non-negative remainder, so for -1 ms it is 999 and the
    // expected value is -1000: FromCivil returns the whole second, rounded down.
    EXPECT_EQ(zone::FromCivil(got.year, got.month, got.day, got.hour, got.minute, got.second), c.ms - (c.ms % 1000 + 1000) % 1000);
  }
  EXPECT_EQ(zone::StartOfDay(1767225600000), 1767200400000);
  EXPECT_EQ(zone::StartOfDay(1767200400000), 1767200400000);
  // One second before a local midnight belongs to the previous day, which starts 86,400,000 ms
  // earlier.
  EXPECT_EQ(zone::StartOfDay(1767200399000), 1767200400000 - 86400000);
  EXPECT_EQ(zone::FromCivil(2025, 12, 32), 1767200400000) << "day 32 of December is 1 January";
  EXPECT_EQ(zone::FromCivil(2025, 13, 1), 1767200400000) << "month 13 is January";

  EXPECT_EQ(zone::Format(1767200399000, "%d-%m-%Y %H.%M"), "31-12-2025 23.59");
  EXPECT_EQ(zone::Format(1767200399000, "%Y%m%d-%H%M%S"), "20251231-235959");
  zone::Set("WIT");
  // WIT is two hours ahead of WIB, so the same instant falls after midnight; %% prints one percent
  // sign.
  EXPECT_EQ(zone::Format(1767200399000, "%Y-%m-%d %H:%M:%S 100%%"), "2026-01-01 01:59:59 100%");
}

}  // namespace
}  // namespace tavi
