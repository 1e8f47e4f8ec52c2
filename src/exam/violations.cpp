/*
 * Records page-leave reports and manages the flag that locks an attempt. lockState is the shared
 * reader that returns the locked flag and the report count. ReportViolation inserts a report, may
 * set locked_at in a grouped write, and reads back through lockState in the same transaction.
 * GetLockState checks that the student owns the attempt before reading. UnlockStudentFor clears
 * locked_at and audits the time the lock was set.
 */
#include "exam/violations.h"

#include "audit/audit.h"

namespace tavi::exam {

void LockState::WriteJSON(JsonWriter& j) const {
  j.beginObject().field("locked", locked).field("violations", violations).endObject();
}

Result<LockState> lockState(db::Conn& c, int64_t attemptId) {
  // The locked flag comes from whether locked_at is set, and the count from a correlated subquery;
  // no attempt row maps to ErrAttemptNotFound.
  auto row = c.QueryRow(R"(SELECT a.locked_at IS NOT NULL, (SELECT COUNT(*) FROM violations v WHERE v.attempt_id = a.id)
                           FROM attempts a WHERE a.id = ?)",
                        attemptId);
  if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrAttemptNotFound) : row.error());
  return LockState{row->Bool(0), row->Int(1)};
}

Result<LockState> ReportViolation(db::DB& db, int64_t studentId, int64_t attemptId, int64_t durationMs, int64_t now) {
  if (durationMs < 0) durationMs = 0;
  // Grouped with the answer batches: a whole room leaving the page at once (a projector switch,
  // a network blip) must not cost one disk flush per student.
  return db.WriteGrouped([&](db::Conn& tx) -> Result<LockState> {
    // Matching on student_id makes another student's attempt look absent, so it yields the same
    // not-found error.
    auto a = tx.QueryRow(R"(SELECT a.status, e.lock_after_seconds FROM attempts a JOIN exams e ON e.id = a.exam_id
                            WHERE a.id = ? AND a.student_id = ?)",
                         attemptId, studentId);
    if (!a) return Fail(Is(a.error(), db::ErrNoRows) ? Error(ErrAttemptNotFound) : a.error());
    // A finished attempt still gets the report on record, but nothing is left to lock.
    const bool locks = a->Text(0) == "in_progress" && LocksAfter(a->Int(1), durationMs);
    // Stores whether this report locked. With a 30-second limit, 30000 ms does not lock and 30001
    // ms does.
    if (auto s = tx.Run(R"(INSERT INTO violations (attempt_id, kind, duration_ms, locked, created_at)
                           VALUES (?, ?, ?, ?, ?))",
                        attemptId, ViolationLeavePage, durationMs, locks, now);
        !s) {
      return Fail(s.error());
    }
    if (locks) {
      // COALESCE keeps the first lock time, so a later long absence does not move it, and that
      // first time is what unlock audits.
      if (auto s = tx.Run("UPDATE attempts SET locked_at = COALESCE(locked_at, ?) WHERE id = ?", now, attemptId); !s) {
        return Fail(s.error());
      }
    }
    // Reading back in the same transaction makes the returned count include the report just
    // inserted.
    return lockState(tx, attemptId);
  });
}

Result<LockState> GetLockState(db::DB& db, int64_t studentId, int64_t attemptId) {
  return db.Read([&](db::Conn& c) -> Result<LockState> {
    // An empty result means no attempt of this student, which is reported like a missing attempt.
    auto mine = c.QueryInt("SELECT 1 FROM attempts WHERE id = ? AND student_id = ?", attemptId, studentId);
    if (!mine) return Fail(mine.error());
    if (!*mine) return Fail(ErrAttemptNotFound);
    return lockState(c, attemptId);
  });
}

Status UnlockStudentFor(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                        int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    // With an id, the attempt must belong to the student; with 0 it takes the latest started, and
    // on a tie the higher id.
    auto a = attemptId != 0
                 ? tx.QueryRow(R"(SELECT a.id, a.locked_at FROM attempts a JOIN students s ON s.id = a.student_id
                                  WHERE s.participant_no = ? AND a.id = ?)",
                               participantNo, attemptId)
                 : tx.QueryRow(R"(SELECT a.id, a.locked_at FROM attempts a JOIN students s ON s.id = a.student_id
                                  WHERE s.participant_no = ? ORDER BY a.started_at DESC, a.id DESC LIMIT 1)",
                               participantNo);
    if (!a) return Fail(Is(a.error(), db::ErrNoRows) ? Error(ErrAttemptNotFound) : a.error());
    const int64_t id = a->Int(0);
    const std::optional<int64_t> lockedAt = a->OptInt(1);
    // Fails before any write, so unlocking an attempt that is not locked leaves no audit row.
    if (!lockedAt) return Fail(ErrNotLocked);
    if (auto s = tx.Run("UPDATE attempts SET locked_at = NULL WHERE id = ?", id); !s) return s;
    // The audit target is the participant number, and its detail is when the lock began.
    audit::Details d{{"terkunci_sejak", *lockedAt}};
    return audit::Log(tx, actor, "siswa.buka_kunci", participantNo, d, now);
  });
}

}  // namespace tavi::exam
