// The route table, gathered from the rows of every area (each area folder declares its own rows
// next to its handlers, with the rows of its features not built yet, which answer like unknown API
// paths: 404 "tidak_ditemukan", behind the same authentication as their real handler will). The
// routers are built from these rows alone. A new area folder is added to Areas() below; a test
// fails while a folder under src/server/ is missing from it.
#include <memory>
#include <string>

#include "base/clock.h"
#include "http/gzip.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/backups/handlers.h"
#include "server/server.h"

namespace tavi::server {

namespace logins { Area Rows(); }
namespace auditlog { Area Rows(); }
namespace settings { Area Rows(); }
namespace staff { Area Rows(); }
namespace students { Area Rows(); }
namespace studentsheets { Area Rows(); }
namespace rooms { Area Rows(); }
namespace questions { Area Rows(); }
namespace exams { Area Rows(); }
namespace attempts { Area Rows(); }
namespace answers { Area Rows(); }
namespace finish { Area Rows(); }
namespace results { Area Rows(); }
namespace grades { Area Rows(); }
namespace monitor { Area Rows(); }
namespace interventions { Area Rows(); }
namespace late { Area Rows(); }
namespace backups { Area Rows(); }
namespace imports { Area Rows(); }
namespace instant { Area Rows(); }

std::span<const Area> Areas() {
  static const Area areas[] = {
      logins::Rows(),
      auditlog::Rows(),
      settings::Rows(),
      staff::Rows(),
      students::Rows(),
      studentsheets::Rows(),
      rooms::Rows(),
      questions::Rows(),
      exams::Rows(),
      attempts::Rows(),
      answers::Rows(),
      finish::Rows(),
      results::Rows(),
      grades::Rows(),
      monitor::Rows(),
      interventions::Rows(),
      late::Rows(),
      backups::Rows(),
      imports::Rows(),
      instant::Rows(),
  };
  return areas;
}

std::vector<Route> Server::AllRoutes() {
  std::vector<Route> all;
  for (const Area& area : Areas()) {
    all.insert(all.end(), area.built.begin(), area.built.end());
    all.insert(all.end(), area.notBuilt.begin(), area.notBuilt.end());
  }
  return all;
}

Server::Server(db::DB& db, std::string dataDir, EmbeddedTree web, std::function<int64_t()> clock)
    : ctx_(db, std::move(dataDir), clock ? std::move(clock) : std::function<int64_t()>(NowMillis)) {
  for (const auto& f : web) {
    std::string_view name = f.name;
    if (name.starts_with("dist/")) web_.emplace(name.substr(5), f.data);
  }
  handler_ = buildRoutes();
  healthLoop_.Start([this] { backups::RecordHealth(ctx_, ctx_.now()); });
}

Server::~Server() { healthLoop_.Stop(); }

http::RouteTraits Server::Traits(const http::Request& r) const {
  if (auto t = top_.Traits(r)) return *t;
  if (r.Path().starts_with("/api/panel/")) {
    if (auto t = panel_.Traits(r)) return *t;
  }
  return {};
}

http::ServerOptions Server::EngineOptions() const {
  http::ServerOptions o;
  o.traits = [this](const http::Request& r) { return Traits(r); };
  // The student app retries answer batches and finishing after a 5xx, and honours Retry-After on
  // its reads: a short, honest refusal beats a long wait in a queue.
  o.busy = [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Retry-After", "2");
    writeError(w, 503, code::kServerSibuk, "Server sedang sibuk melayani banyak perangkat. Coba lagi sebentar.");
  };
  o.internalError = [](http::Request&, http::ResponseWriter& w) {
    writeError(w, 500, code::kServerError, "Server sedang bermasalah. Coba lagi sebentar.");
  };
  return o;
}

http::Handler Server::buildRoutes() {
  // A body that is not here yet is read only for a client the route admits: the engine runs the
  // route's authentication from the header first, so a stranger cannot hold memory with
  // half-sent uploads (the wrappers then find the user in the request).
  auto admission = [](auto check) {
    return std::make_shared<const http::Handler>(
        [check](http::Request& r, http::ResponseWriter& w) { (void)check(r, w); });
  };
  const auto admitStudent = admission([this](auto& r, auto& w) { return authenticateStudent(r, w, false); });
  const auto admitMoved = admission([this](auto& r, auto& w) { return authenticateStudent(r, w, true); });
  const auto admitStaff = admission([this](auto& r, auto& w) { return authenticateStaff(r, w); });
  for (const Route& route : AllRoutes()) {
    http::Handler h = http::Handler(notFoundAPI);
    if (route.handler != nullptr) {
      h = [this, f = route.handler](http::Request& r, http::ResponseWriter& w) { f(ctx_, r, w); };
    }
    if (route.gz) h = http::WithGzip(std::move(h));
    http::RouteTraits traits;
    traits.bodyLimit = route.bodyLimit;
    traits.lane = route.lane;
    if (route.access == Access::Student) traits.admit = admitStudent;
    if (route.access == Access::StudentMoved) traits.admit = admitMoved;
    if (route.access == Access::Staff) traits.admit = admitStaff;
    switch (route.access) {
      case Access::Public:
        top_.Handle(route.method, route.pattern, std::move(h), traits);
        break;
      case Access::Student:
      case Access::StudentMoved:
        top_.Handle(route.method, route.pattern, studentAuth(std::move(h), route.access == Access::StudentMoved),
                    traits);
        break;
      case Access::Staff:
        panel_.Handle(route.method, route.pattern, std::move(h), traits);
        break;
    }
  }

  panel_.SetNotFound(notFoundAPI);
  // A panel path asked with a method it lacks is as unknown to the panel as a wrong path.
  panel_.SetMethodMismatchNotFound(true);
  http::Handler staff = requireStaff(panel_.AsHandler());
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) top_.HandlePrefix(method, "/api/panel/", staff);
  top_.HandlePrefix("GET", "/api/", notFoundAPI);
  top_.HandlePrefix("GET", "/", withSetupRedirect([this](http::Request& r, http::ResponseWriter& w) {
                      staticHandler(r, w);
                    }));
  // Other methods on paths no route lists: only GET and HEAD are served there.
  top_.SetNotFound([](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Allow", "GET, HEAD");
    http::Error(w, "Method Not Allowed", 405);
  });
  return top_.AsHandler();
}

}  // namespace tavi::server
