/*
 * Reads one sheet of an uploaded .xlsx row by row, without holding the workbook's XML in memory.
 * Archive opens the zip over the uploaded bytes and inflates one entry at a time in chunks under a
 * byte cap. parsePart feeds those chunks to expat, which calls a Handler's Start, End and Chars
 * with local names. readWorkbook follows the package relationships to the workbook part, its sheet
 * list and its relationships. ReadRows then picks a sheet, parses the shared strings before the
 * sheet, and streams the sheet through SheetHandler, which passes each row holding a kept value to
 * the caller's RowFunc. The first error, ErrNotWorkbook or ErrTooLarge included, stops the parse
 * and is returned.
 */
#include "sheet/read.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/text.h"

namespace tavi::sheet {

namespace {

// Each zip_fread asks for 64 KiB (65536 bytes), so one buffer of this size is allocated for each
// streamed entry.
constexpr size_t chunkBytes = 64 << 10;

Error notWorkbook(std::string_view why) { return Error(ErrNotWorkbook, fmt::format("bukan file xlsx: {}", why)); }
Error tooLarge(std::string_view why) { return Error(ErrTooLarge, fmt::format("file xlsx terlalu besar: {}", why)); }

// --- The archive ---

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A zip opened over the uploaded bytes (read only; nothing is ever written back).
class Archive {
 public:
  // The buffer source is created with freep 0, so libzip never frees the uploaded bytes: they must
  // outlive the Archive. When zip_open_from_source fails, libzip has not taken the source, so it
  // is freed here. Once it succeeds, the zip owns the source.
  static Result<Archive> Open(std::string_view bytes, const Limits& limits) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (src == nullptr) {
      zip_error_fini(&ze);
      return Fail(notWorkbook("zip tidak bisa dibuka"));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
    zip_error_fini(&ze);
    if (z == nullptr) {
      zip_source_free(src);
      return Fail(notWorkbook("bukan arsip zip"));
    }
    Archive a;
    a.zip_.reset(z);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    // From here a.zip_ owns the handle, so these early returns still close it through ZipCloser.
    if (n < 0) return Fail(notWorkbook("daftar isi zip rusak"));
    if (static_cast<uint64_t>(n) > limits.entries) return Fail(tooLarge(fmt::format("{} entri zip", n)));
    return a;
  }

  // The index of the entry named `name` (exactly, else without regard to case), nullopt if none.
  std::optional<zip_uint64_t> Find(const std::string& name) const {
    // The exact name is tried before the case-insensitive match, so an exact entry wins over one
    // that differs only in case.
    zip_int64_t i = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_ENC_GUESS);
    if (i < 0) i = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }

  // Inflates the entry chunk by chunk into `sink`, counting the bytes actually inflated: more than
  // `cap` is ErrTooLarge whatever the entry declares. `sink` returns an error to stop.
  Status Stream(zip_uint64_t index, size_t cap, std::string_view what,
                const std::function<Status(const char*, size_t)>& sink) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), index, 0, &st) != 0) return Fail(notWorkbook("entri zip rusak"));
    // Encrypted entries are refused before any attempt to open them.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return Fail(notWorkbook("isi zip terenkripsi"));
    }
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(zip_.get(), index, 0));
    if (!f) return Fail(notWorkbook(fmt::format("{} tidak bisa dibuka", what)));
    std::unique_ptr<char[]> buf(new char[chunkBytes]);
    size_t total = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(f.get(), buf.get(), chunkBytes);
      if (n < 0) return Fail(notWorkbook(fmt::format("{} rusak", what)));
      if (n == 0) break;
      // The count is of bytes actually inflated and is checked before the sink sees the chunk. For
      // example, with cap 100000 the second 64 KiB chunk brings the total to 131072 and fails
      // without being parsed.
      total += static_cast<size_t>(n);
      if (total > cap) return Fail(tooLarge(fmt::format("{} melebihi {} byte", what, cap)));
      // An error from the sink is returned unchanged, so a handler's own error reaches the caller
      // as it is.
      if (auto s = sink(buf.get(), static_cast<size_t>(n)); !s) return s;
    }
    return {};
  }

 private:
  std::unique_ptr<zip_t, ZipCloser> zip_;
};

// --- Streaming XML ---

// Attributes by local name (the namespace and its prefix dropped).
class Attrs {
 public:
  explicit Attrs(const XML_Char** a) : a_(a) {}
  std::optional<std::string_view> Get(std::string_view local) const {
    // Expat passes attributes as name/value pairs in one array that ends with a null name.
    for (const XML_Char** p = a_; *p != nullptr; p += 2) {
      if (localName(*p) == local) return std::string_view(p[1]);
    }
    return std::nullopt;
  }
  static std::string_view localName(std::string_view name) {
    // With the separator '\x01' given to XML_ParserCreateNS, a namespaced name arrives as
    // "uri\x01local". Keeping only the text after it turns an attribute such as r:id into plain
    // "id", which is the name WorkbookHandler looks up.
    const size_t sep = name.rfind('\x01');
    return sep == std::string_view::npos ? name : name.substr(sep + 1);
  }

 private:
  const XML_Char** a_;
};

// Receives the events of one part; element names arrive as local names.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status Start(std::string_view name, const Attrs& attrs) = 0;
  virtual Status End(std::string_view name) = 0;
  virtual Status Chars(std::string_view data) = 0;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Streams one part of the archive through expat into `h`. A DOCTYPE stops the parse: no part of a
// workbook has one, and entity declarations are how XML bombs are built.
Status parsePart(const Archive& zip, zip_uint64_t index, size_t cap, std::string_view what, Handler& h) {
  std::unique_ptr<XML_ParserStruct, ParserFree> owner(XML_ParserCreateNS(nullptr, '\x01'));
  if (!owner) return Fail(Error("expat: parser tidak bisa dibuat"));
  XML_Parser p = owner.get();
  // Only the first error is kept. Callbacks that run after it do nothing, because expat can still
  // deliver events after XML_StopParser.
  struct State {
    Handler* h;
    XML_Parser p;
    std::optional<Error> err;
  } state{&h, p, std::nullopt};
  XML_SetUserData(p, &state);
  XML_SetStartDoctypeDeclHandler(p, [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* s = static_cast<State*>(ud);
    if (!s->err) s->err = notWorkbook("XML dengan DOCTYPE");
    XML_StopParser(s->p, XML_FALSE);
  });
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<State*>(ud);
        if (s->err) return;
        if (auto r = s->h->Start(Attrs::localName(name), Attrs(attrs)); !r) {
          if (!s->err) s->err = r.error();
          XML_StopParser(s->p, XML_FALSE);
        }
      },
      [](void* ud, const XML_Char* name) {
        auto* s = static_cast<State*>(ud);
        if (s->err) return;
        if (auto r = s->h->End(Attrs::localName(name)); !r) {
          if (!s->err) s->err = r.error();
          XML_StopParser(s->p, XML_FALSE);
        }
      });
  XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* data, int len) {
    auto* s = static_cast<State*>(ud);
    if (s->err) return;
    if (auto r = s->h->Chars(std::string_view(data, static_cast<size_t>(len))); !r) {
      if (!s->err) s->err = r.error();
      XML_StopParser(s->p, XML_FALSE);
    }
  });
  // Every chunk is parsed as not final. A stopped parser makes XML_Parse fail, so a recorded
  // handler or DOCTYPE error is reported instead of expat's generic message.
  auto streamed = zip.Stream(index, cap, what, [&](const char* data, size_t n) -> Status {
    if (XML_Parse(p, data, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
      if (state.err) return Fail(*state.err);
      return Fail(notWorkbook(fmt::format("{}: XML rusak ({})", what, XML_ErrorString(XML_GetErrorCode(p)))));
    }
    return {};
  });
  if (!streamed) return streamed;
  // The empty final call makes expat check that the document is complete, so a part cut short
  // fails here.
  if (XML_Parse(p, "", 0, XML_TRUE) != XML_STATUS_OK) {
    if (state.err) return Fail(*state.err);
    return Fail(notWorkbook(fmt::format("{}: XML rusak ({})", what, XML_ErrorString(XML_GetErrorCode(p)))));
  }
  // This catches an error that was recorded while XML_Parse still reported success.
  if (state.err) return Fail(*state.err);
  return {};
}

// --- Part names ---

// `target` of a relationship read from a part in folder `base` ("xl/"), as an entry name. A target
// that climbs above the root of the archive is broken.
Result<std::string> resolve(std::string_view base, std::string_view target) {
  // A leading '/' counts from the root of the archive; anything else is relative to `base`. With
  // base "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", "../docProps/app.xml"
  // becomes "docProps/app.xml", and "/xl/a.xml" becomes "xl/a.xml".
  std::string joined = (!target.empty() && target.front() == '/') ? std::string(target.substr(1))
                                                                    : std::string(base) + std::string(target);
  std::vector<std::string_view> parts;
  for (std::string_view seg : text::Split(joined, "/")) {
    // Empty segments and "." are dropped, so "xl//./a.xml" becomes "xl/a.xml".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove, as with base "" and target "../a", fails here.
      if (parts.empty()) return Fail(notWorkbook("alamat bagian di luar arsip"));
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// "xl/workbook.xml" gives "xl/" with its trailing slash, which callers append to; a name without
// any slash gives "".
std::string folderOf(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

struct Relationship {
  std::string id, type, target;
};

// The relationships of a .rels part (internal targets only).
class RelsHandler final : public Handler {
 public:
  std::vector<Relationship> rels;
  Status Start(std::string_view name, const Attrs& a) override {
    if (name != "Relationship") return {};
    // External relationships point outside the archive and are never resolved to entries.
    if (auto mode = a.Get("TargetMode"); mode && *mode == "External") return {};
    // Missing attributes become empty strings. ReadRows then never matches an empty sheet id.
    rels.push_back({std::string(a.Get("Id").value_or("")), std::string(a.Get("Type").value_or("")),
                    std::string(a.Get("Target").value_or(""))});
    return {};
  }
  Status End(std::string_view) override { return {}; }
  Status Chars(std::string_view) override { return {}; }
};

// Relationship types end in the same word in the transitional and the Strict vocabulary.
bool typeIs(std::string_view type, std::string_view word) {
  // The '/' must come just before the word, so ".../relationships/sharedStrings" matches and a
  // type merely ending in "XsharedStrings" does not.
  return type.size() > word.size() && text::HasSuffix(type, word) && type[type.size() - word.size() - 1] == '/';
}

struct SheetEntry {
  std::string name;
  bool hidden = false;
  std::string relId;
};

class WorkbookHandler final : public Handler {
 public:
  std::vector<SheetEntry> sheets;
  Status Start(std::string_view name, const Attrs& a) override {
    if (name != "sheet") return {};
    SheetEntry e;
    e.name = std::string(a.Get("name").value_or(""));
    const auto state = a.Get("state").value_or("visible");
    // Any other state value, or none, counts as visible.
    e.hidden = state == "hidden" || state == "veryHidden";
    e.relId = std::string(a.Get("id").value_or(""));
    sheets.push_back(std::move(e));
    return {};
  }
  Status End(std::string_view) override { return {}; }
  Status Chars(std::string_view) override { return {}; }
};

// --- Text of cells ---

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of an "_xHHHH_" escape at the start of `s`, or -1.
int escapeAt(std::string_view s) {
  // Exactly four hex digits must sit between "_x" and the closing "_". "_x000D_" gives 13, while
  // "_x0D_" or "_x00G0_" gives -1 and is copied as plain text.
  if (s.size() < 7 || s[0] != '_' || s[1] != 'x' || s[6] != '_') return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Decodes the "_xHHHH_" escapes Office writes for characters XML cannot hold (and "_x005F_" for
// a literal underscore before such a sequence). Surrogate pairs combine; a lone one is U+FFFD.
std::string unescape(std::string s) {
  // Text without "_x" holds no escape and is returned as it came, without building a new string.
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::string_view v(s);
  while (!v.empty()) {
    const int u = escapeAt(v);
    if (u < 0) {
      out += v.front();
      v.remove_prefix(1);
      continue;
    }
    v.remove_prefix(7);
    char32_t r = static_cast<char32_t>(u);
    // A high surrogate combines with a following low-surrogate escape. For example, _xD83D__xDE00_
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = escapeAt(v);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        v.remove_prefix(7);
        r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      } else {
        // When no low surrogate follows, the next escape is not consumed; it is decoded on its own
        // in the next pass.
        r = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      r = 0xFFFD;
    }
    text::AppendRune(out, r);
  }
  return out;
}

// The shared strings: one buffer with the end offset of every string, so that a table of a
// million short strings costs four bytes each beyond its text.
class SharedStrings final : public Handler {
 public:
  // ends_ holds cumulative end offsets. The strings "ab", "" and "cde" give buf_ "abcde" and ends_
  // {2, 2, 5}, so At(2) is the 3 bytes from offset 2. At does no bounds check: the index must be
  // below Count().
  size_t Count() const { return ends_.size(); }
  std::string_view At(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(buf_).substr(begin, ends_[i] - begin);
  }

  Status Start(std::string_view name, const Attrs&) override {
    if (name == "si") {
      inSi_ = true;
      current_.clear();
    } else if (name == "rPh") {
      // Phonetic runs may nest, so a depth counter, not a flag, keeps their text out of the
      // string.
      ++phonetic_;
    } else if (name == "t" && inSi_ && phonetic_ == 0) {
      inT_ = true;
    }
    return {};
  }
  Status End(std::string_view name) override {
    if (name == "t") {
      inT_ = false;
    } else if (name == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (name == "si") {
      inSi_ = false;
      // The text of all runs of one item is collected first and unescaped once. An escape
      // therefore decodes even when the runs split it.
      buf_ += unescape(std::move(current_));
      current_.clear();
      // Every item, even an empty one, adds exactly one end offset, which keeps the indices that
      // cells use aligned with the table.
      ends_.push_back(buf_.size());
    }
    return {};
  }
  Status Chars(std::string_view data) override {
    if (inT_) current_.append(data);
    return {};
  }

 private:
  std::string buf_;
  std::vector<size_t> ends_;
  std::string current_;
  bool inSi_ = false, inT_ = false;
  int phonetic_ = 0;
};

// "AB12" -> column 27 (0-based) and row 12; false when the reference is not one.
bool parseRef(std::string_view ref, int& col, int64_t& row) {
  // Letters are read in any case as base 26 with A=1. For "AB12", A gives 1, then 1*26+2 = 28,
  // stored as column 27. Checking MaxColumn inside the loop keeps a long run of letters from
  // overflowing.
  size_t i = 0;
  int64_t c = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + ((ref[i] | 0x20) - 'a' + 1);
    if (c > MaxColumn) return false;
    ++i;
  }
  if (i == 0) return false;
  int64_t r = 0;
  const size_t digits = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + (ref[i] - '0');
    if (r > MaxRow) return false;
    ++i;
  }
  // Digits must follow the letters and end the reference, and row 0 is rejected. The caller uses
  // only the column.
  if (i != ref.size() || i == digits || r < 1) return false;
  col = static_cast<int>(c - 1);
  row = r;
  return true;
}

bool parseRowNumber(std::string_view s, int64_t& row) {
  long long v = 0;
  // Only whole numbers from 1 to MaxRow are accepted.
  if (!text::ParseInt(s, v) || v < 1 || v > MaxRow) return false;
  row = v;
  return true;
}

// Streams the chosen sheet, building the kept cells of each row and handing rows over.
class SheetHandler final : public Handler {
 public:
  SheetHandler(const SharedStrings& sst, const Options& opts, const RowFunc& onRow)
      : sst_(sst), opts_(opts), onRow_(onRow) {}

  Status Start(std::string_view name, const Attrs& a) override {
    if (name == "row") {
      // A row without "r" takes the previous row's number plus one.
      int64_t number = row_.number + 1;
      if (auto r = a.Get("r")) {
        if (!parseRowNumber(*r, number)) return Fail(notWorkbook("nomor baris tidak valid"));
      }
      // This catches an implied number (previous plus one) that passes MaxRow, which
      // parseRowNumber never sees.
      if (number > MaxRow) return Fail(notWorkbook("baris melewati batas lembar"));
      row_.number = number;
      // Every row is given exactly opts_.columns empty cells, so the caller gets the same width
      // whatever the sheet holds.
      row_.cells.assign(opts_.columns, Cell{});
      col_ = -1;
      inRow_ = true;
      hasValue_ = false;
      return {};
    }
    if (!inRow_) return {};
    if (name == "c") {
      // Because col_ is reset to -1 at each row, a first cell without "r" is column 0, and each
      // following one is one to the right of the last.
      int col = col_ + 1;
      if (auto r = a.Get("r")) {
        int64_t rowOfRef = 0;
        if (!parseRef(*r, col, rowOfRef)) return Fail(notWorkbook("alamat sel tidak valid"));
      }
      if (col >= MaxColumn) return Fail(notWorkbook("kolom melewati batas lembar"));
      col_ = col;
      type_ = std::string(a.Get("t").value_or("n"));
      // Cells at or beyond opts_.columns are still parsed for their position, but their text is
      // never collected.
      keep_ = static_cast<size_t>(col) < opts_.columns;
      value_.clear();
      inCell_ = true;
      inV_ = inIs_ = inT_ = false;
      phonetic_ = 0;
      return {};
    }
    if (!inCell_ || !keep_) return {};
    if (name == "v") {
      inV_ = true;
    } else if (name == "is") {
      inIs_ = true;
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && inIs_ && phonetic_ == 0) {
      inT_ = true;
    }
    return {};
  }

  Status End(std::string_view name) override {
    if (name == "v") {
      inV_ = false;
    } else if (name == "t") {
      inT_ = false;
    } else if (name == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (name == "is") {
      inIs_ = false;
    } else if (name == "c" && inCell_) {
      inCell_ = false;
      // Only kept cells are converted; others end here with nothing stored.
      if (keep_) return finishCell();
    } else if (name == "row" && inRow_) {
      inRow_ = false;
      // Rows without any kept, non-empty value are not handed over, so the row numbers the caller
      // sees can have gaps.
      if (!hasValue_) return {};
      Row out;
      out.number = row_.number;
      out.cells = std::move(row_.cells);
      // The cells have been moved out; clearing puts the vector back in a known state before the
      // next row's assign.
      row_.cells.clear();
      return onRow_(std::move(out));
    }
    return {};
  }

  Status Chars(std::string_view data) override {
    if (inV_ || inT_) {
      // This caps the raw text of a single cell while it is read, before any conversion.
      if (value_.size() + data.size() > opts_.limits.keptTextBytes) return Fail(tooLarge("teks sel"));
      value_.append(data);
    }
    return {};
  }

 private:
  Status finishCell() {
    Cell cell;
    if (type_ == "s") {
      long long idx = 0;
      // A shared-string cell without a value stays empty rather than failing.
      if (value_.empty()) return {};
      // The index is checked against the table. With no shared strings part, Count() is 0 and any
      // "s" cell fails here.
      if (!text::ParseInt(text::TrimSpace(value_), idx) || idx < 0 || static_cast<size_t>(idx) >= sst_.Count()) {
        return Fail(notWorkbook("rujukan teks bersama tidak valid"));
      }
      cell.type = CellType::Text;
      cell.text = std::string(sst_.At(static_cast<size_t>(idx)));
    } else if (type_ == "inlineStr" || type_ == "str") {
      cell.type = CellType::Text;
      cell.text = unescape(std::move(value_));
    } else if (type_ == "b") {
      if (value_.empty()) return {};
      cell.type = CellType::Bool;
      // "0" reads as FALSE; any other non-empty value reads as TRUE.
      cell.text = text::TrimSpace(value_) == "0" ? "FALSE" : "TRUE";
    } else if (type_ == "e") {
      cell.type = CellType::Error;
      cell.text = std::string(text::TrimSpace(value_));
    } else if (type_ == "d") {
      // Date cells keep their text as written, trimmed, and are typed as Text.
      cell.type = CellType::Text;
      cell.text = std::string(text::TrimSpace(value_));
    } else {
      // "n" and any type not named above are read as numbers.
      const std::string_view raw = text::TrimSpace(value_);
      if (raw.empty()) return {};
      double v = 0;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      // The whole value must parse, and infinities and NaN are refused.
      if (ec != std::errc() || end != raw.data() + raw.size() || !std::isfinite(v)) {
        return Fail(notWorkbook("angka sel tidak valid"));
      }
      cell.type = CellType::Number;
      // The raw digits are kept next to the formatted text, so RoundedNumber can tell whether
      // formatting lost digits.
      cell.raw = std::string(raw);
      cell.text = FormatNumber(v);
    }
    // A cell whose text ends up empty is not stored and does not make the row count as having a
    // value.
    if (cell.text.empty()) return {};
    // kept_ is never reset, so this bounds the kept text of the whole sheet by the same
    // keptTextBytes that bounds one cell.
    kept_ += cell.text.size() + cell.raw.size();
    if (kept_ > opts_.limits.keptTextBytes) return Fail(tooLarge("teks sel melebihi batas"));
    row_.cells[static_cast<size_t>(col_)] = std::move(cell);
    hasValue_ = true;
    return {};
  }

  const SharedStrings& sst_;
  const Options& opts_;
  const RowFunc& onRow_;
  Row row_;
  int col_ = -1;
  bool inRow_ = false, inCell_ = false, keep_ = false, hasValue_ = false;
  bool inV_ = false, inIs_ = false, inT_ = false;
  int phonetic_ = 0;
  std::string type_;
  std::string value_;
  size_t kept_ = 0;
};

// The workbook part with its sheets and relationships.
struct WorkbookInfo {
  std::string path;  // "xl/workbook.xml"
  std::vector<SheetEntry> sheets;
  std::vector<Relationship> rels;
};

Result<zip_uint64_t> require(const Archive& zip, const std::string& name, std::string_view what) {
  auto i = zip.Find(name);
  if (!i) return Fail(notWorkbook(fmt::format("{} tidak ada", what)));
  return *i;
}

Result<WorkbookInfo> readWorkbook(const Archive& zip, const Limits& limits) {
  WorkbookInfo info;
  // This path is used when _rels/.rels is missing or names no officeDocument relationship.
  info.path = "xl/workbook.xml";
  if (auto root = zip.Find("_rels/.rels")) {
    RelsHandler rels;
    // The first officeDocument relationship wins; its target is resolved from the root of the
    // archive.
    if (auto s = parsePart(zip, *root, limits.smallPartBytes, "_rels/.rels", rels); !s) return Fail(s.error());
    for (const auto& r : rels.rels) {
      if (typeIs(r.type, "officeDocument")) {
        auto p = resolve("", r.target);
        if (!p) return Fail(p.error());
        info.path = *p;
        break;
      }
    }
  }
  auto wbIndex = require(zip, info.path, "workbook");
  if (!wbIndex) return Fail(wbIndex.error());
  WorkbookHandler wb;
  if (auto s = parsePart(zip, *wbIndex, limits.smallPartBytes, "workbook", wb); !s) return Fail(s.error());
  // A workbook with no sheet entries is refused here, so ReadRows can always fall back to
  // sheets.front().
  if (wb.sheets.empty()) return Fail(notWorkbook("workbook tanpa sheet"));
  info.sheets = std::move(wb.sheets);

  // For "xl/workbook.xml" this gives "xl/_rels/workbook.xml.rels". When that part is missing, rels
  // stays empty and ReadRows fails for want of a sheet path.
  const std::string relsPath = folderOf(info.path) + "_rels/" + info.path.substr(folderOf(info.path).size()) + ".rels";
  if (auto ri = zip.Find(relsPath)) {
    RelsHandler rels;
    if (auto s = parsePart(zip, *ri, limits.smallPartBytes, "relasi workbook", rels); !s) return Fail(s.error());
    info.rels = std::move(rels.rels);
  }
  return info;
}

}  // namespace

// A number is flagged when its raw text has an exponent or more than 15 integer digits once the
// sign and leading zeros are dropped. FormatNumber keeps only 15 significant digits.
// "1234567890123456" is flagged; "007" reduces to "7" and is not; "0.5" keeps its single "0".
bool Cell::RoundedNumber() const {
  if (type != CellType::Number) return false;
  if (raw.find_first_of("eE") != std::string::npos) return true;
  std::string_view v(raw);
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  v = v.substr(0, v.find('.'));
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  return v.size() > 15;
}

const std::string& Row::Text(size_t col) const {
  static const std::string empty;
  // An out-of-range column gets a static empty string, so the returned reference stays valid.
  return col < cells.size() ? cells[col].text : empty;
}

std::string FormatNumber(double value) {
  // Zero, negative zero included, is returned as "0", so "-0" never appears.
  if (value == 0) return "0";
  // Fifteen significant digits with an uppercase exponent: 1e20 becomes "1E+20", and 0.1 stays
  // "0.1".
  std::string s = fmt::format("{:.15g}", value);
  for (char& c : s) {
    if (c == 'e') c = 'E';
  }
  return s;
}

// Names come in workbook order, hidden sheets included.
Result<std::vector<std::string>> SheetNames(std::string_view bytes, const Limits& limits) {
  auto zip = Archive::Open(bytes, limits);
  if (!zip) return Fail(zip.error());
  auto info = readWorkbook(*zip, limits);
  if (!info) return Fail(info.error());
  std::vector<std::string> out;
  for (const auto& s : info->sheets) out.push_back(s.name);
  return out;
}

Status ReadRows(std::string_view bytes, const Options& options, const RowFunc& onRow) {
  auto zip = Archive::Open(bytes, options.limits);
  if (!zip) return Fail(zip.error());
  auto info = readWorkbook(*zip, options.limits);
  if (!info) return Fail(info.error());

  // The sheet: the first of the wanted names that exists, else the first visible sheet.
  const SheetEntry* chosen = nullptr;
  // Wanted names are tried in order of preference and match exactly, case included. A wanted name
  // that is hidden is still chosen.
  for (const auto& want : options.sheetNames) {
    for (const auto& s : info->sheets) {
      if (s.name == want) {
        chosen = &s;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) {
    auto visible = std::find_if(info->sheets.begin(), info->sheets.end(), [](const SheetEntry& s) { return !s.hidden; });
    // When every sheet is hidden, the first sheet is read.
    chosen = visible != info->sheets.end() ? &*visible : &info->sheets.front();
  }

  const std::string base = folderOf(info->path);
  std::string sheetPath, sstPath;
  // One pass over the relationships finds both the chosen sheet, by its id, and the shared
  // strings. Only the first sharedStrings relationship is taken.
  for (const auto& r : info->rels) {
    if (r.id == chosen->relId && !chosen->relId.empty()) {
      auto p = resolve(base, r.target);
      if (!p) return Fail(p.error());
      sheetPath = *p;
    }
    if (typeIs(r.type, "sharedStrings") && sstPath.empty()) {
      auto p = resolve(base, r.target);
      if (!p) return Fail(p.error());
      sstPath = *p;
    }
  }
  if (sheetPath.empty()) return Fail(notWorkbook("sheet tanpa bagian isi"));
  // Without a sharedStrings relationship, the usual name in the workbook's folder is tried.
  if (sstPath.empty()) sstPath = base + "sharedStrings.xml";

  SharedStrings sst;
  // A missing shared strings part is allowed. The table must be complete before the sheet is
  // parsed, because SheetHandler resolves indices as each cell closes.
  if (auto si = zip->Find(sstPath)) {
    if (auto s = parsePart(*zip, *si, options.limits.sharedStringBytes, "teks bersama", sst); !s) return s;
  }
  auto sheetIndex = require(*zip, sheetPath, "isi sheet");
  if (!sheetIndex) return Fail(sheetIndex.error());
  SheetHandler handler(sst, options, onRow);
  // The sheet handler holds references to sst and options, which outlive this final parse.
  return parsePart(*zip, *sheetIndex, options.limits.sheetBytes, "isi sheet", handler);
}

}  // namespace tavi::sheet
