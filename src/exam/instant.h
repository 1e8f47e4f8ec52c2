// Instant exams: a teacher starts an exam for her classes at once, without schedule, rooms or
// proctor. The exam has a token of its own (the room token's alphabet, unique among exams), one
// session "Instan" from now for the duration plus half an hour, and is run by the teacher who
// made it — and through these operations by nobody else: every one of them checks that the
// caller created the exam before it reads or changes anything.
//
// The students a teacher may act on (reset, password, extra time) are those of her exam: with an
// attempt of it, or — while it runs — participants who have not started it and are not busy in
// another exam. A student working in somebody else's exam is never hers to touch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"
#include "exam/exams.h"

namespace tavi::exam {

inline constexpr Sentinel ErrNotOwner{"ujian instan ini bukan milikmu"};
inline constexpr Sentinel ErrNoInitialPassword{"password awal siswa tidak diketahui"};
// The attempt a request names is not one of this instant exam.
inline constexpr Sentinel ErrForeignAttempt{"pengerjaan itu bukan pengerjaan ujian instan ini"};
// A freshly issued token that another exam already has; the caller tries again with a new one.
inline constexpr Sentinel ErrTokenTaken{"token ujian instan sudah dipakai"};

inline constexpr std::string_view InstantSessionName = "Instan";
inline constexpr std::string_view InstantDefaultSubject = "Ujian instan";
// The session runs this much longer than the duration: latecomers still get their full time.
inline constexpr int64_t InstantGraceMillis = 30 * 60'000;
// Runs of creation or token change before a collision is given up as a failure.
inline constexpr int MaxTokenRuns = 6;

// Issues a token; NewRoomToken unless a test wants collisions.
using TokenSource = std::function<std::string()>;

struct InstantInput {
  int64_t packageId = 0;
  std::string title;  // "" = the package's name
  int64_t durationMinutes = 0;
  std::vector<std::string> classes;
  std::vector<std::string> students;
  std::vector<std::string> excluded;
  LeaveLock lock;
};

struct InstantExam {
  int64_t id = 0;
  std::string title;
  std::string subject;
  int64_t durationMinutes = 0;
  std::string token;
  std::vector<std::string> classes;  // by name
  int64_t students = 0;              // listed individually
  int64_t excluded = 0;
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  std::string status;
  int64_t attempts = 0;
  int64_t gradesLockedAt = 0;
};

struct InstantScopeLists {
  std::vector<int64_t> owned;    // the exam, when it is the caller's instant exam
  std::vector<int64_t> running;  // the exam, when in addition its session is neither closed nor over
};

struct InstantLive {
  int64_t running = 0;  // the caller's instant exams running now
  int64_t working = 0;  // attempts in progress in them
};

// --- Operations ---

// A new instant exam for the classes and students; returns its id. InvalidExamError,
// ConflictError; a database failure (also after MaxTokenRuns collisions) as it is.
Result<int64_t> CreateInstant(db::DB& db, std::string_view actor, int64_t now, InstantInput in,
                              const TokenSource& tokens = {});
// The teacher's instant exams, newest first.
Result<std::vector<InstantExam>> ListInstant(db::DB& db, std::string_view teacher, int64_t now);
// ErrExamNotFound for no instant exam, ErrNotOwner for another teacher's.
Status InstantOwnedBy(db::DB& db, std::string_view username, int64_t examId);
// Closes every session of the exam: nobody starts any more, running attempts go on to their end.
Status CloseInstant(db::DB& db, std::string_view actor, int64_t examId, int64_t now);
// A new token (the old one stops working at once); returns it.
Result<std::string> RotateInstantToken(db::DB& db, std::string_view actor, int64_t examId, int64_t now,
                                       const TokenSource& tokens = {});
Result<InstantScopeLists> InstantScope(db::DB& db, std::string_view username, int64_t examId, int64_t now);
// Whether the teacher may act on the student in this exam. With `latestAttempt`, a student who
// started is hers only while their latest attempt is of this exam (a reset moves the student's
// current device, whatever exam it is in); without it, any attempt of this exam counts. While the
// exam runs, a participant without an attempt of it and without an attempt in progress elsewhere
// is hers too.
Result<bool> InstantStudentInScope(db::DB& db, std::string_view username, int64_t examId,
                                   std::string_view participantNo, bool latestAttempt, int64_t now);
// The student's attempt of this exam, -1 when none. With attemptId > 0 it must be that one:
// ErrForeignAttempt otherwise.
Result<int64_t> InstantAttempt(db::DB& db, int64_t examId, std::string_view participantNo, int64_t attemptId);
// The student's initial password (audited). ErrNotOwner when the student is not in the teacher's
// scope, ErrNoInitialPassword when it was changed or reset since.
Result<std::string> InstantStudentPassword(db::DB& db, std::string_view actor, int64_t examId,
                                           std::string_view participantNo, int64_t now);
Result<InstantLive> InstantLiveStatus(db::DB& db, std::string_view username, int64_t now);
// Participant number -> titles of scheduled exams that meet an instant exam of this duration
// started now (a duration outside 5-600 counts as 60).
Result<std::map<std::string, std::vector<std::string>>> InstantBusy(db::DB& db, int64_t durationMinutes, int64_t now);

// --- Building blocks ---

// One run of the creation with one fresh token; ErrTokenTaken when another exam has it.
Result<int64_t> createInstantTx(db::DB& db, std::string_view actor, int64_t now, const InstantInput& in,
                                const std::string& token);
// The exam's title, inside the caller's transaction. ErrExamNotFound, ErrNotOwner.
Result<std::string> instantOwned(db::Conn& tx, std::string_view username, int64_t examId);

// --- Request and response shapes ---

// {"package_id", "title", "duration_minutes", "classes", "students", "excluded", "lock_off",
// "lock_after_seconds"}; nullopt when the body is no object or a member has the wrong type.
std::optional<InstantInput> ParseInstantInput(const boost::json::value& body);
// A list of {"id", "title", "subject", "duration_minutes", "token", "classes", "students",
// "excluded", "starts_at", "ends_at", "status", "attempts", "grades_locked_at"}.
void WriteInstantExams(JsonWriter& w, std::span<const InstantExam> list);

}  // namespace tavi::exam
