// The Server: the one HTTP handler of the program. It owns the in-memory state shared by all
// requests (presence of students, ...) for the life of the process and builds the route table:
// public routes, student routes behind student authentication, panel routes behind staff
// authentication with the role their path names, and every other GET served from the web client
// compiled into the program.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/throttle.h"
#include "base/embed.h"
#include "db/db.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "proctor/presence.h"
#include "server/route.h"

namespace tavi::server {

// Marks a request that comes from a device whose session a proctor moved to another device.
struct MovedMark {
  bool moved = false;
};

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

  proctor::Presence& Presence() { return presence_; }
  // Failed student logins per participant number and address. Whatever gives a student a fresh
  // start (a password reset, a proctor moving the student to another device) calls
  // StudentThrottle().ClearAccount(participantNo, now).
  auth::LoginThrottle& StudentThrottle() { return studentThrottle_; }
  const std::string& DataDir() const { return dataDir_; }
  const std::string& MediaDir() const { return mediaDir_; }

 private:
  int64_t now() const { return clock_(); }
  http::Handler buildRoutes();

  // Route rows of each area, declared next to its handlers.
  static std::span<const Route> authRoutes();
  static std::span<const Route> auditRoutes();
  static std::span<const Route> settingsRoutes();
  static std::span<const Route> staffRoutes();
  static std::span<const Route> studentRoutes();
  static std::span<const Route> roomRoutes();
  static std::span<const Route> questionRoutes();
  static std::span<const Route> examRoutes();

  // Wrappers.
  http::Handler studentAuth(http::Handler h, bool movedAllowed);
  http::Handler requireStaff(http::Handler panel);
  http::Handler withSetupRedirect(http::Handler h);
  void staticHandler(http::Request& r, http::ResponseWriter& w);

  // Public.
  void handleHealth(http::Request& r, http::ResponseWriter& w);
  void handleStudentLogin(http::Request& r, http::ResponseWriter& w);
  void handleStaffLogin(http::Request& r, http::ResponseWriter& w);

  // Student.
  void handleStudentMe(http::Request& r, http::ResponseWriter& w);
  void handleStudentLogout(http::Request& r, http::ResponseWriter& w);

  // Staff.
  void handleStaffMe(http::Request& r, http::ResponseWriter& w);
  void handleStaffLogout(http::Request& r, http::ResponseWriter& w);
  void handleAudit(http::Request& r, http::ResponseWriter& w);

  // Staff accounts (handlers_staff.cpp).
  void handleStaffList(http::Request& r, http::ResponseWriter& w);
  void handleStaffCreate(http::Request& r, http::ResponseWriter& w);
  void handleStaffUpdate(http::Request& r, http::ResponseWriter& w);
  void handleStaffActive(http::Request& r, http::ResponseWriter& w);
  void handleStaffPassword(http::Request& r, http::ResponseWriter& w);

  // Setup wizard, settings and the QR code (handlers_settings.cpp).
  void handleSetupStatus(http::Request& r, http::ResponseWriter& w);
  void handleSetup(http::Request& r, http::ResponseWriter& w);
  void handleSettings(http::Request& r, http::ResponseWriter& w);
  void handleSaveSettings(http::Request& r, http::ResponseWriter& w);
  void handleQR(http::Request& r, http::ResponseWriter& w);

  // Student accounts (handlers_students.cpp).
  void handleClasses(http::Request& r, http::ResponseWriter& w);
  void handleStudentsList(http::Request& r, http::ResponseWriter& w);
  void handleStudentCards(http::Request& r, http::ResponseWriter& w);
  void handleStudentCreate(http::Request& r, http::ResponseWriter& w);
  void handleStudentUpdate(http::Request& r, http::ResponseWriter& w);
  void handleStudentsMove(http::Request& r, http::ResponseWriter& w);
  void handleStudentActive(http::Request& r, http::ResponseWriter& w);
  void handleStudentPassword(http::Request& r, http::ResponseWriter& w);

  // Rooms and room tokens (handlers_rooms.cpp).
  void handleAdminRooms(http::Request& r, http::ResponseWriter& w);
  void handleCreateRoom(http::Request& r, http::ResponseWriter& w);
  void handleRenameRoom(http::Request& r, http::ResponseWriter& w);
  void handleDeleteRoom(http::Request& r, http::ResponseWriter& w);
  void handleAssignRoom(http::Request& r, http::ResponseWriter& w);
  void handlePanelRooms(http::Request& r, http::ResponseWriter& w);
  void handlePanelRoomAction(http::Request& r, http::ResponseWriter& w);
  void handlePanelRoomsAll(http::Request& r, http::ResponseWriter& w);
  void writePanelRooms(http::Request& r, http::ResponseWriter& w);

  // Question bank: questions, images, packages, categories and folders (handlers_questions.cpp).
  void handleQuestionList(http::Request& r, http::ResponseWriter& w);
  void handleQuestionGet(http::Request& r, http::ResponseWriter& w);
  void handleQuestionCreate(http::Request& r, http::ResponseWriter& w);
  void handleQuestionUpdate(http::Request& r, http::ResponseWriter& w);
  void handleQuestionBatch(http::Request& r, http::ResponseWriter& w);
  void handleQuestionDelete(http::Request& r, http::ResponseWriter& w);
  void handleQuestionCategory(http::Request& r, http::ResponseWriter& w);
  void handleFolderRename(http::Request& r, http::ResponseWriter& w);
  void handleFolderDelete(http::Request& r, http::ResponseWriter& w);
  void handleMediaUpload(http::Request& r, http::ResponseWriter& w);
  void handleMedia(http::Request& r, http::ResponseWriter& w);
  void handlePackageList(http::Request& r, http::ResponseWriter& w);
  void handlePackageGet(http::Request& r, http::ResponseWriter& w);
  void handlePackageSave(http::Request& r, http::ResponseWriter& w);

  // Exams, participants, groups and sessions (handlers_exams.cpp).
  void handleAdminExams(http::Request& r, http::ResponseWriter& w);
  void handleSaveExam(http::Request& r, http::ResponseWriter& w);
  void handleDeleteExam(http::Request& r, http::ResponseWriter& w);
  void handleExcludeStudents(http::Request& r, http::ResponseWriter& w);
  void handleBusyStudents(http::Request& r, http::ResponseWriter& w);
  void handleExamOrder(http::Request& r, http::ResponseWriter& w);
  void handleListGroups(http::Request& r, http::ResponseWriter& w);
  void handleSessions(http::Request& r, http::ResponseWriter& w);
  void handleSaveSession(http::Request& r, http::ResponseWriter& w);
  void handleDeleteSession(http::Request& r, http::ResponseWriter& w);

  db::DB& db_;
  std::string dataDir_;
  std::string mediaDir_;
  std::function<int64_t()> clock_;
  proctor::Presence presence_;
  auth::LoginThrottle studentThrottle_{auth::StudentLoginMaxWaitMillis};
  auth::LoginThrottle staffThrottle_{auth::StaffLoginMaxWaitMillis};
  // The web client's files by path without the "dist/" root ("index.html", "assets/x.js").
  std::unordered_map<std::string_view, std::string_view> web_;
  // The two routers share their tables with the handler built from them; the engine asks them for
  // a request's traits before the handler runs.
  http::Router top_;
  http::Router panel_;
  http::Handler handler_;
};

}  // namespace tavi::server
