// What a proctor does to students during an exam: move a student onto a new device, give more
// time (one student, whole rooms, a whole exam), and finish attempts by force. Each request is one
// write transaction with its audit rows, so a failure anywhere leaves nothing behind.
//
// A reset only raises the student's session version: the old device's login becomes stale (its
// requests are answered "moved" and what it still uploads waits as old-device answers), while the
// attempt, its answers and its deadline stay as they are for the new device to continue.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "answer/late.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"

namespace tavi::proctor {

inline constexpr Sentinel ErrStudentNotFound{"siswa tidak ditemukan"};
inline constexpr const Sentinel& ErrAttemptNotFound = exam::ErrAttemptNotFound;
inline constexpr Sentinel ErrAlreadySubmitted{"siswa sudah mengumpulkan ujian (sudah ada resi)"};
inline constexpr Sentinel ErrExtraMinutes{"tambahan waktu harus 1–120 menit"};
inline constexpr const Sentinel& ErrGradesLocked = answer::ErrGradesLocked;
inline constexpr Sentinel ErrTooManyStudents{"terlalu banyak siswa"};

inline constexpr size_t MaxBulkStudents = 2000;
inline constexpr int MinExtraMinutes = 1;
inline constexpr int MaxExtraMinutes = 120;
// A bulk extension reopens attempts that timed out less than this long ago.
inline constexpr int64_t BulkReopenWindowMillis = 3'600'000;

// Skip reasons of a bulk finish.
inline constexpr std::string_view SkipFinished = "sudah_selesai";
inline constexpr std::string_view SkipNotStarted = "belum_mulai";
inline constexpr std::string_view SkipGradesLocked = "nilai_dikunci";

struct FinishItem {
  std::string participantNo;
  int64_t attemptId = 0;  // 0: the student's latest attempt
};

struct FinishSkip {
  std::string participantNo;
  std::string reason;
};

struct BulkResetResult {
  std::vector<std::string> reset;    // numbers whose version was raised, in request order
  std::vector<std::string> unknown;  // numbers of no active student
};

struct BulkFinishResult {
  int64_t done = 0;
  std::vector<FinishSkip> skipped;
};

// Raises the active student's session version. Returns the new version. ErrStudentNotFound.
Result<int64_t> ResetStudent(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t now);
// The same for many numbers (trimmed, empties and repeats skipped) in one transaction.
// ErrTooManyStudents beyond 2,000.
Result<BulkResetResult> ResetStudents(db::DB& db, std::string_view actor, std::span<const std::string> participantNos,
                                      int64_t now);

// Gives the student's attempt (0: the latest) `minutes` more, reopening one that timed out from
// now. Returns the new deadline. ErrExtraMinutes (checked first), ErrAttemptNotFound,
// ErrGradesLocked, ErrAlreadySubmitted.
Result<int64_t> ExtendTimeFor(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                              int minutes, int64_t now);
// Gives more time to the students of the rooms: those whose latest attempt was taken in one of
// them (the room recorded on the attempt, else the student's current room, as the monitor lists
// them). Returns how many attempts got it. ErrExtraMinutes.
Result<int64_t> BulkExtendRooms(db::DB& db, std::string_view actor, std::span<const int64_t> roomIds, int minutes,
                                int64_t now);
// The same for every student of an exam (the instant-exam monitor).
Result<int64_t> BulkExtendExam(db::DB& db, std::string_view actor, int64_t examId, int minutes, int64_t now);

// Finishes the student's attempt now (no receipt: receipts are the student's own) and grades it.
// Returns the answered count. ErrAttemptNotFound, ErrGradesLocked, ErrAlreadySubmitted.
Result<int64_t> ForceFinishFor(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                               int64_t now);
// Finishes many in one transaction; attempts already over, students who never started and locked
// exams are skipped with their reason. ErrTooManyStudents beyond 2,000.
Result<BulkFinishResult> ForceFinishMany(db::DB& db, std::string_view actor, std::span<const FinishItem> items,
                                         int64_t now);
// One forced finish inside the caller's transaction.
Result<int64_t> forceFinishTx(db::Conn& tx, std::string_view actor, std::string_view participantNo, int64_t attemptId,
                              bool bulk, int64_t now);

// {"done", "skipped": [{"participant_no", "reason"}...]}.
void WriteBulkFinish(JsonWriter& w, const BulkFinishResult& r);

}  // namespace tavi::proctor
