// A question as a teacher or an importer gives it, and its cleaning: trimmed and collapsed text,
// limits in characters, the rules of each type, one teacher-facing message for the first thing
// wrong. Nothing here reads the database, so an importer checks its rows with the editor's own
// rules before anything is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavi::question {

// Every validation failure; its text is the teacher-facing message.
inline constexpr Sentinel ErrInvalid{"soal tidak valid"};

inline constexpr std::string_view TypeSingle = "single_choice";
inline constexpr std::string_view TypeMultiple = "multiple_choice";
inline constexpr std::string_view TypeTrueFalse = "true_false";
inline constexpr std::string_view TypeShort = "short_answer";
inline constexpr std::string_view TypeEssay = "essay";

// The most options of a choice question and the most accepted answers of a short-answer question
// (the editor in the browser stops at the same counts).
inline constexpr int MaxOptions = 6;
inline constexpr int MaxAnswers = 10;

struct EditOption {
  int64_t id = 0;  // 0 for a new option
  std::string body;
  bool correct = false;
};

// The body of create and update.
struct QuestionInput {
  std::string type;
  std::string body;
  std::string subject;
  std::string className;
  std::string category;
  std::string format;  // "plain", "rich" or "" (plain on create, unchanged on update)
  std::vector<EditOption> options;
  std::string imageHash;
  std::vector<std::string> answers;
  bool ignoreCase = false;
  bool ignoreSpaces = false;
  std::string rubric;
  double maxScore = 0;
};

struct ImageRef {
  std::string hash;
  int64_t width = 0;
  int64_t height = 0;
};

// The cleaned input or the first validation failure (ErrInvalid with the message as its text).
Result<QuestionInput> Clean(QuestionInput in);

// Short-answer comparison form: with ignoreSpaces the words joined by one blank, then with
// ignoreCase lower-cased. With both flags off the text comes back unchanged.
std::string NormalizeShortAnswer(std::string_view s, bool ignoreCase, bool ignoreSpaces);

// The human-readable key, compared to detect key changes and written to the audit log.
std::vector<std::string> KeyText(std::string_view type, std::span<const EditOption> options,
                                 std::span<const std::string> answers, bool ignoreCase, double maxScore,
                                 bool ignoreSpaces);

// The distinct hashes of the inline image references in `texts`, in order of first appearance.
std::vector<std::string> InlineHashes(std::span<const std::string> texts);

}  // namespace tavi::question
