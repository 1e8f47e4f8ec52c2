// Questions from files. Every importer turns a teacher's file into items (one question each, with
// the problems the parser already found), and the items go through the bank's own validation
// (CheckItems) into a preview: each row ready or refused with its reasons. Nothing is stored here;
// the panel saves the ready rows through the bank's batch create. Every reader bounds what it
// holds: the file size, the number of questions and the length of a line are capped while
// reading, so a hostile file costs a refusal and no more memory than its own bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "question/question.h"

namespace tavi::qimport {

// The file as a whole is refused; the text is the message for the teacher.
inline constexpr Sentinel ErrFormat{"format file tidak sesuai"};

inline constexpr int64_t MaxQuestions = 2000;
// Aiken and GIFT files (and the raw workbook upload).
inline constexpr size_t MaxTextBytes = 5 * 1024 * 1024;
// One Aiken line.
inline constexpr size_t MaxLineBytes = 1024 * 1024;

// One question to check: `row` is the source row or the question's number in the file.
struct Item {
  int64_t row = 0;
  question::QuestionInput question;
  std::vector<std::string> errors;
};

// One preview row: ok with the cleaned question, or the reasons and the values read so far.
struct Row {
  int64_t row = 0;
  bool ok = false;
  std::vector<std::string> errors;
  question::QuestionInput question;
};

struct Preview {
  std::vector<Row> rows;
  int64_t read = 0;
  int64_t failed = 0;
};

// Runs every item without errors of its own through the bank's validation. More than
// MaxQuestions items: ErrFormat. A failure other than a validation one aborts the check.
Result<Preview> CheckItems(std::vector<Item> items);

// The category given for a whole import, cleaned as the bank cleans categories; a validation
// error (question::ErrInvalid) when it is too long.
Result<std::string> ImportCategory(std::string_view raw);

// Sets the category of every row (failed ones included) when `category` is not empty.
void ApplyCategory(Preview& p, std::string_view category);

// The text of an uploaded text file: at most MaxTextBytes (ErrFormat "Ukuran file maksimal 5
// MB."), a leading byte-order mark dropped, UTF-16 with its mark and Windows-1252 text converted
// to UTF-8. Bytes that are neither (a binary file) give ErrFormat with `notTextMessage`.
Result<std::string> ReadTextFile(std::string_view data, std::string_view notTextMessage);

// Aiken (multiple choice only): the preview of the file's questions, with the request's subject,
// class and (when not empty) category.
Result<Preview> ParseAiken(std::string_view data, std::string_view subject, std::string_view className,
                           std::string_view category);

// GIFT (a subset: choices, short answers, true/false, essays), the same way.
Result<Preview> ParseGIFT(std::string_view data, std::string_view subject, std::string_view className,
                          std::string_view category);

// The question blocks of a GIFT text (comments and category lines dropped); ErrFormat past
// MaxQuestions blocks.
Result<std::vector<std::string>> GiftBlocks(std::string_view text);

// One GIFT block as a question; the error text (empty when none) says why it cannot be imported,
// and the question is filled as far as it was read.
question::QuestionInput ParseGIFTQuestion(std::string_view block, std::string& error);

// --- Spreadsheets (the template's "Soal" sheet: A No, B Tipe, C Mapel, D Kelas, E Teks soal,
// F-K Pilihan A-F, L Kunci, M Skor maks, N Rubrik, O Kategori) ---

inline constexpr size_t SheetColumns = 15;  // A-O

// Whether the header row (cells from A) names the template's Tipe, Teks soal and Kunci columns.
bool HeaderOK(const std::vector<std::string>& cells);

// One question row (cells from A); the row number is left to the caller.
Row ParseRow(const std::vector<std::string>& cells);

// The option indexes (0-5) a key names ("B", "a;c", "A, C"), in first-appearance order; `error`
// says why the key is refused ("" when it is not).
std::vector<int> KeyLetters(std::string_view key, bool multiple, std::string& error);

// The preview of an uploaded question workbook (the "Soal" sheet, else the first). ErrFormat when
// the file is no readable workbook, its header is not the template's, or it holds more than
// MaxQuestions question rows (the read stops at the first one too many).
Result<Preview> ParseExcel(std::string_view bytes);

// The template workbook: the "Soal" sheet with five example questions (one per type), a drop-down
// of type labels, and the "Petunjuk" sheet. `now` stamps the document properties.
Result<std::string> Template(int64_t now);

// --- Response shapes ---
void WriteQuestionInput(JsonWriter& w, const question::QuestionInput& q);
// {"rows": [...], "read": n, "failed": n}
void WritePreview(JsonWriter& w, const Preview& p);

}  // namespace tavi::qimport
