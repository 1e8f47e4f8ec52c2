#include "exam/attempts.h"

#include <fmt/core.h>

#include "audit/audit.h"
#include "base/random.h"
#include "exam/participants.h"

namespace tavi::exam {

namespace {

// The columns of an ExamInfo read from a session `es` of an exam `e` (after the session id).
constexpr std::string_view examInfoColumns = R"(
  e.id, e.title, e.subject, e.duration_minutes,
  (SELECT COUNT(*) FROM exam_questions eq WHERE eq.exam_id = e.id),
  es.name, es.starts_at, es.ends_at, e.instant, e.lock_after_seconds)";

ExamInfo readExamInfo(const db::Stmt& r, int first) {
  ExamInfo e;
  e.examId = r.Int(first);
  e.title = r.Text(first + 1);
  e.subject = r.Text(first + 2);
  e.durationMinutes = r.Int(first + 3);
  e.questionCount = r.Int(first + 4);
  e.sessionName = r.Text(first + 5);
  e.startsAt = r.Int(first + 6);
  e.endsAt = r.Int(first + 7);
  e.instant = r.Bool(first + 8);
  e.lockAfterMs = r.Int(first + 9) * 1000;
  return e;
}

// The columns of an Attempt read from an attempt `a` of an exam `e`.
constexpr std::string_view attemptColumns = R"(
  a.id, a.exam_id, e.title, a.status, a.started_at, a.ends_at, IFNULL(a.receipt_code, ''),
  a.locked_at IS NOT NULL, e.lock_after_seconds)";
constexpr int attemptColumnCount = 9;

Attempt readAttempt(const db::Stmt& r) {
  Attempt a;
  a.id = r.Int(0);
  a.examId = r.Int(1);
  a.examTitle = r.Text(2);
  a.status = r.Text(3);
  a.startedAt = r.Int(4);
  a.endsAt = r.Int(5);
  a.receiptCode = r.Text(6);
  a.locked = r.Bool(7);
  a.lockAfterMs = r.Int(8) * 1000;
  return a;
}

// The sessions running now that admit the student: not closed, exam not grade-locked, the
// student a participant, and the session open to every room or to the student's own.
std::string runningSessionsWhere() {
  return R"(
    es.status != 'closed' AND es.starts_at <= ?2 AND ?2 < es.ends_at
    AND e.grades_locked_at IS NULL
    AND )" + participantCondition("e.id", "s") +
         R"(
    AND (NOT EXISTS (SELECT 1 FROM session_rooms sr WHERE sr.session_id = es.id)
         OR EXISTS (SELECT 1 FROM session_rooms sr WHERE sr.session_id = es.id AND sr.room_id = s.room_id)))";
}

// The student's room: its id (0 when none), name, whether it is open and its token.
struct StudentRoom {
  std::string participantNo;
  int64_t roomId = 0;
  std::string name;
  bool open = false;
  std::string token;
};

Result<StudentRoom> readStudentRoom(db::Conn& c, int64_t studentId) {
  auto r = c.QueryRow(R"(SELECT s.participant_no, IFNULL(s.room_id, 0), IFNULL(r.name, ''),
                                r.opened_at IS NOT NULL, IFNULL(r.token, '')
                         FROM students s LEFT JOIN rooms r ON r.id = s.room_id
                         WHERE s.id = ?)",
                      studentId);
  if (!r) return Fail(r.error());
  StudentRoom sr;
  sr.participantNo = r->Text(0);
  sr.roomId = r->Int(1);
  sr.name = r->Text(2);
  sr.open = sr.roomId != 0 && r->Bool(3);
  sr.token = r->Text(4);
  return sr;
}

// The student's attempt of an exam in any state, or nullopt.
Result<std::optional<Attempt>> attemptOf(db::Conn& c, int64_t studentId, int64_t examId) {
  auto r = c.QueryRow(fmt::format(R"(SELECT {} FROM attempts a JOIN exams e ON e.id = a.exam_id
                                     WHERE a.student_id = ? AND a.exam_id = ?)",
                                  attemptColumns),
                      studentId, examId);
  if (!r) {
    if (Is(r.error(), db::ErrNoRows)) return std::optional<Attempt>{};
    return Fail(r.error());
  }
  return std::optional<Attempt>(readAttempt(*r));
}

// A non-negative 63-bit seed from the secure source: a student who knew how seeds are drawn could
// otherwise work out a neighbour's question order.
int64_t newSeed() {
  uint64_t v = 0;
  random::SecureBytes(&v, sizeof v);
  return static_cast<int64_t>(v >> 1);
}

// Inserts the attempt unless the student already has one for the exam (then that one stays as it
// is: seed, deadline and state), and reads the student's attempt back. A new attempt also locks
// the exam's package: a package stays editable only while no exam using it has an attempt.
Result<Attempt> createAttempt(db::Conn& tx, const StudentRoom& room, int64_t studentId, const CurrentSession& s,
                              int64_t now) {
  auto ins = tx.Run(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at, room_id)
                       VALUES (?, ?, ?, ?, ?, ?, ?)
                       ON CONFLICT (exam_id, student_id) DO NOTHING)",
                    s.exam.examId, s.sessionId, studentId, newSeed(), now, endsAt(now, s.exam.durationMinutes),
                    room.roomId != 0 ? std::optional<int64_t>(room.roomId) : std::nullopt);
  if (!ins) return Fail(ins.error());
  const bool created = tx.Changes() == 1;
  auto a = attemptOf(tx, studentId, s.exam.examId);
  if (!a) return Fail(a.error());
  if (!*a) return Fail(Errorf("attempt ujian {} siswa {} tidak terbaca setelah dibuat", s.exam.examId, studentId));
  if (created) {
    audit::Details d{{"ujian", s.exam.examId},
                     {"judul", s.exam.title},
                     {"attempt", (*a)->id},
                     {"sesi", s.sessionId},
                     {"ruang", room.name}};
    if (auto st = audit::Log(tx, room.participantNo, "siswa.mulai_ujian", room.participantNo, d, now); !st) {
      return Fail(st.error());
    }
  }
  return **a;
}

}  // namespace

int64_t endsAt(int64_t start, int64_t minutes) { return start + minutes * 60'000; }

bool TokenMatches(std::string_view typed, std::string_view stored) {
  const std::string a = NormalizeToken(typed);
  const std::string b = NormalizeToken(stored);
  if (b.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<CurrentSession> currentSession(db::Conn& c, int64_t studentId, int64_t now, int64_t examId) {
  // An exam the student already finished sorts last, so that a student with two exams in parallel
  // sessions is offered the one still to do.
  const std::string sql = fmt::format(R"(
    SELECT es.id, {}
    FROM exam_sessions es
    JOIN exams e ON e.id = es.exam_id
    JOIN students s ON s.id = ?1
    WHERE (?3 = 0 OR e.id = ?3) AND {}
    ORDER BY EXISTS (SELECT 1 FROM attempts a
                     WHERE a.exam_id = e.id AND a.student_id = s.id AND a.status != 'in_progress'),
             es.starts_at, es.id
    LIMIT 1)",
                                      examInfoColumns, runningSessionsWhere());
  auto r = c.QueryRow(sql, studentId, now, examId);
  if (!r) {
    if (Is(r.error(), db::ErrNoRows)) return Fail(ErrNoCurrentSession);
    return Fail(r.error());
  }
  return CurrentSession{r->Int(0), readExamInfo(*r, 1)};
}

Result<std::optional<std::pair<Attempt, ExamInfo>>> runningAttempt(db::Conn& c, int64_t studentId) {
  using Found = std::optional<std::pair<Attempt, ExamInfo>>;
  // Deliberately no participant condition: the attempt was started with the right to sit the exam,
  // and an administrator's later edit of classes or lists must not take the student's work away.
  const std::string sql = fmt::format(R"(
    SELECT {}, {}
    FROM attempts a
    JOIN exams e ON e.id = a.exam_id
    JOIN exam_sessions es ON es.id = a.session_id
    WHERE a.student_id = ? AND a.status = 'in_progress'
    ORDER BY a.started_at DESC, a.id DESC
    LIMIT 1)",
                                      attemptColumns, examInfoColumns);
  auto r = c.QueryRow(sql, studentId);
  if (!r) {
    if (Is(r.error(), db::ErrNoRows)) return Found{};
    return Fail(r.error());
  }
  return Found(std::in_place, readAttempt(*r), readExamInfo(*r, attemptColumnCount));
}

Result<CurrentExam> CurrentExamFor(db::DB& db, int64_t studentId, int64_t examId, int64_t now) {
  return db.Snapshot([&](db::Conn& c) -> Result<CurrentExam> {
    auto room = readStudentRoom(c, studentId);
    if (!room) return Fail(room.error());
    auto running = runningAttempt(c, studentId);
    if (!running) return Fail(running.error());
    if (*running) {
      CurrentExam out{(*running)->first, (*running)->second};
      out.exam.roomName = room->name;
      out.exam.roomOpen = room->open || out.exam.instant;
      return out;
    }
    auto session = currentSession(c, studentId, now, examId);
    if (!session && !Is(session.error(), ErrNoCurrentSession)) return Fail(session.error());
    CurrentExam out;
    if (!session || !session->exam.instant) {
      if (room->roomId == 0) return Fail(ErrNoRoom);
      if (!session) return Fail(session.error());
      out.exam = session->exam;
      out.exam.roomOpen = room->open;
    } else {
      out.exam = session->exam;
      out.exam.roomOpen = true;
    }
    out.exam.roomName = room->name;
    auto a = attemptOf(c, studentId, out.exam.examId);
    if (!a) return Fail(a.error());
    out.attempt = std::move(*a);
    return out;
  });
}

Result<std::vector<ExamChoice>> AvailableExams(db::DB& db, int64_t studentId, int64_t now) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<ExamChoice>> {
    const std::string sql = fmt::format(R"(
      SELECT e.id, e.title, e.subject, e.duration_minutes,
             IFNULL((SELECT a.status FROM attempts a WHERE a.exam_id = e.id AND a.student_id = s.id), '')
      FROM exams e
      JOIN students s ON s.id = ?1
      WHERE EXISTS (SELECT 1 FROM exam_sessions es WHERE es.exam_id = e.id AND {})
      ORDER BY e.subject, e.title, e.id)",
                                        runningSessionsWhere());
    std::vector<ExamChoice> out;
    auto st = c.Prepare(sql, studentId, now);
    if (!st) return Fail(st.error());
    auto each = st->Each([&](const db::Stmt& r) {
      const std::string status = r.Text(4);
      out.push_back(ExamChoice{r.Int(0), r.Text(1), r.Text(2), r.Int(3),
                               status.empty()                ? "belum"
                               : status == "in_progress"     ? "mengerjakan"
                                                             : "selesai"});
    });
    if (!each) return Fail(each.error());
    return out;
  });
}

Result<bool> RoomOpenForStudent(db::DB& db, int64_t studentId, int64_t now) {
  return db.Read([&](db::Conn& c) -> Result<bool> {
    auto room = readStudentRoom(c, studentId);
    if (!room) return Fail(room.error());
    if (room->open) return true;
    auto session = currentSession(c, studentId, now, 0);
    if (!session) {
      if (Is(session.error(), ErrNoCurrentSession)) return false;
      return Fail(session.error());
    }
    return session->exam.instant;
  });
}

Result<Attempt> startAttempt(db::Conn& tx, int64_t studentId, std::string_view token, int64_t examId, int64_t now) {
  auto room = readStudentRoom(tx, studentId);
  if (!room) return Fail(room.error());
  auto session = currentSession(tx, studentId, now, examId);
  if (!session && !Is(session.error(), ErrNoCurrentSession)) return Fail(session.error());

  if (session && session->exam.instant) {
    auto examToken = tx.QueryText("SELECT token FROM exams WHERE id = ?", session->exam.examId);
    if (!examToken) return Fail(examToken.error());
    if (!TokenMatches(token, examToken->value_or(""))) return Fail(ErrWrongToken);
    return createAttempt(tx, *room, studentId, *session, now);
  }

  // Ordinary exams: the room first, so the student learns the reason a proctor can fix.
  if (room->roomId == 0) return Fail(ErrNoRoom);
  if (!room->open) return Fail(ErrRoomClosed);
  if (!TokenMatches(token, room->token)) return Fail(ErrWrongToken);
  if (!session) return Fail(session.error());
  return createAttempt(tx, *room, studentId, *session, now);
}

Result<Attempt> StartAttemptFor(db::DB& db, int64_t studentId, std::string_view token, int64_t examId, int64_t now) {
  // Grouped: a room that gets its token starts together, and one disk flush commits every start
  // of the moment; a start that fails its own checks is rolled back alone.
  return db.WriteGrouped([&](db::Conn& tx) { return startAttempt(tx, studentId, token, examId, now); });
}

// --- Response shapes ---

void WriteExamInfo(JsonWriter& w, const ExamInfo& e) {
  w.beginObject()
      .field("exam_id", e.examId)
      .field("title", e.title)
      .field("subject", e.subject)
      .field("duration_minutes", e.durationMinutes)
      .field("question_count", e.questionCount)
      .field("session_name", e.sessionName)
      .field("starts_at", e.startsAt)
      .field("ends_at", e.endsAt)
      .field("room_name", e.roomName)
      .field("room_open", e.roomOpen)
      .field("instant", e.instant)
      .field("lock_after_ms", e.lockAfterMs)
      .endObject();
}

void WriteAttempt(JsonWriter& w, const Attempt& a) {
  w.beginObject()
      .field("id", a.id)
      .field("exam_id", a.examId)
      .field("exam_title", a.examTitle)
      .field("status", a.status)
      .field("started_at", a.startedAt)
      .field("ends_at", a.endsAt);
  if (!a.receiptCode.empty()) w.field("receipt_code", a.receiptCode);
  w.field("locked", a.locked).field("lock_after_ms", a.lockAfterMs).endObject();
}

void WriteExamChoices(JsonWriter& w, const std::vector<ExamChoice>& choices) {
  w.beginArray();
  for (const auto& c : choices) {
    w.beginObject()
        .field("exam_id", c.examId)
        .field("title", c.title)
        .field("subject", c.subject)
        .field("duration_minutes", c.durationMinutes)
        .field("status", c.status)
        .endObject();
  }
  w.endArray();
}

}  // namespace tavi::exam
