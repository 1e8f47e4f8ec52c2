/*
 * Validates and normalises one question input, returning the cleaned copy or an ErrInvalid error
 * whose message is shown to the user. Clean trims the shared fields and checks the picture hash,
 * category and text format. It relabels true/false options and, when two or more required things
 * are blank, reports them together in one message. Otherwise it checks the body and subject limits
 * and hands off to the cleaner for the type. Each type cleaner clears the fields its type does not
 * use and checks its own rules, and the first failing check decides the message. The exported
 * helpers normalise short answers, describe answer keys and collect inline picture hashes.
 */
#include "question/clean.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "question/shared.h"

namespace tavi::question {

namespace {

constexpr size_t maxBodyRunes = 5000;
constexpr size_t maxRubricRunes = 5000;
constexpr size_t maxOptionRunes = 1000;
constexpr size_t maxAnswerRunes = 200;
constexpr int minOptions = 2;
constexpr int maxEssayScore = 100;

std::string trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool isChoice(std::string_view t) { return t == TypeSingle || t == TypeMultiple || t == TypeTrueFalse; }

bool knownType(std::string_view t) { return isChoice(t) || t == TypeShort || t == TypeEssay; }

std::string letter(size_t i) { return std::string(1, static_cast<char>('A' + i)); }

// A hash must be exactly 64 lowercase hex digits, so uppercase digits are refused.
bool isHash(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

int correctCount(const QuestionInput& in) {
  return static_cast<int>(std::count_if(in.options.begin(), in.options.end(), [](const EditOption& o) { return o.correct; }));
}

std::string correctMessage(const QuestionInput& in) {
  return in.type == TypeMultiple ? "Pilih minimal satu kunci jawaban." : "Pilih tepat satu kunci jawaban.";
}

// Multiple-response questions need at least one correct option, while single-choice and true/false
// questions need exactly one.
bool keyMissing(const QuestionInput& in) {
  const int n = correctCount(in);
  return in.type == TypeMultiple ? n == 0 : n != 1;
}

// Everything still blank, for the one combined message when more than one thing is missing.
std::vector<std::string> missing(const QuestionInput& in) {
  std::vector<std::string> out;
  if (text::TrimSpace(in.body).empty()) out.emplace_back("Teks soal belum diisi.");
  if (text::TrimSpace(in.subject).empty()) out.emplace_back("Mapel belum diisi.");
  // Only the branch for the type is checked; an unknown type would land in the choice branch, but
  // Clean refuses unknown types before calling this.
  if (in.type == TypeEssay) {
    if (!(in.maxScore >= 1 && in.maxScore <= maxEssayScore)) {
      out.push_back(fmt::format("Skor maksimal esai harus 1–{}.", maxEssayScore));
    }
  } else if (in.type == TypeShort) {
    if (in.answers.empty()) out.push_back(fmt::format("Jawaban benar harus 1–{}.", MaxAnswers));
    for (size_t i = 0; i < in.answers.size(); ++i) {
      if (text::TrimSpace(in.answers[i]).empty()) out.push_back(fmt::format("Jawaban benar ke-{} belum diisi.", i + 1));
    }
  } else {
    for (size_t i = 0; i < in.options.size(); ++i) {
      if (text::TrimSpace(in.options[i].body).empty()) out.push_back(fmt::format("Pilihan {} belum diisi.", letter(i)));
    }
    if (keyMissing(in)) out.push_back(correctMessage(in));
  }
  return out;
}

// Options and answers are dropped and both ignore flags forced on, so nothing belonging to another
// type is stored with an essay.
Status cleanEssay(QuestionInput& in) {
  in.options.clear();
  in.answers.clear();
  in.ignoreCase = true;
  in.ignoreSpaces = true;
  in.rubric = trim(in.rubric);
  if (text::RuneCount(in.rubric) > maxRubricRunes) {
    return Fail(Invalid(fmt::format("Rubrik terlalu panjang (maks. {} karakter).", maxRubricRunes)));
  }
  if (!(in.maxScore >= 1 && in.maxScore <= maxEssayScore)) {
    return Fail(Invalid(fmt::format("Skor maksimal esai harus 1–{}.", maxEssayScore)));
  }
  return {};
}

Status cleanShort(QuestionInput& in) {
  in.options.clear();
  in.rubric.clear();
  in.maxScore = 1;
  // The count is checked before trimming, so blank answers still count toward MaxAnswers.
  if (in.answers.empty() || in.answers.size() > static_cast<size_t>(MaxAnswers)) {
    return Fail(Invalid(fmt::format("Jawaban benar harus 1–{}.", MaxAnswers)));
  }
  std::vector<std::string> seen;
  for (size_t i = 0; i < in.answers.size(); ++i) {
    in.answers[i] = trim(in.answers[i]);
    const std::string& a = in.answers[i];
    if (a.empty()) return Fail(Invalid(fmt::format("Jawaban benar ke-{} belum diisi.", i + 1)));
    if (text::RuneCount(a) > maxAnswerRunes) {
      return Fail(Invalid(fmt::format("Jawaban benar ke-{} terlalu panjang (maks. {} karakter).", i + 1, maxAnswerRunes)));
    }
    // Duplicates are compared after normalisation with the question's own flags, so answers
    // differing only in case or spacing are refused as the same when those flags are on.
    std::string norm = NormalizeShortAnswer(a, in.ignoreCase, in.ignoreSpaces);
    for (size_t j = 0; j < seen.size(); ++j) {
      if (seen[j] == norm) return Fail(Invalid(fmt::format("Jawaban benar ke-{} sama dengan ke-{}.", i + 1, j + 1)));
    }
    seen.push_back(std::move(norm));
  }
  return {};
}

Status cleanChoice(QuestionInput& in) {
  in.answers.clear();
  in.rubric.clear();
  in.maxScore = 1;
  in.ignoreCase = true;
  in.ignoreSpaces = true;
  // The count is checked before the options are trimmed, so a blank option is reported by letter
  // rather than lowering the count.
  if (in.options.size() < static_cast<size_t>(minOptions) || in.options.size() > static_cast<size_t>(MaxOptions)) {
    return Fail(Invalid(fmt::format("Pilihan jawaban harus {}–{}.", minOptions, MaxOptions)));
  }
  for (size_t i = 0; i < in.options.size(); ++i) {
    in.options[i].body = trim(in.options[i].body);
    if (in.options[i].body.empty()) return Fail(Invalid(fmt::format("Pilihan {} belum diisi.", letter(i))));
    if (text::RuneCount(in.options[i].body) > maxOptionRunes) {
      return Fail(Invalid(fmt::format("Pilihan {} terlalu panjang (maks. {} karakter).", letter(i), maxOptionRunes)));
    }
  }
  // The key is checked only after every option passes, so a blank option is reported before a
  // missing key.
  if (keyMissing(in)) return Fail(Invalid(correctMessage(in)));
  return {};
}

Result<std::string> cleanCategory(std::string_view s) {
  // An empty category is accepted; only its length after collapsing white space is limited.
  std::string c = text::CollapseSpace(s);
  if (text::RuneCount(c) > MaxCategoryRunes) {
    return Fail(Invalid(fmt::format("Kategori terlalu panjang (maks. {} karakter).", MaxCategoryRunes)));
  }
  return c;
}

}  // namespace

Error Invalid(std::string msg) { return Error(ErrInvalid, std::move(msg)); }

// Cutting counts runes rather than bytes, so a multi-byte character is never split, and the
// ellipsis appears only when something was actually cut.
std::string CutBody(std::string_view s, size_t n) {
  if (text::RuneCount(s) <= n) return std::string(s);
  return std::string(text::CutRunes(s, n)) + "…";
}

// With ignoreSpaces, the pieces from text::Fields are rejoined with single spaces; lowering the
// case comes last, so it applies to the rejoined text.
std::string NormalizeShortAnswer(std::string_view s, bool ignoreCase, bool ignoreSpaces) {
  std::string out;
  if (ignoreSpaces) {
    for (auto f : text::Fields(s)) {
      if (!out.empty()) out += ' ';
      out.append(f);
    }
  } else {
    out = std::string(s);
  }
  if (ignoreCase) out = text::ToLower(out);
  return out;
}

// Builds the lines shown as the answer key: the maximum score for essays, the answers plus a note
// for each active ignore flag for short answers, and otherwise the bodies of the correct options
// in option order.
std::vector<std::string> KeyText(std::string_view type, std::span<const EditOption> options,
                                 std::span<const std::string> answers, bool ignoreCase, double maxScore,
                                 bool ignoreSpaces) {
  std::vector<std::string> out;
  if (type == TypeEssay) {
    out.push_back("skor maks " + FormatNumber(maxScore));
  } else if (type == TypeShort) {
    out.assign(answers.begin(), answers.end());
    if (ignoreCase) out.emplace_back("(abaikan huruf besar/kecil)");
    if (ignoreSpaces) out.emplace_back("(abaikan spasi berlebih)");
  } else {
    for (const auto& o : options) {
      if (o.correct) out.push_back(o.body);
    }
  }
  return out;
}

// A hash found more than once, even across different texts, is kept only at its first appearance.
std::vector<std::string> InlineHashes(std::span<const std::string> texts) {
  static constexpr std::string_view target = "](gambar:";
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (t.find("gambar:") == std::string::npos) continue;
    // Each "![caption](gambar:<hash>)": the caption holds no "]" and no line break.
    for (size_t bang = t.find("!["); bang != std::string::npos; bang = t.find("![", bang + 1)) {
      // Stopping at a newline as well as at "]" means a caption broken across lines is skipped
      // rather than matched with a later bracket.
      const size_t close = t.find_first_of("]\n", bang + 2);
      if (close == std::string::npos || t[close] != ']') continue;
      if (t.compare(close, target.size(), target) != 0) continue;
      const size_t start = close + target.size();
      // The 64 hash characters and the closing parenthesis must all lie inside the text.
      if (start + 65 > t.size() || t[start + 64] != ')') continue;
      std::string h = t.substr(start, 64);
      if (!isHash(h)) continue;
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
  }
  return out;
}

Result<QuestionInput> Clean(QuestionInput in) {
  in.body = trim(in.body);
  // An empty imageHash means no picture; anything else must be a complete hash.
  if (!in.imageHash.empty() && !isHash(in.imageHash)) {
    return Fail(Invalid("Gambar tidak valid. Unggah ulang gambarnya."));
  }
  in.subject = trim(in.subject);
  in.className = trim(in.className);
  auto cat = cleanCategory(in.category);
  if (!cat) return Fail(cat.error());
  in.category = std::move(*cat);
  // An empty format is accepted alongside plain and rich.
  if (!in.format.empty() && in.format != "plain" && in.format != "rich") {
    return Fail(Invalid("Format teks soal tidak dikenal."));
  }
  // The labels are set before the type check and the missing check, so true/false labels can never
  // be reported as blank options; this step must stay ahead of missing().
  if (in.type == TypeTrueFalse) {
    if (in.options.size() != 2) return Fail(Invalid("Soal benar/salah harus punya dua pilihan: Benar dan Salah."));
    in.options[0].body = "Benar";
    in.options[1].body = "Salah";
  }
  if (!knownType(in.type)) return Fail(Invalid("Tipe soal ini belum bisa dibuat di editor."));
  // With exactly one gap the single checks below report it in the same words. For example, a blank
  // body alone gives "Teks soal belum diisi." rather than a "Belum lengkap" message.
  if (auto m = missing(in); m.size() >= 2) {
    std::string joined;
    for (const auto& s : m) {
      if (!joined.empty()) joined += ' ';
      joined += s;
    }
    return Fail(Invalid("Belum lengkap: " + joined));
  }
  if (in.body.empty()) return Fail(Invalid("Teks soal belum diisi."));
  if (text::RuneCount(in.body) > maxBodyRunes) {
    return Fail(Invalid(fmt::format("Teks soal terlalu panjang (maks. {} karakter).", maxBodyRunes)));
  }
  if (in.subject.empty()) return Fail(Invalid("Mapel belum diisi."));
  // The class name may be empty; only its length is limited.
  if (text::RuneCount(in.subject) > MaxSubjectRunes || text::RuneCount(in.className) > MaxClassRunes) {
    return Fail(Invalid("Mapel atau kelas terlalu panjang."));
  }
  // Any known type that is neither essay nor short answer is a choice type, true/false included.
  Status s;
  if (in.type == TypeEssay) {
    s = cleanEssay(in);
  } else if (in.type == TypeShort) {
    s = cleanShort(in);
  } else {
    s = cleanChoice(in);
  }
  if (!s) return Fail(s.error());
  return in;
}

}  // namespace tavi::question
