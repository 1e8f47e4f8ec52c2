// Aiken: one question per group of lines, the stem first, then options "A. …" or "A) …", then
// "ANSWER: C". A question without its ANSWER line ends where the next stem begins, so one
// forgotten line costs one question and not the rest of the file.
#include <fmt/core.h>

#include "base/text.h"
#include "qimport/qimport.h"

namespace tavi::qimport {
namespace {

// Only ASCII whitespace counts; it is used for the blank after an option's marker and around the
// ANSWER colon.
bool asciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "ANSWER: x" in any case, blanks allowed around the colon; `answer` gets the trimmed rest.
bool answerLine(std::string_view line, std::string& answer) {
  if (line.size() < 6 || !text::EqualFold(line.substr(0, 6), "answer")) return false;
  size_t i = 6;
  while (i < line.size() && asciiBlank(line[i])) ++i;
  // A word such as "ANSWERS" stops here: its seventh character is neither blank nor colon, so the
  // line falls through and is read as stem text.
  if (i >= line.size() || line[i] != ':') return false;
  answer = std::string(text::TrimSpace(line.substr(i + 1)));
  return true;
}

// "A. text" or "a) text": a letter, a point or a parenthesis, at least one blank, then text.
bool optionLine(std::string_view line, char& letter, std::string& body) {
  // Four bytes is the shortest option: letter, marker, blank, one character of text; lines arrive
  // trimmed, so "A." alone is never an option.
  if (line.size() < 4) return false;
  char c = line[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  if (line[1] != '.' && line[1] != ')') return false;
  if (!asciiBlank(line[2])) return false;
  std::string_view rest = text::TrimSpace(line.substr(3));
  if (rest.empty()) return false;
  letter = c;
  body = std::string(rest);
  return true;
}

// The question being collected: stem lines in order, options with their letters, and the file line
// where it began, quoted in the missing-ANSWER message.
struct Pending {
  std::vector<std::string> stem;
  std::vector<std::pair<char, std::string>> options;
  int64_t startLine = 0;
  bool empty() const { return stem.empty() && options.empty(); }
};

}  // namespace

Result<Preview> ParseAiken(std::string_view data, std::string_view subject, std::string_view className,
                           std::string_view category) {
  auto decoded = ReadTextFile(data, "File ini bukan teks UTF-8. Simpan ulang file .txt dengan encoding UTF-8.");
  if (!decoded) return Fail(decoded.error());
  std::string_view all = *decoded;

  std::vector<Item> items;
  Pending q;
  auto finish = [&](const std::string* answer) -> Status {
    // Checked before pushing, so at most MaxQuestions items are kept and the next finished
    // question fails the whole parse.
    if (static_cast<int64_t>(items.size()) >= MaxQuestions) {
      return Fail(Error(ErrFormat, fmt::format("Soal terlalu banyak (maks. {} per file). Bagi menjadi beberapa file.",
                                               MaxQuestions)));
    }
    Item it;
    it.row = static_cast<int64_t>(items.size()) + 1;
    auto& in = it.question;
    in.type = question::TypeSingle;
    in.ignoreCase = in.ignoreSpaces = true;
    in.subject = std::string(subject);
    in.className = std::string(className);
    for (size_t i = 0; i < q.stem.size(); ++i) {
      if (i) in.body += '\n';
      in.body += q.stem[i];
    }
    bool anyCorrect = false;
    for (auto& [letter, body] : q.options) {
      // Letters are compared ignoring case, so "ANSWER: b" marks an option written "B."; an answer
      // of several letters matches none and gets the no-match error.
      bool correct = answer && text::EqualFold(*answer, std::string_view(&letter, 1));
      anyCorrect = anyCorrect || correct;
      in.options.push_back({0, std::move(body), correct});
    }
    // Only the first problem is recorded, and the item is kept anyway so the preview shows it
    // under its row number.
    if (!answer) {
      it.errors.push_back(fmt::format("Baris ANSWER tidak ada (soal mulai baris {}).", q.startLine));
    } else if (in.options.empty()) {
      it.errors.push_back("Soal tanpa pilihan jawaban (A. …, B. …).");
    } else if (!anyCorrect) {
      it.errors.push_back(fmt::format("ANSWER: {} tidak cocok dengan huruf pilihan mana pun.", *answer));
    }
    items.push_back(std::move(it));
    q = Pending{};
    return {};
  };

  int64_t lineNo = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    size_t end = nl == std::string_view::npos ? all.size() : nl;
    if (end - pos > MaxLineBytes) return Fail(Error(ErrFormat, "Ada baris yang terlalu panjang di file ini."));
    std::string_view line = text::TrimSpace(all.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty()) continue;
    // Set on the first non-blank line of each question, so blank lines between questions never
    // count as its start.
    if (q.empty()) q.startLine = lineNo;
    std::string answer;
    char letter;
    std::string body;
    if (answerLine(line, answer)) {
      if (auto s = finish(&answer); !s) return Fail(s.error());
    } else if (!q.stem.empty() && optionLine(line, letter, body)) {
      q.options.emplace_back(letter, std::move(body));
    } else {
      // Text after options means a new stem began without an ANSWER line: the pending question
      // closes with the missing-ANSWER error and this line opens the next one.
      if (!q.options.empty()) {
        if (auto s = finish(nullptr); !s) return Fail(s.error());
        q.startLine = lineNo;
      }
      q.stem.emplace_back(line);
    }
  }
  // A file ending without a final ANSWER still yields its last question, flagged as missing the
  // answer.
  if (!q.empty()) {
    if (auto s = finish(nullptr); !s) return Fail(s.error());
  }
  auto p = CheckItems(std::move(items));
  if (!p) return Fail(p.error());
  ApplyCategory(*p, category);
  return p;
}

}  // namespace tavi::qimport
