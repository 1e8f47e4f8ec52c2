// The response shapes of results, attempt details and ledgers. Lists are [] when empty; a missing
// cell, answer list, score or correctness is null.
#include <string>

#include "report/results.h"

namespace tavi::report {

// Writes every field unconditionally, so a Cell always has all eight keys. The same writer serves
// a results row's cell, an attempt's summary and each ledger cell.
void Cell::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("attempt_id", attemptId)
      .field("status", status)
      .field("score", score)
      .field("earned", earned)
      .field("max_points", maxPoints)
      .field("correct_count", correctCount)
      .field("pending_essays", pendingEssays)
      .field("makeup", makeup)
      .endObject();
}

void ExamResults::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("exam_id", examId)
      .field("title", title)
      .field("subject", subject)
      .field("group_name", groupName)
      .field("max_points", maxPoints)
      .field("grades_locked_at", gradesLockedAt)
      .field("simulation", simulation)
      .key("questions")
      .beginArray();
  // The array is opened even when there are no questions, so an empty exam sends "questions": []
  // rather than null.
  for (const auto& q : questions) {
    w.beginObject().field("number", q.number).field("type", q.type).field("key", q.key).field("points", q.points);
    w.endObject();
  }
  w.endArray().key("rows").beginArray();
  for (const auto& r : rows) {
    w.beginObject()
        .field("participant_no", r.participantNo)
        .field("name", r.name)
        .field("class_name", r.className)
        .field("room_name", r.roomName)
        .key("cell");
    // A row without an attempt sends "cell": null, not a zero score.
    if (r.cell) {
      r.cell->WriteJSON(w);
    } else {
      w.null();
    }
    w.key("answers");
    // null means answers were not asked for or the student has no attempt. An empty vector would
    // still send [].
    if (r.answers) {
      w.beginArray();
      for (const auto& a : *r.answers) w.value(a);
      w.endArray();
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endArray().endObject();
}

void AttemptDetail::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("participant_no", participantNo)
      .field("name", name)
      .field("class_name", className)
      .field("exam_title", examTitle)
      .key("summary");
  summary.WriteJSON(w);
  w.key("items").beginArray();
  for (const auto& it : items) {
    w.beginObject()
        .field("number", it.number)
        .field("bank_number", it.bankNumber)
        .field("type", it.type)
        .field("format", it.format)
        .key("image");
    // A question without a picture sends "image": null rather than an object with zero sizes.
    if (it.image) {
      w.beginObject()
          .field("hash", it.image->hash)
          .field("width", it.image->width)
          .field("height", it.image->height)
          .endObject();
    } else {
      w.null();
    }
    w.field("body", it.body).field("answer", it.answer).field("key", it.key).field("points", it.points).key("earned");
    // An unscored answer sends null, so it is not mistaken for an earned 0.
    if (it.earned) {
      w.value(*it.earned);
    } else {
      w.null();
    }
    w.key("correct");
    // Essays and ungraded answers send null, which keeps them apart from a wrong answer's false.
    if (it.correct) {
      w.value(*it.correct);
    } else {
      w.null();
    }
    w.field("note", it.note).endObject();
  }
  w.endArray().endObject();
}

void Ledger::WriteJSON(JsonWriter& w) const {
  w.beginObject().field("class_name", className).key("exams").beginArray();
  for (const auto& e : exams) {
    w.beginObject()
        .field("id", e.id)
        .field("title", e.title)
        .field("subject", e.subject)
        .field("max_points", e.maxPoints)
        .field("grades_locked_at", e.gradesLockedAt)
        .endObject();
  }
  w.endArray().key("rows").beginArray();
  for (const auto& r : rows) {
    w.beginObject()
        .field("participant_no", r.participantNo)
        .field("name", r.name)
        .field("class_name", r.className)
        .key("cells")
        .beginObject();
    // JSON object keys must be strings, so exam ids are turned into text. The std::map walks them
    // in numeric order, for example 3 before 12. A column with no entry is simply absent from the
    // object.
    for (const auto& [examId, cell] : r.cells) {
      w.key(std::to_string(examId));
      cell.WriteJSON(w);
    }
    // Closes the cells object first, then the row object.
    w.endObject().endObject();
  }
  w.endArray().endObject();
}

}  // namespace tavi::report
