// Leaving the exam page. The browser reports every absence on return with how long it lasted;
// each report is kept for good, and one longer than the exam's limit locks the attempt until a
// proctor (or the teacher of an instant exam) unlocks it. The lock is a flag the browser and the
// panel read: it changes neither how answers are taken nor when the attempt ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"

namespace tavi::exam {

inline constexpr Sentinel ErrNotLocked{"siswa tidak sedang terkunci"};

// The only kind of violation the browser reports.
inline constexpr std::string_view ViolationLeavePage = "keluar_halaman";

struct LockState {
  bool locked = false;     // locked_at is set
  int64_t violations = 0;  // reports of the attempt
  // {"locked", "violations"}.
  void WriteJSON(JsonWriter& j) const;
};

// Whether an absence of `durationMs` locks an attempt whose exam allows `limitSeconds` (0 = never):
// only an absence strictly longer than the limit does.
inline bool LocksAfter(int64_t limitSeconds, int64_t durationMs) {
  return limitSeconds > 0 && durationMs > limitSeconds * 1000;
}

// Records a report (a negative duration counts as 0) for the student's attempt, locks the attempt
// when it is in progress and the absence exceeds the limit (a lock already on keeps its first
// time), and returns the state after it. ErrAttemptNotFound.
Result<LockState> ReportViolation(db::DB& db, int64_t studentId, int64_t attemptId, int64_t durationMs, int64_t now);
// The lock state of the student's attempt (read pool). ErrAttemptNotFound.
Result<LockState> GetLockState(db::DB& db, int64_t studentId, int64_t attemptId);
// The lock state of an attempt on whatever connection the caller holds.
Result<LockState> lockState(db::Conn& c, int64_t attemptId);

// Unlocks the attempt of the student with `participantNo`: the one with `attemptId` among the
// student's attempts, or the latest started when `attemptId` is 0. Audited as "siswa.buka_kunci".
// ErrAttemptNotFound (no such attempt, or no such student), ErrNotLocked (nothing written).
Status UnlockStudentFor(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                        int64_t now);

}  // namespace tavi::exam
