// The end of an attempt: the student's finish with its receipt code, the closing of attempts whose
// time is up, the late tolerance that decides when that is, and the small state the student's
// heartbeat carries back to the browser.
//
// A finish is refused while the server lacks any answer the device has numbered: the receipt is
// the student's proof that everything arrived, so it must never be issued before it did. Finishing
// twice gives the same receipt (a retry after a lost response must not make a second one).
//
// An attempt stays 'in_progress' for the late tolerance after its deadline, so answers still on
// their way count as on time and the student can still finish normally; after that the background
// job closes it as 'timed_out' with the deadline as its finishing time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"
#include "system/jobs.h"

namespace tavi::exam {

inline constexpr Sentinel ErrNotSynced{"masih ada jawaban yang belum diterima server"};
inline constexpr Sentinel ErrReceiptNotFound{"resi tidak ditemukan"};
inline constexpr Sentinel ErrAttemptsRunning{"ada siswa yang sedang mengerjakan ujian"};

// Receipts use the room token's symbols: nothing a student could misread when copying it down.
inline constexpr std::string_view ReceiptAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr size_t ReceiptSymbols = 8;

inline constexpr int64_t DefaultLateToleranceSeconds = 200;
inline constexpr int64_t MinLateToleranceSeconds = 60;
inline constexpr int64_t MaxLateToleranceSeconds = 600;
inline constexpr std::string_view LateToleranceKey = "late_tolerance_seconds";

// What the student keeps after finishing.
struct Receipt {
  std::string code;        // "ABCD-EFGH"
  int64_t finishedAt = 0;  // ms
  int64_t answered = 0;    // official answers that are not null when the receipt was made
  int64_t total = 0;       // questions of the exam
  // {"code", "finished_at", "answered", "total"}.
  void WriteJSON(JsonWriter& j) const;
};

// A receipt as a proctor looks it up.
struct ReceiptInfo {
  std::string code;
  std::string participantNo;
  std::string name;
  std::string className;
  std::string examTitle;
  std::string status;
  int64_t finishedAt = 0;
  int64_t answered = 0;
  int64_t total = 0;
  int64_t serverSeq = 0;  // the attempt's highest server number when the receipt was made
  // {"code", "participant_no", "name", "class_name", "exam_title", "status", "finished_at",
  // "answered", "total", "server_seq"}.
  void WriteJSON(JsonWriter& j) const;
};

struct LateToleranceInfo {
  int64_t seconds = DefaultLateToleranceSeconds;
  int64_t working = 0;  // attempts in progress, all exams
  // {"seconds", "default", "min", "max", "custom", "working"}.
  void WriteJSON(JsonWriter& j) const;
};

// The attempt as the heartbeat reports it.
struct AttemptState {
  int64_t endsAt = 0;
  std::string status;
  bool locked = false;
  int64_t lockAfterMs = 0;
  // Questions with answers from the student's previous device (before a reset) that wait for the
  // proctor's decision: the new device tells the student they do not count yet.
  int64_t oldDeviceWaiting = 0;
  // {"ends_at", "status", "locked", "lock_after_ms"}, and "old_device_waiting" when above 0.
  void WriteJSON(JsonWriter& j) const;
};

// Eight symbols of ReceiptAlphabet from the secure random source, each uniform (no modulo bias),
// with "-" after the fourth. The secure source stops the process rather than fail, so this cannot.
std::string NewReceiptCode();
// A typed code as it is stored: spaces and dashes removed, upper-cased, and with exactly eight
// symbols left the dash put back after the fourth.
std::string NormalizeReceiptCode(std::string_view typed);

// Finishes the student's attempt, makes its receipt and grades it, all in one write transaction
// (a grading failure undoes the finish). An attempt with a receipt returns that receipt unchanged.
// A 'timed_out' attempt stays 'timed_out' and keeps its finishing time. ErrAttemptNotFound,
// ErrNotSynced (the log lacks the device's `lastClientSeq`).
Result<Receipt> Finish(db::DB& db, int64_t studentId, int64_t attemptId, int64_t lastClientSeq, int64_t now);

// The receipt with that code as typed (NormalizeReceiptCode), read pool. ErrReceiptNotFound.
Result<ReceiptInfo> FindReceipt(db::DB& db, std::string_view code);

// One attempt the closing could not close this time (its id and why).
using CloseFailure = system::JobFailure;
struct CloseOutcome {
  int64_t closed = 0;
  std::vector<CloseFailure> failed;  // left 'in_progress'; the next run tries them again
};
// Closes the attempts in progress whose deadline plus the late tolerance lies before `now`:
// 'timed_out', finished at the deadline, graded. Each attempt is closed in a savepoint of its own,
// so one that cannot be graded stays open and is reported while the others close. An error is
// returned only when the closing could not run at all.
Result<CloseOutcome> CloseExpired(db::DB& db, int64_t now);

// The log line of an attempt that failed to close (system::FailureLog: the id, the error).
inline constexpr std::string_view CloseFailureLine = "gagal menutup attempt {} yang waktunya habis: {}";

// The background job that closes overdue attempts, with its log lines.
system::Job CloseExpiredJob(db::DB& db);

// The tolerance in seconds: no row, a value that is not a whole number, or a negative one give
// the default. Reads on whatever connection the caller holds (the answer save reads it inside its
// own transaction).
Result<int64_t> LateTolerance(db::Conn& c);
Result<LateToleranceInfo> GetLateToleranceInfo(db::DB& db);
// Sets the tolerance (60-600 s, else ErrInvalidExam with the message for the user). Refused with
// ErrAttemptsRunning while any attempt is in progress, so that every attempt is judged with one
// tolerance from start to end. The default is stored as no row. Returns the new value.
Result<int64_t> SetLateTolerance(db::DB& db, std::string_view actor, int64_t seconds, int64_t now);

// The student's attempt for the heartbeat (read pool), with the count of its questions whose
// old-device answers wait for a decision. ErrAttemptNotFound.
Result<AttemptState> GetAttemptState(db::DB& db, int64_t studentId, int64_t attemptId);

}  // namespace tavi::exam
