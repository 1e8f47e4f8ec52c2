/*
 * Validates, stores, lists and deletes an exam's timed sessions and the rooms each runs in (each
 * room with an optional proctor), and writes them as JSON. SaveSession checks the name and times
 * first, then in one write transaction checks the exam, the rooms and proctors
 * (checkSessionRooms), that the session belongs to the exam, and schedule conflicts
 * (checkConflict). Only then does it update or insert the session row, rewrite its session_rooms
 * rows and add an audit row. A conflict is another non-closed session whose times overlap, whose
 * rooms meet, and whose exam shares participants per participantsOverlap. The parse and Write
 * functions read and produce the editor's JSON shapes.
 */
#include "exam/sessions.h"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/json_read.h"
#include "base/text.h"
#include "config/zone.h"
#include "exam/participants.h"

namespace tavi::exam {

namespace {

// An active account whose role list holds "proktor" (roles are stored joined by "," alone).
constexpr std::string_view activeProctor = "active = 1 AND instr(',' || roles || ',', ',proktor,') > 0";

// True when some room id is in both lists, or when either list is empty. For example, {1,2} and
// {2,5} meet through 2, and {1} meets {} because a roomless session covers every room.
bool roomsMeet(std::span<const int64_t> a, std::span<const int64_t> b) {
  if (a.empty() || b.empty()) return true;  // a session without rooms covers every room
  return std::any_of(a.begin(), a.end(), [&](int64_t id) { return std::find(b.begin(), b.end(), id) != b.end(); });
}

// Renders a time as day/month hour.minute, for example "05/03 08.30", for conflict messages.
std::string scheduleText(int64_t t) { return zone::Format(t, "%d/%m %H.%M"); }

}  // namespace

// The start must be positive and strictly before the end, and the span at most MaxSessionMillis. A
// start equal to the end fails with the caller's badOrder text.
Status checkSessionTimes(int64_t startsAt, int64_t endsAt, std::string_view badOrder) {
  if (startsAt <= 0 || startsAt >= endsAt) return Fail(InvalidExamError(std::string(badOrder)));
  if (endsAt - startsAt > MaxSessionMillis) return Fail(InvalidExamError("Satu sesi maksimal 14 hari."));
  return {};
}

// Returns the distinct room ids in first-seen order, failing on a missing room or on a non-blank
// (trimmed) proctor that is not an active proktor account. A repeated room is skipped before its
// proctor is checked: [{3,"a"},{3,"zz"}] gives [3] and checks only "a", matching what
// writeSessionRooms keeps.
Result<std::vector<int64_t>> checkSessionRooms(db::Conn& tx, std::span<const SessionRoom> rooms) {
  std::vector<int64_t> ids;
  for (const auto& r : rooms) {
    if (std::find(ids.begin(), ids.end(), r.roomId) != ids.end()) continue;  // the first occurrence counts
    auto exists = tx.QueryInt("SELECT id FROM rooms WHERE id = ?", r.roomId);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(InvalidExamError("Ada ruang yang tidak ditemukan. Muat ulang halaman."));
    const std::string_view proctor = text::TrimSpace(r.proctor);
    if (!proctor.empty()) {
      auto ok = tx.QueryInt(fmt::format("SELECT id FROM staff WHERE username = ? AND {}", activeProctor), proctor);
      if (!ok) return Fail(ok.error());
      if (!*ok) return Fail(InvalidExamError(fmt::format("{} bukan akun proktor yang aktif.", text::Quote(proctor))));
    }
    ids.push_back(r.roomId);
  }
  return ids;
}

// Stores each proctor trimmed, so a blank one becomes "", which sessionBriefs treats as no
// proctor. On update, SaveSession deletes the old rows before calling this.
Status writeSessionRooms(db::Conn& tx, int64_t sessionId, std::span<const SessionRoom> rooms) {
  for (const auto& r : rooms) {
    // The primary key keeps the first occurrence of a room listed twice.
    if (auto s = tx.Run("INSERT OR IGNORE INTO session_rooms (session_id, room_id, proctor) VALUES (?, ?, ?)",
                        sessionId, r.roomId, text::TrimSpace(r.proctor));
        !s) {
      return s;
    }
  }
  return {};
}

// Ordered by room_id. A session without rooms gives an empty list, which roomsMeet treats as
// covering every room.
Result<std::vector<int64_t>> sessionRoomIDs(db::Conn& tx, int64_t sessionId) {
  auto st = tx.Prepare("SELECT room_id FROM session_rooms WHERE session_id = ? ORDER BY room_id", sessionId);
  if (!st) return Fail(st.error());
  std::vector<int64_t> out;
  auto s = st->Each([&](const db::Stmt& r) { out.push_back(r.Int(0)); });
  if (!s) return Fail(s.error());
  return out;
}

// Candidates are every non-closed session except sessionId itself, including sessions of the same
// exam. The time test is half-open, so a session ending at 10.00 and one starting at 10.00 do not
// clash. Only the first clashing session in start order is reported.
Status checkConflict(db::Conn& tx, int64_t examId, int64_t sessionId, int64_t start, int64_t end,
                     std::span<const int64_t> roomIds) {
  struct Other {
    int64_t id, examId;
    std::string title, name;
    int64_t startsAt, endsAt;
  };
  // Read them all first: the explanation below rolls a savepoint back, which must not happen
  // under a statement still stepping.
  std::vector<Other> others;
  {
    auto st = tx.Prepare(R"(SELECT s.id, s.exam_id, e.title, s.name, s.starts_at, s.ends_at
                            FROM exam_sessions s JOIN exams e ON e.id = s.exam_id
                            WHERE s.id <> ?1 AND s.status <> 'closed' AND s.starts_at < ?3 AND s.ends_at > ?2
                            ORDER BY s.starts_at, s.id)",
                         sessionId, start, end);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      others.push_back(Other{r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5)});
    });
    if (!s) return Fail(s.error());
  }
  // A candidate clashes only if the rooms meet and the two exams share participants. The first
  // clash is explained and returned as ConflictError.
  for (const auto& o : others) {
    auto theirRooms = sessionRoomIDs(tx, o.id);
    if (!theirRooms) return Fail(theirRooms.error());
    if (!roomsMeet(roomIds, *theirRooms)) continue;
    auto overlap = participantsOverlap(tx, examId, o.examId);
    if (!overlap) return Fail(overlap.error());
    if (!*overlap) continue;
    Conflict c;
    c.message = fmt::format(
        "Jadwal bentrok dengan {} — {} ({}–{}): ruangnya sama dan ada peserta (kelas atau siswa) yang sama. Ubah jam, "
        "ruang, atau pesertanya.",
        o.title, o.name, scheduleText(o.startsAt), scheduleText(o.endsAt));
    c.otherExamId = o.examId;
    c.otherTitle = o.title;
    if (auto s = explainConflict(tx, examId, c); !s) return s;
    return Fail(ConflictError(std::move(c)));
  }
  return {};
}

// Runs in one snapshot, so the exam check, the sessions, their attempt counts and their rooms are
// read consistently. Each session's rooms are ordered by room name, then id. A missing exam gives
// ErrExamNotFound.
Result<std::vector<Session>> ListSessions(db::DB& db, int64_t examId) {
  return db.Snapshot([&](db::Conn& c) -> Result<std::vector<Session>> {
    auto exists = c.QueryInt("SELECT id FROM exams WHERE id = ?", examId);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(ErrExamNotFound);
    std::vector<Session> out;
    auto st = c.Prepare(R"(SELECT s.id, s.name, s.starts_at, s.ends_at,
                                  (SELECT COUNT(*) FROM attempts a WHERE a.session_id = s.id)
                           FROM exam_sessions s WHERE s.exam_id = ? ORDER BY s.starts_at, s.id)",
                        examId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      // The fields are id, name, start, end, rooms (filled below) and the number of attempts in
      // the session.
      out.push_back(Session{r.Int(0), r.Text(1), r.Int(2), r.Int(3), {}, r.Int(4)});
    });
    if (!s) return Fail(s.error());
    for (auto& session : out) {
      auto rooms = c.Prepare(R"(SELECT sr.room_id, r.name, sr.proctor FROM session_rooms sr
                                JOIN rooms r ON r.id = sr.room_id
                                WHERE sr.session_id = ? ORDER BY r.name, r.id)",
                             session.id);
      if (!rooms) return Fail(rooms.error());
      auto e = rooms->Each(
          [&](const db::Stmt& r) { session.rooms.push_back(SessionRoom{r.Int(0), r.Text(1), r.Text(2)}); });
      if (!e) return Fail(e.error());
    }
    return out;
  });
}

// sessionId 0 inserts a new 'scheduled' session; any other id updates that session of this exam.
// Returns the session id. The name is trimmed and must be 1 to MaxSessionNameRunes characters,
// counted as runes rather than bytes. These input checks fail before any write transaction is
// opened.
Result<int64_t> SaveSession(db::DB& db, std::string_view actor, int64_t examId, int64_t sessionId, const Session& in,
                            int64_t now) {
  const std::string name(text::TrimSpace(in.name));
  if (name.empty() || text::RuneCount(name) > MaxSessionNameRunes) {
    return Fail(InvalidExamError("Nama sesi harus diisi (maks. 40 karakter), mis. Sesi 1."));
  }
  if (auto s = checkSessionTimes(in.startsAt, in.endsAt, "Jam selesai sesi harus setelah jam mulai."); !s) {
    return Fail(s.error());
  }
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    auto title = tx.QueryText("SELECT title FROM exams WHERE id = ?", examId);
    if (!title) return Fail(title.error());
    if (!*title) return Fail(ErrExamNotFound);
    auto roomIds = checkSessionRooms(tx, in.rooms);
    if (!roomIds) return Fail(roomIds.error());
    if (sessionId != 0) {
      // A session of another exam is not found here, before any conflict is reported about it.
      auto mine = tx.QueryInt("SELECT id FROM exam_sessions WHERE id = ? AND exam_id = ?", sessionId, examId);
      if (!mine) return Fail(mine.error());
      if (!*mine) return Fail(InvalidExamError("Sesi tidak ditemukan. Muat ulang halaman."));
    }
    // Uses the deduplicated room ids and the new times. The session's own row is excluded, so
    // editing a session never clashes with its old times.
    if (auto s = checkConflict(tx, examId, sessionId, in.startsAt, in.endsAt, *roomIds); !s) return Fail(s.error());
    int64_t id = sessionId;
    if (id != 0) {
      if (auto s = tx.Run("UPDATE exam_sessions SET name = ?, starts_at = ?, ends_at = ? WHERE id = ? AND exam_id = ?",
                          name, in.startsAt, in.endsAt, id, examId);
          !s) {
        return Fail(s.error());
      }
      if (tx.Changes() == 0) return Fail(InvalidExamError("Sesi tidak ditemukan. Muat ulang halaman."));
      // The room list is replaced wholesale by the input. An empty input leaves the session with
      // no rooms, which covers every room.
      if (auto s = tx.Run("DELETE FROM session_rooms WHERE session_id = ?", id); !s) return Fail(s.error());
    } else {
      if (auto s = tx.Run(R"(INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status)
                             VALUES (?, ?, ?, ?, 'scheduled'))",
                          examId, name, in.startsAt, in.endsAt);
          !s) {
        return Fail(s.error());
      }
      id = tx.LastInsertId();
    }
    if (auto s = writeSessionRooms(tx, id, in.rooms); !s) return Fail(s.error());
    // Records the rooms as submitted, with any duplicates and untrimmed proctors.
    audit::Details d{{"mulai", in.startsAt}, {"selesai", in.endsAt}, {"ruang", SessionRoomsDetail(in.rooms)}};
    if (auto a = audit::Log(tx, actor, "sesi.simpan", **title + " · " + name, d, now); !a) return Fail(a.error());
    return id;
  });
}

// One query reads the name, title, attempt count and the exam's session count. No row, including a
// session of another exam, means not found. A session with attempts is refused with ErrSessionUsed
// wrapped with the count. A session count of 1 means this is the last session, which is also
// refused.
Status DeleteSession(db::DB& db, std::string_view actor, int64_t examId, int64_t sessionId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto row = tx.QueryRow(R"(SELECT s.name, e.title,
                                     (SELECT COUNT(*) FROM attempts a WHERE a.session_id = s.id),
                                     (SELECT COUNT(*) FROM exam_sessions x WHERE x.exam_id = s.exam_id)
                              FROM exam_sessions s JOIN exams e ON e.id = s.exam_id
                              WHERE s.id = ? AND s.exam_id = ?)",
                           sessionId, examId);
    if (!row) {
      if (Is(row.error(), db::ErrNoRows)) return Fail(InvalidExamError("Sesi tidak ditemukan."));
      return Fail(row.error());
    }
    const std::string name = row->Text(0), title = row->Text(1);
    const int64_t attempts = row->Int(2), sessions = row->Int(3);
    if (attempts > 0) {
      return Fail(Wrapf(Error(ErrSessionUsed), "{}: {} siswa sudah mulai di sesi ini", ErrSessionUsed.text, attempts));
    }
    if (sessions <= 1) {
      return Fail(InvalidExamError("Ujian harus punya minimal satu sesi. Hapus ujiannya jika tidak dipakai."));
    }
    if (auto s = tx.Run("DELETE FROM exam_sessions WHERE id = ?", sessionId); !s) return s;
    return audit::Log(tx, actor, "sesi.hapus", title + " · " + name, {}, now);
  });
}

// Proctor options carry id 0, which WritePickOptions omits, so rooms come out as id and name and
// proctors as name and username.
Result<EditorChoices> roomAndProctorOptions(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<EditorChoices> {
    EditorChoices out;
    auto rooms = c.Prepare("SELECT id, name FROM rooms ORDER BY name");
    if (!rooms) return Fail(rooms.error());
    auto s = rooms->Each([&](const db::Stmt& r) { out.rooms.push_back(PickOption{r.Int(0), r.Text(1), ""}); });
    if (!s) return Fail(s.error());
    auto staff = c.Prepare(fmt::format("SELECT name, username FROM staff WHERE {} ORDER BY username", activeProctor));
    if (!staff) return Fail(staff.error());
    s = staff->Each([&](const db::Stmt& r) { out.proctors.push_back(PickOption{0, r.Text(0), r.Text(1)}); });
    if (!s) return Fail(s.error());
    return out;
  });
}

// Groups one flat LEFT JOIN by exam id. Rows arrive ordered by exam, start and session id, so each
// session's rows are contiguous, and a new brief starts whenever the session id differs from the
// previous row. A session without rooms yields one row whose sr.session_id is NULL, giving a brief
// with no rooms. A proctor is shown by staff name, falling back to the stored username when no
// staff row matches.
Result<std::map<int64_t, std::vector<SessionBrief>>> sessionBriefs(db::Conn& c) {
  auto st = c.Prepare(R"(SELECT s.exam_id, s.id, s.name, s.starts_at, s.ends_at, s.status = 'closed',
                                sr.session_id IS NOT NULL, IFNULL(r.name, ''), IFNULL(sr.proctor, ''),
                                IFNULL(st.name, '')
                         FROM exam_sessions s
                         LEFT JOIN session_rooms sr ON sr.session_id = s.id
                         LEFT JOIN rooms r ON r.id = sr.room_id
                         LEFT JOIN staff st ON st.username = sr.proctor AND sr.proctor <> ''
                         ORDER BY s.exam_id, s.starts_at, s.id, r.name)");
  if (!st) return Fail(st.error());
  std::map<int64_t, std::vector<SessionBrief>> out;
  int64_t lastSession = 0;
  auto s = st->Each([&](const db::Stmt& r) {
    auto& list = out[r.Int(0)];
    if (r.Int(1) != lastSession) {
      lastSession = r.Int(1);
      list.push_back(SessionBrief{r.Text(2), r.Int(3), r.Int(4), r.Bool(5), {}});
    }
    if (!r.Bool(6)) return;
    std::string proctor = r.Text(9);
    if (proctor.empty()) proctor = r.Text(8);
    list.back().rooms.push_back(SessionRoomBrief{r.Text(7), std::move(proctor)});
  });
  if (!s) return Fail(s.error());
  return out;
}

// A null pointer, meaning an absent field, succeeds and leaves out untouched. A non-array fails.
// out is cleared only once an array is seen, then fails on any item that is not an object or whose
// room_id or proctor json::Fields rejects, leaving the items read so far in out.
bool ParseSessionRooms(const boost::json::value* v, std::vector<SessionRoom>& out) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return false;
    json::Fields f(item.as_object());
    SessionRoom r;
    if (!f.Int("room_id", r.roomId) || !f.Str("proctor", r.proctor)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

// Checks only the shape: name, starts_at, ends_at and an optional rooms array. Value rules such as
// ordering and length are left to SaveSession. Any shape failure gives nullopt.
std::optional<Session> ParseSession(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  json::Fields f(body.as_object());
  Session s;
  if (!f.Str("name", s.name) || !f.Int("starts_at", s.startsAt) || !f.Int("ends_at", s.endsAt) ||
      !ParseSessionRooms(f.Get("rooms"), s.rooms)) {
    return std::nullopt;
  }
  return s;
}

// The audit detail is an array of {room_id, proctor} copied as given.
boost::json::value SessionRoomsDetail(std::span<const SessionRoom> rooms) {
  boost::json::array out;
  for (const auto& r : rooms) out.push_back(boost::json::object{{"room_id", r.roomId}, {"proctor", r.proctor}});
  return out;
}

// Omits id when it is 0 and username when it is empty.
void WritePickOptions(JsonWriter& w, std::span<const PickOption> options) {
  w.beginArray();
  for (const auto& o : options) {
    w.beginObject();
    if (o.id != 0) w.field("id", o.id);
    w.field("name", o.name);
    if (!o.username.empty()) w.field("username", o.username);
    w.endObject();
  }
  w.endArray();
}

// Writes {"sessions": [...], "rooms": [...], "proctors": [...]}, each session with its rooms as
// room_id, room_name and proctor, plus its attempt count.
void WriteSessions(JsonWriter& w, std::span<const Session> sessions, const EditorChoices& choices) {
  w.beginObject().key("sessions").beginArray();
  for (const auto& s : sessions) {
    w.beginObject();
    w.field("id", s.id);
    w.field("name", s.name);
    w.field("starts_at", s.startsAt);
    w.field("ends_at", s.endsAt);
    w.key("rooms").beginArray();
    for (const auto& r : s.rooms) {
      w.beginObject().field("room_id", r.roomId).field("room_name", r.roomName).field("proctor", r.proctor).endObject();
    }
    w.endArray();
    w.field("attempts", s.attempts);
    w.endObject();
  }
  w.endArray();
  w.key("rooms");
  WritePickOptions(w, choices.rooms);
  w.key("proctors");
  WritePickOptions(w, choices.proctors);
  w.endObject();
}

// One object per brief, with its closed flag and its rooms as room and proctor display names.
void WriteSessionBriefs(JsonWriter& w, std::span<const SessionBrief> briefs) {
  w.beginArray();
  for (const auto& b : briefs) {
    w.beginObject();
    w.field("name", b.name);
    w.field("starts_at", b.startsAt);
    w.field("ends_at", b.endsAt);
    w.field("closed", b.closed);
    w.key("rooms").beginArray();
    for (const auto& r : b.rooms) w.beginObject().field("room", r.room).field("proctor", r.proctor).endObject();
    w.endArray();
    w.endObject();
  }
  w.endArray();
}

// Writes the other exam's id and title, the listed students, the total and the two exclude flags
// from the Conflict.
void WriteConflict(JsonWriter& w, const Conflict& c) {
  w.beginObject();
  w.field("other_exam_id", c.otherExamId);
  w.field("other_title", c.otherTitle);
  w.key("students").beginArray();
  for (const auto& s : c.students) {
    w.beginObject().field("participant_no", s.participantNo).field("name", s.name).field("class_name", s.className);
    w.endObject();
  }
  w.endArray();
  w.field("total", c.total);
  w.field("exclude_other", c.excludeOther);
  w.field("exclude_here", c.excludeHere);
  w.endObject();
}

}  // namespace tavi::exam
