/*
 * Builds .xlsx files with libxlsxwriter and cleans the text and sheet names that go into them. A
 * Sheet only records its cells, merges, widths, heights and validations as items in call order.
 * Workbook::Bytes replays those items into a library workbook that is written to a file in a fresh
 * private folder, then reads the file back into memory. The folder is removed when Bytes returns.
 * The base of those folders is shared state: SetScratchFolder sets it and scratchBase reads it
 * under a mutex.
 */
#include "sheet/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/core.h>

#include "base/fsfault.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "config/zone.h"

namespace tavi::sheet {

namespace {

// The longest cell text kept, counted in UTF-16 units as the spreadsheet counts them.
constexpr size_t maxCellUnits = 32'767;
constexpr size_t maxSheetUnits = 31;
// Every private folder's name starts with this, so SetScratchFolder can find leftovers by it.
constexpr std::string_view scratchPrefix = "xlsx-";

// Guards scratchFolder, which SetScratchFolder writes and every Bytes call reads through
// scratchBase.
std::mutex scratchMu;
std::filesystem::path scratchFolder;  // empty: the system's temporary folder

// Characters outside the Basic Multilingual Plane take a surrogate pair, so U+1F600 counts 2 and
// "é" counts 1.
size_t utf16Units(char32_t r) { return r >= 0x10000 ? 2 : 1; }

// Appends `r` unless it is a C0 control other than tab and line breaks.
void appendCellRune(std::string& out, char32_t r) {
  // XML 1.0 forbids these controls in a part, so U+0007 is dropped while tab, LF and CR stay.
  if (r < 0x20 && r != '\t' && r != '\n' && r != '\r') return;
  text::AppendRune(out, r);
}

// Cuts `s` to at most `units` UTF-16 units, never inside a character.
std::string cutUnits(std::string_view s, size_t units) {
  // Stops at the first character that would not fit, so "a😀" cut to 2 units gives "a": 1 + 2 = 3 >
  // 2.
  std::string out;
  size_t used = 0;
  while (!s.empty()) {
    size_t len = 0;
    const char32_t r = text::DecodeRune(s, len);
    if (used + utf16Units(r) > units) break;
    used += utf16Units(r);
    out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

size_t countUnits(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t len = 0;
    n += utf16Units(text::DecodeRune(s, len));
    s.remove_prefix(len);
  }
  return n;
}

// Uses the configured folder, otherwise the system temporary folder, and falls back to /tmp when
// that lookup fails.
std::filesystem::path scratchBase() {
  std::lock_guard lock(scratchMu);
  if (!scratchFolder.empty()) return scratchFolder;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

// A private folder (mode 0700) for one write, removed with its contents when this goes away.
class PrivateFolder {
 public:
  // An error creating the base is ignored here because mkdtemp then fails and reports it. mkdtemp
  // fills in the XXXXXX and creates the folder with mode 0700.
  static Result<PrivateFolder> Make() {
    const auto base = scratchBase();
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string tmpl = (base / (std::string(scratchPrefix) + "XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      return Fail(Errorf("folder sementara xlsx di {} tidak bisa dibuat: {}", base.string(), std::strerror(errno)));
    }
    PrivateFolder f;
    f.path_ = tmpl;
    return f;
  }
  PrivateFolder() = default;
  // The moved-from object is left with an empty path, so only one destructor removes the folder.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  // A failed removal is only logged, since a destructor cannot return an error.
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) log::Printf("error: folder sementara xlsx {} tidak bisa dihapus: {}", path_.string(), ec.message());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Frees the workbook on early returns, until workbook_close takes it over.
struct WorkbookFree {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

Error lxwError(std::string_view what, lxw_error e) {
  return Errorf("xlsx: {}: {}", what, lxw_strerror(e));
}

// Only fields that are set change the format: a zero color or fill and a negative numFormat keep
// the library default. With both center and top set, the later call leaves the vertical alignment
// at top.
lxw_format* makeFormat(lxw_workbook* wb, const Style& s) {
  lxw_format* f = workbook_add_format(wb);
  if (f == nullptr) return nullptr;
  if (s.bold) format_set_bold(f);
  if (s.italic) format_set_italic(f);
  if (s.fontSize > 0) format_set_font_size(f, s.fontSize);
  if (!s.fontName.empty()) format_set_font_name(f, s.fontName.c_str());
  if (s.fontColor != 0) format_set_font_color(f, s.fontColor);
  if (s.fill != 0) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, s.fill);
  }
  if (s.center) {
    format_set_align(f, LXW_ALIGN_CENTER);
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  }
  if (s.top) format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  if (s.wrap) format_set_text_wrap(f);
  if (s.numFormat >= 0) format_set_num_format_index(f, static_cast<uint8_t>(s.numFormat));
  return f;
}

// Reads the whole file into a string. bad() catches a failed read after a successful open.
Result<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(Errorf("xlsx: {} tidak bisa dibaca", p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("xlsx: {} gagal dibaca", p.string()));
  return std::move(ss).str();
}

}  // namespace

// Invalid bytes become U+FFFD and controls are dropped. Text over 32,767 units is cut to 32,766
// units plus "…" (one unit), so the result is exactly at the cap.
std::string CellText(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  while (!in.empty()) {
    size_t len = 0;
    const char32_t r = text::DecodeRune(in, len);  // invalid bytes decode as U+FFFD
    appendCellRune(clean, r);
    in.remove_prefix(len);
  }
  if (countUnits(clean) <= maxCellUnits) return clean;
  return cutUnits(clean, maxCellUnits - 1) + "…";
}

// Cleans the name for the spreadsheet, then makes it unique against `taken` without regard to
// case.
std::string SheetName(std::string_view name, const std::vector<std::string>& taken) {
  auto safe = [](std::string_view in, size_t units) {
    std::string s;
    while (!in.empty()) {
      size_t len = 0;
      const char32_t r = text::DecodeRune(in, len);
      in.remove_prefix(len);
      if (r < 0x20) continue;
      if (r == ':' || r == '\\' || r == '/' || r == '?' || r == '*' || r == '[' || r == ']') {
        s += '-';
      } else {
        text::AppendRune(s, r);
      }
    }
    // Cutting can expose a trailing space or quote, and stripping those can change the length
    // again. The loop repeats until a pass removes nothing. For example, "'Nilai'" becomes
    // "Nilai".
    std::string out(text::TrimSpace(s));
    for (;;) {
      out = cutUnits(out, units);
      std::string_view v(out);
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      v = text::TrimSpace(v);
      if (v.size() == out.size()) break;
      out = std::string(v);
    }
    return out;
  };
  std::string base = safe(name, maxSheetUnits);
  // A name that cleans to nothing, such as "   " or "''", becomes "Sheet".
  if (base.empty()) base = "Sheet";
  auto isTaken = [&](std::string_view candidate) {
    // "History" counts as taken in any case, so no sheet gets that name.
    if (text::EqualFold(candidate, "History")) return true;
    for (const auto& t : taken) {
      if (text::EqualFold(t, candidate)) return true;
    }
    return false;
  };
  if (!isTaken(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = fmt::format(" ({})", n);
    // The stem is cut so that stem and suffix fit 31 units: with " (2)" (4 units) the stem keeps
    // at most 27. It is cleaned again because the cut can leave a trailing space.
    std::string stem = safe(base, maxSheetUnits - suffix.size());
    if (stem.empty()) stem = "Sheet";
    std::string candidate = stem + suffix;
    if (!isTaken(candidate)) return candidate;
  }
}

// Each call appends one Item of kind, first cell, last cell, number, text, style and list. Bytes
// applies them in this order, so a later item for the same cell is written last.
void Sheet::Text(int row, int col, std::string_view text, StyleId style) {
  items_.push_back(Item{Item::TextCell, row, col, row, col, 0, CellText(text), style, {}});
}
void Sheet::Number(int row, int col, double value, StyleId style) {
  items_.push_back(Item{Item::NumberCell, row, col, row, col, value, {}, style, {}});
}
void Sheet::Texts(int row, int col, const std::vector<std::string>& texts, StyleId style) {
  for (size_t i = 0; i < texts.size(); ++i) Text(row, col + static_cast<int>(i), texts[i], style);
}
void Sheet::Blank(int row, int col, StyleId style) {
  items_.push_back(Item{Item::BlankCell, row, col, row, col, 0, {}, style, {}});
}
void Sheet::Merge(int firstRow, int firstCol, int lastRow, int lastCol, std::string_view text, StyleId style) {
  items_.push_back(Item{Item::MergeRange, firstRow, firstCol, lastRow, lastCol, 0, CellText(text), style, {}});
}
// The width travels in the number field. The row fields stay 0.
void Sheet::ColumnWidth(int firstCol, int lastCol, double width, StyleId style) {
  items_.push_back(Item{Item::Column, 0, firstCol, 0, lastCol, width, {}, style, {}});
}
void Sheet::RowHeight(int row, double height) {
  items_.push_back(Item{Item::Height, row, 0, row, 0, height, {}, DefaultStyle, {}});
}
// Only the last Freeze and the last AutoFilter call count.
void Sheet::Freeze(int row, int col) { freeze_ = std::pair{row, col}; }
void Sheet::AutoFilter(int firstRow, int firstCol, int lastRow, int lastCol) {
  filter_ = std::array<int, 4>{firstRow, firstCol, lastRow, lastCol};
}
void Sheet::ListValidation(int firstRow, int firstCol, int lastRow, int lastCol, std::vector<std::string> items) {
  for (auto& s : items) s = CellText(s);
  items_.push_back(Item{Item::Validation, firstRow, firstCol, lastRow, lastCol, 0, {}, DefaultStyle, std::move(items)});
}

// `created` is in milliseconds: Bytes divides it by 1000 for the document properties.
Workbook::Workbook(int64_t created) : created_(created) {}
Workbook::~Workbook() = default;

// The name is made unique against the sheets already added. Sheets are held by unique_ptr, so the
// returned reference stays valid as more are added.
Sheet& Workbook::AddSheet(std::string_view name) {
  std::vector<std::string> taken;
  for (const auto& s : sheets_) taken.push_back(s->name_);
  sheets_.push_back(std::unique_ptr<Sheet>(new Sheet(SheetName(name, taken))));
  return *sheets_.back();
}

// Matches by address. A sheet from another workbook leaves the active sheet unchanged.
void Workbook::Activate(const Sheet& sheet) {
  for (size_t i = 0; i < sheets_.size(); ++i) {
    if (sheets_[i].get() == &sheet) active_ = i;
  }
}

// Equal styles share one id. Ids start at 1 because 0 means the library default: the first style
// gets 1, and adding it again returns 1.
StyleId Workbook::AddStyle(const Style& style) {
  for (size_t i = 0; i < styles_.size(); ++i) {
    if (styles_[i] == style) return static_cast<StyleId>(i + 1);
  }
  styles_.push_back(style);
  return static_cast<StyleId>(styles_.size());
}

Result<std::string> Workbook::Bytes() const {
  auto folder = PrivateFolder::Make();
  if (!folder) return Fail(folder.error());
  const auto file = folder->path() / "book.xlsx";
  // The library opens the file with fopen, whose mode follows the umask: create it 0600 first.
  {
    // O_EXCL guarantees a fresh file that nobody else created in the folder.
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("xlsx: {} tidak bisa dibuat: {}", file.string(), std::strerror(errno)));
    ::close(fd);
  }
  // opts.tmpdir points into this string, which must outlive the workbook. The library's own
  // temporary files also land in the private folder.
  std::string tmpdir = folder->path().string();
  lxw_workbook_options opts{};
  // Without constant-memory mode the library keeps cells in memory, so items need not come in row
  // order.
  opts.constant_memory = LXW_FALSE;
  opts.tmpdir = tmpdir.data();
  opts.use_zip64 = LXW_FALSE;
  std::unique_ptr<lxw_workbook, WorkbookFree> wb(workbook_new_opt(file.c_str(), &opts));
  if (!wb) return Fail(Error("xlsx: workbook tidak bisa dibuat"));

  lxw_doc_properties props{};
  props.created = static_cast<time_t>(created_ / 1000);
  if (auto e = workbook_set_properties(wb.get(), &props); e != LXW_NO_ERROR) return Fail(lxwError("properti", e));

  // Slot 0 stays nullptr, so a StyleId indexes `formats` directly.
  std::vector<lxw_format*> formats{nullptr};
  for (const auto& s : styles_) {
    lxw_format* f = makeFormat(wb.get(), s);
    if (f == nullptr) return Fail(Error("xlsx: gaya sel tidak bisa dibuat"));
    formats.push_back(f);
  }
  // An unknown id or 0 gives nullptr, which is the library default format.
  auto fmtOf = [&](StyleId id) -> lxw_format* {
    return id > 0 && static_cast<size_t>(id) < formats.size() ? formats[static_cast<size_t>(id)] : nullptr;
  };

  std::vector<lxw_worksheet*> sheets;
  for (const auto& sp : sheets_) {
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), sp->name_.c_str());
    if (ws == nullptr) return Fail(Errorf("xlsx: sheet {} tidak bisa dibuat", text::Quote(sp->name_)));
    sheets.push_back(ws);
    for (const auto& it : sp->items_) {
      lxw_error e = LXW_NO_ERROR;
      const auto r = static_cast<lxw_row_t>(it.row);
      const auto c = static_cast<lxw_col_t>(it.col);
      switch (it.kind) {
        case Sheet::Item::TextCell:
          // An empty string would be dropped by the library; an empty cell with its style is what
          // the reader of the file sees either way.
          e = it.text.empty() ? worksheet_write_blank(ws, r, c, fmtOf(it.style))
                              : worksheet_write_string(ws, r, c, it.text.c_str(), fmtOf(it.style));
          break;
        case Sheet::Item::NumberCell:
          e = worksheet_write_number(ws, r, c, it.number, fmtOf(it.style));
          break;
        case Sheet::Item::BlankCell:
          e = worksheet_write_blank(ws, r, c, fmtOf(it.style));
          break;
        case Sheet::Item::MergeRange:
          e = worksheet_merge_range(ws, r, c, static_cast<lxw_row_t>(it.lastRow), static_cast<lxw_col_t>(it.lastCol),
                                    it.text.c_str(), fmtOf(it.style));
          break;
        case Sheet::Item::Column:
          // One entry per column: some readers (openpyxl among them) see only the first column
          // of a range entry.
          for (int col = it.col; col <= it.lastCol && e == LXW_NO_ERROR; ++col) {
            e = worksheet_set_column(ws, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col), it.number,
                                     fmtOf(it.style));
          }
          break;
        case Sheet::Item::Height:
          e = worksheet_set_row(ws, r, it.number, nullptr);
          break;
        case Sheet::Item::Validation: {
          // The library expects a null-terminated array. The strings stay owned by the item for
          // the whole call.
          std::vector<char*> list;
          for (const auto& s : it.list) list.push_back(const_cast<char*>(s.c_str()));
          list.push_back(nullptr);
          lxw_data_validation dv{};
          dv.validate = LXW_VALIDATION_TYPE_LIST;
          dv.ignore_blank = LXW_VALIDATION_ON;
          dv.value_list = list.data();
          e = worksheet_data_validation_range(ws, r, c, static_cast<lxw_row_t>(it.lastRow),
                                              static_cast<lxw_col_t>(it.lastCol), &dv);
          break;
        }
      }
      // The first failing item stops the write, and the unique_ptr frees the workbook.
      if (e != LXW_NO_ERROR) return Fail(lxwError(fmt::format("sheet {}", text::Quote(sp->name_)), e));
    }
    if (sp->freeze_) {
      worksheet_freeze_panes(ws, static_cast<lxw_row_t>(sp->freeze_->first), static_cast<lxw_col_t>(sp->freeze_->second));
    }
    if (sp->filter_) {
      const auto& f = *sp->filter_;
      if (auto e = worksheet_autofilter(ws, static_cast<lxw_row_t>(f[0]), static_cast<lxw_col_t>(f[1]),
                                        static_cast<lxw_row_t>(f[2]), static_cast<lxw_col_t>(f[3]));
          e != LXW_NO_ERROR) {
        return Fail(lxwError("filter", e));
      }
    }
  }
  if (sheets.empty()) return Fail(Error("xlsx: workbook tanpa sheet"));
  // An out-of-range active_ falls back to the first sheet.
  worksheet_activate(sheets[active_ < sheets.size() ? active_ : 0]);

  // workbook_close writes the file and frees the workbook whatever happens.
  const lxw_error closed = workbook_close(wb.release());
  if (closed != LXW_NO_ERROR) return Fail(lxwError("menulis file", closed));
  // The writer reports a full disk only as a generic failure; tests make it fail here instead.
  if (const int e = fsfault::Injected(fsfault::Op::Write, file.string()); e != 0) {
    return Fail(Errorf("xlsx: menulis file: {}", OSErrorText(e)));
  }
  // The private folder and the file are removed when `folder` goes out of scope, after the bytes
  // are read.
  return readFile(file);
}

// Later writes create their folders under `folder`.
void SetScratchFolder(const std::filesystem::path& folder, bool removeLeftovers) {
  {
    std::lock_guard lock(scratchMu);
    scratchFolder = folder;
  }
  if (!removeLeftovers) return;
  // A crash while a workbook was being written leaves its private folder behind.
  std::error_code ec;
  // Every entry whose name starts with the scratch prefix is removed, and each failure is logged
  // before moving on.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!text::HasPrefix(name, scratchPrefix)) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
    if (rm) log::Printf("error: sisa folder sementara xlsx {} tidak bisa dihapus: {}", entry.path().string(), rm.message());
  }
}

// Keeps ASCII letters, digits, '_' and '-'. Each run of other bytes, including all the bytes of a
// multibyte character, becomes one '_', so "Kelas 7 / A" becomes "Kelas_7_A". The date is the
// civil date of `now` from zone::In, giving "kind-label-YYYY-MM-DD.xlsx".
std::string FileName(std::string_view kind, std::string_view label, int64_t now) {
  std::string clean;
  bool inRun = false;
  for (char c : label) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      clean += c;
      inRun = false;
    } else if (!inRun) {
      clean += '_';
      inRun = true;
    }
  }
  const zone::Civil d = zone::In(now);
  return fmt::format("{}-{}-{:04d}-{:02d}-{:02d}.xlsx", kind, clean, d.year, d.month, d.day);
}

}  // namespace tavi::sheet
