// Reading a Moodle XML document with expat, one question at a time. Only the elements of one
// `question` are held while it is read; when it closes it becomes an item and its elements are
// freed, so a 30 MB file costs its own bytes and the items, not a tree of the whole document.
#include "qimport/moodle.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include <fmt/core.h>

#include "base/text.h"

namespace tavi::qimport {
namespace {

constexpr std::string_view invalidDocument =
    "File ini bukan Moodle XML yang valid. Ekspor ulang dari Moodle: Bank soal → Ekspor → format Moodle XML.";

// Far deeper than any export nests (question texts are escaped HTML, not elements), and still a
// bound on the reader's stack of open elements.
constexpr int maxDepth = 64;
constexpr size_t chunkBytes = 1 << 20;

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<Node> children;

  std::string_view attr(std::string_view n) const {
    for (const auto& [k, v] : attrs) {
      if (k == n) return v;
    }
    return {};
  }
  const Node* child(std::string_view n) const {
    for (const auto& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
  // The text of the child `n`'s own `text` child ("<name><text>…</text></name>").
  std::string_view childText(std::string_view n) const {
    const Node* c = child(n);
    if (!c) return {};
    const Node* t = c->child("text");
    return t ? std::string_view(t->text) : std::string_view{};
  }
  std::string_view ownText(std::string_view n) const {
    const Node* c = child(n);
    return c ? std::string_view(c->text) : std::string_view{};
  }
};

// A text block: format attribute, `text` child and `file` children.
struct TextBlock {
  std::string_view format;
  std::string_view text;
  std::vector<MoodleFile> files;
};

TextBlock textBlock(const Node* n) {
  TextBlock b;
  if (!n) return b;
  b.format = n->attr("format");
  if (const Node* t = n->child("text")) b.text = t->text;
  for (const auto& c : n->children) {
    if (c.name == "file") b.files.push_back({std::string(c.attr("name")), c.text});
  }
  return b;
}

// A decimal number as written ("33.33333", "-100", "1.0000000"); 0 when unreadable.
double number(std::string_view s, bool& ok) {
  s = text::TrimSpace(s);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  ok = !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
  return ok ? v : 0;
}
double number(std::string_view s) {
  bool ok;
  return number(s, ok);
}

std::string typeName(std::string_view t) {
  if (t == "matching") return "menjodohkan";
  if (t == "numerical") return "numerik";
  if (t == "multianswer") return "cloze";
  if (t == "calculated") return "hitungan";
  if (t == "ddwtos") return "seret-lepas";
  if (t == "gapselect") return "pilih kata";
  return std::string(t);
}

// Fills the question from its type; returns the error that ends the item ("" when none).
std::string fillMoodle(question::QuestionInput& q, std::vector<std::string>& images, std::vector<std::string>& errors,
                       const Node& n) {
  std::string_view type = n.attr("type");
  std::vector<const Node*> answers;
  for (const auto& c : n.children) {
    if (c.name == "answer") answers.push_back(&c);
  }
  if (type == "multichoice") {
    q.type = question::TypeSingle;
    int correct = 0;
    for (const Node* a : answers) {
      TextBlock b = textBlock(a);
      bool ok = number(a->attr("fraction")) > 0;
      correct += ok ? 1 : 0;
      q.options.push_back({0, MoodleToRich(b.text, b.format, b.files, images, errors), ok});
    }
    if (text::TrimSpace(n.ownText("single")) == "false" || correct > 1) q.type = question::TypeMultiple;
    return {};
  }
  if (type == "truefalse") {
    q.type = question::TypeTrueFalse;
    bool isTrue = false;
    for (const Node* a : answers) {
      if (number(a->attr("fraction")) > 0) {
        TextBlock b = textBlock(a);
        isTrue = text::EqualFold(MoodleToText(b.text, b.format), "true");
        break;
      }
    }
    q.options = {{0, "Benar", isTrue}, {0, "Salah", !isTrue}};
    return {};
  }
  if (type == "shortanswer") {
    q.type = question::TypeShort;
    q.ignoreCase = text::TrimSpace(n.ownText("usecase")) != "1";
    for (const Node* a : answers) {
      if (number(a->attr("fraction")) <= 0) continue;
      TextBlock b = textBlock(a);
      q.answers.push_back(MoodleToText(b.text, b.format));
    }
    return {};
  }
  if (type == "essay") {
    q.type = question::TypeEssay;
    bool ok;
    double g = number(n.ownText("defaultgrade"), ok);
    q.maxScore = ok && g >= 1 && g <= 100 ? g : 10;
    TextBlock b = textBlock(n.child("graderinfo"));
    q.rubric = MoodleToText(b.text, b.format);
    return {};
  }
  if (type == "description") return "Ini teks keterangan (description), bukan soal; dilewati.";
  return fmt::format("Soal tipe {} belum didukung.", typeName(type));
}

struct Reader {
  std::string_view subject, className, category;
  std::vector<MoodleItem> items;
  std::string current;  // the category in force
  std::vector<Node> open;
  int depth = 0;
  Error failure;
  bool failed = false;
  XML_Parser parser = nullptr;

  void fail(Error e) {
    if (!failed) {
      failed = true;
      failure = std::move(e);
    }
    XML_StopParser(parser, XML_FALSE);
  }

  void question(const Node& n) {
    if (n.attr("type") == "category") {
      current = MoodleCategory(n.childText("category"));
      return;
    }
    if (static_cast<int64_t>(items.size()) >= MaxQuestions) {
      fail(Error(ErrFormat,
                 fmt::format("Soal terlalu banyak (maks. {} per file). Bagi menjadi beberapa file.", MaxQuestions)));
      return;
    }
    MoodleItem mi;
    Item& it = mi.item;
    it.row = static_cast<int64_t>(items.size()) + 1;
    auto& q = it.question;
    q.format = "rich";
    q.ignoreCase = q.ignoreSpaces = true;
    q.subject = std::string(subject);
    q.className = std::string(className);
    q.category = category.empty() ? current : std::string(category);
    TextBlock body = textBlock(n.child("questiontext"));
    q.body = MoodleToRich(body.text, body.format, body.files, mi.images, it.errors);
    if (std::string e = fillMoodle(q, mi.images, it.errors, n); !e.empty()) it.errors.push_back(std::move(e));
    items.push_back(std::move(mi));
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<Reader*>(self);
    if (++r->depth > maxDepth) {
      r->fail(Error(ErrFormat, std::string(invalidDocument)));
      return;
    }
    bool capture = !r->open.empty() || (r->depth == 2 && std::string_view(name) == "question");
    if (!capture) return;
    Node n;
    n.name = name;
    for (size_t i = 0; attrs[i]; i += 2) n.attrs.emplace_back(attrs[i], attrs[i + 1]);
    r->open.push_back(std::move(n));
  }

  static void onEnd(void* self, const XML_Char*) {
    auto* r = static_cast<Reader*>(self);
    --r->depth;
    if (r->open.empty()) return;
    Node n = std::move(r->open.back());
    r->open.pop_back();
    if (r->open.empty()) r->question(n);
    else r->open.back().children.push_back(std::move(n));
  }

  static void onText(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(self);
    if (!r->open.empty()) r->open.back().text.append(s, static_cast<size_t>(len));
  }

  // A document type declaration is where entities are declared; none is needed by an export,
  // and refusing it keeps every entity trick (expansion bombs, outside files) out.
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* r = static_cast<Reader*>(self);
    r->fail(Error(ErrFormat, std::string(invalidDocument)));
  }
  static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    auto* r = static_cast<Reader*>(self);
    r->fail(Error(ErrFormat, std::string(invalidDocument)));
  }
};

// Windows-1252, which some exports declare; expat knows only UTF-8, UTF-16, ISO-8859-1 and
// US-ASCII itself.
int onUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  if (!text::EqualFold(name, "windows-1252") && !text::EqualFold(name, "cp1252")) return XML_STATUS_ERROR;
  static constexpr int high[32] = {0x20AC, -1,     0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, -1,     0x017D, -1,
                                   -1,     0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, -1,     0x017E, 0x0178};
  for (int i = 0; i < 256; ++i) info->map[i] = (i >= 0x80 && i < 0xA0) ? high[i - 0x80] : i;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// A numeric character reference to something XML may not hold (NUL and the other controls, a
// surrogate, U+FFFE/U+FFFF, beyond U+10FFFF) makes the whole document ill-formed for the parser;
// exports from other systems do carry such references. They are rewritten to U+FFFD before
// parsing, so one bad character costs that character and not the file. The copy is made only
// when there is something to rewrite.
bool xmlChar(unsigned long v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
         (v >= 0x10000 && v <= 0x10FFFF);
}

std::string_view safeCharRefs(std::string_view data, std::string& copy) {
  bool copying = false;
  size_t done = 0;  // bytes of `data` already in `copy`
  size_t pos = 0;
  while ((pos = data.find("&#", pos)) != std::string_view::npos) {
    size_t i = pos + 2;
    bool hex = i < data.size() && data[i] == 'x';
    if (hex) ++i;
    size_t digits = i;
    unsigned long v = 0;
    while (i < data.size()) {
      char c = data[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                                              : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) break;
      v = std::min<unsigned long>(v * (hex ? 16 : 10) + d, 0x110000);
      ++i;
    }
    if (i == digits || i >= data.size() || data[i] != ';' || xmlChar(v)) {
      pos += 2;
      continue;
    }
    if (!copying) {
      copying = true;
      copy.reserve(data.size());
    }
    copy.append(data.substr(done, pos - done));
    copy.append("&#xFFFD;");
    done = pos = i + 1;
  }
  if (!copying) return data;
  copy.append(data.substr(done));
  return copy;
}

}  // namespace

Result<std::vector<MoodleItem>> ParseMoodle(std::string_view data, std::string_view subject,
                                            std::string_view className, std::string_view category) {
  if (data.size() > MaxMoodleBytes) return Fail(Error(ErrFormat, std::string(invalidDocument)));
  std::string rewritten;
  data = safeCharRefs(data, rewritten);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                        &XML_ParserFree);
  if (!parser) return Fail(Error("xml: parser tidak bisa dibuat"));
  Reader r{subject, className, category, {}, {}, {}, 0, {}, false, parser.get()};
  XML_SetUserData(parser.get(), &r);
  XML_SetElementHandler(parser.get(), &Reader::onStart, &Reader::onEnd);
  XML_SetCharacterDataHandler(parser.get(), &Reader::onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), &Reader::onDoctype);
  XML_SetEntityDeclHandler(parser.get(), &Reader::onEntity);
  XML_SetUnknownEncodingHandler(parser.get(), &onUnknownEncoding, nullptr);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  size_t pos = 0;
  do {
    size_t n = std::min(chunkBytes, data.size() - pos);
    bool last = pos + n == data.size();
    if (XML_Parse(parser.get(), data.data() + pos, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (r.failed) return Fail(r.failure);
      return Fail(Error(ErrFormat, std::string(invalidDocument)));
    }
    pos += n;
  } while (pos < data.size());
  if (r.failed) return Fail(r.failure);
  if (r.items.empty()) return Fail(Error(ErrFormat, "Tidak ada soal di file ini."));
  return std::move(r.items);
}

void WriteMoodleItems(JsonWriter& w, const std::vector<MoodleItem>& items) {
  w.beginObject().key("items").beginArray();
  for (const auto& mi : items) {
    w.beginObject().field("row", mi.item.row);
    w.key("question");
    WriteQuestionInput(w, mi.item.question);
    w.key("errors").beginArray();
    for (const auto& e : mi.item.errors) w.value(e);
    w.endArray();
    w.key("images").beginArray();
    for (const auto& i : mi.images) w.value(i);
    w.endArray();
    w.endObject();
  }
  w.endArray().endObject();
}

}  // namespace tavi::qimport
