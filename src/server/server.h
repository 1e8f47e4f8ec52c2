// The Server: the one HTTP handler of the program. It owns what the handlers share for the life of
// the process (the Context) and builds the route table from the rows of every area: public
// routes, student routes behind student authentication, panel routes behind staff authentication
// with the role their path names, and every other GET served from the web client compiled into
// the program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/embed.h"
#include "db/db.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "server/context.h"
#include "server/route.h"

namespace tavi::server {

// Every area's rows, gathered in one place (routes.cpp).
std::span<const Area> Areas();

class Server {
 public:
  // `web` is the web client's file tree ("dist/..."); `clock` gives the current Unix ms (tests
  // pass their own).
  Server(db::DB& db, std::string dataDir, EmbeddedTree web, std::function<int64_t()> clock = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole HTTP handler.
  http::Handler Handler() const { return handler_; }
  // What the engine needs to know of a request before a worker serves it: the body limit and the
  // lane of the route it will reach (nothing to read for unknown paths).
  http::RouteTraits Traits(const http::Request& r) const;
  // The engine's options for this handler: route traits, and the JSON answers to an overloaded
  // server (503 "server_sibuk") and to a handler that threw (500 "server_error").
  http::ServerOptions EngineOptions() const;
  // Every route row: the built ones of each area and the ones not built yet.
  static std::vector<Route> AllRoutes();

  Context& Shared() { return ctx_; }
  proctor::Presence& Presence() { return ctx_.presence; }
  auth::LoginThrottle& StudentThrottle() { return ctx_.studentThrottle; }
  answer::SaveStats& SaveStatistics() { return ctx_.saveStats; }
  proctor::LiveCache& LiveSummaries() { return ctx_.live; }
  const std::string& DataDir() const { return ctx_.dataDir; }
  const std::string& MediaDir() const { return ctx_.mediaDir; }

 private:
  int64_t now() const { return ctx_.now(); }
  http::Handler buildRoutes();

  // Wrappers.
  http::Handler studentAuth(http::Handler h, bool movedAllowed);
  http::Handler requireStaff(http::Handler panel);
  // The authentication of the wrappers: true when the request may go on (the user is in it);
  // otherwise the refusal has been written.
  bool authenticateStudent(http::Request& r, http::ResponseWriter& w, bool movedAllowed);
  bool authenticateStaff(http::Request& r, http::ResponseWriter& w);
  http::Handler withSetupRedirect(http::Handler h);
  void staticHandler(http::Request& r, http::ResponseWriter& w);

  Context ctx_;
  // The web client's files by path without the "dist/" root ("index.html", "assets/x.js").
  std::unordered_map<std::string_view, std::string_view> web_;
  // The two routers share their tables with the handler built from them; the engine asks them for
  // a request's traits before the handler runs.
  http::Router top_;
  http::Router panel_;
  http::Handler handler_;
};

}  // namespace tavi::server
