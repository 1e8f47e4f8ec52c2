// The route table: every API route with who may call it, whether its response is compressed, and
// the handler that serves it. Routes whose features are not in this build answer like unknown
// API paths (404 "tidak_ditemukan") behind the same authentication as their real handler will.
#include <map>
#include <string>

#include "base/clock.h"
#include "http/gzip.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

enum class Access { Public, Student, Staff };

struct Route {
  Access access;
  const char* method;
  const char* pattern;
  bool gz;            // compressed when the client accepts gzip
  bool movedAllowed;  // a moved device's request still reaches the handler
};

// Staff routes need the role their path names (/api/panel/admin/, /guru/, /proktor/); that check
// is made once for all of them by requireStaff.
constexpr Route kRoutes[] = {
    {Access::Public, "GET", "/api/health", false, false},
    {Access::Public, "GET", "/api/setup", false, false},
    {Access::Public, "POST", "/api/setup", false, false},
    {Access::Public, "POST", "/api/student/login", false, false},
    {Access::Public, "POST", "/api/panel/login", false, false},
    {Access::Student, "GET", "/api/student/me", false, false},
    // POST /api/student/logout: registered on its own below.
    {Access::Student, "GET", "/api/student/exam", false, false},
    {Access::Student, "GET", "/api/student/room", false, false},
    {Access::Student, "POST", "/api/student/heartbeat", false, false},
    {Access::Student, "POST", "/api/student/attempt/start", false, false},
    {Access::Student, "GET", "/api/student/attempt/{id}/paper", true, false},
    {Access::Student, "POST", "/api/student/attempt/{id}/answers", false, true},
    {Access::Student, "GET", "/api/student/attempt/{id}/answers", false, false},
    {Access::Student, "POST", "/api/student/attempt/{id}/finish", false, false},
    {Access::Student, "POST", "/api/student/attempt/{id}/violation", false, false},
    {Access::Student, "GET", "/api/student/attempt/{id}/lock", false, false},
    {Access::Student, "GET", "/api/student/exam/{id}/media-manifest", false, false},
    {Access::Student, "GET", "/api/student/media/{hash}", false, false},
    {Access::Staff, "GET", "/api/panel/me", false, false},
    // POST /api/panel/logout: registered on its own below.
    {Access::Staff, "GET", "/api/panel/qr.png", false, false},
    {Access::Staff, "GET", "/api/panel/admin/settings", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/settings", false, false},
    {Access::Staff, "GET", "/api/panel/admin/health", false, false},
    {Access::Staff, "GET", "/api/panel/admin/late-tolerance", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/late-tolerance", false, false},
    {Access::Staff, "GET", "/api/panel/admin/backups", false, false},
    {Access::Staff, "POST", "/api/panel/admin/backups", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/backups/settings", false, false},
    {Access::Staff, "GET", "/api/panel/admin/backups/{name}", false, false},
    {Access::Staff, "DELETE", "/api/panel/admin/backups/{name}", false, false},
    {Access::Staff, "GET", "/api/panel/admin/staff", false, false},
    {Access::Staff, "POST", "/api/panel/admin/staff", false, false},
    {Access::Staff, "POST", "/api/panel/admin/staff/export", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/staff/{username}", false, false},
    {Access::Staff, "POST", "/api/panel/admin/staff/{username}/active", false, false},
    {Access::Staff, "POST", "/api/panel/admin/staff/{username}/password", false, false},
    {Access::Staff, "GET", "/api/panel/admin/students/template.xlsx", false, false},
    {Access::Staff, "POST", "/api/panel/admin/students/import/preview", true, false},
    {Access::Staff, "POST", "/api/panel/admin/students/import", false, false},
    {Access::Staff, "GET", "/api/panel/admin/classes", false, false},
    {Access::Staff, "GET", "/api/panel/admin/students/cards", true, false},
    {Access::Staff, "GET", "/api/panel/admin/students/export.xlsx", false, false},
    {Access::Staff, "GET", "/api/panel/admin/students", true, false},
    {Access::Staff, "POST", "/api/panel/admin/students", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/students/{no}", false, false},
    {Access::Staff, "POST", "/api/panel/admin/students/move", false, false},
    {Access::Staff, "POST", "/api/panel/admin/students/promote", false, false},
    {Access::Staff, "POST", "/api/panel/admin/students/{no}/active", false, false},
    {Access::Staff, "POST", "/api/panel/admin/students/{no}/password", false, false},
    {Access::Staff, "POST", "/api/panel/admin/bulk-students/password", false, false},
    {Access::Staff, "POST", "/api/panel/admin/bulk-students/active", false, false},
    {Access::Staff, "GET", "/api/panel/admin/rooms", false, false},
    {Access::Staff, "POST", "/api/panel/admin/rooms", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/rooms/{id}", false, false},
    {Access::Staff, "DELETE", "/api/panel/admin/rooms/{id}", false, false},
    {Access::Staff, "POST", "/api/panel/admin/rooms/assign", false, false},
    {Access::Staff, "GET", "/api/panel/admin/exams", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exams", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/exams/{id}", false, false},
    {Access::Staff, "GET", "/api/panel/admin/exams/busy", false, false},
    {Access::Staff, "POST", "/api/panel/admin/makeups", false, false},
    {Access::Staff, "GET", "/api/panel/admin/exams/{id}/absent", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exams/{id}/exclude", false, false},
    {Access::Staff, "DELETE", "/api/panel/admin/exams/{id}", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exam-order", false, false},
    {Access::Staff, "GET", "/api/panel/admin/exams/{id}/simulation", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exams/{id}/simulation/delete", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exams/{id}/lock", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exams/{id}/unlock", false, false},
    {Access::Staff, "GET", "/api/panel/admin/exam-groups", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exam-groups", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/exam-groups/{id}", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exam-groups/{id}/archive", false, false},
    {Access::Staff, "DELETE", "/api/panel/admin/exam-groups/{id}", false, false},
    {Access::Staff, "GET", "/api/panel/admin/exams/{id}/sessions", false, false},
    {Access::Staff, "POST", "/api/panel/admin/exams/{id}/sessions", false, false},
    {Access::Staff, "PUT", "/api/panel/admin/exams/{id}/sessions/{sid}", false, false},
    {Access::Staff, "DELETE", "/api/panel/admin/exams/{id}/sessions/{sid}", false, false},
    {Access::Staff, "GET", "/api/panel/admin/ledger", true, false},
    {Access::Staff, "GET", "/api/panel/admin/ledger.xlsx", false, false},
    {Access::Staff, "GET", "/api/panel/admin/exams/{id}/results.xlsx", false, false},
    {Access::Staff, "GET", "/api/panel/admin/results.xlsx", false, false},
    {Access::Staff, "GET", "/api/panel/admin/audit", true, false},
    {Access::Staff, "GET", "/api/panel/admin/evidence", true, false},
    {Access::Staff, "GET", "/api/panel/admin/evidence.xlsx", false, false},
    {Access::Staff, "GET", "/api/panel/admin/ledger/attempts/{id}", true, false},
    {Access::Staff, "GET", "/api/panel/guru/questions", true, false},
    {Access::Staff, "GET", "/api/panel/guru/questions/{id}", false, false},
    {Access::Staff, "POST", "/api/panel/guru/questions", false, false},
    {Access::Staff, "PUT", "/api/panel/guru/questions/{id}", false, false},
    {Access::Staff, "GET", "/api/panel/guru/regrade", false, false},
    {Access::Staff, "GET", "/api/panel/guru/media/{hash}", false, false},
    {Access::Staff, "POST", "/api/panel/guru/media", false, false},
    {Access::Staff, "GET", "/api/panel/guru/import/template.xlsx", false, false},
    {Access::Staff, "POST", "/api/panel/guru/import/excel", true, false},
    {Access::Staff, "POST", "/api/panel/guru/questions/batch", false, false},
    {Access::Staff, "POST", "/api/panel/guru/questions/delete", false, false},
    {Access::Staff, "POST", "/api/panel/guru/questions/category", false, false},
    {Access::Staff, "POST", "/api/panel/guru/questions/folder/rename", false, false},
    {Access::Staff, "POST", "/api/panel/guru/questions/folder/delete", false, false},
    {Access::Staff, "POST", "/api/panel/guru/import/check", true, false},
    {Access::Staff, "POST", "/api/panel/guru/import/aiken", true, false},
    {Access::Staff, "POST", "/api/panel/guru/import/gift", true, false},
    {Access::Staff, "POST", "/api/panel/guru/import/moodle", true, false},
    {Access::Staff, "GET", "/api/panel/guru/instant", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/students", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/busy", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/{id}/results", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/{id}/results.xlsx", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/extend", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/lock", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/close", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/token", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/{id}/monitor/students", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/reset", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/unlock", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/extend", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/finish", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/password", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/live", false, false},
    {Access::Staff, "GET", "/api/panel/guru/instant/{id}/monitor/late", false, false},
    {Access::Staff, "POST", "/api/panel/guru/instant/{id}/monitor/late", false, false},
    {Access::Staff, "GET", "/api/panel/guru/packages", false, false},
    {Access::Staff, "GET", "/api/panel/guru/packages/{id}", false, false},
    {Access::Staff, "POST", "/api/panel/guru/packages", false, false},
    {Access::Staff, "PUT", "/api/panel/guru/packages/{id}", false, false},
    {Access::Staff, "GET", "/api/panel/guru/essays", false, false},
    {Access::Staff, "GET", "/api/panel/guru/essays/{exam}/{question}", false, false},
    {Access::Staff, "PUT", "/api/panel/guru/essays/{attempt}/{question}", false, false},
    {Access::Staff, "GET", "/api/panel/proktor/students", false, false},
    {Access::Staff, "GET", "/api/panel/proktor/monitor", true, false},
    {Access::Staff, "POST", "/api/panel/proktor/students/{no}/reset", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/bulk-reset", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/bulk-finish", false, false},
    {Access::Staff, "GET", "/api/panel/proktor/receipts/{code}", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/students/{no}/unlock", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/students/{no}/extend", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/students/{no}/finish", false, false},
    {Access::Staff, "GET", "/api/panel/proktor/students/{no}/merges", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/students/{no}/merges", false, false},
    {Access::Staff, "GET", "/api/panel/proktor/late", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/late", false, false},
    {Access::Staff, "GET", "/api/panel/proktor/live", false, false},
    {Access::Staff, "GET", "/api/panel/proktor/rooms", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/rooms/all/{action}", false, false},
    {Access::Staff, "PUT", "/api/panel/proktor/rooms/all/{action}", false, false},
    {Access::Staff, "POST", "/api/panel/proktor/rooms/{id}/{action}", false, false},
    {Access::Staff, "PUT", "/api/panel/proktor/rooms/{id}/{action}", false, false},
};

}  // namespace

Server::Server(db::DB& db, std::string dataDir, EmbeddedTree web, std::function<int64_t()> clock)
    : db_(db), dataDir_(std::move(dataDir)), clock_(clock ? std::move(clock) : std::function<int64_t()>(NowMillis)) {
  mediaDir_ = dataDir_ + "/media";
  for (const auto& f : web) {
    std::string_view name = f.name;
    if (name.starts_with("dist/")) web_.emplace(name.substr(5), f.data);
  }
  handler_ = buildRoutes();
}

http::Handler Server::buildRoutes() {
  auto bind = [this](void (Server::*m)(http::Request&, http::ResponseWriter&)) -> http::Handler {
    return [this, m](http::Request& r, http::ResponseWriter& w) { (this->*m)(r, w); };
  };
  // The handlers of this build, by "METHOD pattern".
  const std::map<std::string, http::Handler, std::less<>> built = {
      {"GET /api/health", bind(&Server::handleHealth)},
      {"POST /api/student/login", bind(&Server::handleStudentLogin)},
      {"POST /api/panel/login", bind(&Server::handleStaffLogin)},
      {"GET /api/student/me", bind(&Server::handleStudentMe)},
      {"GET /api/panel/me", bind(&Server::handleStaffMe)},
      {"GET /api/panel/admin/audit", bind(&Server::handleAudit)},
      {"GET /api/setup", bind(&Server::handleSetupStatus)},
      {"POST /api/setup", bind(&Server::handleSetup)},
      {"GET /api/panel/qr.png", bind(&Server::handleQR)},
      {"GET /api/panel/admin/settings", bind(&Server::handleSettings)},
      {"PUT /api/panel/admin/settings", bind(&Server::handleSaveSettings)},
      {"GET /api/panel/admin/staff", bind(&Server::handleStaffList)},
      {"POST /api/panel/admin/staff", bind(&Server::handleStaffCreate)},
      {"PUT /api/panel/admin/staff/{username}", bind(&Server::handleStaffUpdate)},
      {"POST /api/panel/admin/staff/{username}/active", bind(&Server::handleStaffActive)},
      {"POST /api/panel/admin/staff/{username}/password", bind(&Server::handleStaffPassword)},
      {"GET /api/panel/admin/classes", bind(&Server::handleClasses)},
      {"GET /api/panel/admin/students", bind(&Server::handleStudentsList)},
      {"GET /api/panel/admin/students/cards", bind(&Server::handleStudentCards)},
      {"POST /api/panel/admin/students", bind(&Server::handleStudentCreate)},
      {"PUT /api/panel/admin/students/{no}", bind(&Server::handleStudentUpdate)},
      {"POST /api/panel/admin/students/move", bind(&Server::handleStudentsMove)},
      {"POST /api/panel/admin/students/{no}/active", bind(&Server::handleStudentActive)},
      {"POST /api/panel/admin/students/{no}/password", bind(&Server::handleStudentPassword)},
      {"GET /api/panel/admin/rooms", bind(&Server::handleAdminRooms)},
      {"POST /api/panel/admin/rooms", bind(&Server::handleCreateRoom)},
      {"PUT /api/panel/admin/rooms/{id}", bind(&Server::handleRenameRoom)},
      {"DELETE /api/panel/admin/rooms/{id}", bind(&Server::handleDeleteRoom)},
      {"POST /api/panel/admin/rooms/assign", bind(&Server::handleAssignRoom)},
      {"GET /api/panel/proktor/rooms", bind(&Server::handlePanelRooms)},
      {"POST /api/panel/proktor/rooms/all/{action}", bind(&Server::handlePanelRoomsAll)},
      {"PUT /api/panel/proktor/rooms/all/{action}", bind(&Server::handlePanelRoomsAll)},
      {"POST /api/panel/proktor/rooms/{id}/{action}", bind(&Server::handlePanelRoomAction)},
      {"PUT /api/panel/proktor/rooms/{id}/{action}", bind(&Server::handlePanelRoomAction)},
      {"GET /api/panel/guru/questions", bind(&Server::handleQuestionList)},
      {"GET /api/panel/guru/questions/{id}", bind(&Server::handleQuestionGet)},
      {"POST /api/panel/guru/questions", bind(&Server::handleQuestionCreate)},
      {"PUT /api/panel/guru/questions/{id}", bind(&Server::handleQuestionUpdate)},
      {"POST /api/panel/guru/questions/batch", bind(&Server::handleQuestionBatch)},
      {"POST /api/panel/guru/questions/delete", bind(&Server::handleQuestionDelete)},
      {"POST /api/panel/guru/questions/category", bind(&Server::handleQuestionCategory)},
      {"POST /api/panel/guru/questions/folder/rename", bind(&Server::handleFolderRename)},
      {"POST /api/panel/guru/questions/folder/delete", bind(&Server::handleFolderDelete)},
      {"POST /api/panel/guru/media", bind(&Server::handleMediaUpload)},
      {"GET /api/panel/guru/media/{hash}", bind(&Server::handleMedia)},
      {"GET /api/student/media/{hash}", bind(&Server::handleMedia)},
      {"GET /api/panel/guru/packages", bind(&Server::handlePackageList)},
      {"GET /api/panel/guru/packages/{id}", bind(&Server::handlePackageGet)},
      {"POST /api/panel/guru/packages", bind(&Server::handlePackageSave)},
      {"PUT /api/panel/guru/packages/{id}", bind(&Server::handlePackageSave)},
  };

  http::Router top;
  http::Router panel;
  for (const Route& route : kRoutes) {
    const std::string key = std::string(route.method) + " " + route.pattern;
    auto it = built.find(key);
    http::Handler h = it != built.end() ? it->second : http::Handler(notFoundAPI);
    if (route.gz) h = http::WithGzip(std::move(h));
    switch (route.access) {
      case Access::Public:
        top.Handle(route.method, route.pattern, std::move(h));
        break;
      case Access::Student:
        top.Handle(route.method, route.pattern, studentAuth(std::move(h), route.movedAllowed));
        break;
      case Access::Staff:
        panel.Handle(route.method, route.pattern, std::move(h));
        break;
    }
  }
  // Logging out is idempotent: the token is revoked whatever state its session is in, so a second
  // logout (or one from a device whose session already ended) still answers 200. These two take
  // answer before the panel prefix's staff authentication.
  top.Handle("POST", "/api/student/logout", bind(&Server::handleStudentLogout));
  top.Handle("POST", "/api/panel/logout", bind(&Server::handleStaffLogout));

  panel.SetNotFound(notFoundAPI);
  http::Handler staff = requireStaff(panel.AsHandler());
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) top.HandlePrefix(method, "/api/panel/", staff);
  top.HandlePrefix("GET", "/api/", notFoundAPI);
  top.HandlePrefix("GET", "/", withSetupRedirect(http::WithGzip(
                                   [this](http::Request& r, http::ResponseWriter& w) { staticHandler(r, w); })));
  // Other methods on paths no route lists: only GET and HEAD are served there.
  top.SetNotFound([](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Allow", "GET, HEAD");
    http::Error(w, "Method Not Allowed", 405);
  });
  return top.AsHandler();
}

}  // namespace tavi::server
