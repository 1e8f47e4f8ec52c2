// The route table: the rows of every area (declared next to their handlers) and the rows of
// features not built yet, which answer like unknown API paths (404 "tidak_ditemukan") behind the
// same authentication as their real handler will. The routers are built from these rows alone.
#include <memory>
#include <string>

#include "base/clock.h"
#include "http/gzip.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

// Routes of features not in this build. A row moves to its area's handlers file when its handler
// lands; a row left here as well makes the router abort at start (the same route twice).
constexpr Route kNotBuilt[] = {
    {"GET", "/api/panel/admin/health", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/backups", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/backups", Access::Staff, 0, false},
    {"PUT", "/api/panel/admin/backups/settings", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/backups/{name}", Access::Staff, 0, false},
    {"DELETE", "/api/panel/admin/backups/{name}", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/staff/export", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/students/template.xlsx", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/students/import/preview", Access::Staff, 0, true},
    {"POST", "/api/panel/admin/students/import", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/students/export.xlsx", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/students/promote", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/bulk-students/password", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/bulk-students/active", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/makeups", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/exams/{id}/absent", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/exams/{id}/simulation", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/exams/{id}/simulation/delete", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/exams/{id}/lock", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/exams/{id}/unlock", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/exam-groups", Access::Staff, 0, false},
    {"PUT", "/api/panel/admin/exam-groups/{id}", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/exam-groups/{id}/archive", Access::Staff, 0, false},
    {"DELETE", "/api/panel/admin/exam-groups/{id}", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/ledger.xlsx", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/exams/{id}/results.xlsx", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/results.xlsx", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/evidence", Access::Staff, 0, true},
    {"GET", "/api/panel/admin/evidence.xlsx", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/import/template.xlsx", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/import/excel", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/check", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/aiken", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/gift", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/moodle", Access::Staff, 0, true},
    {"GET", "/api/panel/guru/instant", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/students", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/busy", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/results", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/results.xlsx", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/extend", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/lock", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/close", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/token", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/monitor/students", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/reset", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/unlock", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/extend", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/finish", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/password", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/live", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/monitor/late", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/late", Access::Staff, 0, false},
};

}  // namespace

std::vector<Route> Server::AllRoutes() {
  std::vector<Route> all;
  for (auto rows : {authRoutes(), auditRoutes(), settingsRoutes(), staffRoutes(), studentRoutes(), roomRoutes(),
                    questionRoutes(), examRoutes(), attemptRoutes(),
                    answerRoutes(), finishRoutes(), resultsRoutes(), gradingRoutes(), monitorRoutes(), interventionRoutes(),
                    lateRoutes()}) {
    all.insert(all.end(), rows.begin(), rows.end());
  }
  all.insert(all.end(), std::begin(kNotBuilt), std::end(kNotBuilt));
  return all;
}

Server::Server(db::DB& db, std::string dataDir, EmbeddedTree web, std::function<int64_t()> clock)
    : db_(db), dataDir_(std::move(dataDir)), clock_(clock ? std::move(clock) : std::function<int64_t()>(NowMillis)) {
  mediaDir_ = dataDir_ + "/media";
  for (const auto& f : web) {
    std::string_view name = f.name;
    if (name.starts_with("dist/")) web_.emplace(name.substr(5), f.data);
  }
  handler_ = buildRoutes();
}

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
    writeError(w, 503, "server_sibuk", "Server sedang sibuk melayani banyak perangkat. Coba lagi sebentar.");
  };
  o.internalError = [](http::Request&, http::ResponseWriter& w) {
    writeError(w, 500, "server_error", "Server sedang bermasalah. Coba lagi sebentar.");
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
      h = [this, m = route.handler](http::Request& r, http::ResponseWriter& w) { (this->*m)(r, w); };
    }
    if (route.gz) h = http::WithGzip(std::move(h));
    http::RouteTraits traits;
    traits.bodyLimit = route.bodyLimit;
    traits.login = route.lane == Lane::Login;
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
