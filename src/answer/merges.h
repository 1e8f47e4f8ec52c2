// Old-device answers that came in time: what a device whose login a proctor moved away still
// uploaded before the deadline. They wait per student until a proctor merges them into the
// official answers or ignores them; the newest answer of each question by (session version,
// client number, id) is the one listed and decided, as for late answers.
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

namespace tavi::answer {

struct MergeItem {
  int64_t id = 0;  // pending_merges id
  int64_t number = 0;
  std::string oldValue;
  std::string current;
  int64_t receivedAt = 0;
  // {"id", "number", "old_value", "current", "received_at"}.
  void WriteJSON(JsonWriter& w) const;
};

// The waiting old-device answers of the student's attempt (0: the latest started), one per
// question, by number. An attempt that is not the student's has none (read pool).
Result<std::vector<MergeItem>> ListMergesFor(db::DB& db, std::string_view participantNo, int64_t attemptId);

// Merges or ignores the listed answers named by `ids` (all listed ones when empty) in one write
// transaction. Returns the number of questions decided. ErrNoMergesPending when none was left;
// ErrGradesLocked.
Result<int64_t> DecideMergesFor(db::DB& db, std::string_view actor, std::string_view participantNo,
                                int64_t attemptId, std::span<const int64_t> ids, bool merge, int64_t now);

// Makes the old device's answer official inside `tx`: logged with the next server number and
// client number -(pending id), official with client number 0 when new or its old client number
// when replacing one, so the current device's later answers still win. The caller regrades.
Status mergeIntoOfficial(db::Conn& tx, int64_t pendingId, int64_t attemptId, int64_t questionId,
                         std::string_view value, bool flagged, int64_t sessionVersion, int64_t now);

}  // namespace tavi::answer
