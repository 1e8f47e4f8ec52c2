// Answer synchronisation. A student's device keeps every answer itself and sends them in small
// numbered batches that may arrive twice, late, out of order, or from a device a proctor has since
// replaced; none of that may lose an answer or let an older one win. Every accepted item goes to
// the append-only answer_log with the attempt's next server number; the official answer of a
// question (the graded one, in `answers`) is replaced only by an item with a higher client number.
// Items after the deadline (plus the late tolerance), after the attempt closed or after grades were
// locked are logged but not official; items of an old device are filed as pending merges. Both wait
// for a proctor's decision.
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

namespace tavi::answer {

// The batch or one of its items is malformed (wrapped with the reason).
inline constexpr Sentinel ErrInvalidAnswers{"jawaban tidak valid"};
// No such attempt for this student (another student's attempt looks exactly like a missing one).
inline constexpr const Sentinel& ErrAttemptNotFound = exam::ErrAttemptNotFound;

inline constexpr size_t MaxBatchItems = 200;
inline constexpr size_t MaxValueBytes = 32768;

// One answer as the device sends it; `value` is the exact JSON text the device sent.
struct Item {
  int64_t questionId = 0;
  std::string value;
  bool flagged = false;
  int64_t clientSeq = 0;
};

// The acknowledgement of one item; serverSeq 0: filed for a proctor's decision, not official.
struct Ack {
  int64_t questionId = 0;
  int64_t clientSeq = 0;
  int64_t serverSeq = 0;
};

// What a batch came to. `moved` says the batch came from a device whose session was moved (and
// its new items were filed as pending merges); it is never inferred from the acks, because items
// the server had already logged are acknowledged with their real numbers even then.
struct SaveResult {
  std::vector<Ack> acks;
  bool moved = false;
};

// One official answer as the device restores it.
struct SavedAnswer {
  int64_t questionId = 0;
  std::string value;  // stored JSON text, written raw
  bool flagged = false;
  int64_t clientSeq = 0;
  int64_t serverSeq = 0;
};

struct Saved {
  std::vector<SavedAnswer> answers;  // by question id
  int64_t lastClientSeq = 0;         // highest client number logged for the attempt, 0 when none

  // {"answers":[{"question_id","value","flagged","client_seq","server_seq"}...],"last_client_seq"}
  void WriteJSON(JsonWriter& w) const;
};

// The items of a request body {"answers":[Item...]}, each value kept as the exact text it had in
// the body. ErrInvalidAnswers when the body is not such a document or a field has the wrong type.
Result<std::vector<Item>> DecodeBatch(std::string_view body);

// Writes the acks as a JSON list.
void WriteAcks(JsonWriter& w, std::span<const Ack> acks);

// The normal path, in one write transaction (shared with the batches of other devices that arrive
// meanwhile, each in its own savepoint, so one disk flush serves them all): validates the batch before taking the write lock,
// logs each new item (a repeated item is acknowledged with its original number and written again
// nowhere) and makes it official unless the batch is late or the grades are locked. When the
// student's session version is no longer `sessionVersion` (a proctor moved the student between
// authentication and now) the batch takes the old-device path instead and comes back moved.
// Errors: ErrInvalidAnswers (wrapped), ErrAttemptNotFound, database errors; on any error nothing
// of the batch is kept.
Result<SaveResult> Save(db::DB& db, int64_t studentId, int64_t sessionVersion, int64_t attemptId,
                        std::span<const Item> items, int64_t now);

// The old-device path, in one write transaction: items already logged under `sessionVersion` (the
// acknowledgement was lost before the move) are acknowledged with their original numbers; every
// other item is filed once as a pending merge (decided as ignored at once when grades are locked)
// and acknowledged with 0. Nothing reaches answer_log or answers here. Always moved.
Result<SaveResult> SaveForMerge(db::DB& db, int64_t studentId, int64_t sessionVersion, int64_t attemptId,
                                std::span<const Item> items, int64_t now);

// The attempt's official answers and the highest client number logged, from one snapshot.
// ErrAttemptNotFound when the attempt is not the student's.
Result<Saved> ForAttempt(db::DB& db, int64_t studentId, int64_t attemptId);

// The late tolerance in milliseconds, read on `conn` (the saving transaction).
Result<int64_t> LateToleranceMillis(db::Conn& conn);

}  // namespace tavi::answer
