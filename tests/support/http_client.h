// A small blocking HTTP/1.1 client for tests: plain POSIX sockets, one connection kept alive
// across requests, chunked bodies decoded, raw bytes for requests a browser would never send.
// Reads give up after a receive timeout (10 s by default) so a broken server fails the test
// instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavi::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0: no response (see HttpClient::error())
  std::string reason;
  HeaderList headers;
  std::string body;
  bool chunked = false;

  // The first value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return true;
    }
    return false;
  }

  static bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
      if (x != y) return false;
    }
    return true;
  }
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::string host = "127.0.0.1")
      : host_(std::move(host)), port_(port) {}
  ~HttpClient() { Close(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&& o) noexcept
      : host_(std::move(o.host_)), port_(o.port_), source_(std::move(o.source_)), fd_(std::exchange(o.fd_, -1)),
        buf_(std::move(o.buf_)), timeout_(o.timeout_), error_(std::move(o.error_)) {}

  // Connects from this local address (for example "127.0.0.2": all of 127/8 is this machine),
  // so that one test can play several devices. Takes effect at the next connection.
  void SetSourceAddress(std::string ip) { source_ = std::move(ip); }

  // Opens the connection (requests open it when needed).
  bool Connect() {
    if (fd_ >= 0) return true;
    buf_.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(port_);
    if (getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
      error_ = "resolve failed";
      return false;
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !source_.empty() && res->ai_family == AF_INET) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source_.c_str(), &local.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        error_ = "bind " + source_ + ": " + std::strerror(errno);
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      error_ = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fd_ = fd;
    applyTimeout();
    return true;
  }

  bool Connected() const { return fd_ >= 0; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // How long a read may wait for data before the client gives up.
  void SetTimeout(std::chrono::milliseconds t) {
    timeout_ = t;
    applyTimeout();
  }

  // Sends a request (with Host, and Content-Length when there is a body or the method is one
  // that carries one) and reads its response.
  HttpResponse Request(std::string_view method, std::string_view target, std::string_view body = {},
                       const HeaderList& headers = {}) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool haveHost = false;
    for (const auto& [k, v] : headers) {
      if (HttpResponse::equalFold(k, "Host")) haveHost = true;
      req.append(k).append(": ").append(v).append("\r\n");
    }
    if (!haveHost) req.append("Host: ").append(host_).append("\r\n");
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    req.append("\r\n").append(body);
    if (!SendRaw(req)) return {};
    return ReadResponse(method == "HEAD");
  }
  HttpResponse Get(std::string_view target, const HeaderList& headers = {}) {
    return Request("GET", target, {}, headers);
  }
  HttpResponse Post(std::string_view target, std::string_view body, const HeaderList& headers = {}) {
    return Request("POST", target, body, headers);
  }

  // Writes bytes as they are, connecting first if needed.
  bool SendRaw(std::string_view bytes) {
    if (!Connect()) return false;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::string("send: ") + std::strerror(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one whole response. A response without a body length ends when the server closes.
  HttpResponse ReadResponse(bool head = false) {
    HttpResponse r = ReadHead();
    if (r.status == 0) return r;
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (r.chunked) {
      while (auto chunk = ReadChunk()) r.body += *chunk;
      return r;
    }
    std::string cl = r.Header("Content-Length");
    if (!cl.empty()) {
      if (!readN(static_cast<size_t>(std::stoull(cl)), r.body)) r.status = 0;
      return r;
    }
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    Close();
    return r;
  }

  // Reads the status line and the headers only; the body is left for ReadChunk.
  HttpResponse ReadHead() {
    HttpResponse r;
    std::string line;
    if (!readLine(line)) return r;
    // "HTTP/1.1 200 OK"
    auto sp = line.find(' ');
    if (sp == std::string::npos) return r;
    auto sp2 = line.find(' ', sp + 1);
    int status = std::atoi(line.substr(sp + 1, sp2 - sp - 1).c_str());
    if (sp2 != std::string::npos) r.reason = line.substr(sp2 + 1);
    for (;;) {
      if (!readLine(line)) return HttpResponse{};
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    r.chunked = HttpResponse::equalFold(r.Header("Transfer-Encoding"), "chunked");
    r.status = status;
    return r;
  }

  // The next chunk of a chunked body; nullopt after the last chunk (or on an error).
  std::optional<std::string> ReadChunk() {
    std::string line;
    if (!readLine(line)) return std::nullopt;
    size_t size = std::stoul(line, nullptr, 16);
    if (size == 0) {
      // Trailers, then the empty line.
      while (readLine(line) && !line.empty()) {
      }
      return std::nullopt;
    }
    std::string data;
    if (!readN(size, data) || !readLine(line)) return std::nullopt;
    return data;
  }

  // Reads until the server closes the connection; true when it did (end of stream, or a reset),
  // false when data arrived instead or the receive timeout passed.
  bool WaitClosed() {
    if (!buf_.empty()) return false;
    if (fd_ < 0) return true;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
      Close();
      return true;
    }
    if (n > 0) buf_.push_back(c);
    return false;
  }

  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

 private:
  void applyTimeout() {
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  bool fill() {
    if (fd_ < 0) return false;
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  bool readLine(std::string& line) {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Whatever is buffered, then the rest received straight into `out` (a body of an image is
  // not copied through the line buffer).
  bool readN(size_t n, std::string& out) {
    const size_t buffered = std::min(n, buf_.size());
    out.append(buf_, 0, buffered);
    buf_.erase(0, buffered);
    size_t at = out.size();
    const size_t end = at + (n - buffered);
    out.resize(end);
    while (at < end) {
      if (fd_ < 0) {
        out.resize(at);
        return false;
      }
      ssize_t k = ::recv(fd_, out.data() + at, end - at, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        error_ = k == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
        out.resize(at);
        return false;
      }
      at += static_cast<size_t>(k);
    }
    return true;
  }

  std::string host_;
  int port_;
  std::string source_;
  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds timeout_{10'000};
  std::string error_;
};

}  // namespace tavi::testing
