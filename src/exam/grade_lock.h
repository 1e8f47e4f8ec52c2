// Grade locks: declaring an exam's grades final. Locking needs everybody to be done (an attempt
// still "in progress" — even one past its deadline that the background job has not closed yet —
// could still bring answers); it closes the exam's open sessions, rejects the late answers nobody
// decided and ignores the old-device answers still waiting, so that nothing can change a score
// afterwards. Unlocking (administrators only) reopens exactly the sessions the lock closed; the
// decisions the lock took stay.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "exam/errors.h"

namespace tavi::exam {

// The lock itself refuses a second lock with this (a value of its own, beside the "locked" error
// that other actions meet, which has the same text).
inline constexpr Sentinel ErrAlreadyLocked{"nilai ujian ini sudah dikunci"};
inline constexpr Sentinel ErrNotGradesLocked{"nilai ujian ini belum dikunci"};
inline constexpr Sentinel ErrStillWorking{"ada siswa yang sedang mengerjakan ujian"};

// ErrStillWorking carrying how many are working; its text is "masih ada <n> siswa yang sedang
// mengerjakan".
struct StillWorking {
  int64_t students = 0;
};
Error StillWorkingError(int64_t students);
// The number of students of a StillWorkingError, -1 for any other error.
int64_t StillWorkingCount(const Error& err);

// Locks the exam's grades; returns the late answers rejected. ErrExamNotFound, ErrAlreadyLocked,
// StillWorkingError.
Result<int64_t> LockExamGrades(db::DB& db, std::string_view actor, int64_t examId, int64_t now);
// Unlocks them and reopens the sessions the lock closed. ErrExamNotFound, ErrNotGradesLocked.
Status UnlockGrades(db::DB& db, std::string_view actor, int64_t examId, int64_t now);
// The exam's lock time, 0 when unlocked. ErrExamNotFound.
Result<int64_t> GradesLockedAt(db::Conn& c, int64_t examId);

}  // namespace tavi::exam
