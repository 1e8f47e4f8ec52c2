// The student's way into an exam: which exam is on for them right now, whether their room is open,
// and starting the attempt with the token the proctor shows (or the teacher's token of an instant
// exam). Starting gives the attempt its shuffling seed and its deadline, and is idempotent: a
// second start, from another tab or after a reload, returns the same attempt unchanged, so the
// same seed keeps the same paper and the deadline never moves.
//
// A running attempt always wins: whatever exam a student asks for, and whatever an administrator
// has since changed in the exam's classes, listed students or exclusions, a student with an attempt
// in progress is led back to it. Otherwise an edit made during the exam would strand the student
// half-way with their answers out of reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/rooms.h"

namespace tavi::exam {

inline constexpr Sentinel ErrWrongToken{"token ruang salah"};
inline constexpr Sentinel ErrNoRoom{"siswa belum terdaftar di ruang mana pun"};
inline constexpr Sentinel ErrNoCurrentSession{"tidak ada sesi ujian yang sedang berlangsung"};
// The closed room is ErrRoomClosed of rooms.h: one value for "this room is not open".

// What the student sees of the current exam.
struct ExamInfo {
  int64_t examId = 0;
  std::string title;
  std::string subject;
  int64_t durationMinutes = 0;
  int64_t questionCount = 0;
  std::string sessionName;
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  std::string roomName;  // "" when the student has no room
  bool roomOpen = false;  // the room is open, or the exam is instant
  bool instant = false;
  int64_t lockAfterMs = 0;
};

// One attempt as the student sees it.
struct Attempt {
  int64_t id = 0;
  int64_t examId = 0;
  std::string examTitle;
  std::string status;  // "in_progress", "finished", "timed_out"
  int64_t startedAt = 0;
  int64_t endsAt = 0;
  std::string receiptCode;  // "" when none
  bool locked = false;
  int64_t lockAfterMs = 0;
};

// One exam on offer; status "belum", "mengerjakan" or "selesai".
struct ExamChoice {
  int64_t examId = 0;
  std::string title;
  std::string subject;
  int64_t durationMinutes = 0;
  std::string status;
};

struct CurrentExam {
  std::optional<Attempt> attempt;
  ExamInfo exam;
};

// A session running now that the student may sit.
struct CurrentSession {
  int64_t sessionId = 0;
  ExamInfo exam;
};

// The deadline of an attempt started at `start`: start + minutes, in Unix milliseconds.
int64_t endsAt(int64_t start, int64_t minutes);

// The student's exam right now (examId 0: whichever is current), with their attempt of it if any.
// A running attempt is returned whatever examId asks for. ErrNoRoom, ErrNoCurrentSession.
Result<CurrentExam> CurrentExamFor(db::DB& db, int64_t studentId, int64_t examId, int64_t now);
// The exams with a session running now that the student may sit, by subject and title.
Result<std::vector<ExamChoice>> AvailableExams(db::DB& db, int64_t studentId, int64_t now);
// Whether the student may start now: their room is open, or the current exam is instant.
Result<bool> RoomOpenForStudent(db::DB& db, int64_t studentId, int64_t now);
// Starts (or returns) the student's attempt of the current exam, in one grouped write (its own
// savepoint, sharing the commit with the starts and saves of the moment) that checks the token,
// creates the attempt (which locks the exam's package for good) and audits.
// ErrNoRoom, ErrRoomClosed, ErrWrongToken (checked in this order for ordinary exams),
// ErrNoCurrentSession.
Result<Attempt> StartAttemptFor(db::DB& db, int64_t studentId, std::string_view token, int64_t examId, int64_t now);

// --- Usable inside a transaction or on a read connection ---

// The session running now for the student (examId 0: any), exams the student already finished
// last. ErrNoCurrentSession.
Result<CurrentSession> currentSession(db::Conn& c, int64_t studentId, int64_t now, int64_t examId);
// The student's most recently started attempt in progress with its exam and session, or nullopt.
// Participation is not asked again: the attempt itself is the student's right to finish it.
Result<std::optional<std::pair<Attempt, ExamInfo>>> runningAttempt(db::Conn& c, int64_t studentId);
// Inside the caller's write transaction: checks the room (or the instant exam's token) and the
// session, then creates the attempt or reads back the existing one; audits a new attempt.
Result<Attempt> startAttempt(db::Conn& tx, int64_t studentId, std::string_view token, int64_t examId, int64_t now);

// Whether a typed token matches the stored one: after trimming and upper-casing, in time that does
// not depend on where they first differ. An empty stored token matches nothing.
bool TokenMatches(std::string_view typed, std::string_view stored);

// --- Response shapes ---

void WriteExamInfo(JsonWriter& w, const ExamInfo& e);
// "receipt_code" is left out when empty.
void WriteAttempt(JsonWriter& w, const Attempt& a);
void WriteExamChoices(JsonWriter& w, const std::vector<ExamChoice>& choices);

}  // namespace tavi::exam
