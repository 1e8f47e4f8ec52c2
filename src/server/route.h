// One row of the route table, and an area's rows. Each area folder under src/server/ declares its
// rows next to its handlers (rooms/handlers.cpp, ...), together with the rows of its features not
// built yet; routes.cpp gathers the areas and builds the routers from their rows alone. A row
// names its handler directly, so a built handler cannot be left unreachable by a mistyped path.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace tavi::server {

struct Context;

enum class Access {
  Public,        // no login
  Student,       // student authentication
  StudentMoved,  // student authentication that lets a moved device's request through
  Staff,         // staff authentication and the role the path names (/admin/, /guru/, /proktor/)
};

// How the engine schedules a route's requests (the login and start lanes are capped).
using Lane = http::Lane;

using HandlerFn = void (*)(Context&, http::Request&, http::ResponseWriter&);

struct Route {
  const char* method;
  const char* pattern;
  Access access;
  // The most request body bytes the route reads; the engine reads the body before a worker is
  // taken and a larger one reaches the handler as "too large". 0 for routes that read none.
  int64_t bodyLimit = 0;
  bool gz = false;              // compressed when the client accepts gzip
  HandlerFn handler = nullptr;  // nullptr: not built yet (answers 404 "tidak_ditemukan")
  Lane lane = Lane::Normal;
};

// The rows of one area. `name` is its folder under src/server/. A row not built yet moves from
// notBuilt to built when its handler lands; a row left in both makes the router abort at start
// (the same route twice).
struct Area {
  std::string_view name;
  std::span<const Route> built;
  std::span<const Route> notBuilt = {};
};

}  // namespace tavi::server
