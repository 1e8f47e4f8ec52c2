// Exam sessions: the time slots of an exam ("Sesi 1" in the morning for some rooms, "Sesi 2"
// later for others), each admitting the students of its rooms — or of every room when it names
// none — with the proctor on duty in each room. Whether a session is running is decided by its
// times; its status only says "closed" (by a grade lock, or when an instant exam ends) or not.
//
// The schedule-conflict rule lives here: a session may not overlap in time and rooms with another
// session not closed, of another exam or of the same one, whose exam shares participants. A
// student cannot sit two exams at once, and this is where that is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"

namespace tavi::exam {

inline constexpr int64_t MaxSessionMillis = 14LL * 24 * 60 * 60 * 1000;  // 14 days
inline constexpr size_t MaxSessionNameRunes = 40;

// One room of a session and its proctor ("" = none assigned).
struct SessionRoom {
  int64_t roomId = 0;
  std::string roomName;  // read only
  std::string proctor;
};

struct Session {
  int64_t id = 0;
  std::string name;
  int64_t startsAt = 0;
  int64_t endsAt = 0;  // exclusive
  std::vector<SessionRoom> rooms;  // empty = every room
  int64_t attempts = 0;            // read only: attempts started in it
};

// A session as the administrator's exam list summarises it.
struct SessionRoomBrief {
  std::string room;
  std::string proctor;  // the proctor's display name, else the stored username
};
struct SessionBrief {
  std::string name;
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  bool closed = false;
  std::vector<SessionRoomBrief> rooms;
};

// A choice of the session editor: a room {"id", "name"} or a proctor {"name", "username"}.
struct PickOption {
  int64_t id = 0;
  std::string name;
  std::string username;
};

// --- Operations ---

// The exam's sessions by start, then id; rooms by name. ErrExamNotFound.
Result<std::vector<Session>> ListSessions(db::DB& db, int64_t examId);
// Creates (sessionId 0) or changes a session of the exam; returns its id. InvalidExamError for a
// bad name, times, room or proctor, or a session of another exam; ConflictError; ErrExamNotFound.
Result<int64_t> SaveSession(db::DB& db, std::string_view actor, int64_t examId, int64_t sessionId, const Session& in,
                            int64_t now);
// Removes a session nobody started in, unless it is the exam's last. ErrSessionUsed (wrapped with
// the count), InvalidExamError.
Status DeleteSession(db::DB& db, std::string_view actor, int64_t examId, int64_t sessionId, int64_t now);
struct EditorChoices {
  std::vector<PickOption> rooms;     // every room by name, as {"id", "name"}
  std::vector<PickOption> proctors;  // active proctor accounts by username, as {"name", "username"}
};
// The room and proctor choices of the session editor.
Result<EditorChoices> roomAndProctorOptions(db::DB& db);

// --- Inside the caller's transaction ---

// The start and end of a session (or of an exam's first session): start above 0 and before the
// end, at most 14 days long. InvalidExamError with `badOrder` when the order is wrong.
Status checkSessionTimes(int64_t startsAt, int64_t endsAt, std::string_view badOrder);
// The rooms must exist and each named proctor must be an active account with the role "proktor";
// returns the distinct room ids in request order. InvalidExamError.
Result<std::vector<int64_t>> checkSessionRooms(db::Conn& tx, std::span<const SessionRoom> rooms);
// Inserts the session's room rows: one per distinct room, the first occurrence winning, with the
// proctor trimmed.
Status writeSessionRooms(db::Conn& tx, int64_t sessionId, std::span<const SessionRoom> rooms);
// The room ids of a session.
Result<std::vector<int64_t>> sessionRoomIDs(db::Conn& tx, int64_t sessionId);
// Refuses [start, end) in `roomIds` (empty = every room) for exam `examId` when another session
// not closed (any exam, this one included; not `sessionId`) overlaps it in time and rooms and its
// exam shares participants with this one: a ConflictError explaining the first such session.
Status checkConflict(db::Conn& tx, int64_t examId, int64_t sessionId, int64_t start, int64_t end,
                     std::span<const int64_t> roomIds);
// Exam id -> its sessions by start, each with its rooms by name.
Result<std::map<int64_t, std::vector<SessionBrief>>> sessionBriefs(db::Conn& c);

// --- Request and response shapes ---

// {"name", "starts_at", "ends_at", "rooms": [{"room_id", "proctor"}...]}; nullopt when the body is
// no object or a member has the wrong type.
std::optional<Session> ParseSession(const boost::json::value& body);
// The "rooms" member of a request: a list of {"room_id", "proctor"}; false on a wrong type.
bool ParseSessionRooms(const boost::json::value* v, std::vector<SessionRoom>& out);
// The rooms as a request sent them, for audit rows.
boost::json::value SessionRoomsDetail(std::span<const SessionRoom> rooms);
// {"sessions": [Session...], "rooms": [{"id", "name"}...], "proctors": [{"name", "username"}...]}.
void WriteSessions(JsonWriter& w, std::span<const Session> sessions, const EditorChoices& choices);
// A list of {"id" (when set), "name", "username" (when set)}.
void WritePickOptions(JsonWriter& w, std::span<const PickOption> options);
// A list of {"name", "starts_at", "ends_at", "closed", "rooms": [{"room", "proctor"}...]}.
void WriteSessionBriefs(JsonWriter& w, std::span<const SessionBrief> briefs);

}  // namespace tavi::exam
