// Make-up exams ("ujian susulan") for the students who missed an exam, and the list of those
// absent that feeds them. A make-up exam is a copy of its source exam — same package, duration,
// shuffles, lock limit, simulation flag and group — listing exactly the chosen students, with one
// session "Susulan". Make-ups for several source exams share one window and one set of rooms and
// are made in one transaction: either all of them exist afterwards or none.
//
// A source exam whose group has been archived gives a make-up without a group: a new exam that
// is still to be sat must show up in the default list, which leaves archived groups out.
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
#include "exam/sessions.h"

namespace tavi::exam {

inline constexpr std::string_view MakeupTitlePrefix = "Susulan — ";

struct MakeupItem {
  int64_t examId = 0;                 // the source exam
  std::vector<std::string> students;  // participant numbers
};

struct MakeupInput {
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  std::vector<SessionRoom> rooms;  // empty = every room
  std::vector<MakeupItem> items;
};

struct AbsentStudent {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string scheduled;  // title of the newest make-up of the exam listing them, "" when none
};

// One make-up exam per item, all in one transaction with one audit row; returns the new ids in
// item order. InvalidExamError (window, rooms, an item refused with its source exam's title),
// ConflictError, ErrExamNotFound.
Result<std::vector<int64_t>> CreateMakeups(db::DB& db, std::string_view actor, int64_t now, const MakeupInput& in);

// The active participants of the exam who have no attempt of it, by class, then name.
// ErrExamNotFound.
Result<std::vector<AbsentStudent>> AbsentStudents(db::DB& db, int64_t examId);

struct MakeupShared {
  int64_t startsAt = 0;
  int64_t endsAt = 0;
  std::span<const SessionRoom> rooms;
  std::span<const int64_t> roomIds;
  std::string_view actor;
  int64_t now = 0;
};
struct NewMakeup {
  int64_t id = 0;
  std::string title;
};
// One make-up exam inside the caller's transaction.
Result<NewMakeup> createMakeup(db::Conn& tx, int64_t sourceExamId, std::span<const std::string> numbers,
                               const MakeupShared& shared);

// {"starts_at", "ends_at", "rooms": [{"room_id", "proctor"}...], "items": [{"exam_id",
// "students"}...]}; nullopt when the body is no object or a member has the wrong type.
std::optional<MakeupInput> ParseMakeupInput(const boost::json::value& body);
// A list of {"participant_no", "name", "class_name", "scheduled"}.
void WriteAbsentStudents(JsonWriter& w, std::span<const AbsentStudent> list);

}  // namespace tavi::exam
