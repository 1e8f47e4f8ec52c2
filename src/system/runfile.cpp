/*
 * Records where a running server listens and checks whether one still answers. WriteRunFile and
 * RemoveRunFile bracket a server's life in the data folder, and ReadRunFile gives other
 * invocations the recorded address. RunningServer probes the requested address, then the recorded
 * one, through ServerRunning, which splits the address and sends one health request over a raw
 * socket. ListenHint turns a failed listen's error text into advice, using the same address split.
 */
#include "system/runfile.h"
#include "base/os_error.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"

namespace tavi::system {

namespace fs = std::filesystem;

Status WriteRunFile(const std::string& dataDir, const std::string& addr, int64_t now) {
  JsonWriter w;
  w.beginObject().field("pid", static_cast<int64_t>(::getpid())).field("addr", addr).field("started_at", now);
  w.endObject();
  const fs::path tmp = fs::path(dataDir) / "tavi.run.tmp";
  const fs::path final = fs::path(dataDir) / RunFileName;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << w.str();
    out.close();
    // Checked after close, so a failure flushing the last bytes also counts, and tavi.run is left
    // untouched.
    if (!out) return Fail(Errorf("menulis {}: gagal", tmp.string()));
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms(0644), ec);
  // rename replaces an existing tavi.run in one step.
  fs::rename(tmp, final, ec);
  if (ec) return Fail(Errorf("mengganti nama {}: {}", tmp.string(), OSErrorText(ec)));
  return {};
}

Status RemoveRunFile(const std::string& dataDir) {
  std::error_code ec;
  // remove reports no error for a file that does not exist, so a second call also succeeds.
  fs::remove(fs::path(dataDir) / RunFileName, ec);
  if (ec) return Fail(Error(OSErrorText(ec)));
  return {};
}

std::optional<RunInfo> ReadRunFile(const std::string& dataDir) {
  std::ifstream in(fs::path(dataDir) / RunFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::Parse(ss.str());
  if (!v || !v->is_object()) return std::nullopt;
  json::Fields f(v->as_object());
  RunInfo info;
  // All three members must read with the right types; if any one fails, the whole file counts as
  // absent.
  if (!f.Int("pid", info.pid) || !f.Str("addr", info.addr) || !f.Int("started_at", info.startedAt)) {
    return std::nullopt;
  }
  if (info.addr.empty()) return std::nullopt;
  return info;
}

namespace {

// Splits "host:port", "[v6]:port" and ":port"; false when there is no port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // Bracketed form: "[::1]:8080" gives host "::1" and port "8080"; a "]" not followed directly by
  // ":" is refused.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // An unbracketed host may not contain a colon of its own, so "::1:8080" is refused rather than
  // split at the last colon; ":8080" gives an empty host.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

// One GET with a total time limit; true when the status line says 200.
bool probe(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Milliseconds left before the deadline, never negative; it is both the poll timeout and the
  // condition that ends the loops.
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // Each resolved address is tried in turn until one answers 200 or the time is used up.
  for (addrinfo* ai = res; ai != nullptr && !ok && remaining() > 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    pollfd p{fd, POLLOUT, 0};
    // The socket is non-blocking, so connect normally returns EINPROGRESS; writability within the
    // time left, then SO_ERROR, tells whether the connection was made.
    if (rc != 0 && errno == EINPROGRESS && ::poll(&p, 1, remaining()) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) {
      // An IPv6 literal must be bracketed in the Host header, e.g. "[::1]:8080".
      const std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
      const std::string req = "GET /api/health HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        std::string resp;
        char buf[512];
        // Only the status line is needed, so reading stops once 64 bytes have arrived, at end of
        // stream, or at the deadline.
        while (resp.size() < 64 && remaining() > 0) {
          pollfd r{fd, POLLIN, 0};
          if (::poll(&r, 1, remaining()) != 1) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          resp.append(buf, static_cast<size_t>(n));
        }
        ok = text::HasPrefix(resp, "HTTP/1.1 200 ") || text::HasPrefix(resp, "HTTP/1.0 200 ");
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

bool ServerRunning(const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return false;
  // The local URL reaches a server listening on every interface; a named host is probed there.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  return probe(host, port, std::chrono::milliseconds(1500));
}

Running RunningServer(const std::string& dataDir, const std::string& addr) {
  // The requested address is checked before the run file, so a server on it is found even when it
  // left no run file.
  if (ServerRunning(addr)) return {addr, true};
  if (auto info = ReadRunFile(dataDir)) {
    if (ServerRunning(info->addr)) {
      return {fmt::format("{} (proses {}, tercatat di {})", info->addr, info->pid, RunFileName), true};
    }
    std::printf("Catatan: %s menyebut server di %s, tetapi tidak menjawab (server sebelumnya mati mendadak). Lanjut.\n",
                RunFileName, info->addr.c_str());
    std::fflush(stdout);
  }
  // Neither address answered: running is false and the description is empty.
  return {};
}

std::string ListenHint(const std::string& errorText, const std::string& addr) {
  const std::string lower = text::ToLower(errorText);
  std::string host, port;
  if (!splitHostPort(addr, host, port)) port = "";
  // Suggests 9000 when the failing port is 8080, otherwise 8080, also when the address had no
  // port.
  const std::string alt = port == "8080" ? "9000" : "8080";
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  // The text was lower-cased above, so these phrases match whatever the capitalisation of the
  // system's error message.
  if (has("only one usage of each socket address") || has("address already in use")) {
    return fmt::format(
        "Port {} sedang dipakai program lain (mungkin TAVI CBT yang masih berjalan, atau web server lain).\n"
        "  - Tutup program itu, atau\n"
        "  - jalankan di port lain: tavi -addr :{}  (siswa membuka http://IP:{})",
        port, alt, alt);
  }
  if (has("forbidden by its access permissions") || has("permission denied") || has("access is denied")) {
    return fmt::format(
        "Tidak ada izin memakai port {}.\n"
        "  - Linux: port di bawah 1024 butuh izin. Jalankan sekali:\n"
        "      sudo setcap 'cap_net_bind_service=+ep' ./tavi\n"
        "    (atau jalankan lewat systemd dengan AmbientCapabilities=CAP_NET_BIND_SERVICE), atau\n"
        "  - pakai port lain: tavi -addr :{}  (siswa membuka http://IP:{})\n"
        "  - Windows: jalankan sebagai Administrator, atau cek firewall/antivirus.",
        port, alt, alt);
  }
  // Any other error gets no hint.
  return "";
}

}  // namespace tavi::system
