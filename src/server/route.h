// One row of the route table. Each area's handlers file declares its own rows next to its
// handlers (Server::roomRoutes() in handlers_rooms.cpp, ...); routes.cpp gathers them, adds the
// rows of features not built yet, and builds the routers from all of them. A row names its
// handler directly, so a built handler cannot be left unreachable by a mistyped path string.
#pragma once

#include <cstdint>

#include "http/request.h"
#include "http/response.h"

namespace tavi::server {

class Server;

enum class Access {
  Public,        // no login
  Student,       // student authentication
  StudentMoved,  // student authentication that lets a moved device's request through
  Staff,         // staff authentication and the role the path names (/admin/, /guru/, /proktor/)
};

// How the engine schedules a route's requests. Logins verify a bcrypt hash (tens of milliseconds
// of CPU each): they run in a lane of their own with a cap, so answer saves and heartbeats always
// find a worker while a whole school logs in.
enum class Lane { Normal, Login };

using Method = void (Server::*)(http::Request&, http::ResponseWriter&);

struct Route {
  const char* method;
  const char* pattern;
  Access access;
  // The most request body bytes the route reads; the engine reads the body before a worker is
  // taken and a larger one reaches the handler as "too large". 0 for routes that read none.
  int64_t bodyLimit = 0;
  bool gz = false;  // compressed when the client accepts gzip
  Method handler = nullptr;  // nullptr: not built yet (answers 404 "tidak_ditemukan")
  Lane lane = Lane::Normal;
};

}  // namespace tavi::server
