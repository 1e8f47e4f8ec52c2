// One HTTP request as a handler sees it: method, target, headers, the values the router and the
// wrappers attach, and a body that is read only when the handler asks for it, with its own limit.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/headers.h"

namespace tavi::http {

// The body is longer than the limit of its route or the one the handler gave.
inline constexpr Sentinel ErrBodyTooLarge{"http: request body too large"};
// The body could not be read (kept for handlers' error paths; the engine reads every body before
// the handler runs and closes a connection whose body fails).
inline constexpr Sentinel ErrBodyRead{"http: body read failed"};

namespace detail {

// What a request needs from the connection it came on; the engine's session implements it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool WaitFor(std::chrono::milliseconds d) = 0;
  virtual bool Cancelled() const = 0;
  virtual void ReleaseWorker() = 0;
  virtual void LeaveLoginLane() = 0;
};

}  // namespace detail

class Request {
 public:
  // A request for `target`: origin form ("/path?query"), absolute form ("http://host/path") or
  // "*". Fails on anything else and on a path with a broken percent escape (the engine answers
  // those with 400 before routing).
  static Result<Request> Make(std::string method, std::string_view target);

  const std::string& Method() const { return method_; }
  // The path, percent-decoded ("/api/student/me").
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped; the router splits this one so that "%2F" stays inside
  // its segment.
  const std::string& RawPath() const { return rawPath_; }
  const std::string& RawQuery() const { return rawQuery_; }
  // The request target exactly as it came on the request line.
  const std::string& Target() const { return target_; }

  // The first value of the query parameter `key` ("" when absent), decoded.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }

  // A "{name}" segment of the matched route pattern ("" when the route has none of that name).
  std::string PathParam(std::string_view name) const;
  void SetPathParam(std::string name, std::string value);

  // The peer as "ip:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }

  // The whole body, at most `limit` bytes (a negative limit counts as 0); ErrBodyTooLarge beyond
  // it. The engine has read it already, up to the limit of the request's route, before the
  // handler was given a worker; a body over the route's limit was never read whole, and its
  // connection closes after the response.
  Result<std::string> ReadBody(int64_t limit) const;
  // Engine use: the body as read (ErrBodyTooLarge when it was over the route's limit).
  void SetBody(Result<std::string> body) { body_.emplace(std::move(body)); }
  // The body's size as read (0 when none or refused).
  size_t BodySize() const { return body_ && *body_ ? (*body_)->size() : 0; }

  // For long-running handlers (event streams). Waits up to `d`; returns false at once when the
  // request is cancelled: the client went away (noticed while waiting) or the server is shutting
  // down. True after the full wait.
  bool WaitFor(std::chrono::milliseconds d);
  bool Cancelled() const;

  // Gives this handler's worker back to the bounded pool, which starts a new worker in its place,
  // and lets the handler go on running on its own thread. A handler that holds its request for
  // minutes or hours (an event stream) calls this first so that it never starves short requests.
  void ReleaseWorker();
  // For a login handler, once the password check (the CPU-heavy part) is done: the login slot
  // goes to the next waiting login while this handler goes on. Nothing outside the login lane.
  void LeaveLoginLane();

  // Per-request values set by wrappers (the logged-in user), one slot per type.
  template <class T>
  void SetValue(T value) {
    for (auto& [key, v] : values_) {
      if (key == &typeKey<T>) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(&typeKey<T>, std::any(std::move(value)));
  }
  template <class T>
  const T* Value() const {
    for (const auto& [key, v] : values_) {
      if (key == &typeKey<T>) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

  // Engine use: the connection that serves ReadBody and WaitFor (none: an empty body).
  void SetConnection(detail::Connection* conn) { conn_ = conn; }

 private:
  template <class T>
  static constexpr char typeKey = 0;

  std::string method_;
  std::string target_;
  std::string rawPath_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> query_;
  Headers header_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string remoteAddr_;
  std::vector<std::pair<const void*, std::any>> values_;
  detail::Connection* conn_ = nullptr;
  std::optional<Result<std::string>> body_;
};

// Percent-decodes `s`; in a query "+" stands for a space. False on a broken escape.
bool Unescape(std::string_view s, bool query, std::string& out);
// Escapes a path for a Location header: keeps unreserved characters, "/" and the sub-delims.
std::string EscapePath(std::string_view path);

}  // namespace tavi::http
