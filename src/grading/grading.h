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
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "system/jobs.h"

namespace tavi::grading {

// The audit action written when a teacher's essay score lapses because the answer changed.
inline constexpr std::string_view ActionEssayDropped = "nilai.esai_gugur";

// The outcome of grading one attempt (its summary row).
struct Grade {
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
Result<Grade> GradeAttempt(db::Conn& tx, int64_t attemptId, int64_t now);

// Grades the attempt unless it is still in progress (late answers and old-device merges of a
// closed attempt change its score).
Status RegradeIfClosed(db::Conn& tx, int64_t attemptId, int64_t now);

// The decoded text when `text` is a JSON string, else `text` unchanged (showing essay answers).
std::string JsonText(std::string_view text);

// ---- Essay grading ----

// The exam's grades are final: no teacher score, no regrading, no decision on answers.
inline constexpr Sentinel ErrGradesLocked{"nilai ujian ini sudah dikunci"};
// No essay answer of a finished attempt with that attempt and question (or it is blank).
inline constexpr Sentinel ErrEssayNotFound{"jawaban esai tidak ditemukan atau ujian siswa belum selesai"};
// A score outside 0..points or not a half step, or a note over 1000 characters.
inline constexpr Sentinel ErrScoreOutOfRange{"nilai di luar rentang"};
// The answer is no longer the text the teacher opened (a late answer accepted, a device merged).
inline constexpr Sentinel ErrEssayChanged{"jawaban esai berubah setelah dibuka"};

inline constexpr int MaxEssayNote = 1000;

// One essay question of an exam with the counts of its answers that need or have a teacher score.
struct EssayQuestion {
  int64_t examId = 0;
  std::string examTitle;
  int64_t questionId = 0;
  int64_t number = 0;  // the question's position in the exam
  std::string body;
  std::string format;  // "plain" or "rich"
  std::string rubric;
  double points = 0;
  int64_t answered = 0;  // answers needing or having a teacher score
  int64_t graded = 0;    // answers with a teacher score
  void WriteJSON(JsonWriter& w) const;
};

// One answer to an essay question as the teacher reads it.
struct EssayAnswer {
  int64_t attemptId = 0;
  std::string participantNo;
  std::string name;
  std::string className;
  std::string text;               // the essay decoded from its JSON string ("" when there is none)
  std::optional<double> earned;   // null until scored
  std::string note;
  std::string gradedBy;
  double score = 0;               // the attempt's current percentage score
  std::string version;            // "answer_version": names the text read, sent back with the score
  void WriteJSON(JsonWriter& w) const;
};

// What a teacher sends for one answer.
struct EssayScore {
  int64_t attemptId = 0;
  int64_t questionId = 0;
  double earned = 0;
  std::string note;     // trimmed by the caller
  std::string version;  // the answer_version the teacher read; empty: not checked
};

// Every essay question of every exam, by exam title, then position (read pool).
Result<std::vector<EssayQuestion>> ListEssayQuestions(db::DB& db);
// The answers of finished attempts of the exam to the question that need or have a teacher score,
// by participant number (read pool).
Result<std::vector<EssayAnswer>> ListEssayAnswers(db::DB& db, int64_t examId, int64_t questionId);
// Stores a teacher's score and note, regrades the attempt and audits "nilai.esai"; returns the
// attempt's new grade. ErrGradesLocked, ErrEssayNotFound, ErrScoreOutOfRange (wrapped with what is
// allowed), ErrEssayChanged.
Result<Grade> GradeEssay(db::DB& db, std::string_view teacher, const EssayScore& in, int64_t now);
// Whether `earned` may be given for a question worth `points`: 0..points in half steps, or the
// points exactly (weights such as 0.3 or 2.25 must allow full marks).
bool ValidEssayScore(double earned, double points);
// The answer_version of an official answer text.
std::string AnswerVersion(std::string_view value);

// ---- The regrade queue ----
//
// A changed answer key puts the finished attempts that used the question into regrade_queue in the
// same transaction; the background job works the queue off in short transactions, so a key used by
// thousands of attempts never holds the writer for long. Entries of grade-locked exams wait,
// untouched, until the lock is lifted.

// Attempts regraded per transaction, and transactions per run of the job.
inline constexpr int64_t QueueBatch = 200;
inline constexpr int64_t QueuePasses = 10;

struct QueueOutcome {
  int64_t regraded = 0;                    // attempts regraded and taken off the queue
  int64_t waiting = 0;                     // entries still queued (grade-locked exams left out)
  std::vector<system::JobFailure> failed;  // attempts that could not be graded: moved to the back
};

// Regrades up to `limit` queued attempts, oldest entry first, in one write transaction. Each attempt
// is graded in a savepoint of its own: one that fails is rolled back, moved behind every other entry
// and reported, while the rest of the batch is graded. An error means the batch could not run.
Result<QueueOutcome> ProcessQueue(db::DB& db, int64_t now, int64_t limit);

// Queue entries whose exam is not grade-locked (read pool).
Result<int64_t> PendingRegrade(db::DB& db);

// The background job: up to QueuePasses batches of QueueBatch while entries remain and the last
// batch regraded any; returns the number regraded. Attempts that fail to grade are logged, each at
// most once every few minutes.
system::Job RegradeQueueJob(db::DB& db);

}  // namespace tavi::grading
