// Which rooms a student counts as being in when a proctor wants to act on them: the student's own
// room and the room of every attempt still in progress (a student moved to another room mid-exam
// stays with the proctor of the room they started in until they finish).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace tavi::proctor {

struct StudentRooms {
  std::vector<int64_t> rooms;  // without duplicates, in no particular order
  bool exists = false;         // the participant number names a student
};

// The rooms of the student with `participantNo` (read pool).
Result<StudentRooms> studentRooms(db::DB& db, std::string_view participantNo);

}  // namespace tavi::proctor
