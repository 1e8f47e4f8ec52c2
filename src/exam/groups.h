// Exam groups: the exams of one assessment period under one name ("SAS Ganjil 2026"). An archived
// group and its exams leave the default lists; their data and grades stay reachable by choosing
// the group. This file holds what the exam list and the exam editor need of groups.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"

namespace tavi::exam {

struct Group {
  int64_t id = 0;
  std::string name;
  bool archived = false;
  int64_t exams = 0;  // exams in the group
};

// Which exams a list shows: one group (archived or not), only exams without a group, or — the
// default — exams without a group and those of groups that are not archived.
struct GroupFilter {
  int64_t groupId = 0;
  bool noGroupOnly = false;
};

// The "group" query text: trimmed; "" the default, "none" exams without a group, a positive
// integer that group. Anything else is an InvalidExamError "Pilihan grup tidak valid.".
Result<GroupFilter> ParseGroupFilter(std::string_view text);

// Every group: active ones first, then the newest, then the larger id.
Result<std::vector<Group>> ListGroups(db::DB& db);

// An exam moving into `newGroupId` (0 = none) from `currentGroupId`: the group must exist, and may
// be archived only when the exam already is in it. InvalidExamError otherwise.
Status checkGroup(db::Conn& tx, int64_t newGroupId, int64_t currentGroupId);

// A list of {"id", "name", "archived", "exams"}.
void WriteGroups(JsonWriter& w, std::span<const Group> groups);

}  // namespace tavi::exam
