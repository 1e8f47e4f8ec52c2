// Live monitoring: one row per student with login state, latest attempt, progress, violations,
// lock and waiting decisions; the exam sessions worth watching now with the students who belong
// to each; and the room summary that proctors' event streams carry. Everything here reads the
// read pool; presence comes in as a snapshot so that no query runs under the presence mutex.
//
// Which session a student without an attempt belongs to is decided by their room's "home
// session" for the exam: the session covering the room that runs now, else (when a later one
// covering it is still to come) none, else the last one covering it that has started. So before
// an afternoon session starts, students who did not come in the morning wait under neither.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/rooms.h"
#include "proctor/presence.h"

namespace tavi::proctor {

using Beats = std::unordered_map<int64_t, Beat>;

// A session that ended less than this long ago is still watched.
inline constexpr int64_t WatchAfterEndMillis = 3'600'000;
inline constexpr std::string_view AllRoomsName = "Semua ruang";

struct StudentRow {
  int64_t attemptId = 0;  // 0 when not started
  std::string participantNo;
  std::string name;
  std::string className;
  std::string roomName;  // the attempt's room, else the student's, else ""
  bool loggedIn = false;  // a live login session of the current version
  int64_t sessionVersion = 0;
  std::string attemptStatus;  // "" when not started
  int64_t endsAt = 0;
  int64_t answered = 0;
  int64_t questionCount = 0;
  int64_t violations = 0;
  bool locked = false;  // locked and still in progress
  int64_t mergesPending = 0;  // questions with an old-device answer waiting in time
  int64_t roomId = 0;  // the attempt's room, else the student's, else 0
  bool examLocked = false;
  bool online = false;
  int64_t lastSeenAt = 0;
  int64_t pending = 0;  // unsent answers the browser reported, 0 while offline
  // Not sent: the student's id, for presence.
  int64_t studentId = 0;

  // {"attempt_id", "participant_no", "name", "class_name", "room_name", "logged_in",
  // "session_version", "attempt_status", "ends_at", "answered", "question_count", "violations",
  // "locked", "merges_pending", "room_id", "exam_locked", "online", "last_seen_at", "pending"}.
  void WriteJSON(JsonWriter& w) const;
};

struct MonitorGroup {
  int64_t sessionId = 0;
  int64_t examId = 0;
  std::string examTitle;
  std::string subject;
  std::string sessionName;
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  bool running = false;
  bool simulation = false;
  bool hasLaterSession = false;
  std::vector<StudentRow> students;

  // {"session_id", "exam_id", "exam_title", "subject", "session_name", "starts_at", "ends_at",
  // "running", "simulation", "has_later_session", "students": [...]}.
  void WriteJSON(JsonWriter& w) const;
};

struct RoomSummary {
  int64_t roomId = 0;
  std::string roomName;
  int64_t total = 0;
  int64_t present = 0;
  int64_t working = 0;
  int64_t finished = 0;
  int64_t problem = 0;
  int64_t absent = 0;
  int64_t unsynced = 0;
  int64_t late = 0;

  // {"room_id", "room_name", "total", "present", "working", "finished", "problem", "absent",
  // "unsynced", "late"}.
  void WriteJSON(JsonWriter& w) const;
  // Adds the eight counters of `o`.
  void Add(const RoomSummary& o);
};

struct LiveSummary {
  int64_t at = 0;
  RoomSummary all;  // room 0, "Semua ruang"
  std::vector<RoomSummary> rooms;  // by room name
  bool noAssignment = false;

  // {"at", "all", "rooms": [...], "no_assignment"}.
  void WriteJSON(JsonWriter& w) const;
};

// One session of an exam as the home-session rules see it.
struct sessionSlot {
  int64_t id = 0;
  int64_t start = 0;
  int64_t end = 0;
  bool closed = false;
  std::set<int64_t> rooms;  // empty: every room (and students without one)

  bool hasRoom(int64_t room) const { return rooms.empty() || rooms.contains(room); }
  bool running(int64_t now) const { return !closed && start <= now && now < end; }
  bool later(int64_t now) const { return !closed && now < start; }
};

// The rows of the active students the filters keep, by participant number. `attemptFilter` is a
// condition on the attempt alias "x" (which attempts count as the student's latest), and
// `studentFilter` one on the student alias "s" and the rooms "ar" (the attempt's) and "sr" (the
// student's); both are fixed texts of this area with numbers of our own, never request text
// ("" = no condition).
Result<std::vector<StudentRow>> listStudents(db::Conn& c, const Beats& beats, int64_t now,
                                             std::string_view attemptFilter, std::string_view studentFilter);
// Every active student with their latest attempt of any exam (read pool); with a scope, only the
// students whose row is in one of its rooms (a proctor's page reads one room, not the school).
Result<std::vector<StudentRow>> ListStudents(db::DB& db, const Beats& beats, int64_t now,
                                             const exam::RoomScope* scope = nullptr);

// The sessions worth watching now (running, ended within the hour, or with an attempt still in
// progress; never instant exams), running ones first, each with its students (with a scope, those
// in its rooms; groups left without students stay in the list, empty).
Result<std::vector<MonitorGroup>> MonitorGroups(db::Conn& c, const Beats& beats, int64_t now,
                                                const exam::RoomScope* scope = nullptr);
Result<std::vector<MonitorGroup>> MonitorGroups(db::DB& db, const Beats& beats, int64_t now,
                                                const exam::RoomScope* scope = nullptr);

// Every session of the groups' exams with its rooms, by start, then id: exam id -> slots.
Result<std::map<int64_t, std::vector<sessionSlot>>> examSlots(db::Conn& c, std::span<const MonitorGroup> groups);
// The ids of all rooms.
Result<std::vector<int64_t>> allRoomIDs(db::Conn& c);
// The session a room's students without an attempt belong to (room 0: students without a
// room); 0 when none.
int64_t homeSession(std::span<const sessionSlot> slots, int64_t room, int64_t now);
// The condition on "s.room_id" that keeps the students whose home session is `sessionId`, "" when
// no room has it.
std::string homeRoomsSQL(std::span<const sessionSlot> slots, int64_t sessionId, std::span<const int64_t> roomIds,
                         int64_t now);

// The room summary of every room and of all together, counting each student once (under the first
// group in monitor order).
Result<LiveSummary> Summarize(db::DB& db, const Beats& beats, int64_t now);

// The summary as a caller with `scope` may see it: all of it for a scope of every room; otherwise
// their rooms only, with "all" summed over them.
LiveSummary filterSummary(const exam::RoomScope& scope, const LiveSummary& s);

// The last summary, recomputed at most every 2 seconds whatever the number of watchers: the
// computation runs under the cache's mutex, so streams that ask meanwhile wait and share it.
class LiveCache {
 public:
  static constexpr int64_t MaxAgeMillis = 2'000;

  // The cached summary when younger than 2 s, else compute() stored with `now`. A failed
  // computation is returned and not cached.
  Result<LiveSummary> Get(int64_t now, const std::function<Result<LiveSummary>()>& compute);
  // How many computations ran (for the health page and tests).
  int64_t Computations() const;

 private:
  mutable std::mutex mu_;
  bool has_ = false;
  int64_t computedAt_ = 0;
  LiveSummary last_;
  int64_t computations_ = 0;
};

}  // namespace tavi::proctor
