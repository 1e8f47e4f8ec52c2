// The report workbooks: one exam's results (scores and every answer), the grade ledger of a class,
// the recap of an exam group (one sheet per exam) and a student's evidence. Each is built in
// memory and returned as .xlsx bytes; times are written in the school's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "exam/groups.h"
#include "report/evidence.h"
#include "report/results.h"

namespace tavi::report {

// The group recap's choice selects no official exam.
inline constexpr Sentinel ErrNoExamsInChoice{"tidak ada ujian pada pilihan grup ini"};
inline constexpr Sentinel ErrGroupNotFound{"grup tidak ditemukan"};

// A score column's number and the note beside it ("belum", "—", "mengerjakan", "sementara (1
// esai)", "susulan", ...).
struct ExcelCell {
  std::optional<double> number;
  std::string text;
};
ExcelCell excelCell(const std::optional<Cell>& cell);

// "<subject>[ · Grup: <group>][ · SIMULASI (bukan nilai resmi)]".
std::string heading(const ExamResults& results);
// Whether the marks are final, and since when.
std::string lockLine(const ExamResults& results);

// The workbook of one exam's results; `results` read with answers.
Result<std::string> ExamExcel(int64_t now, const ExamResults& results);
// The ledger of one class.
Result<std::string> LedgerExcel(const Ledger& ledger, int64_t now);

struct GroupWorkbook {
  std::string bytes;
  std::string label;  // the group's name, "tanpa grup" or "semua grup"
};
// The recap of the official exams the group choice selects, make-up scores in the columns of the
// exams they make up for. ErrGroupNotFound, ErrNoExamsInChoice.
Result<GroupWorkbook> GroupExcel(db::DB& db, const exam::GroupFilter& filter, int64_t now);

// A student's evidence as two sheets: every received answer, and the activity.
Result<std::string> EvidenceExcel(int64_t now, const Evidence& evidence);

}  // namespace tavi::report
