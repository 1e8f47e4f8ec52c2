// Scheduled exams as administrators keep them. An exam takes its questions from a package (and
// follows the package's changes until the first student starts), is sat by classes and
// individually listed students minus excluded ones (participants.h), runs in one or more sessions
// (sessions.h), and carries its settings: duration, shuffling and the leave-page lock.
//
// Once a student has started, what would make two students' papers or clocks differ is frozen:
// package, duration, both shuffles and the simulation flag. Title, subject, group, participants
// (exclusions only of students who have not started) and the lock limit may still change.
#pragma once

#include <cstdint>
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
#include "exam/groups.h"
#include "exam/sessions.h"

namespace tavi::exam {

inline constexpr size_t MaxExamTitleRunes = 100;
inline constexpr size_t MaxExamSubjectRunes = 60;
inline constexpr int64_t MinDurationMinutes = 5;
inline constexpr int64_t MaxDurationMinutes = 600;

inline constexpr std::string_view StatusRunning = "berlangsung";
inline constexpr std::string_view StatusScheduled = "terjadwal";
inline constexpr std::string_view StatusFinished = "selesai";

// How long a student may stay off the exam page before the screen locks, as the form sends it.
struct LeaveLock {
  bool off = false;          // never lock (leaving is still recorded)
  int64_t afterSeconds = 0;  // 0 = the default 5; else 3-60
  // The stored column: 0 = never, else seconds. InvalidExamError outside 3-60.
  Result<int> column() const;
  // The form's fields as a stored column reads back.
  static LeaveLock FromColumn(int64_t column);
};

// The exam form. The schedule fields (first session) count only when creating.
struct ExamInput {
  std::string title;
  std::string subject;
  int64_t durationMinutes = 0;
  int64_t packageId = 0;
  int64_t groupId = 0;  // 0 = no group
  bool shuffleQuestions = false;
  bool shuffleOptions = false;
  bool simulation = false;
  std::vector<std::string> classes;
  std::vector<std::string> students;  // participant numbers listed individually
  std::vector<std::string> excluded;  // participant numbers excluded
  LeaveLock lock;
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  std::vector<SessionRoom> rooms;
};

// One row of the administrator's exam list.
struct ExamSummary {
  ExamInput input;  // starts_at/ends_at: earliest start and latest end of the sessions (0 without)
  int64_t id = 0;
  std::string groupName;
  std::string packageName;
  int64_t questions = 0;
  int64_t attempts = 0;
  std::string status;
  int64_t gradesLockedAt = 0;
  bool instant = false;
  int64_t makeupOf = 0;
  int64_t noProctorSessions = 0;  // sessions without rooms or with a room lacking a proctor
  int64_t dayOrder = 0;
  std::string day;  // "2027-01-04" in the school's zone; "" without sessions
  std::vector<SessionBrief> sessions;
};

// --- Operations ---

// A new exam with its questions, participants and first session "Sesi 1"; returns its id.
// InvalidExamError, ConflictError.
Result<int64_t> CreateExam(db::DB& db, std::string_view actor, int64_t now, ExamInput in);
// Changes an exam (the schedule fields are ignored: sessions change on their own). ErrExamNotFound,
// ErrExamStarted (wrapped with what can no longer change), InvalidExamError, ConflictError.
Status UpdateExam(db::DB& db, std::string_view actor, int64_t examId, int64_t now, ExamInput in);
// Removes an exam nobody started and no make-up exam refers to, with its questions, participants
// and sessions. ErrExamNotFound, ErrExamStarted, InvalidExamError.
Status DeleteExam(db::DB& db, std::string_view actor, int64_t examId, int64_t now);
// Adds exclusions to an exam (settling a schedule conflict, for instance). ErrExamNotFound,
// InvalidExamError (nobody chosen, unknown numbers, students who already started).
Status ExcludeStudents(db::DB& db, std::string_view actor, int64_t examId, std::span<const std::string> numbers,
                       int64_t now);
// The exams the filter selects with status and day, sorted for the administrator's list.
Result<std::vector<ExamSummary>> ListExams(db::DB& db, int64_t now, const GroupFilter& filter);
// Sets the manual order of the exams of one day and status (the ids in the wanted order, every
// such exam exactly once). ErrDayChanged when the list no longer matches that day.
Status ReorderDay(db::DB& db, std::string_view actor, std::span<const int64_t> ids, int64_t now);

// --- Building blocks ---

// Trims and checks the form in place (the first failure as InvalidExamError); the lock fields are
// normalised to how they read back. `withSchedule` also checks the first session's times.
Status cleanExam(bool withSchedule, ExamInput& in);
// InvalidExamError naming the make-up exam (the oldest) that still refers to `examId`.
Status checkNoMakeups(db::Conn& tx, int64_t examId);
// Sorts the list: running, then scheduled, then finished; finished by later end; the others by
// day, the manual order of the day (unset last), then end (running) or start (scheduled); then id.
void sortBySchedule(std::vector<ExamSummary>& list);
// "YYYY-MM-DD" of an instant in the school's zone.
std::string dayOf(int64_t unixMillis);

// --- Request and response shapes ---

// The exam form; nullopt when the body is no object or a member has the wrong type.
std::optional<ExamInput> ParseExamInput(const boost::json::value& body);
// A list of ExamSummary objects: the form's fields (without "rooms") followed by "id",
// "group_name", "package_name", "questions", "attempts", "status", "grades_locked_at", "instant",
// "makeup_of", "no_proctor_sessions", "day_order", "day", "sessions".
void WriteExamSummaries(JsonWriter& w, std::span<const ExamSummary> list);

}  // namespace tavi::exam
