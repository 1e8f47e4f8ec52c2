// The Server: the one HTTP handler of the program. It owns the in-memory state shared by all
// requests (presence of students, ...) for the life of the process and builds the route table:
// public routes, student routes behind student authentication, panel routes behind staff
// authentication with the role their path names, and every other GET served from the web client
// compiled into the program.
#pragma once

#include <chrono>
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
#include "answer/stats.h"
#include "exam/rooms.h"
#include "proctor/monitor.h"
#include "proctor/presence.h"
#include "server/route.h"

namespace tavi::server {

// Marks a request that comes from a device whose session a proctor moved to another device.
struct MovedMark {
  bool moved = false;
};

// The attempt a wrapper has already resolved for a request (the instant-exam monitor sets it).
struct AttemptContext {
  int64_t id = 0;
};

// The attempt a proctor's single-student action concerns: the one a wrapper resolved, else the
// query parameter "attempt" as a decimal number; 0 (the student's latest attempt) when missing or
// not a number.
int64_t attemptParam(const http::Request& r);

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
  // Timings of the answer saves of the last minute (the health page reads them).
  answer::SaveStats& SaveStatistics() { return saveStats_; }
  // The live room summary shared by every proctor's event stream.
  proctor::LiveCache& LiveSummaries() { return live_; }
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
  // The authentication of the wrappers: true when the request may go on (the user is in it);
  // otherwise the refusal has been written.
  bool authenticateStudent(http::Request& r, http::ResponseWriter& w, bool movedAllowed);
  bool authenticateStaff(http::Request& r, http::ResponseWriter& w);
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

  // Exam discovery, attempt start, the paper and its images (handlers_attempts.cpp).
  static std::span<const Route> attemptRoutes();
  void handleStudentExam(http::Request& r, http::ResponseWriter& w);
  void handleStudentRoom(http::Request& r, http::ResponseWriter& w);
  void handleStartAttempt(http::Request& r, http::ResponseWriter& w);
  void handlePaper(http::Request& r, http::ResponseWriter& w);
  void handleMediaManifest(http::Request& r, http::ResponseWriter& w);

  // Answer batches and reading back the official answers (handlers_answers.cpp).
  static std::span<const Route> answerRoutes();
  void handleSaveAnswers(http::Request& r, http::ResponseWriter& w);
  void handleAnswers(http::Request& r, http::ResponseWriter& w);

  // Finishing and receipts, leave-page reports and the lock, the late tolerance, the proctor's
  // unlock and the student's heartbeat (handlers_finish.cpp).
  static std::span<const Route> finishRoutes();
  void handleFinish(http::Request& r, http::ResponseWriter& w);
  void handleViolation(http::Request& r, http::ResponseWriter& w);
  void handleLockState(http::Request& r, http::ResponseWriter& w);
  void handleHeartbeat(http::Request& r, http::ResponseWriter& w);
  void handleReceipt(http::Request& r, http::ResponseWriter& w);
  void handleLateTolerance(http::Request& r, http::ResponseWriter& w);
  void handleSetLateTolerance(http::Request& r, http::ResponseWriter& w);
  void handlePanelUnlock(http::Request& r, http::ResponseWriter& w);
  // Results of an exam, one attempt in detail and the grade ledger (handlers_results.cpp).
  static std::span<const Route> resultsRoutes();
  void handleExamResults(http::Request& r, http::ResponseWriter& w);
  void handleAttemptDetail(http::Request& r, http::ResponseWriter& w);
  void handleLedger(http::Request& r, http::ResponseWriter& w);
  // Essay grading and the regrade queue (handlers_grading.cpp).
  static std::span<const Route> gradingRoutes();
  void handleEssayQuestions(http::Request& r, http::ResponseWriter& w);
  void handleEssayAnswers(http::Request& r, http::ResponseWriter& w);
  void handleGradeEssay(http::Request& r, http::ResponseWriter& w);
  void handleRegradePending(http::Request& r, http::ResponseWriter& w);

  // Guards a proctor's action on the student with `participantNo`: administrators pass; anyone else
  // only for a student in one of their rooms of today. When it returns false the refusal (404
  // "siswa_tidak_ditemukan", 403 "bukan_ruangmu" or 500) has been written (student_scope.cpp).
  bool studentInScope(http::Request& r, http::ResponseWriter& w, std::string_view participantNo);
  // The numbers of existing students none of whose rooms the caller may act on today, in the
  // order given; empty for administrators (student_scope.cpp).
  Result<std::vector<std::string>> studentsOutOfScope(const http::Request& r, std::span<const std::string> numbers);
  // The rooms the calling staff member may act on today (all for an administrator).
  Result<exam::RoomScope> callerRooms(const http::Request& r, int64_t now);

  // Live monitoring of rooms: student rows, watched sessions and the summary's event stream
  // (handlers_monitor.cpp).
  static std::span<const Route> monitorRoutes();
  void handlePanelStudents(http::Request& r, http::ResponseWriter& w);
  void handlePanelMonitor(http::Request& r, http::ResponseWriter& w);
  void handlePanelLive(http::Request& r, http::ResponseWriter& w);
  // The cached summary of all rooms (recomputed at most every 2 seconds).
  Result<proctor::LiveSummary> liveSummary(int64_t now);

  // A proctor's interventions: reset onto a new device, more time, forced finish
  // (handlers_interventions.cpp).
  static std::span<const Route> interventionRoutes();
  void handlePanelResetStudent(http::Request& r, http::ResponseWriter& w);
  void handlePanelBulkReset(http::Request& r, http::ResponseWriter& w);
  void handlePanelExtend(http::Request& r, http::ResponseWriter& w);
  // Reached through the room {action} routes with the action "extend".
  void handlePanelRoomExtend(http::Request& r, http::ResponseWriter& w);
  void writeBulkExtend(http::Request& r, http::ResponseWriter& w, std::span<const int64_t> roomIds);
  void handlePanelForceFinish(http::Request& r, http::ResponseWriter& w);
  void handlePanelBulkFinish(http::Request& r, http::ResponseWriter& w);

  // Late answers and old-device answers waiting for a decision (handlers_late.cpp).
  static std::span<const Route> lateRoutes();
  void handlePanelLate(http::Request& r, http::ResponseWriter& w);
  void handlePanelDecideLate(http::Request& r, http::ResponseWriter& w);
  void handlePanelMerges(http::Request& r, http::ResponseWriter& w);
  void handlePanelDecideMerges(http::Request& r, http::ResponseWriter& w);

  db::DB& db_;
  std::string dataDir_;
  std::string mediaDir_;
  std::function<int64_t()> clock_;
  proctor::Presence presence_;
  auth::LoginThrottle studentThrottle_{auth::StudentLoginMaxWaitMillis};
  auth::LoginThrottle staffThrottle_{auth::StaffLoginMaxWaitMillis, auth::LoginThrottleMaxPairs, auth::StaffNamesPerAddress};
  // The web client's files by path without the "dist/" root ("index.html", "assets/x.js").
  std::unordered_map<std::string_view, std::string_view> web_;
  // The two routers share their tables with the handler built from them; the engine asks them for
  // a request's traits before the handler runs.
  http::Router top_;
  http::Router panel_;
  http::Handler handler_;
  // Timings of successful answer saves over the last minute, for the health page; guarded by its
  // own mutex, apart from everything else here.
  answer::SaveStats saveStats_;
  // The last live summary; the event streams push every liveInterval_.
  proctor::LiveCache live_;
  std::chrono::milliseconds liveInterval_{3000};
};

}  // namespace tavi::server
