// The rows of a question workbook: one question per row, the type by its label, the key by its
// letters (or Benar/Salah, or accepted answers separated by "|"). A row that cannot be read
// carries one reason and the values read so far; the bank's own validation has the last word.
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "qimport/qimport.h"

namespace tavi::qimport {
namespace {

// Zero-based column indices matching the template header: 0 is No and 5 to 10 are options A to F.
constexpr size_t colType = 1, colSubject = 2, colClass = 3, colBody = 4, colFirstOption = 5, colKey = 11,
                 colMaxScore = 12, colRubric = 13, colCategory = 14;

constexpr std::string_view typeLabels = "PG, PG kompleks, Benar/salah, Isian, Esai";

// A cell quoted in a message: at most about 60 characters, so that a pasted paragraph in the
// wrong column does not fill the preview.
std::string quotedCell(std::string_view cell) {
  // Counted in runes, not bytes, so the cut never splits a UTF-8 character; longer text is cut at
  // 60 runes and gets an ellipsis.
  constexpr size_t maxQuoted = 60;
  if (text::RuneCount(cell) <= maxQuoted) return text::Quote(cell);
  return text::Quote(std::string(text::CutRunes(cell, maxQuoted)) + "…");
}

// A column past the end of the row reads as empty, as does a cell holding only whitespace.
std::string cellAt(const std::vector<std::string>& cells, size_t i) {
  return i < cells.size() ? std::string(text::TrimSpace(cells[i])) : std::string();
}

std::string_view typeOf(std::string_view label) {
  // Inner runs of spaces are collapsed and case folded, so "PG  Kompleks" matches "pg kompleks".
  std::string l = text::ToLower(text::CollapseSpace(label));
  struct Entry {
    std::string_view label, type;
  };
  // The array has more slots than entries; the unfilled ones have empty labels, which the loop
  // skips.
  static constexpr std::array<Entry, 18> table = {{
      {"pg", question::TypeSingle},
      {"pilihan ganda", question::TypeSingle},
      {"single_choice", question::TypeSingle},
      {"pg kompleks", question::TypeMultiple},
      {"pilihan ganda kompleks", question::TypeMultiple},
      {"multiple_choice", question::TypeMultiple},
      {"benar/salah", question::TypeTrueFalse},
      {"benar salah", question::TypeTrueFalse},
      {"b/s", question::TypeTrueFalse},
      {"true_false", question::TypeTrueFalse},
      {"isian", question::TypeShort},
      {"isian singkat", question::TypeShort},
      {"short_answer", question::TypeShort},
      {"esai", question::TypeEssay},
      {"essay", question::TypeEssay},
      {"uraian", question::TypeEssay},
  }};
  for (const auto& e : table) {
    if (!e.label.empty() && e.label == l) return e.type;
  }
  return {};
}

// A plain decimal: digits with at most one point (or comma) between them, an optional sign.
// Hexadecimal floats, exponents, "inf" and "nan" are not scores a teacher typed.
bool plainDecimal(std::string_view s, double& out) {
  // A comma becomes a point first, so "7,5" parses as 7.5; "1e3", "0x1p3", "-" and "1.2.3" are
  // refused before stod sees them.
  std::string t(s);
  for (char& c : t) {
    if (c == ',') c = '.';
  }
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  size_t digits = 0, points = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] >= '0' && t[k] <= '9') ++digits;
    else if (t[k] == '.') ++points;
    else return false;
  }
  if (digits == 0 || points > 1) return false;
  // stod can still throw for a value beyond double's range, and that counts as not a number.
  try {
    out = std::stod(t);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

bool HeaderOK(const std::vector<std::string>& cells) {
  auto has = [&](size_t col, std::string_view word) {
    return text::ToLower(cellAt(cells, col)).find(word) != std::string::npos;
  };
  // Substring matches in lowercase, so "Teks soal" or "TIPE SOAL" pass; only these three headers
  // are checked, the others may be renamed.
  return has(colType, "tipe") && has(colBody, "soal") && has(colKey, "kunci");
}

// Separators , ; / and whitespace are dropped and letters upper-cased, so "a, c" and "AC" both
// give {0, 2}; a repeated letter counts once, so "A, A" is a valid single key.
std::vector<int> KeyLetters(std::string_view key, bool multiple, std::string& error) {
  error.clear();
  std::string k;
  for (size_t i = 0; i < key.size();) {
    size_t len;
    char32_t r = text::DecodeRune(key.substr(i), len);
    i += len;
    if (r == ',' || r == ';' || r == '/' || text::IsSpace(r)) continue;
    text::AppendRune(k, r);
  }
  k = text::ToUpper(k);
  if (k.empty()) {
    error = "Kunci belum diisi (huruf pilihan yang benar, mis. C).";
    return {};
  }
  std::vector<int> out;
  for (char c : k) {
    if (c < 'A' || c > 'F') {
      error = fmt::format("Kunci {} tidak valid: pakai huruf A–F.", quotedCell(key));
      return {};
    }
    int idx = c - 'A';
    if (std::find(out.begin(), out.end(), idx) == out.end()) out.push_back(idx);
  }
  if (!multiple && out.size() > 1) {
    error = fmt::format("Soal PG hanya boleh satu kunci (tertulis {}). Untuk lebih dari satu, pakai tipe PG kompleks.",
                        quotedCell(key));
    return {};
  }
  return out;
}

Row ParseRow(const std::vector<std::string>& cells) {
  Row r;
  auto& q = r.question;
  // Body, subject, class and category are read before any check, so a failed row still shows them
  // in the preview.
  q.ignoreCase = q.ignoreSpaces = true;
  q.body = cellAt(cells, colBody);
  q.subject = cellAt(cells, colSubject);
  q.className = cellAt(cells, colClass);
  q.category = cellAt(cells, colCategory);
  std::string key = cellAt(cells, colKey);
  // Records the reason and returns a copy of the row as built so far; each error path returns at
  // once, so a row carries at most one reason.
  auto fail = [&](std::string message) {
    r.errors.push_back(std::move(message));
    return r;
  };

  std::string label = cellAt(cells, colType);
  std::string_view type = typeOf(label);
  if (type.empty()) {
    if (!label.empty()) return fail(fmt::format("Tipe {} tidak dikenal. Pilih: {}.", quotedCell(label), typeLabels));
    return fail(fmt::format("Tipe belum diisi ({}).", typeLabels));
  }
  q.type = std::string(type);

  // An empty max score cell keeps the default of 10; a typed value must pass plainDecimal, and
  // only its form is checked here.
  if (type == question::TypeEssay) {
    q.maxScore = 10;
    if (std::string m = cellAt(cells, colMaxScore); !m.empty()) {
      if (!plainDecimal(m, q.maxScore)) return fail(fmt::format("Skor maks {} bukan angka.", quotedCell(m)));
    }
    q.rubric = cellAt(cells, colRubric);
  } else if (type == question::TypeTrueFalse) {
    // Accepted, case ignored: benar, b, ya, true, t for true and salah, s, tidak, false, f for
    // false; the key becomes the two options Benar and Salah.
    std::string k = text::ToLower(key);
    bool isTrue;
    if (k == "benar" || k == "b" || k == "ya" || k == "true" || k == "t") isTrue = true;
    else if (k == "salah" || k == "s" || k == "tidak" || k == "false" || k == "f") isTrue = false;
    else return fail(fmt::format("Kunci benar/salah harus Benar atau Salah (tertulis {}).", quotedCell(key)));
    q.options = {{0, "Benar", isTrue}, {0, "Salah", !isTrue}};
  } else if (type == question::TypeShort) {
    // "Jakarta | DKI Jakarta" gives two accepted answers; empty pieces such as one after a
    // trailing | are dropped.
    for (auto piece : text::Split(key, "|")) {
      std::string_view a = text::TrimSpace(piece);
      if (!a.empty()) q.answers.emplace_back(a);
    }
    if (q.answers.empty()) {
      return fail("Kunci isian belum diisi. Beberapa jawaban benar dipisah tanda |, mis. Jakarta | DKI Jakarta.");
    }
  } else {
    // last is the highest filled option; with A and C filled and B empty, last is 2 and B is
    // reported as a gap.
    int last = -1;
    for (int k = 0; k < 6; ++k) {
      if (!cellAt(cells, colFirstOption + k).empty()) last = k;
    }
    for (int k = 0; k <= last; ++k) {
      std::string body = cellAt(cells, colFirstOption + k);
      if (body.empty()) {
        return fail(fmt::format("Pilihan {} kosong, padahal pilihan sesudahnya terisi.", static_cast<char>('A' + k)));
      }
      q.options.push_back({0, std::move(body), false});
    }
    std::string err;
    auto letters = KeyLetters(key, type == question::TypeMultiple, err);
    if (!err.empty()) return fail(std::move(err));
    for (int idx : letters) {
      // A key letter past the last filled option, such as D when only A to C are filled, points at
      // an empty choice.
      if (idx > last) return fail(fmt::format("Kunci {} menunjuk pilihan yang kosong.", static_cast<char>('A' + idx)));
    }
    for (int idx : letters) q.options[idx].correct = true;
  }

  // Any error from Clean, not just a validation one, becomes the row's reason; on success the
  // cleaned question replaces the one built here.
  auto cleaned = question::Clean(q);
  if (!cleaned) return fail(cleaned.error().text());
  r.ok = true;
  r.question = std::move(*cleaned);
  return r;
}

}  // namespace tavi::qimport
