/*
 * Locks and unlocks an exam's grades. LockExamGrades is refused while any attempt of the exam is
 * in progress, and the count travels in a StillWorking payload. Otherwise, in one write, it stamps
 * the lock time, closes the exam's open sessions marked as closed by the lock, rejects every late
 * answer still without a decision, sets undecided old-device merges to ignored, and audits it all.
 * UnlockGrades clears the stamp, reopens only the sessions the lock closed, and audits how many
 * regrades are queued. Both start from lockRow, where 0 means unlocked.
 */
#include "exam/grade_lock.h"

#include <fmt/core.h>

#include "audit/audit.h"

namespace tavi::exam {

namespace {

struct LockRow {
  std::string title;
  int64_t lockedAt = 0;
};

Result<LockRow> lockRow(db::Conn& c, int64_t examId) {
  // IFNULL turns a null stamp into 0, so lockedAt == 0 means not locked.
  auto row = c.QueryRow("SELECT title, IFNULL(grades_locked_at, 0) FROM exams WHERE id = ?", examId);
  if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrExamNotFound) : row.error());
  return LockRow{row->Text(0), row->Int(1)};
}

}  // namespace

Error StillWorkingError(int64_t students) {
  // The count is attached as a payload so callers can read it back through StillWorkingCount
  // instead of parsing the message.
  return Error(ErrStillWorking, fmt::format("masih ada {} siswa yang sedang mengerjakan", students))
      .withPayload(StillWorking{students});
}

int64_t StillWorkingCount(const Error& err) {
  // -1 marks any other error, or a still-working error without a payload.
  if (!Is(err, ErrStillWorking)) return -1;
  const auto* p = err.payload<StillWorking>();
  return p ? p->students : -1;
}

Result<int64_t> GradesLockedAt(db::Conn& c, int64_t examId) {
  auto row = lockRow(c, examId);
  if (!row) return Fail(row.error());
  return row->lockedAt;
}

Result<int64_t> LockExamGrades(db::DB& db, std::string_view actor, int64_t examId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    auto exam = lockRow(tx, examId);
    if (!exam) return Fail(exam.error());
    if (exam->lockedAt != 0) return Fail(ErrAlreadyLocked);
    auto working =
        tx.QueryInt("SELECT COUNT(*) FROM attempts WHERE exam_id = ? AND status = 'in_progress'", examId);
    if (!working) return Fail(working.error());
    if (working->value_or(0) > 0) return Fail(StillWorkingError(**working));
    if (auto s = tx.Run("UPDATE exams SET grades_locked_at = ? WHERE id = ?", now, examId); !s) return Fail(s.error());
    if (auto s = tx.Run(R"(UPDATE exam_sessions SET status = 'closed', closed_by_lock = 1
                           WHERE exam_id = ? AND status <> 'closed')",
                        examId);
        !s) {
      return Fail(s.error());
    }
    // The numbered parameters are ?1 exam, ?2 actor and ?3 time. NOT EXISTS skips late answers
    // that already have a decision, so an earlier acceptance stays in force.
    if (auto s = tx.Run(R"(INSERT INTO late_decisions (log_id, decision, decided_by, decided_at)
                           SELECT l.id, 'tolak', ?2, ?3 FROM answer_log l JOIN attempts a ON a.id = l.attempt_id
                           WHERE a.exam_id = ?1 AND l.late = 1
                             AND NOT EXISTS (SELECT 1 FROM late_decisions d WHERE d.log_id = l.id))",
                        examId, actor, now);
        !s) {
      return Fail(s.error());
    }
    // The rows just inserted are the late answers rejected by this lock. Their count is audited
    // and returned.
    const int64_t rejected = tx.Changes();
    if (auto s = tx.Run(R"(UPDATE pending_merges SET decision = 'abaikan', decided_by = ?2, decided_at = ?3
                           WHERE decision IS NULL AND attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?1))",
                        examId, actor, now);
        !s) {
      return Fail(s.error());
    }
    const int64_t ignored = tx.Changes();
    audit::Details d{{"ujian", examId}, {"jawaban_terlambat_ditolak", rejected}, {"jawaban_hp_lama_diabaikan", ignored}};
    if (auto a = audit::Log(tx, actor, "nilai.kunci", exam->title, d, now); !a) return Fail(a.error());
    return rejected;
  });
}

Status UnlockGrades(db::DB& db, std::string_view actor, int64_t examId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto exam = lockRow(tx, examId);
    if (!exam) return Fail(exam.error());
    if (exam->lockedAt == 0) return Fail(ErrNotGradesLocked);
    if (auto s = tx.Run("UPDATE exams SET grades_locked_at = NULL WHERE id = ?", examId); !s) return s;
    // Only sessions marked closed_by_lock are reopened, as 'scheduled'. Sessions closed some other
    // way stay closed.
    if (auto s = tx.Run(R"(UPDATE exam_sessions SET status = 'scheduled', closed_by_lock = 0
                           WHERE exam_id = ? AND closed_by_lock = 1)",
                        examId);
        !s) {
      return s;
    }
    const int64_t reopened = tx.Changes();
    // The queued regrade count is read for the audit entry only. Nothing here runs or clears the
    // queue.
    auto queued = tx.QueryInt(
        "SELECT COUNT(*) FROM regrade_queue WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)", examId);
    if (!queued) return Fail(queued.error());
    audit::Details d{{"ujian", examId},
                     {"dikunci_pada", exam->lockedAt},
                     {"hitung_ulang_tertunda", queued->value_or(0)},
                     {"sesi_dibuka_lagi", reopened}};
    return audit::Log(tx, actor, "nilai.buka_kunci", exam->title, d, now);
  });
}

}  // namespace tavi::exam
