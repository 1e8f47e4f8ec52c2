/*
 * Builds the systemd unit file for the server. SystemdWord quotes each word of the command line,
 * the working directory only has its specifiers escaped, and both are placed into a fixed unit
 * template.
 */
#include "system/service.h"

#include <fmt/core.h>

namespace tavi::system {

namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes below 0x20 and DEL count as control characters; bytes above 0x7f, as in UTF-8 text,
    // pass.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<std::string> SystemdWord(std::string_view word) {
  if (hasControl(word)) return Fail(Errorf("{} berisi karakter kendali", word));
  std::string out = "\"";
  for (char c : word) {
    // Example: /srv/tavi data/50% becomes "/srv/tavi data/50%%" with its quotes.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> UnitText(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workingDir) {
  std::string exec;
  for (std::string_view w : std::vector<std::string_view>{program}) {
    auto q = SystemdWord(w);
    if (!q) return Fail(q.error());
    exec += *q;
  }
  for (const auto& a : args) {
    auto q = SystemdWord(a);
    if (!q) return Fail(q.error());
    exec += " " + *q;
  }
  // WorkingDirectory= takes the rest of the line as the path; only specifiers are expanded there.
  if (hasControl(workingDir)) return Fail(Errorf("{} berisi karakter kendali", workingDir));
  std::string dir;
  // Only "%" is doubled here; the path stays unquoted, so a space remains part of it.
  for (char c : workingDir) dir += c == '%' ? std::string("%%") : std::string(1, c);
  return fmt::format(R"([Unit]
Description=TAVI CBT: server ujian berbasis komputer
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart={}
WorkingDirectory={}
Restart=on-failure
RestartSec=5
LimitNOFILE=65536
NoNewPrivileges=true
PrivateTmp=true

[Install]
WantedBy=multi-user.target
)",
                     exec, dir);
}

}  // namespace tavi::system
