/*
 * Manages rooms: their names, which students are assigned to them, and their opening state with
 * its access token and token rotation. Actions on one room go through roomAction, which reads the
 * room, runs a lambda and writes an audit row when the lambda reports a change. Actions on many
 * rooms go through loadBulkRooms and bulk, which write one audit row for each changed room.
 * RotateDueTokens and CloseFinishedRooms pick their candidates in a read, then repeat the
 * conditions in each update's WHERE, so a change made in between wins. The list functions and JSON
 * writers feed the admin and panel views.
 */
#include "exam/rooms.h"

#include <algorithm>
#include <functional>
#include <map>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/random.h"
#include "base/text.h"
#include "config/zone.h"

namespace tavi::exam {

namespace {

// All times here are milliseconds, as readRoom's rotation sum and the 60000 factor in the SQL
// show.
constexpr int64_t minuteMillis = 60'000;
constexpr int64_t dayMillis = 86'400'000;

// Words joined by single spaces, 1 to 40 characters. A tab or line break inside, or a character
// that turns the direction of text, is refused rather than collapsed: the name is shown on the
// board and in every list exactly as stored.
Result<std::string> cleanRoomName(std::string_view name) {
  // The length limit counts runes of the collapsed name. The control and direction check looks at
  // the input trimmed only at its ends, not at clean, where collapsing would already have changed
  // those characters.
  std::string clean = text::CollapseSpace(name);
  if (clean.empty() || text::RuneCount(clean) > MaxRoomNameRunes || text::HasControlOrBidi(text::TrimSpace(name))) {
    return Fail(Wrapf(Error(ErrRoomNameInvalid), "{}: isi 1–{} karakter", ErrRoomNameInvalid.text, MaxRoomNameRunes));
  }
  return clean;
}

// 0 is allowed and means no automatic rotation, because readRoom and RotateDueTokens both require
// an interval above 0.
Status checkInterval(int minutes) {
  if (minutes < 0 || minutes > MaxTokenInterval) return Fail(ErrTokenInterval);
  return {};
}

// What an action did: the audit action ("" = nothing changed) and its detail.
struct Outcome {
  std::string action;
  audit::Details detail;
};

// token is "" for a room that has none, because every query that fills it uses IFNULL.
struct RoomState {
  int64_t id = 0;
  std::string name;
  bool open = false;
  std::string token;
  int interval = 0;
};

using SingleAction = std::function<Result<Outcome>(db::Conn& tx, const RoomState& room)>;

// One room, one write transaction: read the room, run the action, write its audit row.
Status roomAction(db::DB& db, std::string_view actor, int64_t roomId, int64_t now, const SingleAction& act) {
  // Reading the room and acting on it share one write transaction, so the state the action sees
  // cannot change before its update.
  return db.Write([&](db::Conn& tx) -> Status {
    auto row = tx.QueryRow(
        "SELECT id, name, opened_at IS NOT NULL, IFNULL(token, ''), token_interval_minutes FROM rooms WHERE id = ?",
        roomId);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrRoomNotFound) : row.error());
    // The interval is narrowed to int. checkInterval keeps stored values within MaxTokenInterval.
    const RoomState room{row->Int(0), row->Text(1), row->Bool(2), row->Text(3), static_cast<int>(row->Int(4))};
    auto out = act(tx, room);
    if (!out) return Fail(out.error());
    // A no-op action writes nothing and logs nothing, yet still returns success.
    if (out->action.empty()) return {};
    return audit::Log(tx, actor, out->action, room.name, out->detail, now);
  });
}

// Opening starts the rotation clock at now, so the first automatic rotation falls one interval
// after opening.
Status openRoomRow(db::Conn& tx, int64_t id, std::string_view token, int64_t now) {
  return tx.Run("UPDATE rooms SET token = ?, opened_at = ?, token_rotated_at = ? WHERE id = ?", token, now, now, id);
}
// Closing leaves token_rotated_at and the interval as they are. Closed rooms are skipped by
// rotation and have their token hidden by readRoom.
Status closeRoomRow(db::Conn& tx, int64_t id) {
  return tx.Run("UPDATE rooms SET opened_at = NULL, token = NULL WHERE id = ?", id);
}
Status rotateRoomRow(db::Conn& tx, int64_t id, std::string_view token, int64_t now) {
  return tx.Run("UPDATE rooms SET token = ?, token_rotated_at = ? WHERE id = ?", token, now, id);
}
Status intervalRow(db::Conn& tx, int64_t id, int minutes) {
  return tx.Run("UPDATE rooms SET token_interval_minutes = ? WHERE id = ?", minutes, id);
}

// What a bulk action did: the audit action, the rooms it changed and extra detail for each row.
struct BulkOutcome {
  std::string action;
  std::vector<const RoomState*> changed;
  audit::Details extra;
};
using BulkAction = std::function<Result<BulkOutcome>(db::Conn& tx, const std::vector<RoomState>& rooms)>;

// The selected rooms without duplicates, ordered by id; ErrRoomNotFound when one is missing.
Result<std::vector<RoomState>> loadBulkRooms(db::Conn& tx, std::span<const int64_t> roomIds) {
  // Duplicates are removed before loading, so a room picked twice is changed and logged once. A
  // selection that is empty after this is ErrRoomNotFound, and any missing id fails the whole bulk
  // action.
  std::vector<int64_t> ids(roomIds.begin(), roomIds.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return Fail(ErrRoomNotFound);
  std::vector<RoomState> rooms;
  for (int64_t id : ids) {
    auto row = tx.QueryRow(
        "SELECT id, name, opened_at IS NOT NULL, IFNULL(token, ''), token_interval_minutes FROM rooms WHERE id = ?",
        id);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrRoomNotFound) : row.error());
    rooms.push_back(RoomState{row->Int(0), row->Text(1), row->Bool(2), row->Text(3), static_cast<int>(row->Int(4))});
  }
  return rooms;
}

// The pointers in changed point into rooms, which lives until the audit loop ends. Each changed
// room gets its own audit row: a copy of extra with "serentak" set to true.
Status bulk(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int64_t now, const BulkAction& act) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto rooms = loadBulkRooms(tx, roomIds);
    if (!rooms) return Fail(rooms.error());
    auto out = act(tx, *rooms);
    if (!out) return Fail(out.error());
    for (const RoomState* room : out->changed) {
      audit::Details d = out->extra;
      d["serentak"] = true;
      if (auto a = audit::Log(tx, actor, out->action, room->name, d, now); !a) return a;
    }
    return {};
  });
}

// The token the open rooms of the selection share, "" when they carry different ones.
std::string sharedOpenToken(const std::vector<RoomState>& rooms) {
  // Example: open A "X", open B "X" and closed C "Y" give "X". Open A "X" and open B "Z" give "".
  // With no open room the result is "".
  std::string remembered;
  for (const auto& r : rooms) {
    if (!r.open) continue;
    if (!remembered.empty() && remembered != r.token) return "";
    remembered = r.token;
  }
  return remembered;
}

// A session covers a room when it names no rooms at all or names this one; instant exams have no
// rooms of their own.
constexpr std::string_view coveringSession = R"(
  FROM exam_sessions s JOIN exams e ON e.id = s.exam_id
  WHERE e.instant = 0
    AND (NOT EXISTS (SELECT 1 FROM session_rooms x WHERE x.session_id = s.id)
         OR EXISTS (SELECT 1 FROM session_rooms x WHERE x.session_id = s.id AND x.room_id = r.id)))";

// The column order matches ListRooms. A closed room's token is returned as "". nextRotationAt is
// set only for an open room with an interval: rotated at T with 15 minutes gives T + 900000.
Room readRoom(const db::Stmt& row) {
  Room r;
  r.id = row.Int(0);
  r.name = row.Text(1);
  r.open = !row.IsNull(2);
  r.openedAt = row.Int(2);
  r.token = r.open ? row.Text(3) : "";
  r.tokenRotatedAt = row.Int(4);
  r.intervalMinutes = static_cast<int>(row.Int(5));
  r.students = row.Int(6);
  if (r.open && r.intervalMinutes > 0) r.nextRotationAt = r.tokenRotatedAt + r.intervalMinutes * minuteMillis;
  return r;
}

}  // namespace

std::string NewRoomToken() { return random::SecureString(TokenAlphabet, TokenLength); }

// The token is trimmed at both ends, then upper-cased.
std::string NormalizeToken(std::string_view token) { return text::ToUpper(text::TrimSpace(token)); }

// Takes the reasons text back out of the message DeleteRoom builds as "<ErrRoomInUse text>:
// <reasons>". An error without that prefix is returned whole.
std::string RoomInUseReasons(const Error& err) {
  const std::string prefix = std::string(ErrRoomInUse.text) + ": ";
  if (err.text().starts_with(prefix)) return err.text().substr(prefix.size());
  return err.text();
}

// Counts only active students assigned to each room, ordered by room name.
Result<std::vector<Room>> ListRooms(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::vector<Room>> {
    auto st = c.Prepare(R"(SELECT r.id, r.name, r.opened_at, r.token, r.token_rotated_at, r.token_interval_minutes,
                                  (SELECT COUNT(*) FROM students s WHERE s.room_id = r.id AND s.active = 1)
                           FROM rooms r ORDER BY r.name)");
    if (!st) return Fail(st.error());
    std::vector<Room> out;
    auto s = st->Each([&](const db::Stmt& row) { out.push_back(readRoom(row)); });
    if (!s) return Fail(s.error());
    return out;
  });
}

Result<std::vector<AdminRoom>> ListAdminRooms(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::vector<AdminRoom>> {
    auto st = c.Prepare(R"(SELECT r.id, r.name,
                                  (SELECT COUNT(*) FROM students s WHERE s.room_id = r.id AND s.active = 1),
                                  r.opened_at IS NOT NULL
                           FROM rooms r ORDER BY r.name)");
    if (!st) return Fail(st.error());
    std::vector<AdminRoom> out;
    auto s = st->Each(
        [&](const db::Stmt& row) { out.push_back(AdminRoom{row.Int(0), row.Text(1), row.Int(2), row.Bool(3)}); });
    if (!s) return Fail(s.error());
    return out;
  });
}

// The name is cleaned before the transaction opens. ON CONFLICT DO NOTHING together with Changes()
// == 0 turns a name clash into ErrRoomNameTaken instead of a constraint error. A new room starts
// closed, with an interval of 15 minutes.
Result<int64_t> CreateRoom(db::DB& db, std::string_view actor, std::string_view name, int64_t now) {
  auto clean = cleanRoomName(name);
  if (!clean) return Fail(clean.error());
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    auto ins = tx.Run("INSERT INTO rooms (name, token_interval_minutes) VALUES (?, 15) ON CONFLICT (name) DO NOTHING",
                      *clean);
    if (!ins) return Fail(ins.error());
    if (tx.Changes() == 0) return Fail(ErrRoomNameTaken);
    const int64_t id = tx.LastInsertId();
    if (auto a = audit::Log(tx, actor, "ruang.tambah", *clean, {}, now); !a) return Fail(a.error());
    return id;
  });
}

Status RenameRoom(db::DB& db, std::string_view actor, int64_t roomId, std::string_view name, int64_t now) {
  auto clean = cleanRoomName(name);
  if (!clean) return Fail(clean.error());
  return db.Write([&](db::Conn& tx) -> Status {
    auto old = tx.QueryText("SELECT name FROM rooms WHERE id = ?", roomId);
    if (!old) return Fail(old.error());
    if (!*old) return Fail(ErrRoomNotFound);
    // The comparison is made after cleaning, so renaming "Lab 1" to "Lab  1" is a no-op with no
    // audit row.
    if (**old == *clean) return {};
    auto other = tx.QueryInt("SELECT id FROM rooms WHERE name = ?", *clean);
    if (!other) return Fail(other.error());
    // The room's own id cannot match here, because an unchanged name has already returned.
    if (*other) return Fail(ErrRoomNameTaken);
    if (auto s = tx.Run("UPDATE rooms SET name = ? WHERE id = ?", *clean, roomId); !s) return s;
    return audit::Log(tx, actor, "ruang.ubah", *clean, {{"nama_lama", **old}}, now);
  });
}

// All reasons are collected so that one refusal names every one of them, for example "2 siswa
// terdaftar, ujian sedang dibuka". The student count here includes inactive students, unlike the
// lists.
Status DeleteRoom(db::DB& db, std::string_view actor, int64_t roomId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto row = tx.QueryRow(R"(SELECT r.name, r.opened_at IS NOT NULL,
                                     (SELECT COUNT(*) FROM students WHERE room_id = r.id),
                                     (SELECT COUNT(*) FROM session_rooms WHERE room_id = r.id),
                                     (SELECT COUNT(*) FROM attempts WHERE room_id = r.id)
                              FROM rooms r WHERE r.id = ?)",
                           roomId);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrRoomNotFound) : row.error());
    const std::string name = row->Text(0);
    const bool open = row->Bool(1);
    const int64_t students = row->Int(2), sessions = row->Int(3), attempts = row->Int(4);
    std::vector<std::string> reasons;
    if (students > 0) reasons.push_back(fmt::format("{} siswa terdaftar", students));
    if (sessions > 0) reasons.push_back(fmt::format("dipakai di {} jadwal sesi", sessions));
    // Past attempts keep the room they were taken in (results and evidence show it), so a room
    // that was ever used for an exam stays.
    if (attempts > 0) reasons.push_back(fmt::format("tercatat di {} pengerjaan ujian", attempts));
    if (open) reasons.push_back("ujian sedang dibuka");
    if (!reasons.empty()) {
      std::string joined;
      for (const auto& r : reasons) {
        if (!joined.empty()) joined += ", ";
        joined += r;
      }
      return Fail(Wrapf(Error(ErrRoomInUse), "{}: {}", ErrRoomInUse.text, joined));
    }
    if (auto s = tx.Run("DELETE FROM rooms WHERE id = ?", roomId); !s) return s;
    return audit::Log(tx, actor, "ruang.hapus", name, {}, now);
  });
}

// roomId 0 means "no room". In that case the audit subject is "tanpa ruang", and room is bound as
// NULL.
Result<int64_t> AssignRoom(db::DB& db, std::string_view actor, int64_t roomId,
                           std::span<const std::string> participantNos, std::string_view className, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    std::string target = "tanpa ruang";
    if (roomId != 0) {
      auto name = tx.QueryText("SELECT name FROM rooms WHERE id = ?", roomId);
      if (!name) return Fail(name.error());
      if (!*name) return Fail(ErrRoomNotFound);
      target = **name;
    }
    std::vector<std::string> numbers(participantNos.begin(), participantNos.end());
    // An explicit list wins over className. The class path takes only active students of that
    // class, and an empty class is ErrNoStudentsSelected.
    if (numbers.empty()) {
      const std::string cls(text::TrimSpace(className));
      if (cls.empty()) return Fail(ErrNoStudentsSelected);
      auto st = tx.Prepare("SELECT participant_no FROM students WHERE class_name = ? AND active = 1", cls);
      if (!st) return Fail(st.error());
      auto s = st->Each([&](const db::Stmt& row) { numbers.push_back(row.Text(0)); });
      if (!s) return Fail(s.error());
      if (numbers.empty()) return Fail(ErrNoStudentsSelected);
    }
    const std::optional<int64_t> room = roomId != 0 ? std::optional<int64_t>(roomId) : std::nullopt;
    std::vector<std::string> moved;
    for (const auto& no : numbers) {
      // IS NOT compares NULL safely, so students already in the target room are not updated. A
      // number that matches no student changes nothing and is not counted.
      auto s = tx.Run("UPDATE students SET room_id = ?1 WHERE participant_no = ?2 AND room_id IS NOT ?1", room, no);
      if (!s) return Fail(s.error());
      if (tx.Changes() > 0) moved.push_back(no);
    }
    if (!moved.empty()) {
      audit::Details d{{"siswa", boost::json::value_from(moved)}};
      if (auto a = audit::Log(tx, actor, "siswa.pindah_ruang", target, d, now); !a) return Fail(a.error());
    }
    // Returns how many students actually moved, which can be 0 with no audit row written.
    return static_cast<int64_t>(moved.size());
  });
}

Status OpenRoom(db::DB& db, std::string_view actor, int64_t roomId, int64_t now) {
  return roomAction(db, actor, roomId, now, [&](db::Conn& tx, const RoomState& room) -> Result<Outcome> {
    // Opening an open room is a no-op that keeps its current token.
    if (room.open) return Outcome{};
    if (auto s = openRoomRow(tx, room.id, NewRoomToken(), now); !s) return Fail(s.error());
    return Outcome{"ruang.buka", {}};
  });
}

Status CloseRoom(db::DB& db, std::string_view actor, int64_t roomId, int64_t now) {
  return roomAction(db, actor, roomId, now, [&](db::Conn& tx, const RoomState& room) -> Result<Outcome> {
    if (!room.open) return Outcome{};
    if (auto s = closeRoomRow(tx, room.id); !s) return Fail(s.error());
    return Outcome{"ruang.tutup", {}};
  });
}

Status RotateToken(db::DB& db, std::string_view actor, int64_t roomId, int64_t now) {
  return roomAction(db, actor, roomId, now, [&](db::Conn& tx, const RoomState& room) -> Result<Outcome> {
    // Unlike open and close, rotating a closed room is an error rather than a no-op.
    if (!room.open) return Fail(ErrRoomClosed);
    if (auto s = rotateRoomRow(tx, room.id, NewRoomToken(), now); !s) return Fail(s.error());
    return Outcome{"ruang.rotasi_token", {}};
  });
}

Status SetTokenInterval(db::DB& db, std::string_view actor, int64_t roomId, int minutes, int64_t now) {
  // The interval is checked before the transaction opens. Closed rooms accept a new interval too.
  if (auto s = checkInterval(minutes); !s) return s;
  return roomAction(db, actor, roomId, now, [&](db::Conn& tx, const RoomState& room) -> Result<Outcome> {
    if (room.interval == minutes) return Outcome{};
    if (auto s = intervalRow(tx, room.id, minutes); !s) return Fail(s.error());
    return Outcome{"ruang.ubah_interval", audit::Details{{"menit", minutes}}};
  });
}

Status OpenRooms(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int64_t now) {
  return bulk(db, actor, roomIds, now, [&](db::Conn& tx, const std::vector<RoomState>& rooms) -> Result<BulkOutcome> {
    BulkOutcome out{"ruang.buka", {}, {}};
    std::string token;
    // Rooms that are already open keep their tokens. The token is chosen only when the first
    // closed room is found: it reuses the token the open rooms share if they have one, else a
    // fresh token. Example: A open with "X", B closed gives B "X"; A "X" and C "Y" both open, with
    // B closed, gives B a new token.
    for (const auto& r : rooms) {
      if (r.open) continue;
      if (token.empty()) {
        token = sharedOpenToken(rooms);
        if (token.empty()) token = NewRoomToken();
      }
      if (auto s = openRoomRow(tx, r.id, token, now); !s) return Fail(s.error());
      out.changed.push_back(&r);
    }
    return out;
  });
}

Status CloseRooms(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int64_t now) {
  return bulk(db, actor, roomIds, now, [&](db::Conn& tx, const std::vector<RoomState>& rooms) -> Result<BulkOutcome> {
    BulkOutcome out{"ruang.tutup", {}, {}};
    for (const auto& r : rooms) {
      if (!r.open) continue;
      if (auto s = closeRoomRow(tx, r.id); !s) return Fail(s.error());
      out.changed.push_back(&r);
    }
    return out;
  });
}

Status RotateTokens(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int64_t now) {
  return bulk(db, actor, roomIds, now, [&](db::Conn& tx, const std::vector<RoomState>& rooms) -> Result<BulkOutcome> {
    BulkOutcome out{"ruang.rotasi_token", {}, {}};
    // One fresh token serves every open room of the selection, so afterwards they all share it.
    const std::string token = NewRoomToken();
    for (const auto& r : rooms) {
      if (!r.open) continue;
      if (auto s = rotateRoomRow(tx, r.id, token, now); !s) return Fail(s.error());
      out.changed.push_back(&r);
    }
    // Failing here makes the whole bulk transaction fail, so no audit row is written.
    if (out.changed.empty()) return Fail(ErrRoomClosed);
    return out;
  });
}

Status SetTokenIntervals(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int minutes,
                         int64_t now) {
  if (auto s = checkInterval(minutes); !s) return s;
  return bulk(db, actor, roomIds, now, [&](db::Conn& tx, const std::vector<RoomState>& rooms) -> Result<BulkOutcome> {
    BulkOutcome out{"ruang.ubah_interval", {}, audit::Details{{"menit", minutes}}};
    for (const auto& r : rooms) {
      if (r.interval == minutes) continue;
      if (auto s = intervalRow(tx, r.id, minutes); !s) return Fail(s.error());
      out.changed.push_back(&r);
    }
    return out;
  });
}

// Rotates by room name and writes no audit row. It also opens a closed room, while IFNULL keeps
// the opened_at of a room that is already open. The token is made before the write and is returned
// only when the write succeeds.
Result<std::string> RotateRoomToken(db::DB& db, std::string_view name, int64_t now) {
  std::string token = NewRoomToken();
  auto s = db.Write([&](db::Conn& tx) -> Status {
    auto upd = tx.Run(R"(UPDATE rooms SET token = ?1, token_rotated_at = ?2, opened_at = IFNULL(opened_at, ?2)
                         WHERE name = ?3)",
                      token, now, name);
    if (!upd) return upd;
    if (tx.Changes() == 0) return Fail(Errorf("ruang {} tidak ditemukan", text::Quote(name)));
    return {};
  });
  if (!s) return Fail(s.error());
  return token;
}

// Runs as a read followed by a separate write. A room is due when rotated_at plus interval × 60000
// is at most now: rotated at 10:00 with 15 minutes means due from 10:15. The count returned is of
// the rooms found due in the read, including any that the guarded update then skips.
Result<int64_t> RotateDueTokens(db::DB& db, int64_t now) {
  struct Due {
    int64_t id;
    std::string token;
  };
  auto due = db.Read([&](db::Conn& c) -> Result<std::vector<Due>> {
    auto st = c.Prepare(R"(SELECT id, IFNULL(token, '') FROM rooms
                           WHERE opened_at IS NOT NULL AND token_interval_minutes > 0
                             AND token_rotated_at + token_interval_minutes * 60000 <= ?
                           ORDER BY id)",
                        now);
    if (!st) return Fail(st.error());
    std::vector<Due> out;
    auto s = st->Each([&](const db::Stmt& row) { out.push_back(Due{row.Int(0), row.Text(1)}); });
    if (!s) return Fail(s.error());
    return out;
  });
  if (!due) return Fail(due.error());
  if (due->empty()) return 0;
  auto s = db.Write([&](db::Conn& tx) -> Status {
    // Rooms that shared a token before share the new one: one new token per old token.
    std::map<std::string, std::string> renewed;
    for (const auto& d : *due) {
      auto it = renewed.find(d.token);
      // The map is keyed by the old token, so rooms read with the same token get the same new
      // token.
      if (it == renewed.end()) it = renewed.emplace(d.token, NewRoomToken()).first;
      // Only if nobody rotated, closed or reopened the room since it was read.
      auto upd = tx.Run(R"(UPDATE rooms SET token = ?1, token_rotated_at = ?2
                           WHERE id = ?3 AND opened_at IS NOT NULL AND IFNULL(token, '') = ?4
                             AND token_interval_minutes > 0
                             AND token_rotated_at + token_interval_minutes * 60000 <= ?2)",
                        it->second, now, d.id, d.token);
      if (!upd) return upd;
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return static_cast<int64_t>(due->size());
}

// An open room is closed when a covering session has ended after it was opened and no later than
// now, while no covering session that is not closed still ends after now and starts before next
// midnight. Example: opened at 07:00, a session from 08:00 to 10:00, now 10:05. A session from
// 13:00 to 15:00 today keeps it open, but one tomorrow does not.
Result<int64_t> CloseFinishedRooms(db::DB& db, int64_t now) {
  struct Finished {
    int64_t id;
    std::string name;
    int64_t openedAt;
  };
  const int64_t nextMidnight = zone::StartOfDay(now) + dayMillis;
  auto finished = db.Read([&](db::Conn& c) -> Result<std::vector<Finished>> {
    // {0} is coveringSession, which starts with its own FROM and refers to the outer alias r. The
    // first EXISTS does not filter on status, but the NOT EXISTS does.
    const std::string sql = fmt::format(R"(SELECT r.id, r.name, r.opened_at FROM rooms r
      WHERE r.opened_at IS NOT NULL
        AND EXISTS (SELECT 1 {0} AND s.ends_at > r.opened_at AND s.ends_at <= ?1)
        AND NOT EXISTS (SELECT 1 {0} AND s.status <> 'closed' AND s.ends_at > ?1 AND s.starts_at < ?2)
      ORDER BY r.id)",
                                        coveringSession);
    auto st = c.Prepare(sql, now, nextMidnight);
    if (!st) return Fail(st.error());
    std::vector<Finished> out;
    auto s = st->Each([&](const db::Stmt& row) { out.push_back(Finished{row.Int(0), row.Text(1), row.Int(2)}); });
    if (!s) return Fail(s.error());
    return out;
  });
  if (!finished) return Fail(finished.error());
  if (finished->empty()) return 0;
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    int64_t closed = 0;
    for (const auto& f : *finished) {
      // A room reopened since it was read stays open.
      auto upd = tx.Run("UPDATE rooms SET opened_at = NULL, token = NULL WHERE id = ? AND opened_at = ?", f.id,
                        f.openedAt);
      if (!upd) return Fail(upd.error());
      // Rooms that are skipped are neither counted nor logged, so the result counts only the rooms
      // actually closed.
      if (tx.Changes() == 0) continue;
      ++closed;
      audit::Details d{{"alasan", "sesi terakhir hari ini sudah berakhir"}};
      if (auto a = audit::Log(tx, audit::ActorSystem, "ruang.tutup", f.name, d, now); !a) return Fail(a.error());
    }
    return closed;
  });
}

Result<RoomScope> ProctorRooms(db::DB& db, std::string_view username, bool isAdmin, int64_t now) {
  // An admin gets every room, shown by true with an empty set.
  if (isAdmin) return RoomScope{true, {}};
  const int64_t midnight = zone::StartOfDay(now);
  return db.Read([&](db::Conn& c) -> Result<RoomScope> {
    // The rooms the user proctors in any session that overlaps today, from midnight to the next
    // midnight, whatever the session's status.
    auto st = c.Prepare(R"(SELECT DISTINCT sr.room_id FROM session_rooms sr
                           JOIN exam_sessions s ON s.id = sr.session_id
                           WHERE sr.proctor = ? AND s.starts_at < ? AND s.ends_at > ?)",
                        username, midnight + dayMillis, midnight);
    if (!st) return Fail(st.error());
    RoomScope scope;
    auto s = st->Each([&](const db::Stmt& row) { scope.rooms.insert(row.Int(0)); });
    if (!s) return Fail(s.error());
    return scope;
  });
}

// Wraps the array in an object under "rooms".
void WriteAdminRooms(JsonWriter& w, std::span<const AdminRoom> rooms) {
  w.beginObject().key("rooms").beginArray();
  for (const auto& r : rooms) {
    w.beginObject();
    w.field("id", r.id);
    w.field("name", r.name);
    w.field("students", r.students);
    w.field("open", r.open);
    w.endObject();
  }
  w.endArray().endObject();
}

// The token comes from readRoom, which makes it "" for a closed room. server_now and no_assignment
// are written after the array, in the same object.
void WritePanelRooms(JsonWriter& w, std::span<const Room> rooms, int64_t serverNow, bool noAssignment) {
  w.beginObject().key("rooms").beginArray();
  for (const auto& r : rooms) {
    w.beginObject();
    w.field("id", r.id);
    w.field("name", r.name);
    w.field("open", r.open);
    w.field("token", r.token);
    w.field("opened_at", r.openedAt);
    w.field("token_rotated_at", r.tokenRotatedAt);
    w.field("interval_minutes", r.intervalMinutes);
    w.field("next_rotation_at", r.nextRotationAt);
    w.field("students", r.students);
    w.endObject();
  }
  w.endArray();
  w.field("server_now", serverNow);
  w.field("no_assignment", noAssignment);
  w.endObject();
}

}  // namespace tavi::exam
