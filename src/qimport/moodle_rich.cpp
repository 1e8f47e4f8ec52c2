// From the HTML of an exported question to the bank's rich markup: bold, italic, underline,
// superscript and subscript marks, list lines, pipe tables, formulas between dollar signs and
// picture placeholders. Everything else in the HTML is dropped and its text kept; characters
// that mean markup in the bank are escaped so that the text reads as it did.
#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/text.h"
#include "qimport/html.h"
#include "qimport/moodle.h"
#include "qimport/picture.h"

namespace tavi::qimport {
namespace {

// An empty format counts as HTML; any other value goes through the plain-text path.
bool isHtmlFormat(std::string_view format) {
  return format.empty() || format == "html" || format == "moodle_auto_format";
}

// Only lower-case "h1" to "h6" match, which is enough because html::Tag names are lower-cased.
bool isHeading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// Lines with their blanks collapsed, empty ones dropped.
std::string joinLines(std::string_view s) {
  // For example, " a  b \n\n c" becomes "a b\nc": each line passes through text::CollapseSpace,
  // and lines that end up empty are dropped.
  std::string out;
  for (auto line : text::Split(s, "\n")) {
    std::string l = text::CollapseSpace(line);
    if (l.empty()) continue;
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string nbspToBlank(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // These two bytes are the UTF-8 encoding of U+00A0; together they become one ASCII space,
    // while a lone 0xC2 byte is copied unchanged.
    if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += ' ';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mark {
  std::string_view tag;
  std::string_view mark;
  bool blanks;  // whether the marked text may hold blanks
};
// Superscript and subscript do not allow blanks, so "x<sup>2 n</sup>" keeps its text unmarked.
constexpr std::array<Mark, 7> marks = {{{"b", "**", true},
                                        {"strong", "**", true},
                                        {"i", "*", true},
                                        {"em", "*", true},
                                        {"u", "__", true},
                                        {"sup", "^", false},
                                        {"sub", "~", false}}};

// The tag names come from html::Tag, already lower-cased, so "B" never needs to be looked up.
const Mark* markOf(std::string_view tag) {
  for (const auto& m : marks) {
    if (m.tag == tag) return &m;
  }
  return nullptr;
}

// Pictures one question may hold (the bank's own limit for inline images), and picture problems
// reported per question: a text of a million broken pictures gets a readable list.
constexpr size_t maxPictures = 20;
constexpr size_t maxPictureErrors = 20;
// The base frame plus at most 32 open marks; a mark tag that opens beyond that gets no frame of
// its own.
constexpr size_t maxFrames = 32;

// Converts one text block. Output builds up in a stack of frames: frame 0 holds the result, and
// each open mark pushes a frame whose buffer is wrapped in that mark when it closes. images_ and
// errors_ belong to the caller and may already hold the same question's earlier blocks. Feed text
// through text, raw, plain or htmlText in document order, then call finish once.
class RichConv {
 public:
  // fileNamed_ keys are views into the names in `files`, so `files` must outlive the converter;
  // with duplicate names, emplace keeps the first.
  RichConv(const std::vector<MoodleFile>& files, std::vector<std::string>& images, std::vector<std::string>& errors)
      : files_(files), images_(images), errors_(errors) {
    // The base frame has no mark; closeTop and the closing-tag search start at index 1, so that
    // null is never dereferenced.
    frames_.push_back({nullptr, {}});
    for (const auto& f : files_) fileNamed_.emplace(f.name, &f);
  }

  // Backslash-escapes every character that is markup in the bank, so "a*b" becomes "a\*b".
  // Newlines and tabs become spaces, so in HTML only tags make line breaks.
  void text(std::string_view s) {
    std::string& out = top();
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
        out += ' ';
        ++i;
        continue;
      }
      switch (c) {
        case '\n': case '\r': case '\t':
          out += ' ';
          break;
        case '\\': case '*': case '_': case '^': case '~': case '|': case '$':
          out += '\\';
          out += c;
          break;
        default:
          out += c;
      }
    }
  }

  // Not escaped: only for markup the converter writes itself.
  void raw(std::string_view s) { top() += s; }

  // For example, "a\nb" gives "a", a line break, then "b"; inside a table cell that break is a
  // space.
  void plain(std::string_view s) {
    bool first = true;
    for (auto line : text::Split(s, "\n")) {
      if (!first) lineBreak();
      first = false;
      text(line);
    }
  }

  // Entities are decoded only after the split at '<', so "&lt;b&gt;" becomes the text "<b>",
  // escaped by text(), and never a tag.
  void htmlText(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      size_t lt = s.find('<', i);
      if (lt == std::string_view::npos) lt = s.size();
      if (lt > i) text(html::DecodeEntities(s.substr(i, lt - i)));
      if (lt >= s.size()) break;
      html::Tag t;
      size_t end = html::TagAt(s, lt, t);
      if (end == std::string_view::npos) {
        // A "<" that opens no tag ("x < 3") is text; the scan goes on after it.
        size_t next = s.find('<', lt + 1);
        if (next == std::string_view::npos) next = s.size();
        text(html::DecodeEntities(s.substr(lt, next - lt)));
        i = next;
        continue;
      }
      tag(t);
      i = end;
    }
  }

  // Unclosed marks are closed first, so "<b>x" still comes out as "**x**"; joinLines then drops
  // the empty lines left by block tags.
  std::string finish() {
    while (frames_.size() > 1) closeTop();
    return joinLines(frames_[0].buf);
  }

 private:
  struct Frame {
    const Mark* mark;
    std::string buf;
  };

  std::string& top() { return frames_.back().buf; }
  // A newline inside a cell would break the pipe row, so a space is used there.
  void lineBreak() { raw(cellOpen_ ? " " : "\n"); }

  // The closed buffer is wrapped in its mark only when it is a single non-empty line, the same
  // mark is not already open further out, and it has no blanks unless its mark allows them;
  // otherwise it is appended to the parent as it is. Blanks at either end stay outside the mark,
  // so " x " under <b> becomes " **x** ". For example, "<b><strong>x</strong></b>" marks only the
  // outer frame, giving "**x**".
  void closeTop() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::string_view t = text::TrimSpace(f.buf);
    bool sameBelow = false;
    for (size_t k = 1; k < frames_.size(); ++k) sameBelow = sameBelow || frames_[k].mark->mark == f.mark->mark;
    bool markIt = !t.empty() && t.find('\n') == std::string_view::npos && !sameBelow &&
                  (f.mark->blanks || t.find(' ') == std::string_view::npos);
    if (!markIt) {
      top() += f.buf;
      return;
    }
    // t is a view into f.buf, so the difference of the pointers is the number of leading blanks.
    size_t lead = static_cast<size_t>(t.data() - f.buf.data());
    size_t trail = f.buf.size() - lead - t.size();
    std::string& out = top();
    out.append(f.buf, 0, lead);
    out.append(f.mark->mark).append(t).append(f.mark->mark);
    out.append(f.buf, f.buf.size() - trail, trail);
  }

  void tag(const html::Tag& t) {
    const std::string& n = t.name;
    if (n == "!") return;
    if (const Mark* m = markOf(n)) {
      if (!t.closing) {
        // Marks nest a few deep in real texts; beyond that they are ignored, so that a text of
        // thousands of nested tags does not copy its words once per level.
        if (frames_.size() <= maxFrames) frames_.push_back({m, {}});
        return;
      }
      // Searches from the innermost frame out and closes every frame above the match too, so
      // "<b><i>x</b>" closes the i frame, then the b frame. A closing tag with no matching frame
      // is ignored; with only the base frame left, k starts at 0 and the loop does not run.
      for (size_t k = frames_.size() - 1; k >= 1; --k) {
        if (frames_[k].mark->tag == n) {
          while (frames_.size() > k) closeTop();
          break;
        }
      }
      return;
    }
    // Opening and closing tags alike emit a break; the empty lines this makes are removed in
    // finish.
    if (n == "p" || n == "div" || n == "br" || isHeading(n)) {
      lineBreak();
    } else if (n == "ul" || n == "ol") {
      // lists_ holds -1 for a bulleted list and a running counter for a numbered one; a closing
      // list tag with no open list is ignored.
      if (!t.closing) lists_.push_back(n == "ul" ? -1 : 0);
      else if (!lists_.empty()) lists_.pop_back();
      lineBreak();
    } else if (n == "li") {
      if (t.closing) return;
      lineBreak();
      // For example, "<ol><li>a<li>b</ol>" gives "1. a" and "2. b"; an li outside any list gets "-
      // ".
      if (!lists_.empty() && lists_.back() >= 0) raw(fmt::format("{}. ", ++lists_.back()));
      else raw("- ");
    } else if (n == "table") {
      // tableRows_ counts finished rows, so the header separator can only follow the first one.
      tableRows_ = 0;
      cellOpen_ = false;
      raw("\n");
    } else if (n == "tr") {
      if (!t.closing) {
        cells_ = 0;
        rowHeader_ = false;
        cellOpen_ = false;
        raw("\n|");
      } else {
        // The separator follows the first row only when that row had a th cell; for example,
        // "<tr><th>A</th><th>B</th></tr>" gives "| A | B |" and then "|---|---|".
        if (tableRows_ == 0 && rowHeader_ && cells_ > 0) {
          raw("\n|");
          for (int k = 0; k < cells_; ++k) raw("---|");
        }
        ++tableRows_;
      }
    } else if (n == "td" || n == "th") {
      if (!t.closing) {
        cellOpen_ = true;
        ++cells_;
        rowHeader_ = rowHeader_ || n == "th";
        // Each cell is written as " text |" after the row's opening "|", which gives "| a | b |".
        raw(" ");
      } else {
        cellOpen_ = false;
        raw(" |");
      }
    } else if (n == "img" && !t.closing) {
      picture(t.attrs);
    }
  }

  // The cap and the duplicate check cover everything already in errors_, including entries from
  // the question's other blocks and errors not about pictures.
  void addError(std::string e) {
    if (errors_.size() >= maxPictureErrors) return;
    for (const auto& old : errors_) {
      if (old == e) return;
    }
    errors_.push_back(std::move(e));
  }

  // Brackets are dropped so the caption cannot end early, and line breaks become spaces; an empty
  // alt gives "![gambar](gambar:@0)" for the first picture.
  void placeholder(std::string_view alt, size_t index) {
    std::string caption;
    for (char c : alt) {
      if (c == '[' || c == ']') continue;
      caption += (c == '\n' || c == '\r') ? ' ' : c;
    }
    if (text::TrimSpace(caption).empty()) caption = "gambar";
    raw(fmt::format("![{}](gambar:@{})", caption, index));
  }

  // Three kinds of src are handled: a file embedded in the export, an inline base64 data URI, and
  // a web address, which only produces an error naming its host. Any other src is reported as
  // unreadable, and a picture that fails leaves no placeholder.
  void picture(std::string_view attrs) {
    std::string src, alt;
    html::Attr(attrs, "src", src);
    html::Attr(attrs, "alt", alt);
    std::string uri;
    const MoodleFile* file = nullptr;
    if (src.starts_with("@@PLUGINFILE@@/")) {
      // 15 is the length of "@@PLUGINFILE@@/"; the rest is percent-decoded to match the file's
      // name as stored, as in "a%20b.png" → "a b.png".
      std::string name = html::UrlDecode(std::string_view(src).substr(15));
      if (auto named = fileNamed_.find(name); named != fileNamed_.end()) file = named->second;
      if (!file) {
        addError(fmt::format("Gambar {} tidak ada di dalam file.", name));
        return;
      }
      // A file shown twice is one picture: it is decoded and listed once.
      if (auto seen = byFile_.find(file); seen != byFile_.end()) {
        // A file that failed before gives nothing the second time, and no second error.
        if (seen->second != failedPicture) placeholder(alt, seen->second);
        return;
      }
      // Every early return below leaves the file marked as failed; only the success path at the
      // end overwrites this.
      byFile_[file] = failedPicture;  // until it proves good
      if (images_.size() >= maxPictures) {
        addError(fmt::format("Gambar di dalam teks terlalu banyak (maks. {} per soal).", maxPictures));
        return;
      }
      switch (DataImage(file->content, uri)) {
        case PictureError::None: break;
        case PictureError::Broken: addError(fmt::format("Gambar {} rusak di dalam file.", name)); return;
        case PictureError::NotPicture: addError(fmt::format("File {} bukan gambar.", name)); return;
        case PictureError::WrongType:
          addError(fmt::format("Gambar {} bukan JPEG, PNG, GIF, atau WebP. Simpan ulang sebagai PNG atau JPEG.", name));
          return;
        case PictureError::TooLarge:
          addError(fmt::format("Gambar {} terlalu besar (maks. 10 MB).", name));
          return;
      }
    } else if (src.size() >= 5 && text::EqualFold(std::string_view(src).substr(0, 5), "data:") &&
               src.find(";base64,") != std::string::npos) {
      if (images_.size() >= maxPictures) {
        addError(fmt::format("Gambar di dalam teks terlalu banyak (maks. {} per soal).", maxPictures));
        return;
      }
      switch (DataImage(std::string_view(src).substr(src.find(";base64,") + 8), uri)) {
        case PictureError::None: break;
        case PictureError::Broken: addError("Gambar yang tertanam di soal ini rusak di dalam file."); return;
        case PictureError::NotPicture: addError("Gambar yang tertanam di soal ini bukan gambar."); return;
        case PictureError::WrongType:
          addError("Gambar yang tertanam di soal ini bukan JPEG, PNG, GIF, atau WebP.");
          return;
        case PictureError::TooLarge:
          addError("Gambar yang tertanam di soal ini terlalu besar (maks. 10 MB).");
          return;
      }
    } else if (std::string lowerSrc = text::ToLower(src);
               lowerSrc.starts_with("http://") || lowerSrc.starts_with("https://")) {
      std::string_view rest = std::string_view(src).substr(src.find("://") + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
      if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && !rest.starts_with('[')) {
        rest = rest.substr(0, colon);  // the port
      }
      addError(fmt::format("Gambar soal ini diambil dari internet ({}), bukan dari file. Di Moodle, unggah "
                                    "gambarnya langsung ke soal, lalu ekspor ulang.",
                                    rest));
      return;
    } else {
      addError(
          "Gambar soal ini tidak bisa dibaca dari file. Di Moodle, unggah ulang gambarnya ke soal, lalu ekspor ulang.");
      return;
    }
    // The index is read before the push, so it equals the position the URI takes in images_.
    if (file) byFile_[file] = images_.size();
    placeholder(alt, images_.size());
    images_.push_back(std::move(uri));
  }

  const std::vector<MoodleFile>& files_;
  // Views into files_' names; see the constructor.
  std::unordered_map<std::string_view, const MoodleFile*> fileNamed_;
  static constexpr size_t failedPicture = SIZE_MAX;
  std::unordered_map<const MoodleFile*, size_t> byFile_;
  std::vector<std::string>& images_;
  std::vector<std::string>& errors_;
  std::vector<Frame> frames_;
  // One entry per open list, innermost last.
  std::vector<int> lists_;
  // Whether a td or th is open; it turns line breaks into spaces.
  bool cellOpen_ = false;
  int cells_ = 0;
  bool rowHeader_ = false;
  int tableRows_ = 0;
};

// start stays npos when no formula is found; body and end are byte positions in the scanned text.
struct Formula {
  size_t start = std::string_view::npos;  // of the opening delimiter
  size_t bodyStart = 0, bodyEnd = 0, end = 0;
  bool display = false;
};

// Where the search for each kind of formula stands: the next opening delimiter found and the
// first closing one after it. Both only move forward, so a text full of delimiters is still read
// in one pass (a closing delimiter found once serves every opening one before it).
struct FormulaScan {
  // Index 0 is \( … \), 1 is \[ … \], 2 is $$ … $$; done is set once a kind has no further opening
  // or closing delimiter.
  std::array<size_t, 3> open{}, close{};
  std::array<bool, 3> known{}, haveClose{}, done{};
};

// The leftmost formula at or after `from`: \( … \), \[ … \] or $$ … $$, the shortest body each.
Formula nextFormula(std::string_view s, size_t from, FormulaScan& sc) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> delims = {
      {{"\\(", "\\)"}, {"\\[", "\\]"}, {"$$", "$$"}}};
  constexpr size_t none = std::string_view::npos;
  Formula best;
  for (size_t k = 0; k < delims.size(); ++k) {
    if (sc.done[k]) continue;
    // The opening delimiter is searched for again only once the stored one lies behind `from`.
    if (!sc.known[k] || sc.open[k] < from) {
      sc.known[k] = true;
      sc.open[k] = s.find(delims[k].first, from);
      if (sc.open[k] == none) {
        sc.done[k] = true;
        continue;
      }
      // The first closing delimiter after an earlier opening one is also the first after this
      // one, as long as it lies beyond it.
      if (!sc.haveClose[k] || sc.close[k] < sc.open[k] + 2) {
        sc.haveClose[k] = true;
        sc.close[k] = s.find(delims[k].second, sc.open[k] + 2);
        // With no closer after this opener there is none after any later one, so this kind is
        // finished.
        if (sc.close[k] == none) {
          sc.done[k] = true;
          continue;
        }
      }
    }
    // best.start begins at npos, so the first kind found always wins the first comparison; after
    // that the leftmost opener is kept.
    if (sc.open[k] >= best.start) continue;
    best = {sc.open[k], sc.open[k] + 2, sc.close[k], sc.close[k] + 2, k != 0};
  }
  return best;
}

}  // namespace

// In HTML, tags are removed, with br as a space, and entities are decoded afterwards, so "x &lt;
// y<br>z" becomes "x < y z" while "&lt;br&gt;" stays text. Blanks are then collapsed, and each '$'
// is escaped: "a$b" becomes "a\$b".
std::string MoodleFormula(std::string_view f, bool isHtml) {
  std::string t;
  if (isHtml) {
    std::string spaced;
    size_t i = 0;
    while (i < f.size()) {
      size_t lt = f.find('<', i);
      if (lt == std::string_view::npos) lt = f.size();
      spaced.append(f.substr(i, lt - i));
      if (lt >= f.size()) break;
      html::Tag tag;
      size_t end = html::TagAt(f, lt, tag);
      if (end == std::string_view::npos) {
        spaced += '<';
        i = lt + 1;
        continue;
      }
      if (tag.name == "br") spaced += ' ';
      i = end;
    }
    t = html::DecodeEntities(spaced);
  } else {
    t = std::string(f);
  }
  t = text::CollapseSpace(nbspToBlank(t));
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // A backslash passes together with the character after it, so "\$" is not escaped again and
    // "\\" is not doubled.
    if (t[i] == '\\' && i + 1 < t.size()) {
      out += t[i];
      out += t[++i];
    } else if (t[i] == '$') {
      out += "\\$";
    } else {
      out += t[i];
    }
  }
  return out;
}

// Cuts the text at each formula: the pieces between them go through the converter as HTML or as
// plain text, and each formula body is written raw between dollar signs. When a piece begins with
// a digit right after an inline formula, a space is put in between, so "\(x\)2" gives "$x$ 2".
std::string MoodleToRich(std::string_view s, std::string_view format, const std::vector<MoodleFile>& files,
                         std::vector<std::string>& images, std::vector<std::string>& errors) {
  bool isHtml = isHtmlFormat(format);
  RichConv conv(files, images, errors);
  FormulaScan scan;
  size_t pos = 0;
  bool afterInline = false;
  auto feed = [&](std::string_view part) {
    if (part.empty()) return;
    if (afterInline && part[0] >= '0' && part[0] <= '9') conv.raw(" ");
    if (isHtml) conv.htmlText(part);
    else conv.plain(part);
  };
  // When pos reaches the end, nextFormula finds nothing, and feeding the empty rest does nothing.
  while (pos <= s.size()) {
    Formula f = nextFormula(s, pos, scan);
    if (f.start == std::string_view::npos) {
      feed(s.substr(pos));
      break;
    }
    feed(s.substr(pos, f.start - pos));
    // The reset comes after the text in between has been fed, so only text directly after an
    // inline formula gets the space.
    afterInline = false;
    std::string body = MoodleFormula(s.substr(f.bodyStart, f.bodyEnd - f.bodyStart), isHtml);
    if (f.display) {
      conv.raw("$$" + body + "$$");
    } else if (!body.empty()) {
      conv.raw("$" + body + "$");
      afterInline = true;
    }
    pos = f.end;
  }
  return conv.finish();
}

// For example, "<p>Ya</p><p>&amp;</p>" gives "Ya\n&": every br and each closing p, div, li or
// heading ends a line, other tags vanish, and entities are decoded once the tags are gone.
std::string MoodleToText(std::string_view s, std::string_view format) {
  std::string t;
  if (isHtmlFormat(format)) {
    size_t i = 0;
    while (i < s.size()) {
      size_t lt = s.find('<', i);
      if (lt == std::string_view::npos) lt = s.size();
      t.append(s.substr(i, lt - i));
      if (lt >= s.size()) break;
      html::Tag tag;
      size_t end = html::TagAt(s, lt, tag);
      if (end == std::string_view::npos) {
        t += '<';
        i = lt + 1;
        continue;
      }
      const std::string& n = tag.name;
      if (n == "br" || (tag.closing && (n == "p" || n == "div" || n == "li" || isHeading(n)))) t += '\n';
      i = end;
    }
    t = html::DecodeEntities(t);
  } else {
    t = std::string(s);
  }
  return joinLines(nbspToBlank(t));
}

// For example, "$course$/top/Matematika/Bab 1" loses "$course$/" and then "top/", giving
// "Matematika/Bab 1". A leading '$' with no "$/" after its name, as in "$/x", is left in place.
std::string MoodleCategory(std::string_view path) {
  std::string_view p = text::TrimSpace(path);
  if (p.starts_with('$')) {
    size_t close = p.find_first_of("$/", 1);
    if (close != std::string_view::npos && p[close] == '$' && close + 1 < p.size() && p[close + 1] == '/') {
      p.remove_prefix(close + 2);
    }
  }
  if (p.starts_with("top/")) p.remove_prefix(4);
  // A bare "top" is the root and gives an empty category.
  if (p == "top") p = {};
  std::string c = text::CollapseSpace(p);
  // text::CutRunes cuts the collapsed path to 100, and the result is trimmed again in case the cut
  // left a blank at the end.
  return std::string(text::TrimSpace(text::CutRunes(c, 100)));
}

}  // namespace tavi::qimport
