// GIFT, the subset teachers use: choices ("=right ~wrong", with weights "%50%"), short answers
// (only "=" choices), true/false, and essays ("{}"). One question per block of lines; an answer
// part "{…}" per question. Matching and numeric questions are recognised and refused by name.
#include <charconv>

#include <fmt/core.h>

#include "base/text.h"
#include "qimport/html.h"
#include "qimport/qimport.h"

namespace tavi::qimport {
namespace {

constexpr std::string_view notUtf8 = "File ini bukan teks UTF-8. Simpan ulang dengan encoding UTF-8.";

// The position of the first `c` at or after `from` that no backslash escapes, or npos.
size_t findUnescaped(std::string_view s, char c, size_t from = 0) {
  // The character after a backslash is skipped, so an escaped brace never counts as an opening or
  // closing one.
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

// Only the GIFT specials ~ = # { } : lose their backslash and \n becomes a newline; any other
// backslash, such as the one in \( , stays for texFormulas.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == '~' || n == '=' || n == '#' || n == '{' || n == '}' || n == ':') {
        out += n;
        ++i;
        continue;
      }
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return std::string(text::TrimSpace(out));
}

// Formulas written for the system the file came from, \( … \) inline and \[ … \] on their own
// line, become the bank's $ … $ and $$ … $$; a dollar sign inside gets its backslash.
std::string texFormulas(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Text up to and including a backslash that opens no formula is copied as is, and the scan
    // resumes after it.
    size_t open = s.find('\\', i);
    if (open == std::string_view::npos || open + 1 >= s.size() || (s[open + 1] != '(' && s[open + 1] != '[')) {
      size_t next = open == std::string_view::npos ? s.size() : open + 1;
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    bool display = s[open + 1] == '[';
    size_t close = s.find(display ? "\\]" : "\\)", open + 2);
    // An opening without its closing leaves the rest of the text unchanged.
    if (close == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, open - i));
    std::string body;
    // A backslash pair inside the formula is kept as written, so \$ stays escaped once, while a
    // bare $ gets a backslash; "\( \pi r^2 \)" becomes "$\pi r^2$".
    for (size_t k = open + 2; k < close; ++k) {
      if (s[k] == '\\' && k + 1 < close) {
        body += s[k];
        body += s[++k];
      } else if (s[k] == '$') {
        body += "\\$";
      } else {
        body += s[k];
      }
    }
    std::string_view b = text::TrimSpace(body);
    if (!b.empty()) out.append(display ? "$$" : "$").append(b).append(display ? "$$" : "$");
    i = close + 2;
  }
  return out;
}

// Tags removed (only real ones: "x < 3 dan y > 2" is mathematics, not markup), escapes undone,
// blanks collapsed line by line. Text marked [html] also has its character references decoded.
std::string cleanText(std::string_view s, bool html) {
  // Tags go first, escapes are undone before formulas so that \( survives unescape, and entities
  // are decoded only for [html] text.
  std::string t = unescape(html::StripTags(s));
  if (html) t = html::DecodeEntities(t);
  t = texFormulas(t);
  std::string out;
  for (auto line : text::Split(t, "\n")) {
    out += text::CollapseSpace(line);
    out += '\n';
  }
  return std::string(text::TrimSpace(out));
}

bool startsWithUpper(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool equalsUpper(std::string_view s, std::string_view word) { return s.size() == word.size() && startsWithUpper(s, word); }

// A leading weight "%n%" (n an optional minus, digits, an optional decimal part): removed from
// `s`, its value in `weight`.
bool takeWeight(std::string_view& s, double& weight) {
  // "%50%" gives 50 and "%-25%" gives -25; "%.5%", "%5.%" and "%5x" are refused and s is left as
  // it was. Three bytes, "%5%", is the shortest weight.
  if (s.size() < 3 || s[0] != '%') return false;
  size_t i = 1;
  if (s[i] == '-') ++i;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == frac) return false;
  }
  if (i >= s.size() || s[i] != '%') return false;
  // Parsing starts after the first %, so a minus sign is included; the closing % is removed along
  // with the weight.
  auto r = std::from_chars(s.data() + 1, s.data() + i, weight);
  if (r.ec != std::errc()) return false;
  s.remove_prefix(i + 1);
  return true;
}

// tilde marks a choice written with ~; a single tilde choice makes the question a choice question,
// whatever the weights.
struct Choice {
  std::string text;
  bool correct = false;
  bool tilde = false;
};

// The length of a leading title "::…::" (a backslash escapes the next character), or 0.
size_t titleLength(std::string_view s) {
  // "::Q1::Berapa" gives 6, the length of "::Q1::"; a lone colon is skipped together with the
  // character after it, and a title never closed gives 0, leaving the text as it is.
  if (!s.starts_with("::")) return 0;
  for (size_t i = 2; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == ':') {
      if (i + 1 < s.size() && s[i + 1] == ':') return i + 2;
      ++i;  // ":" with one other character
    }
  }
  return 0;
}

}  // namespace

Result<std::vector<std::string>> GiftBlocks(std::string_view text) {
  std::vector<std::string> blocks;
  std::string cur;
  // At most MaxQuestions blocks are kept; the next non-empty block fails the whole split.
  auto flush = [&]() -> Status {
    std::string_view t = text::TrimSpace(cur);
    if (!t.empty()) {
      if (static_cast<int64_t>(blocks.size()) >= MaxQuestions) {
        return Fail(Error(ErrFormat, fmt::format("Soal terlalu banyak (maks. {} per file). Bagi menjadi beberapa file.",
                                                 MaxQuestions)));
      }
      blocks.emplace_back(t);
    }
    cur.clear();
    return {};
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Lines split on \n with a trailing \r dropped; the untrimmed line is kept, so indentation
    // inside a block lasts until flush trims the block's ends.
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    std::string_view t = text::TrimSpace(line);
    // Comment and category lines are dropped without ending the block, so a comment between a
    // question's lines does not split it; the category comes from the caller instead.
    if (t.starts_with("//") || t.starts_with("$CATEGORY:")) {
      // dropped
    } else if (t.empty()) {
      if (auto s = flush(); !s) return Fail(s.error());
    } else {
      if (!cur.empty()) cur += '\n';
      cur.append(line);
    }
    // A last line without a newline ends the loop here, and the final flush keeps a block that no
    // blank line closed.
    if (nl == std::string_view::npos) break;
  }
  if (auto s = flush(); !s) return Fail(s.error());
  return blocks;
}

question::QuestionInput ParseGIFTQuestion(std::string_view block, std::string& error) {
  question::QuestionInput q;
  q.ignoreCase = q.ignoreSpaces = true;
  error.clear();
  std::string_view s = text::TrimSpace(block);
  // The title is dropped, then at most one format marker; only [html] also decodes character
  // references.
  if (size_t n = titleLength(s)) s = text::TrimSpace(s.substr(n));
  bool isHtml = false;
  for (std::string_view marker : {"[html]", "[moodle]", "[markdown]", "[plain]"}) {
    if (s.starts_with(marker)) {
      isHtml = marker == "[html]";
      s = text::TrimSpace(s.substr(marker.size()));
      break;
    }
  }
  size_t open = findUnescaped(s, '{');
  if (open == std::string_view::npos) {
    q.body = cleanText(s, isHtml);
    error = "Bagian jawaban {…} tidak ada.";
    return q;
  }
  size_t close = findUnescaped(s, '}', open + 1);
  std::string_view before = s.substr(0, open);
  if (close == std::string_view::npos) {
    q.body = cleanText(before, isHtml);
    error = "Kurung kurawal penutup } tidak ada.";
    return q;
  }
  std::string_view answer = text::TrimSpace(s.substr(open + 1, close - open - 1));
  std::string_view after = text::TrimSpace(s.substr(close + 1));
  // Text after the answer part makes a fill-in sentence: "_____" takes the answer's place, with a
  // space before the following text unless it starts with punctuation, so "Ibu kota Indonesia
  // {=Jakarta}." reads "Ibu kota Indonesia _____.".
  if (after.empty()) {
    q.body = cleanText(before, isHtml);
  } else {
    std::string sentence(before);
    sentence += " _____";
    if (std::string_view(".,;:!?)").find(after[0]) == std::string_view::npos) sentence += ' ';
    sentence.append(after);
    q.body = cleanText(sentence, isHtml);
  }

  // "{}" is an essay with the default maximum score of 10.
  if (answer.empty()) {
    q.type = question::TypeEssay;
    q.maxScore = 10;
    return q;
  }
  auto trueFalse = [&](bool isTrue) {
    q.type = question::TypeTrueFalse;
    q.options = {{0, "Benar", isTrue}, {0, "Salah", !isTrue}};
  };
  // T, TRUE, F and FALSE match in any case; the "TRUE#…" and "T#…" forms below carry feedback,
  // which is dropped.
  if (equalsUpper(answer, "T") || equalsUpper(answer, "TRUE")) {
    trueFalse(true);
    return q;
  }
  if (equalsUpper(answer, "F") || equalsUpper(answer, "FALSE")) {
    trueFalse(false);
    return q;
  }
  if (answer[0] == '#') {
    error = "Soal numerik ({#…}) belum didukung.";
    return q;
  }
  for (std::string_view p : {"TRUE#", "FALSE#", "T#", "F#"}) {
    if (startsWithUpper(answer, p)) {
      trueFalse(p[0] == 'T');
      return q;
    }
  }

  std::vector<Choice> choices;
  size_t i = 0;
  // Each choice runs from its = or ~ to the next unescaped = or ~, so a literal = or ~ inside a
  // choice needs a backslash; feedback after an unescaped # is cut off.
  while (i < answer.size()) {
    char sign = answer[i];
    if (sign != '=' && sign != '~') {
      error = "Bagian jawaban tidak dikenali: setiap pilihan harus diawali = atau ~.";
      return q;
    }
    size_t next = answer.size();
    for (size_t j = i + 1; j < answer.size(); ++j) {
      if (answer[j] == '\\') {
        ++j;
      } else if (answer[j] == '=' || answer[j] == '~') {
        next = j;
        break;
      }
    }
    std::string_view t = answer.substr(i + 1, next - i - 1);
    if (size_t hash = findUnescaped(t, '#'); hash != std::string_view::npos) t = t.substr(0, hash);
    t = text::TrimSpace(t);
    Choice c;
    c.tilde = sign == '~';
    c.correct = sign == '=';
    // A weight overrides the sign: "~%50%x" counts as correct and "=%0%x" as wrong.
    if (double w; takeWeight(t, w)) c.correct = w > 0;
    if (t.find("->") != std::string_view::npos) {
      error = "Soal menjodohkan (… -> …) belum didukung.";
      return q;
    }
    c.text = texFormulas(unescape(t));
    choices.push_back(std::move(c));
    i = next;
  }

  bool anyTilde = false;
  int correct = 0;
  for (const auto& c : choices) {
    anyTilde = anyTilde || c.tilde;
    correct += c.correct ? 1 : 0;
  }
  // Any ~ choice makes a choice question, multiple when more than one is correct; with one or none
  // correct it is single, and Clean decides whether that holds.
  if (anyTilde) {
    q.type = correct > 1 ? question::TypeMultiple : question::TypeSingle;
    for (auto& c : choices) q.options.push_back({0, std::move(c.text), c.correct});
    return q;
  }
  // Only "=" choices: a short answer. A choice weighted 0% or less is a known wrong answer
  // (it earns nothing in the system it came from) and is never accepted here.
  q.type = question::TypeShort;
  for (auto& c : choices) {
    if (c.correct) q.answers.push_back(std::move(c.text));
  }
  if (q.answers.empty()) {
    error = "Tidak ada jawaban yang benar: setiap jawaban isian berbobot 0% atau kurang.";
  }
  return q;
}

Result<Preview> ParseGIFT(std::string_view data, std::string_view subject, std::string_view className,
                          std::string_view category) {
  auto decoded = ReadTextFile(data, notUtf8);
  if (!decoded) return Fail(decoded.error());
  auto blocks = GiftBlocks(*decoded);
  if (!blocks) return Fail(blocks.error());
  std::vector<Item> items;
  items.reserve(blocks->size());
  for (size_t i = 0; i < blocks->size(); ++i) {
    Item it;
    // The row is the block's place in the file counting from 1, not its line number.
    it.row = static_cast<int64_t>(i) + 1;
    std::string err;
    it.question = ParseGIFTQuestion((*blocks)[i], err);
    // Subject and class come from the caller and are the same for every question in the file.
    it.question.subject = std::string(subject);
    it.question.className = std::string(className);
    if (!err.empty()) it.errors.push_back(std::move(err));
    items.push_back(std::move(it));
  }
  blocks->clear();
  auto p = CheckItems(std::move(items));
  if (!p) return Fail(p.error());
  ApplyCategory(*p, category);
  return p;
}

}  // namespace tavi::qimport
