// The school's time zone: one of Indonesia's three fixed offsets. Every calendar day, schedule
// text, backup name, file name and exported time is reckoned in it. The current zone is one value
// replaced atomically; readers never lock and always see a whole zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavi::zone {

// A named fixed offset from UTC.
struct Location {
  std::string_view name;  // "WIB", "WITA" or "WIT"
  int offsetSeconds;      // 25200, 28800 or 32400
};

// An instant as the clock on the wall in a zone shows it.
struct Civil {
  int year;
  int month;    // 1..12
  int day;      // 1..31
  int hour;     // 0..23
  int minute;   // 0..59
  int second;   // 0..59
  int weekday;  // 0 = Sunday .. 6 = Saturday
};

// The zone whose offset equals `offsetSeconds`, else "WIB".
std::string_view DefaultForOffset(int offsetSeconds);
// The zone whose offset equals this computer's current offset from UTC, else "WIB".
std::string_view Default();

// The current zone's name: the one last set, else Default().
std::string_view Name();
// Makes `name` current when it is "WIB", "WITA" or "WIT"; any other text (also empty) clears it,
// so that Default() applies. Returns whether the name was known.
bool Set(std::string_view name);
// Whether `name` is one of the three zones.
bool Known(std::string_view name);

// The current zone with its offset.
Location Loc();
// The location of a zone name; unknown names give the default zone.
Location LocationOf(std::string_view name);

// `unixMillis` on the wall clock of the current zone (or of `loc`).
Civil In(int64_t unixMillis);
Civil InLoc(const Location& loc, int64_t unixMillis);

// The instant (Unix ms) of a wall-clock time in the current zone (or in `loc`). Fields out of
// range carry over as in ordinary date arithmetic (day 32 of January is 1 February).
int64_t FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
int64_t FromCivilLoc(const Location& loc, int year, int month, int day, int hour = 0, int minute = 0,
                     int second = 0);

// The midnight in the current zone that begins the day of `unixMillis`.
int64_t StartOfDay(int64_t unixMillis);

// Formats `unixMillis` in the current zone: %Y four-digit year, %m month, %d day, %H hour,
// %M minute, %S second (all two digits with leading zeros), %% a percent sign; other text is
// copied. "%d-%m-%Y %H.%M" gives "05-01-2026 07.30".
std::string Format(int64_t unixMillis, std::string_view layout);
std::string FormatLoc(const Location& loc, int64_t unixMillis, std::string_view layout);

}  // namespace tavi::zone
