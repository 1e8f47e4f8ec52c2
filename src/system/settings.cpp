/*
 * Reads and writes the school's settings in app_settings and works out the addresses students can
 * use. Page input passes through cleanServerFields and cleanURL. UpdateServerSettings then stores
 * only the changed keys, with one audit row, in a single write transaction, and makes the time
 * zone current in the process-wide zone state that LoadZone sets from the database at start.
 * LocalAddresses, ReachableAddresses, ReachOf and SuggestedURLs derive what the page suggests from
 * the listen address and the computer's interfaces, and the Write functions put it all into JSON.
 */
#include "system/settings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/json_read.h"
#include "base/text.h"
#include "config/config.h"
#include "config/zone.h"

namespace tavi::system {

namespace {

constexpr std::string_view msgSchoolName = "Nama sekolah harus diisi (maks. 100 karakter).";
constexpr std::string_view msgMode = "Pilih mode: LAN, online, atau hibrida.";
constexpr std::string_view msgURL = "Alamat server tidak valid. Contoh: http://192.168.1.10";
constexpr std::string_view msgZone = "Pilih zona waktu sekolah: WIB, WITA, atau WIT.";

constexpr size_t maxSchoolNameRunes = 100;

// Every validation failure here carries ErrInvalidSetup with one of the messages above.
Error invalid(std::string_view message) { return Error(ErrInvalidSetup, std::string(message)); }

bool knownMode(std::string_view mode) {
  for (std::string_view m : Modes) {
    if (m == mode) return true;
  }
  return false;
}

// Loopback 127.0.0.0/8 and link-local 169.254.0.0/16 are no address a student can reach.
bool reachableIPv4(const in_addr& a) {
  const uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) != 127 && (ip >> 16) != 0xA9FE;
}

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The port of a Host header ("host:port", "[v6]:port" or "host"); "" when it has none.
std::string_view hostPort(std::string_view host) {
  size_t colon;
  // The bracketed form takes the colon right after "]"; the plain form needs exactly one colon, so
  // an unbracketed IPv6 address yields no port.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return {};
    colon = close + 1;
  } else {
    colon = host.find(':');
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return {};
  }
  return host.substr(colon + 1);
}

}  // namespace

Result<std::string> GetSetting(db::DB& db, std::string_view key) {
  return db.Read([&](db::Conn& c) -> Result<std::string> {
    auto v = c.QueryText("SELECT value FROM app_settings WHERE key = ?", key);
    if (!v) return Fail(v.error());
    // A missing row yields an empty value, the same as an empty stored value.
    return v->value_or("");
  });
}

Status PutSetting(db::Conn& tx, std::string_view key, std::string_view value) {
  // The upsert keeps one row per key: saving a key again replaces its value instead of failing on
  // the conflict.
  return tx.Run(R"(INSERT INTO app_settings (key, value) VALUES (?, ?)
                   ON CONFLICT (key) DO UPDATE SET value = excluded.value)",
                key, value);
}

Result<bool> NeedsSetup(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<bool> {
    auto n = c.QueryInt("SELECT EXISTS (SELECT 1 FROM staff)");
    if (!n) return Fail(n.error());
    // EXISTS gives 0 or 1, so setup is needed exactly when no staff row exists.
    return n->value_or(0) == 0;
  });
}

Result<std::string> cleanURL(std::string_view input) {
  std::string_view t = text::TrimSpace(input);
  while (t.ends_with('/')) t.remove_suffix(1);
  std::string full(t);
  if (full.find("://") == std::string::npos) full.insert(0, "http://");
  auto u = boost::urls::parse_uri(full);
  if (!u) return Fail(invalid(msgURL));
  const std::string scheme = text::ToLower(u->scheme());
  if (scheme != "http" && scheme != "https") return Fail(invalid(msgURL));
  // A host is required ("http://:8080" has none), and a colon needs its port: "http://" with its
  // slashes trimmed would otherwise come back as the host "http" with an empty port. A lone "/"
  // left before a query counts as no path.
  if (u->encoded_host().empty() || (u->has_port() && u->port().empty())) return Fail(invalid(msgURL));
  const std::string_view path = u->encoded_path();
  if (!path.empty() && path != "/") return Fail(invalid(msgURL));
  // Rebuilding from scheme, host and port drops any user info, query and fragment, and lower-cases
  // the scheme.
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

Result<ServerSettings> cleanServerFields(std::string_view schoolName, std::string_view mode,
                                         std::string_view serverUrl) {
  ServerSettings s;
  s.schoolName = text::CollapseSpace(schoolName);
  // The limit counts characters after white space is collapsed, not bytes.
  if (s.schoolName.empty() || text::RuneCount(s.schoolName) > maxSchoolNameRunes) {
    return Fail(invalid(msgSchoolName));
  }
  s.mode = std::string(text::TrimSpace(mode));
  if (!knownMode(s.mode)) return Fail(invalid(msgMode));
  auto url = cleanURL(serverUrl);
  if (!url) return Fail(url.error());
  s.serverUrl = std::move(*url);
  return s;
}

Result<ServerSettings> GetServerSettings(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<ServerSettings> {
    ServerSettings s;
    auto st = c.Prepare(
        "SELECT key, value FROM app_settings WHERE key IN ('school_name', 'mode', 'server_url')");
    if (!st) return Fail(st.error());
    // Keys with no row leave their field empty.
    auto each = st->Each([&](const db::Stmt& row) {
      const std::string key = row.Text(0);
      if (key == "school_name") s.schoolName = row.Text(1);
      if (key == "mode") s.mode = row.Text(1);
      if (key == "server_url") s.serverUrl = row.Text(1);
    });
    if (!each) return Fail(each.error());
    // The zone is the one in force, not a stored row, so it reflects LoadZone or the last save.
    s.zone = std::string(zone::Name());
    return s;
  });
}

Result<ServerSettings> UpdateServerSettings(db::DB& db, std::string_view actor, int64_t now,
                                            const ServerSettings& input) {
  auto clean = cleanServerFields(input.schoolName, input.mode, input.serverUrl);
  if (!clean) return Fail(clean.error());
  // The zone is checked here rather than in cleanServerFields, because an empty zone is allowed
  // and keeps the current one.
  if (!input.zone.empty() && !zone::Known(input.zone)) return Fail(invalid(msgZone));

  bool zoneSet = false;
  auto s = db.Write([&](db::Conn& tx) -> Status {
    auto stored = [&](std::string_view key) -> Result<std::string> {
      auto v = tx.QueryText("SELECT value FROM app_settings WHERE key = ?", key);
      if (!v) return Fail(v.error());
      return v->value_or("");
    };
    const std::string oldZone(zone::Name());
    const std::string newZone = input.zone.empty() ? oldZone : input.zone;
    struct Field {
      std::string_view key, label;
      // A reference: the values live in clean and newZone, which both outlast the loop.
      const std::string& value;
    } fields[] = {
        {"school_name", "nama_sekolah", clean->schoolName},
        {"mode", "mode", clean->mode},
        {"server_url", "alamat", clean->serverUrl},
        {"school_zone", "zona_waktu", newZone},
    };
    audit::Details changes;
    for (const Field& f : fields) {
      std::string old;
      if (f.key == "school_zone") {
        old = oldZone;  // the zone in force, which is the stored one or the computer's default
      } else {
        auto v = stored(f.key);
        if (!v) return Fail(v.error());
        old = std::move(*v);
      }
      // Unchanged fields are neither written nor audited, so a save with no change leaves no audit
      // row.
      if (old == f.value) continue;
      if (auto p = PutSetting(tx, f.key, f.value); !p) return p;
      // Each audited change reads "old → new", under the label rather than the key.
      changes[f.label] = old + " → " + f.value;
    }
    if (!changes.empty()) {
      if (auto a = audit::Log(tx, actor, "sistem.pengaturan", clean->schoolName, changes, now); !a) return a;
    }
    // Made current while the write connection is still held, so that two saves in a row leave
    // the zone of the later one; a commit that fails afterwards is undone below.
    if (!input.zone.empty()) {
      zone::Set(newZone);
      zoneSet = true;
    }
    return {};
  });
  if (!s) {
    // The write failed after the zone was already switched, so the stored zone is loaded again;
    // LoadZone's own error is ignored and the write's error is returned.
    if (zoneSet) (void)LoadZone(db);
    return Fail(s.error());
  }
  // zone::Name() gives the zone in force, which is the current one when the input zone was empty.
  clean->zone = std::string(zone::Name());
  return *clean;
}

Status LoadZone(db::DB& db) {
  auto v = GetSetting(db, "school_zone");
  if (!v) return Fail(v.error());
  zone::Set(*v);  // an unknown or empty name clears the zone, and the default applies
  return {};
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      // Only IPv4-mapped IPv6 addresses are kept; their last four bytes are the IPv4 address.
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      std::memcpy(&v4.s_addr, a6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (reachableIPv4(v4)) out.push_back(ipv4Text(v4));
  }
  freeifaddrs(list);
  return out;
}

namespace {

bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool everyInterface(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

std::vector<std::string> ReachableAddresses(std::string_view listenAddr, std::span<const std::string> local) {
  std::string host, port;
  // An empty or unsplittable listen address is treated like one on every interface, so every local
  // address is offered.
  if (listenAddr.empty() || !config::SplitHostPort(listenAddr, host, port) || everyInterface(host)) {
    return {local.begin(), local.end()};
  }
  if (loopbackHost(host)) return {};
  // A named non-loopback host is offered as the only address, whether or not this computer has it.
  return {host};
}

Reach ReachOf(std::string_view listenAddr, std::span<const std::string> local) {
  std::string host, port;
  // Loopback is decided before the address list, because ReachableAddresses returns an empty list
  // for it too, which would otherwise read as NoNetwork.
  if (!listenAddr.empty() && config::SplitHostPort(listenAddr, host, port) && loopbackHost(host)) {
    return Reach::Loopback;
  }
  // Only a server on every interface can come out as NoNetwork: a named host always gives a
  // one-element list.
  return ReachableAddresses(listenAddr, local).empty() ? Reach::NoNetwork : Reach::Network;
}

std::string_view ReachName(Reach r) {
  switch (r) {
    case Reach::Loopback:
      return "loopback";
    case Reach::NoNetwork:
      return "no_network";
    case Reach::Network:
      break;
  }
  return "network";
}

std::vector<std::string> SuggestedURLs(std::string_view hostHeader, std::span<const std::string> addresses) {
  std::string_view port = hostPort(hostHeader);
  // Only a number is taken over from the header: it came from the browser and ends up in links.
  const bool number = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos;
  if (!number) port = "80";
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) {
    std::string u = "http://" + a;
    if (port != "80") u.append(":").append(port);
    out.push_back(std::move(u));
  }
  return out;
}

std::string LocalRFC3339(int64_t unixMillis) {
  // Seconds are rounded down, also before 1970: -1 ms gives (-1 - 999) / 1000 = -1 second, not the
  // 0 that plain division would give.
  const std::time_t secs = static_cast<std::time_t>(unixMillis >= 0 ? unixMillis / 1000 : (unixMillis - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is the local offset east of UTC in seconds: 25200 gives "+07:00", -12600 gives
  // "-03:30".
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::optional<ServerSettings> ParseServerSettings(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  ServerSettings s;
  // An empty zone string passes here; UpdateServerSettings then keeps the current zone.
  if (!f.Str("school_name", s.schoolName) || !f.Str("mode", s.mode) || !f.Str("server_url", s.serverUrl) ||
      !f.Str("zone", s.zone)) {
    return std::nullopt;
  }
  return s;
}

void WriteServerSettings(JsonWriter& w, const ServerSettings& s) {
  w.beginObject();
  w.field("school_name", s.schoolName);
  w.field("mode", s.mode);
  w.field("server_url", s.serverUrl);
  w.field("zone", s.zone);
  w.endObject();
}

void WriteStringList(JsonWriter& w, std::span<const std::string> list) {
  w.beginArray();
  for (const auto& s : list) w.value(s);
  w.endArray();
}

void WriteModes(JsonWriter& w) {
  w.beginArray();
  for (std::string_view m : Modes) w.value(m);
  w.endArray();
}

void WriteSettingsPage(JsonWriter& w, const ServerSettings& s, std::span<const std::string> suggested, Reach reach,
                       const buildinfo::Info& build) {
  w.beginObject();
  w.key("settings");
  WriteServerSettings(w, s);
  w.key("suggested_urls");
  WriteStringList(w, suggested);
  w.field("reach", ReachName(reach));
  w.key("modes");
  WriteModes(w);
  w.key("build");
  buildinfo::WriteJson(w, build);
  w.endObject();
}

void WriteSettingsSaved(JsonWriter& w, const ServerSettings& s) {
  w.beginObject();
  w.key("settings");
  WriteServerSettings(w, s);
  w.endObject();
}

}  // namespace tavi::system
