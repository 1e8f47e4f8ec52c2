// The short texts of keys and answers: the results table writes choices by their letters in
// position order, the attempt detail by the labels its student saw, in the order they were shown.
#include <algorithm>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/text.h"
#include "question/question.h"
#include "report/results.h"

namespace tavi::report {

namespace {

// Parses with the project's parse options. Any syntax error gives nullopt instead of an error, so
// callers read bad stored JSON as no answer or no key.
std::optional<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, json::ParseOptions());
  if (ec) return std::nullopt;
  return v;
}

// These are the types whose answers name option ids. Every other type stores typed text.
bool isChoice(std::string_view type) {
  return type == question::TypeSingle || type == question::TypeMultiple || type == question::TypeTrueFalse;
}

// A typed answer: the stored JSON string when it decodes and is not blank.
std::optional<std::string> typedText(std::string_view value) {
  auto v = parseJSON(value);
  if (!v || !v->is_string()) return std::nullopt;
  // Only the blank test trims. The returned text keeps its surrounding spaces.
  std::string s(v->get_string());
  if (text::TrimSpace(s).empty()) return std::nullopt;
  return s;
}

// The option ids a choice answer names: one integer or a list of them. Anything else names none.
std::set<int64_t> chosenIds(std::string_view value) {
  std::set<int64_t> ids;
  auto v = parseJSON(value);
  if (!v) return ids;
  auto add = [&](const boost::json::value& e) {
    if (e.is_int64()) ids.insert(e.get_int64());
    // Unsigned values above INT64_MAX are dropped, and so are doubles, strings and nested lists.
    // For example, [3, "4", 5.0] names only 3.
    if (e.is_uint64() && e.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      ids.insert(static_cast<int64_t>(e.get_uint64()));
    }
  };
  if (v->is_array()) {
    for (const auto& e : v->get_array()) add(e);
  } else {
    add(*v);
  }
  return ids;
}

// The accepted answers of a short-answer key (a JSON list of texts) joined by " / ".
std::string acceptedAnswers(std::string_view answerKey) {
  auto v = parseJSON(answerKey);
  // A key that does not parse or is not a list gives an empty text. Entries that are not texts are
  // skipped, so ["12", 7, "dua belas"] gives "12 / dua belas".
  if (!v || !v->is_array()) return "";
  std::string out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += " / ";
    out += std::string_view(e.get_string());
  }
  return out;
}

// The separator is added only once out already holds text, so empty leading parts leave no stray
// separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// A true/false option is named by its own text; every other option is named by the letter of its
// position, counted from 1. Positions below 1 are clamped and take the first letter; position 3
// asks OptionLetter for index 2.
std::string optionLabel(std::string_view type, const ResultOption& o) {
  if (type == question::TypeTrueFalse) return o.body;
  return question::OptionLetter(static_cast<size_t>(std::max<int64_t>(o.position, 1) - 1));
}

// Essays show EssayKey and short answers show their accepted texts. Choice questions show the
// labels of every correct option, in the order of options, joined by ", ".
std::string shortKey(std::string_view type, std::string_view answerKey, std::span<const ResultOption> options) {
  if (type == question::TypeEssay) return std::string(EssayKey);
  if (type == question::TypeShort) return acceptedAnswers(answerKey);
  std::vector<std::string> parts;
  for (const auto& o : options) {
    if (o.correct) parts.push_back(optionLabel(type, o));
  }
  return join(parts, ", ");
}

std::string shortAnswer(std::string_view type, std::string_view value, std::span<const ResultOption> options,
                        std::optional<bool> correct, double points, std::optional<double> earned, bool finished) {
  std::string out;
  // Chosen ids are matched against this question's options, so an id that belongs to none of them
  // is ignored. If nothing matches, NoAnswer is shown.
  if (isChoice(type)) {
    const std::set<int64_t> chosen = chosenIds(value);
    std::vector<std::string> parts;
    for (const auto& o : options) {
      if (chosen.contains(o.id)) parts.push_back(optionLabel(type, o));
    }
    out = parts.empty() ? std::string(NoAnswer) : join(parts, ", ");
  } else {
    out = typedText(value).value_or(std::string(NoAnswer));
  }
  // An unfinished attempt shows its answer with no mark after it.
  if (!finished) return out;
  // A graded essay shows its earned score over the question's points. An essay without a score
  // gets the not-yet-graded note.
  if (type == question::TypeEssay) {
    if (earned) return out + " (" + FormatNumber(*earned) + "/" + FormatNumber(points) + ")";
    return out + " (belum dikoreksi)";
  }
  // Other types get a tick or a cross only when correctness is known.
  if (correct) out += *correct ? " ✓" : " ✗";
  return out;
}

std::map<int64_t, std::vector<LabelledOption>> optionTexts(const std::map<int64_t, std::vector<ResultOption>>& options,
                                                           const question::AttemptOrder& order) {
  std::map<int64_t, std::vector<LabelledOption>> out;
  for (const auto& [questionId, list] : options) {
    // Every question in options gets an entry, even when its option list is empty.
    auto& labelled = out[questionId];
    for (const auto& o : list) {
      auto shown = order.letters.find(o.id);
      // The letter comes from the attempt's order, which is what the student saw. An option
      // missing from that order falls back to its position letter.
      std::string letter = shown != order.letters.end()
                               ? shown->second
                               : question::OptionLetter(static_cast<size_t>(std::max<int64_t>(o.position, 1) - 1));
      std::string label = letter + ". " + o.body;
      labelled.push_back(LabelledOption{o.id, std::move(letter), std::move(label), o.correct});
    }
    // Letters run A..Z, then AA, AB...: shorter first, then alphabetical, is the order shown.
    std::stable_sort(labelled.begin(), labelled.end(), [](const LabelledOption& a, const LabelledOption& b) {
      if (a.letter.size() != b.letter.size()) return a.letter.size() < b.letter.size();
      return a.letter < b.letter;
    });
  }
  return out;
}

std::string answerText(std::string_view type, std::optional<std::string_view> value,
                       std::span<const LabelledOption> labelled) {
  // A missing value and a stored JSON null both read as no answer before any parsing happens.
  if (!value || *value == "null") return std::string(NoAnswer);
  if (!isChoice(type)) return typedText(*value).value_or(std::string(NoAnswer));
  const std::set<int64_t> chosen = chosenIds(*value);
  std::vector<std::string> parts;
  for (const auto& o : labelled) {
    if (chosen.contains(o.id)) parts.push_back(o.label);
  }
  // Labels follow the order of labelled, that is the shown order, not the order the ids appear in
  // the answer.
  return parts.empty() ? std::string(NoAnswer) : join(parts, "; ");
}

// Works like shortKey, but uses the full shown labels joined by "; ".
std::string keyText(std::string_view type, std::string_view answerKey, std::span<const LabelledOption> labelled) {
  if (type == question::TypeEssay) return std::string(EssayKey);
  if (type == question::TypeShort) return acceptedAnswers(answerKey);
  std::vector<std::string> parts;
  for (const auto& o : labelled) {
    if (o.correct) parts.push_back(o.label);
  }
  return join(parts, "; ");
}

// Length is counted in runes, so multibyte characters are never split. The ellipsis is added only
// when text was cut: a 50-rune body cut to 40 gives 40 runes plus "…".
std::string cutBody(std::string_view body, size_t runes) {
  if (text::RuneCount(body) <= runes) return std::string(body);
  return std::string(text::CutRunes(body, runes)) + "…";
}

}  // namespace tavi::report
