// The errors of exam administration: exams, sessions, groups and make-ups share them, and the
// server turns them into answers with one mapping.
//
// Validation failures carry the sentence the administrator reads (ErrInvalidExam with its own
// text). A schedule conflict is such a failure too, with a Conflict payload that tells the page
// which students two exams have in common and whether excluding them on either side would clear
// it; wherever a caller only asks "is this a validation error", a conflict answers yes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavi::exam {

// Its text is the message for the user.
inline constexpr Sentinel ErrInvalidExam{"data ujian tidak valid"};
inline constexpr Sentinel ErrExamNotFound{"ujian tidak ditemukan"};
// Wrapped as "ujian sudah dimulai siswa: <what can no longer change>".
inline constexpr Sentinel ErrExamStarted{"ujian sudah dimulai siswa"};
inline constexpr Sentinel ErrDayChanged{"daftar ujian hari itu sudah berubah"};
// Wrapped as "sesi sudah dipakai siswa: <n> siswa sudah mulai di sesi ini".
inline constexpr Sentinel ErrSessionUsed{"sesi sudah dipakai siswa"};
// No such attempt, or not the one of the student who asks (both answer alike, so an attempt id
// never tells a student that somebody else's attempt exists).
inline constexpr Sentinel ErrAttemptNotFound{"attempt tidak ditemukan"};

// A validation failure whose message is shown as it is.
inline Error InvalidExamError(std::string message) { return Error(ErrInvalidExam, std::move(message)); }

// One student two exams have in common.
struct ConflictStudent {
  std::string participantNo;
  std::string name;
  std::string className;
};

// The payload of a schedule conflict.
struct Conflict {
  std::string message;
  int64_t otherExamId = 0;
  std::string otherTitle;
  std::vector<ConflictStudent> students;  // the first 50 in common, by class, then name
  int64_t total = 0;                      // all in common
  bool excludeOther = false;              // excluding them from the other exam clears the conflict
  bool excludeHere = false;               // excluding them from this exam clears it
};

inline constexpr size_t MaxConflictStudents = 50;

// An ErrInvalidExam error with the conflict's message and the conflict as payload.
inline Error ConflictError(Conflict c) {
  std::string message = c.message;
  return Error(ErrInvalidExam, std::move(message)).withPayload(std::move(c));
}
// The conflict an error carries, nullptr for any other error.
inline const Conflict* ConflictOf(const Error& err) { return err.payload<Conflict>(); }

// What a wrapped sentinel error adds: its text after "<sentinel text>: " ("" when nothing).
inline std::string ErrorDetail(const Error& err, const Sentinel& s) {
  const std::string prefix = std::string(s.text) + ": ";
  if (err.text().starts_with(prefix)) return err.text().substr(prefix.size());
  return "";
}

// {"other_exam_id", "other_title", "students": [{"participant_no", "name", "class_name"}...],
// "total", "exclude_other", "exclude_here"}.
void WriteConflict(JsonWriter& w, const Conflict& c);

}  // namespace tavi::exam
