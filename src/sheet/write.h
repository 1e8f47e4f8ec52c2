// Writing workbooks: the templates and exports the system hands out. A Workbook is built in memory
// (sheets, cells, styles, layout) and turned into .xlsx bytes in one call; nothing of the writing
// library shows here.
//
// Every text goes in as a string cell, never as a formula: a student named "=HYPERLINK(...)" or a
// phone number "+62..." stays text. Texts are cut to the 32,767 UTF-16 units a cell holds (ending
// in "…"), control characters other than tab and line breaks are dropped, and invalid UTF-8 is
// replaced. Sheet names are made safe and unique: the characters : \ / ? * [ ] become "-", the
// name is trimmed and cut to 31 UTF-16 units, apostrophes at either end go, "History" (reserved
// by Excel) and names already taken (without regard to case) get " (2)", " (3)", ...
//
// The writing library in this version writes only to files: Bytes() writes into a private folder
// (mode 0700, files 0600, the library's own temporary files there too) and removes it on every
// path, failures included.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavi::sheet {

// A cell style; equal styles are shared in the written file.
struct Style {
  bool bold = false;
  bool italic = false;
  double fontSize = 0;        // 0: the default size
  std::string fontName;       // "": the default font
  uint32_t fontColor = 0;     // 0xRRGGBB; 0: the default colour
  uint32_t fill = 0;          // solid fill 0xRRGGBB; 0: no fill
  bool center = false;        // centred horizontally and vertically
  bool wrap = false;          // wrapped text
  bool top = false;           // aligned to the top
  int numFormat = -1;         // a built-in number format (49 = text); -1: General

  bool operator==(const Style&) const = default;
};

// Built-in number format 49: text ("@"), so that numbers typed later keep their leading zeros.
inline constexpr int TextFormat = 49;

using StyleId = int;  // 0 is the default style
inline constexpr StyleId DefaultStyle = 0;

class Workbook;

// One sheet of a Workbook; rows and columns count from 0 (A1 = 0, 0).
class Sheet {
 public:
  const std::string& Name() const { return name_; }

  void Text(int row, int col, std::string_view text, StyleId style = DefaultStyle);
  void Number(int row, int col, double value, StyleId style = DefaultStyle);
  // Several texts side by side from (row, col).
  void Texts(int row, int col, const std::vector<std::string>& texts, StyleId style = DefaultStyle);
  // A style on cells that stay empty (a header band, a note row).
  void Blank(int row, int col, StyleId style);
  // Merges the range and writes `text` into it.
  void Merge(int firstRow, int firstCol, int lastRow, int lastCol, std::string_view text,
             StyleId style = DefaultStyle);
  void ColumnWidth(int firstCol, int lastCol, double width, StyleId style = DefaultStyle);
  void RowHeight(int row, double height);
  // Freezes the rows above `row` and the columns left of `col` (the scrolling part starts there).
  void Freeze(int row, int col);
  void AutoFilter(int firstRow, int firstCol, int lastRow, int lastCol);
  // A drop-down list on the range; blank cells are allowed.
  void ListValidation(int firstRow, int firstCol, int lastRow, int lastCol, std::vector<std::string> items);

 private:
  friend class Workbook;
  // One recorded call, replayed when the workbook is written.
  struct Item {
    enum Kind { TextCell, NumberCell, BlankCell, MergeRange, Column, Height, Validation } kind;
    int row = 0, col = 0, lastRow = 0, lastCol = 0;
    double number = 0;
    std::string text;
    StyleId style = DefaultStyle;
    std::vector<std::string> list;
  };
  explicit Sheet(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::vector<Item> items_;
  std::optional<std::pair<int, int>> freeze_;
  std::optional<std::array<int, 4>> filter_;
};

class Workbook {
 public:
  // `created` (Unix ms) is the creation time written into the document properties, which keeps
  // the bytes of equal workbooks equal.
  explicit Workbook(int64_t created);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  Workbook(Workbook&&) noexcept = default;
  Workbook& operator=(Workbook&&) noexcept = default;

  // Adds a sheet under a safe, unique form of `name` (see above); the first sheet added is active
  // unless Activate says otherwise.
  Sheet& AddSheet(std::string_view name);
  void Activate(const Sheet& sheet);
  StyleId AddStyle(const Style& style);

  // The workbook as .xlsx bytes.
  Result<std::string> Bytes() const;

 private:
  int64_t created_;
  std::vector<std::unique_ptr<Sheet>> sheets_;
  std::vector<Style> styles_;  // index = StyleId - 1
  size_t active_ = 0;
};

// The safe, unique sheet name for `name` when `taken` are in use already (see above).
std::string SheetName(std::string_view name, const std::vector<std::string>& taken);

// The text a cell receives for `text`: control characters other than tab and line breaks dropped,
// invalid UTF-8 replaced, cut to 32,767 UTF-16 units ending in "…".
std::string CellText(std::string_view text);

// The folder under which Bytes() makes its private folders: the system's temporary folder until
// set. Setting it (the server sets a folder of its data folder) removes what an earlier run left
// there after a crash.
// `removeLeftovers` false only sets the folder: a folder shared with other processes (the system's
// temporary folder) must never be swept, or their workbooks being written would vanish.
void SetScratchFolder(const std::filesystem::path& folder, bool removeLeftovers = true);

// "<kind>-<label>-<YYYY-MM-DD>.xlsx": every run of characters other than A-Z, a-z, 0-9, "_" and
// "-" in the label becomes one "_"; the date is `now`'s day in the school's time zone.
std::string FileName(std::string_view kind, std::string_view label, int64_t now);

// The content type of an .xlsx workbook.
inline constexpr std::string_view ContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

}  // namespace tavi::sheet
