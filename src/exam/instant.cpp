/*
 * Runs teacher-owned instant exams: creation, listing, closing, token rotation, and the ownership
 * and student-scope checks the handlers call before acting. CreateInstant normalizes and validates
 * the input, then calls createInstantTx, each time in a fresh write transaction with a newly
 * issued token. It retries up to MaxTokenRuns times, and only while the failure is ErrTokenTaken;
 * RotateInstantToken repeats that pattern. Ownership is checked with instantOwned or ownedTx
 * inside the same transaction or snapshot that then reads or writes. runningTx, a session not
 * closed whose ends_at lies after now, is the shared notion of "running". All times are
 * milliseconds.
 */
#include "exam/instant.h"

#include <algorithm>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/participants.h"
#include "exam/rooms.h"
#include "exam/sessions.h"
#include "question/package.h"

namespace tavi::exam {

namespace {

constexpr int64_t minuteMillis = 60'000;
// The duration InstantBusy falls back to when the requested one is outside the allowed range.
constexpr int64_t busyDefaultMinutes = 60;

// An empty TokenSource means NewRoomToken; tests pass their own to force collisions.
std::string issue(const TokenSource& tokens) { return tokens ? tokens() : NewRoomToken(); }

// Whether the exam's session is neither closed nor over at `now`.
Result<bool> runningTx(db::Conn& c, int64_t examId, int64_t now) {
  // Only ends_at is compared with now, so a session whose starts_at is still ahead also counts as
  // running.
  auto n = c.QueryInt("SELECT EXISTS (SELECT 1 FROM exam_sessions WHERE exam_id = ? AND status <> 'closed' AND ends_at > ?)",
                      examId, now);
  if (!n) return Fail(n.error());
  return n->value_or(0) != 0;
}

// A missing exam and another teacher's exam both give false here, unlike instantOwned, which tells
// them apart.
Result<bool> ownedTx(db::Conn& c, std::string_view username, int64_t examId) {
  auto n = c.QueryInt("SELECT EXISTS (SELECT 1 FROM exams WHERE id = ? AND instant = 1 AND created_by = ?)", examId,
                      username);
  if (!n) return Fail(n.error());
  return n->value_or(0) != 0;
}

Result<bool> inScopeTx(db::Conn& c, std::string_view username, int64_t examId, std::string_view participantNo,
                       bool latestAttempt, int64_t now) {
  auto owned = ownedTx(c, username, examId);
  // Returns the ownership result as is, so a foreign exam yields false rather than an error.
  if (!owned || !*owned) return owned;
  auto running = runningTx(c, examId, now);
  if (!running) return Fail(running.error());
  // ?1 exam, ?2 participant number, ?3 whether the exam runs.
  const std::string started = latestAttempt
                                  ? R"((SELECT la.exam_id FROM attempts la WHERE la.student_id = s.id
                                        ORDER BY la.started_at DESC, la.id DESC LIMIT 1) = ?1)"
                                  : "EXISTS (SELECT 1 FROM attempts ta WHERE ta.student_id = s.id AND ta.exam_id = ?1)";
  // The first branch admits a student who started this exam, either as their latest attempt (by
  // started_at, then id) or as any attempt. The second branch applies only while running: a
  // participant of the exam with no attempt of it and no in-progress attempt of another exam.
  // Numbered placeholders let both inserted fragments share one bind list.
  const std::string sql = fmt::format(
      R"(SELECT EXISTS (SELECT 1 FROM students s WHERE s.participant_no = ?2 AND s.active = 1 AND (
           {}
           OR (?3 AND {}
               AND NOT EXISTS (SELECT 1 FROM attempts na WHERE na.student_id = s.id AND na.exam_id = ?1)
               AND NOT EXISTS (SELECT 1 FROM attempts wa WHERE wa.student_id = s.id AND wa.exam_id <> ?1
                                                           AND wa.status = 'in_progress')))))",
      started, participantCondition("?1", "s"));
  // running is bound as ?3, so when the exam is not running the whole second branch is false in
  // SQL.
  auto n = c.QueryInt(sql, examId, participantNo, *running);
  if (!n) return Fail(n.error());
  return n->value_or(0) != 0;
}

// A lock always wins. Otherwise, with startsAt 1000 and endsAt 5000, now 500 gives scheduled, 3000
// running, and 5000 or a closed session finished.
std::string statusOf(bool locked, bool closed, int64_t startsAt, int64_t endsAt, int64_t now) {
  if (locked) return std::string(StatusFinished);
  if (!closed && now < endsAt) return std::string(now >= startsAt ? StatusRunning : StatusScheduled);
  return std::string(StatusFinished);
}

}  // namespace

Result<std::string> instantOwned(db::Conn& tx, std::string_view username, int64_t examId) {
  auto row = tx.QueryRow("SELECT title, created_by FROM exams WHERE id = ? AND instant = 1", examId);
  // The query also requires instant = 1, so the id of a regular exam reports ErrExamNotFound, not
  // ErrNotOwner.
  if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrExamNotFound) : row.error());
  if (row->Text(1) != username) return Fail(ErrNotOwner);
  return row->Text(0);
}

Status InstantOwnedBy(db::DB& db, std::string_view username, int64_t examId) {
  return db.Read([&](db::Conn& c) -> Status {
    auto t = instantOwned(c, username, examId);
    if (!t) return Fail(t.error());
    return {};
  });
}

Result<int64_t> createInstantTx(db::DB& db, std::string_view actor, int64_t now, const InstantInput& in,
                                const std::string& token) {
  const int lockColumn = in.lock.column().value_or(0);
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    // Checking the token first turns the usual collision into ErrTokenTaken before any row is
    // inserted.
    auto taken = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM exams WHERE token = ?)", token);
    if (!taken) return Fail(taken.error());
    if (taken->value_or(0) != 0) return Fail(ErrTokenTaken);
    auto pkg = tx.QueryRow("SELECT name, subject FROM packages WHERE id = ?", in.packageId);
    if (!pkg) {
      return Fail(Is(pkg.error(), db::ErrNoRows) ? InvalidExamError("Paket soal tidak ditemukan.") : pkg.error());
    }
    // An empty title takes the package's name, and a blank package subject gets
    // InstantDefaultSubject.
    const std::string title = in.title.empty() ? pkg->Text(0) : in.title;
    std::string subject = pkg->Text(1);
    if (text::TrimSpace(subject).empty()) subject = std::string(InstantDefaultSubject);
    // 90 minutes gives now + 5,400,000 + 1,800,000, a session ending two hours from now.
    const int64_t end = now + in.durationMinutes * minuteMillis + InstantGraceMillis;
    if (auto s = tx.Run(R"(INSERT INTO exams (title, subject, duration_minutes, shuffle_questions, shuffle_options,
                                              created_by, created_at, instant, token, lock_after_seconds)
                           VALUES (?, ?, ?, 1, 1, ?, ?, 1, ?, ?))",
                        title, subject, in.durationMinutes, actor, now, token, lockColumn);
        !s) {
      // The token is the only unique column an insert of an exam can hit.
      return Fail(db::IsUnique(s.error()) ? Error(ErrTokenTaken) : s.error());
    }
    const int64_t id = tx.LastInsertId();
    // Links the chosen package to the new exam inside the same transaction.
    if (auto s = question::UseInExam(tx, id, in.packageId); !s) return Fail(s.error());
    // A class named twice is one class for the participant rule.
    std::vector<std::string> classes = in.classes;
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    if (auto s = setClasses(tx, id, classes); !s) return Fail(s.error());
    if (auto s = setStudents(tx, id, in.students, false); !s) return Fail(s.error());
    if (auto s = setExcluded(tx, id, in.excluded); !s) return Fail(s.error());
    if (auto s = checkConflict(tx, id, 0, now, end, {}); !s) return Fail(s.error());
    // starts_at is now, so statusOf reports the session as running at once despite its 'scheduled'
    // status.
    if (auto s = tx.Run(R"(INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status)
                           VALUES (?, ?, ?, ?, 'scheduled'))",
                        id, InstantSessionName, now, end);
        !s) {
      return Fail(s.error());
    }
    // The audit records the classes as given, duplicates included, while the stored list is
    // deduplicated.
    audit::Details d{{"kelas", boost::json::value_from(in.classes)},
                     {"siswa", static_cast<int64_t>(in.students.size())},
                     {"dikeluarkan", boost::json::value_from(in.excluded)},
                     {"paket", in.packageId},
                     {"durasi", in.durationMinutes}};
    if (auto a = audit::Log(tx, actor, "ujian.instan_buat", title, d, now); !a) return Fail(a.error());
    return id;
  });
}

Result<int64_t> CreateInstant(db::DB& db, std::string_view actor, int64_t now, InstantInput in,
                              const TokenSource& tokens) {
  // Both participant lists are cleaned before any other check, and the cleaned lists replace the
  // input.
  auto students = cleanStudents(in.students);
  if (!students) return Fail(students.error());
  in.students = std::move(*students);
  auto excluded = cleanStudents(in.excluded);
  if (!excluded) return Fail(excluded.error());
  in.excluded = std::move(*excluded);
  std::vector<std::string> classes;
  // Class names are trimmed, and blank ones are dropped.
  for (const auto& c : in.classes) {
    std::string_view t = text::TrimSpace(c);
    if (!t.empty()) classes.emplace_back(t);
  }
  in.classes = std::move(classes);
  if (auto lock = in.lock.column(); !lock) return Fail(lock.error());
  if (in.packageId == 0) return Fail(InvalidExamError("Pilih paket soal."));
  if (in.durationMinutes < MinDurationMinutes || in.durationMinutes > MaxDurationMinutes) {
    return Fail(InvalidExamError("Durasi harus 5–600 menit."));
  }
  // Excluded students alone do not count: at least one class or listed student is required.
  if (in.classes.empty() && in.students.empty()) {
    return Fail(InvalidExamError("Pilih kelas atau isi nomor peserta. Ujian instan tidak boleh untuk semua siswa."));
  }
  // The title is trimmed before its rune count is checked against MaxExamTitleRunes.
  in.title = std::string(text::TrimSpace(in.title));
  if (text::RuneCount(in.title) > MaxExamTitleRunes) return Fail(InvalidExamError("Judul maksimal 100 karakter."));

  // Each run is a separate transaction with a new token. The loop returns on success or on any
  // other error; after MaxTokenRuns collisions the last ErrTokenTaken is returned.
  Result<int64_t> id = Fail(ErrTokenTaken);
  for (int run = 0; run < MaxTokenRuns; ++run) {
    id = createInstantTx(db, actor, now, in, issue(tokens));
    if (id || !Is(id.error(), ErrTokenTaken)) return id;
  }
  return id;
}

Result<std::vector<InstantExam>> ListInstant(db::DB& db, std::string_view teacher, int64_t now) {
  // A snapshot, so the exam query and the class query see the same state.
  return db.Snapshot([&](db::Conn& c) -> Result<std::vector<InstantExam>> {
    // The LEFT JOIN takes the exam's lowest-id session. Without one, IFNULL gives times of 0 and
    // closed = 1, which statusOf shows as finished.
    auto st = c.Prepare(R"(SELECT e.id, e.title, e.subject, e.duration_minutes, e.token,
                                  (SELECT COUNT(*) FROM exam_students x WHERE x.exam_id = e.id),
                                  (SELECT COUNT(*) FROM exam_excluded x WHERE x.exam_id = e.id),
                                  IFNULL(s.starts_at, 0), IFNULL(s.ends_at, 0), IFNULL(s.status = 'closed', 1),
                                  (SELECT COUNT(*) FROM attempts a WHERE a.exam_id = e.id),
                                  IFNULL(e.grades_locked_at, 0)
                           FROM exams e
                           LEFT JOIN exam_sessions s ON s.id = (SELECT MIN(id) FROM exam_sessions WHERE exam_id = e.id)
                           WHERE e.instant = 1 AND e.created_by = ?
                           ORDER BY e.created_at DESC, e.id DESC)",
                        teacher);
    if (!st) return Fail(st.error());
    std::vector<InstantExam> out;
    auto s = st->Each([&](const db::Stmt& r) {
      InstantExam e;
      e.id = r.Int(0);
      e.title = r.Text(1);
      e.subject = r.Text(2);
      e.durationMinutes = r.Int(3);
      e.token = r.Text(4);
      e.students = r.Int(5);
      e.excluded = r.Int(6);
      e.startsAt = r.Int(7);
      e.endsAt = r.Int(8);
      e.attempts = r.Int(10);
      e.gradesLockedAt = r.Int(11);
      e.status = statusOf(e.gradesLockedAt != 0, r.Bool(9), e.startsAt, e.endsAt, now);
      out.push_back(std::move(e));
    });
    if (!s) return Fail(s.error());
    auto cl = c.Prepare(R"(SELECT c.exam_id, c.class_name FROM exam_classes c JOIN exams e ON e.id = c.exam_id
                           WHERE e.instant = 1 AND e.created_by = ? ORDER BY c.class_name)",
                        teacher);
    if (!cl) return Fail(cl.error());
    // Classes arrive sorted by name and are grouped by exam id. operator[] gives an exam without
    // classes an empty list.
    std::map<int64_t, std::vector<std::string>> classes;
    if (auto e = cl->Each([&](const db::Stmt& r) { classes[r.Int(0)].push_back(r.Text(1)); }); !e) {
      return Fail(e.error());
    }
    for (auto& e : out) e.classes = std::move(classes[e.id]);
    return out;
  });
}

Status CloseInstant(db::DB& db, std::string_view actor, int64_t examId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto title = instantOwned(tx, actor, examId);
    if (!title) return Fail(title.error());
    if (auto s = tx.Run("UPDATE exam_sessions SET status = 'closed' WHERE exam_id = ? AND status <> 'closed'", examId);
        !s) {
      return s;
    }
    // No row changed means every session was already closed, or there was none, so nothing is
    // audited.
    if (tx.Changes() == 0) return {};  // already closed
    return audit::Log(tx, actor, "ujian.instan_akhiri", *title, {{"ujian", examId}}, now);
  });
}

Result<std::string> RotateInstantToken(db::DB& db, std::string_view actor, int64_t examId, int64_t now,
                                       const TokenSource& tokens) {
  // Ownership is checked again inside each run's transaction, not once before the loop.
  Result<std::string> out = Fail(ErrTokenTaken);
  for (int run = 0; run < MaxTokenRuns; ++run) {
    const std::string token = issue(tokens);
    out = db.Write([&](db::Conn& tx) -> Result<std::string> {
      auto title = instantOwned(tx, actor, examId);
      if (!title) return Fail(title.error());
      auto taken = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM exams WHERE token = ?)", token);
      if (!taken) return Fail(Wrap(taken.error(), "mengganti token"));
      if (taken->value_or(0) != 0) return Fail(ErrTokenTaken);
      if (auto s = tx.Run("UPDATE exams SET token = ? WHERE id = ?", token, examId); !s) {
        return Fail(db::IsUnique(s.error()) ? Error(ErrTokenTaken) : Wrap(s.error(), "mengganti token"));
      }
      if (auto a = audit::Log(tx, actor, "ujian.instan_token", *title, {{"ujian", examId}}, now); !a) {
        return Fail(a.error());
      }
      return token;
    });
    if (out || !Is(out.error(), ErrTokenTaken)) return out;
  }
  return out;
}

Result<InstantScopeLists> InstantScope(db::DB& db, std::string_view username, int64_t examId, int64_t now) {
  return db.Snapshot([&](db::Conn& c) -> Result<InstantScopeLists> {
    InstantScopeLists out;
    auto owned = ownedTx(c, username, examId);
    if (!owned) return Fail(owned.error());
    // Without a session the exam is neither owned nor running for scope purposes: both lists come
    // back empty, not an error.
    auto hasSession = c.QueryInt("SELECT EXISTS (SELECT 1 FROM exam_sessions WHERE exam_id = ?)", examId);
    if (!hasSession) return Fail(hasSession.error());
    if (!*owned || hasSession->value_or(0) == 0) return out;
    out.owned.push_back(examId);
    auto running = runningTx(c, examId, now);
    if (!running) return Fail(running.error());
    if (*running) out.running.push_back(examId);
    return out;
  });
}

Result<bool> InstantStudentInScope(db::DB& db, std::string_view username, int64_t examId,
                                   std::string_view participantNo, bool latestAttempt, int64_t now) {
  return db.Snapshot(
      [&](db::Conn& c) { return inScopeTx(c, username, examId, participantNo, latestAttempt, now); });
}

// The first attempt of this exam by that participant number, if any.
Result<int64_t> InstantAttempt(db::DB& db, int64_t examId, std::string_view participantNo, int64_t attemptId) {
  return db.Read([&](db::Conn& c) -> Result<int64_t> {
    auto id = c.QueryInt(R"(SELECT a.id FROM attempts a JOIN students s ON s.id = a.student_id
                            WHERE a.exam_id = ? AND s.participant_no = ?)",
                         examId, participantNo);
    if (!id) return Fail(id.error());
    const int64_t own = id->value_or(-1);
    // If own is 42, attemptId 42 passes and 17 fails; with no attempt, own is -1, so any positive
    // attemptId fails. attemptId 0 skips the check.
    if (attemptId > 0 && attemptId != own) return Fail(ErrForeignAttempt);
    return own;
  });
}

Result<std::string> InstantStudentPassword(db::DB& db, std::string_view actor, int64_t examId,
                                           std::string_view participantNo, int64_t now) {
  // A write transaction, because reading the password is itself audited.
  return db.Write([&](db::Conn& tx) -> Result<std::string> {
    // Any attempt of this exam counts here, not only the latest.
    auto in = inScopeTx(tx, actor, examId, participantNo, false, now);
    if (!in) return Fail(in.error());
    if (!*in) return Fail(ErrNotOwner);
    // The scope check above already tied this participant number to the teacher's exam.
    auto pw = tx.QueryText("SELECT initial_password FROM students WHERE participant_no = ?", participantNo);
    if (!pw) return Fail(pw.error());
    // Both a null and an empty stored password give ErrNoInitialPassword.
    if (!*pw || (*pw)->empty()) return Fail(ErrNoInitialPassword);
    if (auto a = audit::Log(tx, actor, "siswa.lihat_password", participantNo, {{"ujian", examId}}, now); !a) {
      return Fail(a.error());
    }
    return std::move(**pw);
  });
}

Result<InstantLive> InstantLiveStatus(db::DB& db, std::string_view username, int64_t now) {
  return db.Snapshot([&](db::Conn& c) -> Result<InstantLive> {
    // One subquery defines the running exams for both counts, with the username bound as ?1 and
    // now as ?2.
    constexpr std::string_view running = R"(SELECT e.id FROM exams e WHERE e.instant = 1 AND e.created_by = ?1
        AND EXISTS (SELECT 1 FROM exam_sessions s WHERE s.exam_id = e.id AND s.status <> 'closed' AND s.ends_at > ?2))";
    InstantLive out;
    auto n = c.QueryInt(fmt::format("SELECT COUNT(*) FROM ({})", running), username, now);
    if (!n) return Fail(n.error());
    out.running = n->value_or(0);
    auto w = c.QueryInt(
        fmt::format("SELECT COUNT(*) FROM attempts WHERE status = 'in_progress' AND exam_id IN ({})", running),
        username, now);
    if (!w) return Fail(w.error());
    out.working = w->value_or(0);
    return out;
  });
}

Result<std::map<std::string, std::vector<std::string>>> InstantBusy(db::DB& db, int64_t durationMinutes, int64_t now) {
  // An out-of-range duration becomes 60 minutes, so a 0 asks about now through now + 3,600,000 +
  // 1,800,000.
  if (durationMinutes < MinDurationMinutes || durationMinutes > MaxDurationMinutes) durationMinutes = busyDefaultMinutes;
  return BusyStudents(db, 0, now, now + durationMinutes * minuteMillis + InstantGraceMillis);
}

std::optional<InstantInput> ParseInstantInput(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  json::Fields f(body.as_object());
  InstantInput in;
  // Parsing stops at the first member that fails, and the whole body is refused.
  if (!f.Int("package_id", in.packageId) || !f.Str("title", in.title) ||
      !f.Int("duration_minutes", in.durationMinutes) || !f.StrList("classes", in.classes) ||
      !f.StrList("students", in.students) || !f.StrList("excluded", in.excluded) || !f.Bool("lock_off", in.lock.off) ||
      !f.Int("lock_after_seconds", in.lock.afterSeconds)) {
    return std::nullopt;
  }
  return in;
}

void WriteInstantExams(JsonWriter& w, std::span<const InstantExam> list) {
  w.beginArray();
  for (const auto& e : list) {
    w.beginObject();
    w.field("id", e.id);
    w.field("title", e.title);
    w.field("subject", e.subject);
    w.field("duration_minutes", e.durationMinutes);
    w.field("token", e.token);
    w.key("classes").beginArray();
    for (const auto& c : e.classes) w.value(c);
    w.endArray();
    w.field("students", e.students);
    w.field("excluded", e.excluded);
    w.field("starts_at", e.startsAt);
    w.field("ends_at", e.endsAt);
    w.field("status", e.status);
    w.field("attempts", e.attempts);
    w.field("grades_locked_at", e.gradesLockedAt);
    w.endObject();
  }
  w.endArray();
}

}  // namespace tavi::exam
