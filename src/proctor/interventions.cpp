/*
 * Proctor actions on students and their attempts: resetting a session by raising its
 * session_version, extending deadlines for one attempt or in bulk by room or exam, and
 * force-finishing attempts. Each public function does its work inside one db.Write callback,
 * writes an audit entry for every change, and returns the first database error it meets. The bulk
 * reset and finish functions first check the input size, then skip duplicate entries.
 * ForceFinishMany turns the expected refusals into skip reasons instead of failing the batch.
 */
#include "proctor/interventions.h"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/text.h"
#include "grading/grading.h"

namespace tavi::proctor {

namespace {

// Multiplying the int minutes by this int64_t constant does the arithmetic in 64 bits.
constexpr int64_t MinuteMillis = 60'000;

// Raises the version of the active student with `no`; nullopt when there is none.
Result<std::optional<std::pair<int64_t, int64_t>>> bumpVersion(db::Conn& tx, std::string_view no) {
  // An empty optional means there is no active student with this number. That case becomes
  // nullopt, not an error.
  auto old = tx.QueryInt("SELECT session_version FROM students WHERE participant_no = ? AND active = 1", no);
  if (!old) return Fail(old.error());
  if (!*old) return std::optional<std::pair<int64_t, int64_t>>{};
  // A student at version 4 moves to 5, and the function returns {4, 5}.
  const int64_t next = **old + 1;
  if (auto s = tx.Run("UPDATE students SET session_version = ? WHERE participant_no = ?", next, no); !s) {
    return Fail(s.error());
  }
  return std::optional<std::pair<int64_t, int64_t>>{std::pair{**old, next}};
}

// The attempt an action concerns: the given one among the student's attempts, else the latest
// started. Columns: id, ends_at, status, receipt_code, grades locked.
Result<db::Stmt> concernedAttempt(db::Conn& tx, std::string_view no, int64_t attemptId) {
  constexpr std::string_view cols = R"(SELECT a.id, a.ends_at, a.status, a.receipt_code, e.grades_locked_at IS NOT NULL
                                       FROM attempts a JOIN students s ON s.id = a.student_id
                                       JOIN exams e ON e.id = a.exam_id)";
  // An attemptId of 0 picks the student's most recently started attempt, with the higher id
  // winning a tie. A non-zero id must belong to this student.
  auto row = attemptId != 0 ? tx.QueryRow(std::string(cols) + " WHERE s.participant_no = ? AND a.id = ?", no, attemptId)
                            : tx.QueryRow(std::string(cols) +
                                              " WHERE s.participant_no = ? ORDER BY a.started_at DESC, a.id DESC LIMIT 1",
                                          no);
  // Only the no-row case is mapped to ErrAttemptNotFound; any other error passes through
  // unchanged. Callers read columns 0–4 from the returned statement.
  if (!row && Is(row.error(), db::ErrNoRows)) return Fail(ErrAttemptNotFound);
  return row;
}

// Both bounds are inclusive.
bool validMinutes(int minutes) { return minutes >= MinExtraMinutes && minutes <= MaxExtraMinutes; }

// Extends the latest attempt of every student `condition` selects (a condition on the attempt
// alias "x" and the student alias "s", with ?2 bound to `arg`), audited per attempt and once as a
// whole with `detail` plus the minutes and the count.
template <class Arg>
Result<int64_t> bulkExtend(db::Conn& tx, std::string_view actor, std::string_view condition, const Arg& arg, int minutes,
                           int64_t now, audit::Details detail) {
  struct Target {
    int64_t attemptId = 0;
    int64_t endsAt = 0;
    std::string participantNo;
    std::string status;
  };
  // The subquery picks each student's latest attempt among those the condition selects. The outer
  // filters keep only attempts whose grades are unlocked, that have no receipt, that are
  // in_progress or timed_out, and that ended no earlier than BulkReopenWindowMillis before now.
  // Placeholders are ?1 = now, ?2 = arg, ?3 = window.
  const std::string sql = fmt::format(
      R"(SELECT a.id, a.ends_at, s.participant_no, a.status
         FROM students s
         JOIN attempts a ON a.id = (SELECT x.id FROM attempts x WHERE x.student_id = s.id AND ({})
                                    ORDER BY x.started_at DESC, x.id DESC LIMIT 1)
         JOIN exams e ON e.id = a.exam_id
         WHERE e.grades_locked_at IS NULL AND a.receipt_code IS NULL AND a.status IN ('in_progress', 'timed_out')
           AND a.ends_at > ?1 - ?3
         ORDER BY s.participant_no)",
      condition);
  // The arguments bind in the order ?1, ?2, ?3, and the condition text must use ?2 for its
  // argument.
  auto st = tx.Prepare(sql, now, arg, BulkReopenWindowMillis);
  if (!st) return Fail(st.error());
  std::vector<Target> targets;
  // All targets are gathered before any update runs, so the updates work over a finished result.
  auto each = st->Each([&](const db::Stmt& r) { targets.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3)}); });
  if (!each) return Fail(each.error());

  for (const auto& t : targets) {
    // The new deadline builds on the old deadline, not on now. For example, an attempt that timed
    // out 2 minutes ago and gets 5 extra minutes reopens with 3 minutes left. With 1 extra minute
    // it stays timed_out and only ends_at moves.
    const int64_t next = t.endsAt + minutes * MinuteMillis;
    // A timed-out attempt comes back only when the new deadline still lies ahead.
    Status s = t.status == "timed_out" && next > now
                   ? tx.Run("UPDATE attempts SET ends_at = ?, status = 'in_progress', finished_at = NULL WHERE id = ?",
                            next, t.attemptId)
                   : tx.Run("UPDATE attempts SET ends_at = ? WHERE id = ?", next, t.attemptId);
    if (!s) return Fail(s.error());
    audit::Details d{{"menit", minutes}, {"batas_lama", t.endsAt}, {"batas_baru", next}, {"serentak", true}};
    if (auto a = audit::Log(tx, actor, "siswa.tambah_waktu", t.participantNo, d, now); !a) return Fail(a.error());
  }
  // The count includes timed-out attempts whose new deadline is still past.
  const auto count = static_cast<int64_t>(targets.size());
  detail["menit"] = minutes;
  detail["siswa"] = count;
  // This summary entry is written even when no attempt matched and the count is 0.
  if (auto a = audit::Log(tx, actor, "waktu.tambah_massal", fmt::format("{} siswa", count), detail, now); !a) {
    return Fail(a.error());
  }
  return count;
}

}  // namespace

// Returns the new session version, or ErrStudentNotFound when no active student has this number.
Result<int64_t> ResetStudent(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    auto bumped = bumpVersion(tx, participantNo);
    if (!bumped) return Fail(bumped.error());
    if (!*bumped) return Fail(ErrStudentNotFound);
    const auto [old, next] = **bumped;
    audit::Details d{{"versi_sesi_lama", old}, {"versi_sesi_baru", next}};
    if (auto s = audit::Log(tx, actor, "siswa.reset", participantNo, d, now); !s) return Fail(s.error());
    return next;
  });
}

Result<BulkResetResult> ResetStudents(db::DB& db, std::string_view actor, std::span<const std::string> participantNos,
                                      int64_t now) {
  // The size limit is checked before the transaction starts, so an oversized list changes nothing.
  if (participantNos.size() > MaxBulkStudents) return Fail(ErrTooManyStudents);
  return db.Write([&](db::Conn& tx) -> Result<BulkResetResult> {
    BulkResetResult out;
    std::set<std::string, std::less<>> seen;
    for (const auto& raw : participantNos) {
      // Numbers are trimmed before the duplicate check, so " 12" and "12" count once. Blank
      // entries are ignored.
      const std::string_view no = text::TrimSpace(raw);
      if (no.empty() || !seen.emplace(no).second) continue;
      auto bumped = bumpVersion(tx, no);
      if (!bumped) return Fail(bumped.error());
      // An unknown number is reported back and does not stop the remaining resets.
      if (!*bumped) {
        out.unknown.emplace_back(no);
        continue;
      }
      const auto [old, next] = **bumped;
      audit::Details d{{"versi_sesi_lama", old}, {"versi_sesi_baru", next}, {"massal", true}};
      if (auto s = audit::Log(tx, actor, "siswa.reset", no, d, now); !s) return Fail(s.error());
      out.reset.emplace_back(no);
    }
    return out;
  });
}

Result<int64_t> ExtendTimeFor(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                              int minutes, int64_t now) {
  if (!validMinutes(minutes)) return Fail(ErrExtraMinutes);
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    auto a = concernedAttempt(tx, participantNo, attemptId);
    if (!a) return Fail(a.error());
    const int64_t id = a->Int(0), endsAt = a->Int(1);
    const std::string status = a->Text(2);
    // Locked grades are checked before submission, so a submitted attempt of a locked exam reports
    // ErrGradesLocked.
    if (a->Bool(4)) return Fail(ErrGradesLocked);
    if (!a->IsNull(3) || status == "finished") return Fail(ErrAlreadySubmitted);
    int64_t base = endsAt;
    Status s;
    // A timed-out attempt is extended from the later of its deadline and now, so the student gets
    // the full minutes. For example, a deadline of 10:00 at 10:07 with 5 minutes gives 10:12. A
    // running attempt extends from its current deadline.
    if (status == "timed_out") {
      base = std::max(endsAt, now);
      s = tx.Run("UPDATE attempts SET ends_at = ?, status = 'in_progress', finished_at = NULL WHERE id = ?",
                 base + minutes * MinuteMillis, id);
    } else {
      s = tx.Run("UPDATE attempts SET ends_at = ? WHERE id = ?", base + minutes * MinuteMillis, id);
    }
    if (!s) return Fail(s.error());
    const int64_t next = base + minutes * MinuteMillis;
    audit::Details d{{"menit", minutes}, {"batas_lama", endsAt}, {"batas_baru", next}};
    if (auto l = audit::Log(tx, actor, "siswa.tambah_waktu", participantNo, d, now); !l) return Fail(l.error());
    return next;
  });
}

Result<int64_t> BulkExtendRooms(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int minutes,
                                int64_t now) {
  if (!validMinutes(minutes)) return Fail(ErrExtraMinutes);
  // An empty room list returns 0 without opening a transaction or writing any audit entry.
  if (roomIds.empty()) return 0;
  std::vector<int64_t> ids(roomIds.begin(), roomIds.end());
  // The ids become a JSON array such as [3,7]. It is bound to ?2, and json_each reads it inside
  // the SQL.
  const std::string list = boost::json::serialize(boost::json::value_from(ids));
  return db.Write([&](db::Conn& tx) {
    // The room the attempt was taken in, else the student's room: a student moved to another room
    // mid-exam still gets the extra time of the room they sit the exam in.
    return bulkExtend(tx, actor, "COALESCE(x.room_id, s.room_id) IN (SELECT value FROM json_each(?2))", list, minutes,
                      now, audit::Details{{"ruang", boost::json::value_from(ids)}});
  });
}

Result<int64_t> BulkExtendExam(db::DB& db, std::string_view actor, int64_t examId, int minutes, int64_t now) {
  if (!validMinutes(minutes)) return Fail(ErrExtraMinutes);
  return db.Write([&](db::Conn& tx) {
    // Here ?2 is the exam id itself.
    return bulkExtend(tx, actor, "x.exam_id = ?2", examId, minutes, now, audit::Details{{"ujian", examId}});
  });
}

// Shared by the single and bulk paths. The caller provides the transaction, and bulk only adds a
// flag to the audit entry.
Result<int64_t> forceFinishTx(db::Conn& tx, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                              bool bulk, int64_t now) {
  auto a = concernedAttempt(tx, participantNo, attemptId);
  if (!a) return Fail(a.error());
  const int64_t id = a->Int(0), endsAt = a->Int(1);
  if (a->Bool(4)) return Fail(ErrGradesLocked);
  // Only in_progress attempts can be finished. Timed-out and finished ones are both refused as
  // already submitted.
  if (a->Text(2) != "in_progress") return Fail(ErrAlreadySubmitted);
  // ends_at is lowered to now but never raised. For example, a deadline of 10:30 finished at 10:10
  // becomes 10:10, while a deadline already past stays as it is.
  auto s = tx.Run("UPDATE attempts SET status = 'finished', finished_at = ?1, ends_at = MIN(ends_at, ?1) WHERE id = ?2",
                  now, id);
  if (!s) return Fail(s.error());
  // Grading runs after the status update, inside the same transaction.
  if (auto g = grading::GradeAttempt(tx, id, now); !g) return Fail(g.error());
  // Counts answers whose stored value is not the text 'null'. value_or(0) covers an empty result.
  auto answered = tx.QueryInt("SELECT COUNT(*) FROM answers WHERE attempt_id = ? AND value != 'null'", id);
  if (!answered) return Fail(answered.error());
  const int64_t n = answered->value_or(0);
  audit::Details d{{"terjawab", n}, {"batas_lama", endsAt}};
  if (bulk) d["massal"] = true;
  if (auto l = audit::Log(tx, actor, "siswa.kumpulkan_paksa", participantNo, d, now); !l) return Fail(l.error());
  return n;
}

Result<int64_t> ForceFinishFor(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                               int64_t now) {
  return db.Write([&](db::Conn& tx) { return forceFinishTx(tx, actor, participantNo, attemptId, false, now); });
}

Result<BulkFinishResult> ForceFinishMany(db::DB& db, std::string_view actor, std::span<const FinishItem> items,
                                         int64_t now) {
  if (items.size() > MaxBulkStudents) return Fail(ErrTooManyStudents);
  return db.Write([&](db::Conn& tx) -> Result<BulkFinishResult> {
    BulkFinishResult out;
    std::set<std::pair<std::string, int64_t>> seen;
    for (const auto& item : items) {
      // Duplicates are keyed by number and attempt id together, so one student listed with attempt
      // 0 and with an explicit id is processed twice. Numbers are not trimmed here.
      if (item.participantNo.empty() || !seen.emplace(item.participantNo, item.attemptId).second) continue;
      auto n = forceFinishTx(tx, actor, item.participantNo, item.attemptId, true, now);
      if (n) {
        ++out.done;
        continue;
      }
      const Error& err = n.error();
      std::string_view reason;
      // Already-submitted, not-started and grades-locked become skip reasons. Any other error ends
      // the whole batch with that failure.
      if (Is(err, ErrAlreadySubmitted)) {
        reason = SkipFinished;
      } else if (Is(err, ErrAttemptNotFound)) {
        reason = SkipNotStarted;
      } else if (Is(err, ErrGradesLocked)) {
        reason = SkipGradesLocked;
      } else {
        return Fail(err);
      }
      out.skipped.push_back(FinishSkip{item.participantNo, std::string(reason)});
    }
    return out;
  });
}

// Writes {"done": n, "skipped": [{"participant_no": …, "reason": …}, …]}.
void WriteBulkFinish(JsonWriter& w, const BulkFinishResult& r) {
  w.beginObject().field("done", r.done).key("skipped").beginArray();
  for (const auto& s : r.skipped) {
    w.beginObject().field("participant_no", s.participantNo).field("reason", s.reason).endObject();
  }
  w.endArray().endObject();
}

}  // namespace tavi::proctor
