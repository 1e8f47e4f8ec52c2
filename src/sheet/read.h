// Reading uploaded .xlsx workbooks. An upload is untrusted: it may be a zip bomb, an XML bomb, a
// renamed CSV, an encrypted file or a workbook with a row at 1,048,576. The reader opens the zip
// from the uploaded bytes, streams the XML parts through a parser that refuses any DOCTYPE, counts
// the bytes it actually inflates (never trusting a declared size) and stops at fixed caps, so a
// hostile file costs a bounded amount of memory and time and ends in a clear error.
//
// What real programs write is accepted: the transitional and the Strict namespaces under any
// prefix, rows and cells without references, shared and inline strings with rich-text runs
// (phonetic runs skipped), _xHHHH_ escapes, booleans, error cells, formulas by their cached value
// and sparse rows far down the sheet (rows are handed over with their numbers; gaps cost nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavi::sheet {

// Not a workbook we can read: not a zip, an encrypted file, .xls, .ods, a CSV renamed .xlsx, a
// zip without a workbook, broken XML or a DOCTYPE in a part.
inline constexpr Sentinel ErrNotWorkbook{"bukan file xlsx"};
// A part inflates past its cap, the archive has too many entries, or the kept text grows past its
// cap: a workbook far larger than any school's (or a bomb).
inline constexpr Sentinel ErrTooLarge{"file xlsx terlalu besar"};

// Caps of one read. The defaults fit every workbook a school uploads by a wide margin.
struct Limits {
  size_t sheetBytes = 32u << 20;          // inflated bytes of the chosen sheet
  size_t sharedStringBytes = 32u << 20;   // inflated bytes of the shared strings
  size_t smallPartBytes = 1u << 20;       // workbook, relationships
  size_t entries = 10'000;                // entries in the archive
  size_t keptTextBytes = 16u << 20;       // decoded text of all kept cells together
};

// The largest row and column numbers a sheet can have.
inline constexpr int64_t MaxRow = 1'048'576;
inline constexpr int MaxColumn = 16'384;

enum class CellType { Empty, Text, Number, Bool, Error };

// One cell as the spreadsheet shows it. Numbers read as text with 15 significant digits (a key
// typed 0.3 and stored as 0.29999999999999999 reads "0.3"), integers below 10^15 without an
// exponent; booleans read "TRUE" or "FALSE"; error cells their code ("#DIV/0!").
struct Cell {
  CellType type = CellType::Empty;
  std::string text;
  std::string raw;  // a number's text as stored in the file, "" for other types

  // A number whose stored form has more than 15 digits before the point or an exponent: the
  // spreadsheet program has already rounded it, so it is not what was typed (a long participant
  // number typed into a number cell).
  bool RoundedNumber() const;
};

// One row that holds at least one non-empty kept cell. `cells` has exactly `columns` entries
// (Options), the missing ones Empty.
struct Row {
  int64_t number = 0;  // 1-based, as the spreadsheet numbers it
  std::vector<Cell> cells;

  // The text of column `col` (0 = A), "" past the end.
  const std::string& Text(size_t col) const;
};

struct Options {
  // Sheet names to look for, in order (exact match); when none exists, the first visible sheet
  // (the first sheet when all are hidden).
  std::vector<std::string> sheetNames;
  // Columns kept per row, from A; the others are skipped without decoding their text.
  size_t columns = 16;
  Limits limits;
};

// Called for every row in sheet order; an error stops the read and is returned as it is.
using RowFunc = std::function<Status(Row&& row)>;

// Reads one sheet of the workbook in `bytes`. ErrNotWorkbook, ErrTooLarge, or the callback's error.
Status ReadRows(std::string_view bytes, const Options& options, const RowFunc& onRow);

// The names of the workbook's sheets in order (hidden ones included). ErrNotWorkbook, ErrTooLarge.
Result<std::vector<std::string>> SheetNames(std::string_view bytes, const Limits& limits = {});

// Formats a number as the spreadsheet shows it in a General cell (see Cell).
std::string FormatNumber(double value);

}  // namespace tavi::sheet
