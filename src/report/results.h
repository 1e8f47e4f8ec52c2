// What staff read of the marks: the results table of one exam (one row per participant, one
// column per question), one attempt in detail in the order its student saw it, and the grade
// ledger of a class (one row per real, active student, one column per official exam). Everything
// here only reads, on one snapshot of the reader pool, so a table and its totals always agree.
//
// A score summary (Cell) says "selesai" only for an attempt that has stopped and been graded; a
// running attempt, or one that stopped but has no score row yet, is "mengerjakan". The ledger adds
// "bukan_peserta" for a student the exam does not concern, so that nobody looks absent from an
// exam that was never theirs.
//
// The ledger counts only what is official: simulation exams and simulation accounts never appear,
// and a make-up exam has no column of its own but fills the column of the exam it makes up for
// (an attempt at the exam itself always wins over make-up attempts).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"
#include "exam/groups.h"
#include "question/paper.h"

namespace tavi::report {

// The errors callers meet: exam::ErrExamNotFound ("ujian tidak ditemukan") for an unknown exam,
// exam::ErrAttemptNotFound ("attempt tidak ditemukan") for an unknown attempt, and these two.
inline constexpr Sentinel ErrNoClass{"kelas belum dipilih"};
inline constexpr Sentinel ErrInvalidGroup{"pilihan grup tidak valid"};

inline constexpr std::string_view StatusFinished = "selesai";
inline constexpr std::string_view StatusWorking = "mengerjakan";
inline constexpr std::string_view StatusNotParticipant = "bukan_peserta";

// What a missing or empty answer reads as.
inline constexpr std::string_view NoAnswer = "—";
// The key of an essay, which a teacher scores.
inline constexpr std::string_view EssayKey = "dikoreksi guru";
// Question bodies in the attempt detail are cut to this many characters (then "…").
inline constexpr size_t DetailBodyRunes = 160;

// The score summary of one attempt.
struct Cell {
  int64_t attemptId = 0;
  std::string status;     // StatusFinished, StatusWorking or StatusNotParticipant
  double score = 0;       // 0-100, two decimals; 0 without a score row
  double earned = 0;
  double maxPoints = 0;
  int64_t correctCount = 0;
  int64_t pendingEssays = 0;  // > 0: a provisional score
  bool makeup = false;        // the ledger's value comes from a make-up exam
  // {"attempt_id", "status", "score", "earned", "max_points", "correct_count", "pending_essays",
  // "makeup"}.
  void WriteJSON(JsonWriter& w) const;
};

// One question column of the results table.
struct ResultQuestion {
  int64_t number = 0;  // the question's position in the exam
  std::string type;
  std::string key;     // shortKey
  double points = 0;
};

// One participant of the results table.
struct ResultRow {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string roomName;  // the student's current room; "" without one
  std::optional<Cell> cell;  // none: no attempt
  // One short text per question in exam order; only when answers were asked for and the student
  // has an attempt.
  std::optional<std::vector<std::string>> answers;
};

// The finished rows of a results table: how many, and their average, highest and lowest score.
// All 0 when none has finished.
struct FinishedSummary {
  int64_t count = 0;
  double average = 0;
  double highest = 0;
  double lowest = 0;
};

struct ExamResults {
  int64_t examId = 0;
  std::string title;
  std::string subject;
  std::string groupName;  // "" without a group
  double maxPoints = 0;   // points of all the exam's questions
  int64_t gradesLockedAt = 0;
  bool simulation = false;
  std::vector<ResultQuestion> questions;  // exam order
  std::vector<ResultRow> rows;            // by class, name, participant number

  FinishedSummary Finished() const;
  // {"exam_id", "title", "subject", "group_name", "max_points", "grades_locked_at", "simulation",
  // "questions": [{"number", "type", "key", "points"}], "rows": [{"participant_no", "name",
  // "class_name", "room_name", "cell", "answers"}]}.
  void WriteJSON(JsonWriter& w) const;
};

// One question of an attempt in detail.
struct DetailItem {
  int64_t number = 0;      // the number the student saw
  int64_t bankNumber = 0;  // the question's position in the exam
  std::string type;
  std::string format;      // "plain" or "rich": how body, answer and key are to be read
  std::optional<question::ImageRef> image;  // the attached picture
  std::string body;        // cut to DetailBodyRunes characters and "…"
  std::string answer;      // answerText
  std::string key;         // keyText
  double points = 0;       // the question's points in this exam
  std::optional<double> earned;  // none until scored
  std::optional<bool> correct;   // none where it does not apply (essays, not graded yet)
  std::string note;        // the teacher's note
};

struct AttemptDetail {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string examTitle;
  Cell summary;
  std::vector<DetailItem> items;  // in the student's order
  // {"participant_no", "name", "class_name", "exam_title", "summary", "items": [{"number",
  // "bank_number", "type", "format", "image", "body", "answer", "key", "points", "earned",
  // "correct", "note"}]}.
  void WriteJSON(JsonWriter& w) const;
};

// A column of the ledger: one official exam that concerns the class.
struct LedgerExam {
  int64_t id = 0;
  std::string title;
  std::string subject;
  double maxPoints = 0;
  int64_t gradesLockedAt = 0;
};

struct LedgerRow {
  int64_t studentId = 0;  // not sent
  std::string participantNo;
  std::string name;
  std::string className;
  // Exam id (a column) -> cell. A column without an entry: a participant with no attempt yet.
  std::map<int64_t, Cell> cells;
};

struct Ledger {
  std::string className;
  std::vector<LedgerExam> exams;  // by creation, then id
  std::vector<LedgerRow> rows;    // by participant number
  // {"class_name", "exams": [{"id", "title", "subject", "max_points", "grades_locked_at"}],
  // "rows": [{"participant_no", "name", "class_name", "cells": {"<exam id>": Cell}}]}.
  void WriteJSON(JsonWriter& w) const;
};

// --- Operations ---

// The results table of the exam; with `withAnswers` every row with an attempt carries the short
// text of each answer. exam::ErrExamNotFound.
Result<ExamResults> GetExamResults(db::DB& db, int64_t examId, bool withAnswers);

// One attempt, question by question in the order its student saw them. exam::ErrAttemptNotFound.
Result<AttemptDetail> GetAttemptDetail(db::DB& db, int64_t attemptId);

// The ledger of the class over the exams the filter selects (the default: exams without a group
// and those of groups that are not archived). ErrNoClass for an empty class.
Result<Ledger> ClassLedger(db::DB& db, std::string_view className, const exam::GroupFilter& filter);

// Puts a "bukan_peserta" cell in every column where a row's student does not take part in the
// exam and has no cell yet (an attempt stays, participant or not).
Status markNonParticipants(db::Conn& c, Ledger& l);

// The "group" query value of the ledger: exam::ParseGroupFilter's rule, failing as ErrInvalidGroup.
Result<exam::GroupFilter> groupFilterFrom(std::string_view query);

// --- Building blocks ---

// The columns a Cell is read from, for a query joining attempts `a` and LEFT JOINing
// attempt_scores `sc`: id, status, whether a score row exists, score, earned, max_points,
// correct_count, pending_essays.
inline constexpr std::string_view CellColumns =
    "a.id, a.status, sc.attempt_id IS NOT NULL, sc.score, sc.earned, sc.max_points, sc.correct_count, "
    "sc.pending_essays";
// The Cell of the row `r` whose CellColumns start at column `first`.
Cell cellAt(const db::Stmt& r, int first);

// An option of a question as the texts below need it.
struct ResultOption {
  int64_t id = 0;
  int64_t position = 0;
  std::string body;
  bool correct = false;
};

// An option labelled as one student saw it: "B. Jakarta".
struct LabelledOption {
  int64_t id = 0;
  std::string letter;  // the letter the student saw
  std::string label;
  bool correct = false;
};

// The options of the exam's questions: question id -> options in position order.
Result<std::map<int64_t, std::vector<ResultOption>>> examOptions(db::Conn& c, int64_t examId);

// The label of an option in the results table: its letter by position ("A" for 1), or for a
// true/false question its text.
std::string optionLabel(std::string_view type, const ResultOption& o);

// The key of a question in one short text: "dikoreksi guru" for essays, the accepted answers of a
// short answer joined by " / ", the texts of the correct true/false options or the letters of the
// correct choices (position order) joined by ", ". `options` in position order.
std::string shortKey(std::string_view type, std::string_view answerKey, std::span<const ResultOption> options);

// One answer in the results table (`value` is the stored JSON). Typed answers as written, choices
// as their labels in position order joined by ", "; "—" for nothing. Only when `finished`: an
// essay gets "(earned/points)" or "(belum dikoreksi)" after it, any other answer of known
// correctness " ✓" or " ✗".
std::string shortAnswer(std::string_view type, std::string_view value, std::span<const ResultOption> options,
                        std::optional<bool> correct, double points, std::optional<double> earned, bool finished);

// The options of the attempt's exam, labelled with the letters its student saw and, per question,
// in the order they were shown. `options` maps question id -> options in position order.
std::map<int64_t, std::vector<LabelledOption>> optionTexts(const std::map<int64_t, std::vector<ResultOption>>& options,
                                                           const question::AttemptOrder& order);

// An answer in the attempt detail: typed text as written, choices as labels in the order shown
// joined by "; ", "—" for nothing (no value, null, blank, no known option).
std::string answerText(std::string_view type, std::optional<std::string_view> value,
                       std::span<const LabelledOption> labelled);

// A key in the attempt detail: "dikoreksi guru", accepted answers joined by " / ", or the labels
// of the correct options joined by "; ".
std::string keyText(std::string_view type, std::string_view answerKey, std::span<const LabelledOption> labelled);

// The first `runes` characters of `body` and "…" when it is longer.
std::string cutBody(std::string_view body, size_t runes = DetailBodyRunes);

}  // namespace tavi::report
