// Routes by method and path pattern. A pattern's segments are literals or "{name}" (one whole,
// non-empty segment, read back with Request::PathParam). Where two patterns match, the one whose
// first differing segment is a literal wins ("/rooms/all/{action}" over "/rooms/{id}/{action}").
// GET routes answer HEAD too. A path that some route knows under other methods gets 405 with an
// "Allow" header. Build the table before serving; it is read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "http/response.h"

namespace tavi::http {

// How the engine schedules a route's requests. Logins verify a password hash (tens of
// milliseconds of CPU each) and starts of an exam write an attempt each, and both arrive for a
// whole school or room at once: each runs in a lane of its own with a cap, so answer saves and
// heartbeats always find a worker meanwhile.
enum class Lane { Normal, Login, Start };

// What the engine must know of a route before a worker serves its request.
struct RouteTraits {
  // The most body bytes the route reads; the engine reads the body (up to this) before a worker
  // is taken. 0: the route reads none.
  int64_t bodyLimit = 0;
  Lane lane = Lane::Normal;
  // Checks a request from its header alone (the login, the route's access) on a worker, before a
  // body that is still on its way is read or buffered: an answer written here is the request's
  // answer, its body is never read and the connection closes after it. What the check leaves in
  // the request (the logged-in user) stays there for the handler. Null: every client may send.
  std::shared_ptr<const Handler> admit;
};

class Router {
 public:
  Router();

  // Registers `h` for `method` and `pattern` ("/api/student/attempt/{id}/paper"). Registering the
  // same method and pattern twice is a programming error and aborts.
  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteTraits traits = {});
  // The traits of the route that would serve `r` (a GET route for HEAD); nullopt when no route
  // matches (prefixes are not consulted).
  std::optional<RouteTraits> Traits(const Request& r) const;
  // Requests with `method` ("" for any method) whose decoded path begins with `prefix` and that
  // no route takes. The longest matching prefix wins.
  void HandlePrefix(std::string_view method, std::string_view prefix, Handler h);
  // Requests whose path neither a route nor a prefix knows (default: 404 "404 page not found").
  void SetNotFound(Handler h);
  // Sends a known path asked with a method it does not have to the not-found handler instead of
  // the 405: for an API whose callers must meet one error shape for every wrong address.
  void SetMethodMismatchNotFound(bool on);

  // Routes one request. A path that is not clean ("/a/../b", "//a", "/./a") is first redirected
  // (301) to its clean form.
  void Serve(Request& r, ResponseWriter& w) const;
  // The router as a handler; it shares this router's table.
  Handler AsHandler() const;

 private:
  struct Table;
  explicit Router(std::shared_ptr<Table> table) : table_(std::move(table)) {}
  std::shared_ptr<Table> table_;
};

// The path with "." and ".." segments resolved and runs of "/" collapsed; always begins with "/"
// and keeps a trailing "/".
std::string CleanPath(std::string_view path);

}  // namespace tavi::http
