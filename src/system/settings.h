// The school's settings: one row of app_settings per key, and whether the first-run setup is
// still to be done.
//
// The keys: school_name, mode ("lan", "online", "hibrida"), server_url (the address students
// use), school_zone ("WIB", "WITA", "WIT"), setup_at (when the setup was completed), the backup
// schedule and its outcome (backup_interval_hours, backup_keep, backup_last_ok_at,
// backup_last_try_at, backup_last_error) and late_tolerance_seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/buildinfo.h"
#include "db/db.h"

namespace tavi::system {

// Validation failures of the setup wizard and the settings page; the error's text is the
// message shown to the user unchanged.
inline constexpr Sentinel ErrInvalidSetup{"isian setup tidak valid"};

// The operating modes, in the order the forms offer them.
inline constexpr std::string_view Modes[] = {"lan", "online", "hibrida"};

// The settings an administrator edits; `zone` is the school time zone.
struct ServerSettings {
  std::string schoolName;
  std::string mode;
  std::string serverUrl;
  std::string zone;
};

// The stored value of `key` on the read pool; "" when the key has no row.
Result<std::string> GetSetting(db::DB& db, std::string_view key);
// Inserts or replaces `key` on the caller's open write transaction.
Status PutSetting(db::Conn& tx, std::string_view key, std::string_view value);

// True while the staff table has no row at all: the first administrator is still to be made.
Result<bool> NeedsSetup(db::DB& db);

// The address students use, cleaned: trimmed, trailing "/" removed, "http://" put in front when
// no scheme is written; it must then be http or https with a host and no path, and becomes
// scheme://host[:port] (user, query and fragment dropped). ErrInvalidSetup otherwise.
Result<std::string> cleanURL(std::string_view text);
// School name (white space collapsed, 1 to 100 characters), mode (trimmed, one of Modes) and
// address (cleanURL), checked in that order. The result's zone is empty. ErrInvalidSetup.
Result<ServerSettings> cleanServerFields(std::string_view schoolName, std::string_view mode,
                                         std::string_view serverUrl);

// The stored school name, mode and address, and the current school zone.
Result<ServerSettings> GetServerSettings(db::DB& db);
// Saves the settings page: cleans the fields (an empty zone keeps the current one), stores what
// changed with one "sistem.pengaturan" audit row (none when nothing changed), makes the zone
// current and returns the cleaned settings with that zone. ErrInvalidSetup.
Result<ServerSettings> UpdateServerSettings(db::DB& db, std::string_view actor, int64_t now,
                                            const ServerSettings& input);

// At start: makes the stored school zone current, or clears it (so the computer's own offset
// decides) when none of the three names is stored.
Status LoadZone(db::DB& db);

// This computer's IPv4 addresses (also those written in IPv6 form), without loopback and
// link-local ones, in the order the system lists its interfaces.
std::vector<std::string> LocalAddresses();
// Who can reach a server listening on `listenAddr` (as config::ValidateAddr writes it).
enum class Reach {
  Network,   // the addresses of `ReachableAddresses` reach it from other devices
  Loopback,  // it listens on a loopback address: only this computer opens it
  NoNetwork  // it listens on every interface, but this computer has no network address
};
// The addresses other devices can use: this computer's addresses for a server on every interface
// (an empty host, 0.0.0.0 or ::; also an unknown, empty `listenAddr`), none for a loopback host
// (127.x, ::1, localhost), else the one host it listens on.
std::vector<std::string> ReachableAddresses(std::string_view listenAddr, std::span<const std::string> local);
Reach ReachOf(std::string_view listenAddr, std::span<const std::string> local);
// "network", "loopback" or "no_network".
std::string_view ReachName(Reach r);

// "http://" + address for every address, with ":" + port of the request's Host header unless
// that port is 80 or missing.
std::vector<std::string> SuggestedURLs(std::string_view hostHeader, std::span<const std::string> addresses);

// `unixMillis` as RFC 3339 in the computer's local time, whole seconds, with the offset ("Z"
// when it is zero): "2026-01-05T07:30:00+07:00".
std::string LocalRFC3339(int64_t unixMillis);

// --- Request and response shapes ---

// {"school_name", "mode", "server_url", "zone"}; nullopt when the body is no JSON object or a
// member has another type.
std::optional<ServerSettings> ParseServerSettings(std::string_view body);
// {"school_name", "mode", "server_url", "zone"}.
void WriteServerSettings(JsonWriter& w, const ServerSettings& s);
// {"settings", "suggested_urls", "reach", "modes", "build"} for the settings page.
void WriteSettingsPage(JsonWriter& w, const ServerSettings& s, std::span<const std::string> suggested, Reach reach,
                       const buildinfo::Info& build);
// {"settings"} after saving.
void WriteSettingsSaved(JsonWriter& w, const ServerSettings& s);
// ["lan", "online", "hibrida"].
void WriteModes(JsonWriter& w);
// Writes `list` as a JSON array of strings.
void WriteStringList(JsonWriter& w, std::span<const std::string> list);

}  // namespace tavi::system
