// Automatic grading of an attempt. Grading runs inside the caller's write transaction whenever an
// attempt's official answers may have changed after it stopped running (finish, time out, forced
// finish, an accepted late or old-device answer, a teacher's essay score, the regrade queue). It
// rebuilds the per-question score rows from the exam's question list, the keys and the official
// answers, keeps teacher essay scores whose answer text is unchanged, and upserts one summary row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::grading {

// The audit action written when a teacher's essay score lapses because the answer changed.
inline constexpr std::string_view ActionEssayDropped = "nilai.esai_gugur";

// The outcome of grading one attempt.
struct Result {
  double earned = 0;         // "earned": points earned (pending essays count 0)
  double maxPoints = 0;      // "max_points": points of all exam questions, essays included
  double score = 0;          // "score": percentage with two decimals
  int64_t correctCount = 0;  // "correct_count": automatically graded questions answered correctly
  int64_t pendingEssays = 0; // "pending_essays": answered essays no teacher has scored yet

  // Writes the record as a JSON object with the keys above.
  void WriteJSON(JsonWriter& w) const;
};

// Whether `value` (the official answer's JSON text) is correct for a question of type `kind`.
// Never fails: a value of the wrong shape is simply not correct; essays are never "correct".
bool IsCorrect(std::string_view kind, std::string_view value, std::span<const int64_t> correctIds,
               bool ignoreCase, bool ignoreSpaces, const std::optional<std::string>& answerKey);

// Earned / max as a percentage with two decimals (halves away from zero); 0 when max is not > 0.
double ScorePercent(double earned, double maxPoints);

// Grades the attempt on the open write transaction `tx`; `now` (Unix ms) gives graded_at and the
// audit time. On a grade-locked exam it writes nothing and returns the stored summary (zeros when
// there is none). Any database error is returned and the caller rolls its transaction back.
tavi::Result<Result> GradeAttempt(db::Conn& tx, int64_t attemptId, int64_t now);

// Grades the attempt unless it is still in progress (late answers and old-device merges of a
// closed attempt change its score).
Status RegradeIfClosed(db::Conn& tx, int64_t attemptId, int64_t now);

// The decoded text when `text` is a JSON string, else `text` unchanged (showing essay answers).
std::string JsonText(std::string_view text);

}  // namespace tavi::grading
