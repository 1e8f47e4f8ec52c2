// Exam groups: the exams of one assessment period under one name ("SAS Ganjil 2026"). An archived
// group and its exams leave the default lists; their data and grades stay reachable by choosing
// the group. A group can be deleted only while it holds no exam: grades are never orphaned by
// tidying up the list.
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

inline constexpr Sentinel ErrGroupNotFound{"grup tidak ditemukan"};
inline constexpr Sentinel ErrGroupNameTaken{"nama grup sudah dipakai"};
inline constexpr Sentinel ErrGroupNotEmpty{"grup masih berisi ujian"};

inline constexpr size_t MaxGroupNameRunes = 60;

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

// A group name with every run of white space collapsed to one blank, 1-60 characters; else an
// InvalidExamError "Nama grup harus diisi (maks. 60 karakter).".
Result<std::string> cleanGroupName(std::string_view name);

// A new group; returns its id. InvalidExamError, ErrGroupNameTaken (any letter case).
Result<int64_t> CreateGroup(db::DB& db, std::string_view actor, std::string_view name, int64_t now);
// Renames a group (audited also when the name stays). ErrGroupNotFound, ErrGroupNameTaken,
// InvalidExamError.
Status RenameGroup(db::DB& db, std::string_view actor, int64_t groupId, std::string_view name, int64_t now);
// Archives or reactivates a group; its exams are untouched. ErrGroupNotFound.
Status SetGroupArchived(db::DB& db, std::string_view actor, int64_t groupId, bool archived, int64_t now);
// Deletes a group without exams. ErrGroupNotFound, ErrGroupNotEmpty.
Status DeleteGroup(db::DB& db, std::string_view actor, int64_t groupId, int64_t now);

struct GroupRow {
  std::string name;
  bool archived = false;
};
// The group's name and archive flag. ErrGroupNotFound.
Result<GroupRow> groupName(db::Conn& tx, int64_t groupId);

// An exam moving into `newGroupId` (0 = none) from `currentGroupId`: the group must exist, and may
// be archived only when the exam already is in it. InvalidExamError otherwise.
Status checkGroup(db::Conn& tx, int64_t newGroupId, int64_t currentGroupId);

// A list of {"id", "name", "archived", "exams"}.
void WriteGroups(JsonWriter& w, std::span<const Group> groups);

}  // namespace tavi::exam
