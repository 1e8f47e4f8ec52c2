// Rooms and room tokens. Students sit exams in rooms; a room is closed or open, and while it is
// open it carries a six-character token that the proctor writes on the board and students type to
// start. Tokens rotate by hand, on a per-room interval, and rooms opened together share one token
// (so a proctor watching two rooms writes one token). Rooms close by hand or by themselves after
// the day's last session that covers them.
//
// Room state lives in three columns of `rooms`: closed = opened_at and token NULL; open =
// opened_at when it was opened, token the token in force, token_rotated_at when that token was
// issued. token_interval_minutes (0-240, 0 = rotate by hand only) does not touch token_rotated_at.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::exam {

inline constexpr Sentinel ErrRoomNotFound{"ruang tidak ditemukan"};
inline constexpr Sentinel ErrRoomNameInvalid{"nama ruang tidak valid"};
inline constexpr Sentinel ErrRoomNameTaken{"nama ruang sudah dipakai"};
// Wrapped as "ruang masih dipakai: <reasons>"; RoomInUseReasons gives the reasons back.
inline constexpr Sentinel ErrRoomInUse{"ruang masih dipakai"};
inline constexpr Sentinel ErrNoStudentsSelected{"tidak ada siswa yang dipilih"};
inline constexpr Sentinel ErrTokenInterval{"interval harus 0–240 menit"};
inline constexpr Sentinel ErrRoomClosed{"ujian di ruang ini belum dibuka"};

// Upper-case letters without I, L and O, and the digits 2 to 9: 31 symbols that cannot be misread
// on a whiteboard.
inline constexpr std::string_view TokenAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr size_t TokenLength = 6;
inline constexpr int MaxTokenInterval = 240;
inline constexpr size_t MaxRoomNameRunes = 40;

// One room as proctors see it.
struct Room {
  int64_t id = 0;
  std::string name;
  bool open = false;
  std::string token;           // "" while closed
  int64_t openedAt = 0;        // 0 when closed
  int64_t tokenRotatedAt = 0;  // 0 when never issued
  int intervalMinutes = 0;
  int64_t nextRotationAt = 0;  // token_rotated_at + interval when open with an interval; else 0
  int64_t students = 0;        // active students of the room
};

// One room of the administrator's list.
struct AdminRoom {
  int64_t id = 0;
  std::string name;
  int64_t students = 0;
  bool open = false;
};

// The rooms a staff member may act on today: all of them, or the listed ones.
struct RoomScope {
  bool all = false;
  std::set<int64_t> rooms;
  bool allows(int64_t roomId) const { return all || rooms.contains(roomId); }
  bool empty() const { return !all && rooms.empty(); }
};

// --- Tokens ---

// Six symbols of TokenAlphabet from the secure random source. (The secure source stops the
// process rather than fail, so issuing a token cannot fail.)
std::string NewRoomToken();
// What a typed token is compared as: trimmed and upper-cased.
std::string NormalizeToken(std::string_view token);

// --- Administration ---

// Every room ordered by name (read pool).
Result<std::vector<Room>> ListRooms(db::DB& db);
// Every room ordered by name, as the administrator's list shows it.
Result<std::vector<AdminRoom>> ListAdminRooms(db::DB& db);
// A new closed room with the interval 15; returns its id. ErrRoomNameInvalid, ErrRoomNameTaken.
Result<int64_t> CreateRoom(db::DB& db, std::string_view actor, std::string_view name, int64_t now);
// The current name again is no change. ErrRoomNameInvalid, ErrRoomNotFound, ErrRoomNameTaken.
Status RenameRoom(db::DB& db, std::string_view actor, int64_t roomId, std::string_view name, int64_t now);
// Removes a room nothing refers to. ErrRoomNotFound; ErrRoomInUse while it has students, is in a
// session's schedule, is open, or is recorded on past attempts (those keep naming it for good).
Status DeleteRoom(db::DB& db, std::string_view actor, int64_t roomId, int64_t now);
// Puts students into a room (roomId 0: out of any room): the listed ones, or with an empty list
// the active students of `className`. Returns how many actually moved. ErrRoomNotFound,
// ErrNoStudentsSelected.
Result<int64_t> AssignRoom(db::DB& db, std::string_view actor, int64_t roomId,
                           std::span<const std::string> participantNos, std::string_view className, int64_t now);
// The reasons of an ErrRoomInUse error (its text after "ruang masih dipakai: ").
std::string RoomInUseReasons(const Error& err);

// --- Opening, closing, rotating: one room ---

// Opens a closed room with a new token; an open room stays as it is. ErrRoomNotFound.
Status OpenRoom(db::DB& db, std::string_view actor, int64_t roomId, int64_t now);
// Closes an open room and erases its token; a closed room stays as it is. ErrRoomNotFound.
Status CloseRoom(db::DB& db, std::string_view actor, int64_t roomId, int64_t now);
// A new token for an open room. ErrRoomNotFound, ErrRoomClosed.
Status RotateToken(db::DB& db, std::string_view actor, int64_t roomId, int64_t now);
// ErrTokenInterval (outside 0-240), ErrRoomNotFound.
Status SetTokenInterval(db::DB& db, std::string_view actor, int64_t roomId, int minutes, int64_t now);

// --- The same for several rooms at once (one audit row per changed room) ---

// Opens the closed rooms among `roomIds` with one token: the one the open rooms of the selection
// share, or a fresh one. ErrRoomNotFound when a room is missing (nothing changes).
Status OpenRooms(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int64_t now);
Status CloseRooms(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int64_t now);
// One fresh token for all the open rooms of the selection. ErrRoomClosed when none is open.
Status RotateTokens(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int64_t now);
Status SetTokenIntervals(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int minutes,
                         int64_t now);

// --- Automatic work and the command line ---

// The `token` command: a new token for the room named exactly `name`, opening it when closed.
// No audit row. Error "ruang \"<name>\" tidak ditemukan".
Result<std::string> RotateRoomToken(db::DB& db, std::string_view name, int64_t now);
// Background job: new tokens for open rooms whose interval has passed, keeping rooms that shared
// a token sharing one. Returns the number of rooms found due.
Result<int64_t> RotateDueTokens(db::DB& db, int64_t now);
// Background job: closes open rooms whose last covering session of the day has ended (audit actor
// "sistem"). Returns the number closed.
Result<int64_t> CloseFinishedRooms(db::DB& db, int64_t now);
// The rooms `username` may act on today: all for an administrator, else the rooms of the sessions
// overlapping today (school time zone) in which they are the room's proctor.
Result<RoomScope> ProctorRooms(db::DB& db, std::string_view username, bool isAdmin, int64_t now);

// --- Response shapes ---

// {"rooms": [{"id", "name", "students", "open"}...]}.
void WriteAdminRooms(JsonWriter& w, std::span<const AdminRoom> rooms);
// {"rooms": [Room...], "server_now", "no_assignment"}.
void WritePanelRooms(JsonWriter& w, std::span<const Room> rooms, int64_t serverNow, bool noAssignment);

}  // namespace tavi::exam
