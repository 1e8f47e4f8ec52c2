// The common end of every import: the items through the bank's validation, and the JSON shapes.
#include <fmt/core.h>

#include "qimport/qimport.h"
#include "question/package.h"

namespace tavi::qimport {

// Items that already carry parse errors skip the bank's Clean and keep the raw question; the rest
// go through Clean, and read and failed count the two outcomes.
Result<Preview> CheckItems(std::vector<Item> items) {
  if (static_cast<int64_t>(items.size()) > MaxQuestions) {
    return Fail(Error(ErrFormat, fmt::format("Soal terlalu banyak (maks. {} per file). Bagi menjadi beberapa file.",
                                             MaxQuestions)));
  }
  Preview p;
  p.rows.reserve(items.size());
  for (auto& it : items) {
    Row r;
    r.row = it.row;
    if (!it.errors.empty()) {
      r.errors = std::move(it.errors);
      r.question = std::move(it.question);
    } else if (auto cleaned = question::Clean(it.question); cleaned) {
      r.ok = true;
      r.question = std::move(*cleaned);
    } else if (Is(cleaned.error(), question::ErrInvalid)) {
      r.errors.push_back(cleaned.error().text());
      r.question = std::move(it.question);
    } else {
      return Fail(cleaned.error());
    }
    (r.ok ? p.read : p.failed)++;
    p.rows.push_back(std::move(r));
  }
  return p;
}

Result<std::string> ImportCategory(std::string_view raw) { return question::CleanCategory(raw); }

// An empty category leaves each row's category as parsed; otherwise the given one replaces it on
// every row, failed rows included.
void ApplyCategory(Preview& p, std::string_view category) {
  if (category.empty()) return;
  for (auto& r : p.rows) r.question.category = std::string(category);
}

// Every field is written whether empty or not, so each question has the same keys; each option
// carries its id, body and correct flag.
void WriteQuestionInput(JsonWriter& w, const question::QuestionInput& q) {
  w.beginObject();
  w.field("type", q.type).field("body", q.body).field("subject", q.subject).field("class_name", q.className);
  w.field("category", q.category).field("format", q.format);
  w.key("options").beginArray();
  for (const auto& o : q.options) {
    w.beginObject().field("id", o.id).field("body", o.body).field("correct", o.correct).endObject();
  }
  w.endArray();
  w.field("image_hash", q.imageHash);
  w.key("answers").beginArray();
  for (const auto& a : q.answers) w.value(a);
  w.endArray();
  w.field("ignore_case", q.ignoreCase).field("ignore_spaces", q.ignoreSpaces).field("rubric", q.rubric);
  w.field("max_score", q.maxScore);
  w.endObject();
}

// The shape is {rows: [{row, ok, errors, question}], read, failed}; failed rows are written too,
// so the preview can show what was read and why it failed.
void WritePreview(JsonWriter& w, const Preview& p) {
  w.beginObject().key("rows").beginArray();
  for (const auto& r : p.rows) {
    w.beginObject().field("row", r.row).field("ok", r.ok);
    w.key("errors").beginArray();
    for (const auto& e : r.errors) w.value(e);
    w.endArray();
    w.key("question");
    WriteQuestionInput(w, r.question);
    w.endObject();
  }
  w.endArray().field("read", p.read).field("failed", p.failed).endObject();
}

}  // namespace tavi::qimport
