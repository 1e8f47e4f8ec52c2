/*
 * Converts Unix milliseconds to and from wall-clock fields in one of three fixed UTC offsets, and
 * formats them. The current zone is an index into kZones held in an atomic, and -1 means unset.
 * While it is unset, every reader falls back to the zone matching the machine's local offset.
 * Name, Loc and the functions without a Location argument read that index on each call, so a Set
 * between two of these calls can change the zone they use. Conversions go through whole days since
 * 1970-01-01 with floor division, so instants before the epoch land on the correct day.
 */
#include "config/zone.h"

#include <atomic>
#include <ctime>

#include <fmt/core.h>

namespace tavi::zone {

namespace {

constexpr Location kZones[] = {{"WIB", 7 * 3600}, {"WITA", 8 * 3600}, {"WIT", 9 * 3600}};

// Index into kZones of the current zone; -1 when none is set.
std::atomic<int> current{-1};

int indexOf(std::string_view name) {
  // The bound 3 is the number of entries in kZones.
  for (int i = 0; i < 3; ++i) {
    if (kZones[i].name == name) return i;
  }
  return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Rounds toward negative infinity. -1/1000 truncates to 0, but the operands differ in sign and
// leave a remainder, so the result is -1, the second before the epoch.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string_view DefaultForOffset(int offsetSeconds) {
  for (const Location& z : kZones) {
    if (z.offsetSeconds == offsetSeconds) return z.name;
  }
  // An offset that matches none of the entries gives the first entry.
  return kZones[0].name;
}

std::string_view Default() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return DefaultForOffset(static_cast<int>(tm.tm_gmtoff));
}

std::string_view Name() {
  int i = current.load(std::memory_order_acquire);
  // While no zone is set, every call reads the system clock and local offset again.
  return i >= 0 ? kZones[i].name : Default();
}

bool Set(std::string_view name) {
  int i = indexOf(name);
  // An unknown name stores -1, which clears any zone set earlier.
  current.store(i, std::memory_order_release);
  return i >= 0;
}

bool Known(std::string_view name) { return indexOf(name) >= 0; }

Location LocationOf(std::string_view name) {
  int i = indexOf(name);
  // Default always returns a name from kZones, so i is valid after this fallback.
  if (i < 0) i = indexOf(Default());
  return kZones[i];
}

Location Loc() { return LocationOf(Name()); }

Civil InLoc(const Location& loc, int64_t unixMillis) {
  const int64_t local = floorDiv(unixMillis, 1000) + loc.offsetSeconds;
  // With WIB and unixMillis = -1, local = -1 + 25200 = 25199, days = 0 and secs = 25199, which
  // gives 06:59:59 on 1970-01-01.
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return c;
}

Civil In(int64_t unixMillis) { return InLoc(Loc(), unixMillis); }

int64_t FromCivilLoc(const Location& loc, int year, int month, int day, int hour, int minute, int second) {
  // Normalise the month first so that month 13 is January of the next year; days, hours and
  // minutes carry over through plain addition.
  int64_t y = year + floorDiv(month - 1, 12);
  // For month 13, floorDiv(12, 12) = 1, so y = year + 1 and m = 1. For month 0, floorDiv(-1, 12) =
  // -1, so y = year - 1 and m = 12.
  int64_t m = month - 1 - floorDiv(month - 1, 12) * 12 + 1;
  int64_t days = daysFromCivil(y, m, 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second - loc.offsetSeconds;
  return secs * 1000;
}

int64_t FromCivil(int year, int month, int day, int hour, int minute, int second) {
  return FromCivilLoc(Loc(), year, month, day, hour, minute, second);
}

int64_t StartOfDay(int64_t unixMillis) {
  const Location loc = Loc();
  const int64_t local = floorDiv(unixMillis, 1000) + loc.offsetSeconds;
  // Rounds the local seconds down to a whole day, then subtracts the offset to get back to UTC.
  return (floorDiv(local, 86400) * 86400 - loc.offsetSeconds) * 1000;
}

std::string FormatLoc(const Location& loc, int64_t unixMillis, std::string_view layout) {
  const Civil c = InLoc(loc, unixMillis);
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A '%' that ends the layout is copied as it stands.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y': out += fmt::format("{:04d}", c.year); break;
      case 'm': out += fmt::format("{:02d}", c.month); break;
      case 'd': out += fmt::format("{:02d}", c.day); break;
      case 'H': out += fmt::format("{:02d}", c.hour); break;
      case 'M': out += fmt::format("{:02d}", c.minute); break;
      case 'S': out += fmt::format("{:02d}", c.second); break;
      case '%': out += '%'; break;
      // An unknown specifier such as "%x" is copied unchanged, percent sign included.
      default:
        out += '%';
        out += layout[i];
    }
  }
  return out;
}

std::string Format(int64_t unixMillis, std::string_view layout) { return FormatLoc(Loc(), unixMillis, layout); }

}  // namespace tavi::zone
