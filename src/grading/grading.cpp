/*
 * Grades one attempt inside an open write transaction. GradeAttempt loads the exam's questions,
 * their correct option ids, the official answers and the teacher's essay scores. It drops teacher
 * scores whose answer text has changed, auditing each one, then deletes the automatic score rows
 * and writes new ones. Last, it upserts the attempt's summary row. IsCorrect judges every
 * non-essay answer from its JSON text with the parse helpers below, ScorePercent turns points into
 * a percentage, and RegradeIfClosed grades only attempts that are no longer in progress.
 */
#include "grading/grading.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "audit/audit.h"
#include "base/invariant.h"
#include "base/json_read.h"
#include "base/text.h"
#include "question/question.h"

namespace tavi::grading {

namespace {

// Stored under "alasan" in the audit entry written when a teacher's essay score lapses.
constexpr std::string_view ReasonEssayChanged = "jawaban esai berubah setelah dikoreksi";

// One question of the attempt's exam as grading needs it.
struct GradedQuestion {
  int64_t id = 0;
  // Compared against the question:: type constants; any other value is graded as never correct.
  std::string kind;
  double points = 0;
  // For short answers: a JSON array of accepted strings, or nullopt when the question has no key,
  // which makes every answer wrong.
  std::optional<std::string> answerKey;
  bool ignoreCase = false;
  bool ignoreSpaces = false;
  // Filled by the second query of GradeAttempt in option id order. It stays empty when no option
  // is marked correct, and then no single or multiple choice answer can match.
  std::vector<int64_t> correctIds;
};

// The whole text as one JSON value; nullopt when it is not valid JSON.
std::optional<boost::json::value> parseValue(std::string_view text) {
  boost::system::error_code ec;
  // The whole text must form one JSON value. Anything else gives an error code instead of an
  // exception, so a malformed answer is only "not correct".
  boost::json::value v = boost::json::parse(text, ec, {}, json::ParseOptions());
  if (ec) return std::nullopt;
  return v;
}

std::optional<int64_t> asInt64(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Only integral JSON numbers count. "3.0" parses as a double and is rejected, and so is a uint64
  // above INT64_MAX, so an option id never wraps.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
  return std::nullopt;
}

// Only a JSON string value qualifies: "\"abc\"" gives abc, while a bare number, an array or
// malformed text gives nullopt.
std::optional<std::string> asString(std::string_view text) {
  auto v = parseValue(text);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// An essay counts as blank when it is missing, not a JSON string, or only white space.
bool blankEssay(const std::string* value) {
  // Null means the attempt has no answer row for the question.
  if (value == nullptr) return true;
  auto s = asString(*value);
  return !s || text::TrimSpace(*s).empty();
}

}  // namespace

void Grade::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("earned", earned)
      .field("max_points", maxPoints)
      .field("score", score)
      .field("correct_count", correctCount)
      .field("pending_essays", pendingEssays)
      .endObject();
}

bool IsCorrect(std::string_view kind, std::string_view value, std::span<const int64_t> correctIds, bool ignoreCase,
               bool ignoreSpaces, const std::optional<std::string>& answerKey) {
  // An empty view (no answer row) or JSON null means unanswered.
  if (value.empty() || value == "null") return false;
  if (kind == question::TypeSingle || kind == question::TypeTrueFalse) {
    auto v = parseValue(value);
    if (!v) return false;
    auto id = asInt64(*v);
    // Exactly one correct option is required. A question with two correct options can never be
    // answered correctly as single choice.
    return id && correctIds.size() == 1 && *id == correctIds[0];
  }
  if (kind == question::TypeMultiple) {
    auto v = parseValue(value);
    // An empty selection is wrong, and so is a selection with any non-integer element.
    if (!v || !v->is_array() || v->get_array().empty()) return false;
    std::vector<int64_t> chosen;
    for (const auto& e : v->get_array()) {
      auto id = asInt64(e);
      if (!id) return false;
      chosen.push_back(*id);
    }
    std::sort(chosen.begin(), chosen.end());
    // Duplicates are removed first, so a chosen [5,3,3] becomes {3,5} and matches correct options
    // 3 and 5.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::vector<int64_t> correct(correctIds.begin(), correctIds.end());
    std::sort(correct.begin(), correct.end());
    return chosen == correct;
  }
  if (kind == question::TypeShort) {
    auto given = asString(value);
    if (!given || !answerKey) return false;
    auto keys = parseValue(*answerKey);
    if (!keys || !keys->is_array()) return false;
    const std::string norm = question::NormalizeShortAnswer(*given, ignoreCase, ignoreSpaces);
    // A blank answer never matches, not even a key that also normalizes to empty.
    if (norm.empty()) return false;
    // A key list with anything but strings is malformed as a whole.
    for (const auto& k : keys->get_array()) {
      if (!k.is_string()) return false;
    }
    for (const auto& k : keys->get_array()) {
      // Both sides pass through the same normalization with the question's flags, so the key
      // spelling and the answer spelling are compared on equal terms.
      if (question::NormalizeShortAnswer(std::string_view(k.get_string()), ignoreCase, ignoreSpaces) == norm) {
        return true;
      }
    }
    return false;
  }
  // Essays and unknown kinds end here.
  return false;
}

double ScorePercent(double earned, double maxPoints) {
  // Written as a negation so that zero, negative and NaN maxima all give 0.
  if (!(maxPoints > 0)) return 0;
  // For example, 7 of 9 gives 0.7778 × 10000 = 7777.78, which rounds to 7778 and yields 77.78.
  return std::round(earned / maxPoints * 10000) / 100;
}

Result<Grade> GradeAttempt(db::Conn& tx, int64_t attemptId, int64_t now) {
  // The score rows must change together with what ended or changed the attempt.
  TAVI_INVARIANT(tx.InTransaction(), "penilaian di luar transaksi");
  // Unlike GradeEssay, a missing attempt is an error here, because QueryRow fails with no rows.
  auto locked = tx.QueryRow(
      R"(SELECT e.grades_locked_at IS NOT NULL FROM attempts a JOIN exams e ON e.id = a.exam_id WHERE a.id = ?)",
      attemptId);
  if (!locked) return Fail(locked.error());
  if (locked->Bool(0)) {
    // Locked grades are final: report what is stored and touch nothing.
    auto row = tx.QueryRow(
        R"(SELECT earned, max_points, score, correct_count, pending_essays FROM attempt_scores WHERE attempt_id = ?)",
        attemptId);
    if (!row) {
      // A locked exam whose attempt was never summarized reports a zero grade.
      if (Is(row.error(), db::ErrNoRows)) return Grade{};
      return Fail(row.error());
    }
    return Grade{row->Real(0), row->Real(1), row->Real(2), row->Int(3), row->Int(4)};
  }

  std::vector<GradedQuestion> questions;
  // Maps a question id to its index in questions, so the options query can attach correct ids
  // without searching.
  std::map<int64_t, size_t> byId;
  {
    auto st = tx.Prepare(R"(SELECT q.id, q.type, eq.points, q.answer_key, q.ignore_case, q.ignore_spaces
                            FROM attempts a
                            JOIN exam_questions eq ON eq.exam_id = a.exam_id
                            JOIN questions q ON q.id = eq.question_id
                            WHERE a.id = ?
                            ORDER BY eq.position)",
                         attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      // The index is taken before push_back, so size() is the position the new entry gets.
      byId[r.Int(0)] = questions.size();
      questions.push_back({r.Int(0), r.Text(1), r.Real(2), r.OptText(3), r.Bool(4), r.Bool(5), {}});
    });
    if (!s) return Fail(s.error());
  }
  {
    auto st = tx.Prepare(R"(SELECT o.question_id, o.id
                            FROM attempts a
                            JOIN exam_questions eq ON eq.exam_id = a.exam_id
                            JOIN options o ON o.question_id = eq.question_id
                            WHERE a.id = ? AND o.is_correct = 1
                            ORDER BY o.id)",
                         attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      if (auto it = byId.find(r.Int(0)); it != byId.end()) questions[it->second].correctIds.push_back(r.Int(1));
    });
    if (!s) return Fail(s.error());
  }
  std::map<int64_t, std::string> answers;
  {
    auto st = tx.Prepare("SELECT question_id, value FROM answers WHERE attempt_id = ?", attemptId);
    if (!st) return Fail(st.error());
    // Keyed by question id. An absent key means no official answer, which grades as unanswered.
    auto s = st->Each([&](const db::Stmt& r) { answers[r.Int(0)] = r.Text(1); });
    if (!s) return Fail(s.error());
  }
  struct TeacherScore {
    int64_t questionId;
    double earned;
    std::optional<std::string> gradedValue;
  };
  std::vector<TeacherScore> teacher;
  {
    // Rows marked manual but without a score are left out. They are neither kept nor dropped here,
    // and the essay loop below overwrites them.
    auto st = tx.Prepare(R"(SELECT question_id, earned, graded_value FROM answer_scores
                            WHERE attempt_id = ? AND manual = 1 AND earned IS NOT NULL)",
                         attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) { teacher.push_back({r.Int(0), r.Real(1), r.OptText(2)}); });
    if (!s) return Fail(s.error());
  }

  // A teacher's score belongs to the text the teacher read: once the official text is another,
  // the score lapses and the essay waits for a new reading.
  std::map<int64_t, double> kept;
  std::optional<std::string> participantNo;
  for (const auto& t : teacher) {
    auto a = answers.find(t.questionId);
    const std::string_view current = a == answers.end() ? std::string_view() : std::string_view(a->second);
    // No graded_value, or one equal to the current text (empty when the answer row is gone), keeps
    // the score. For example, text A scored and later replaced by B loses its row here and becomes
    // pending again below.
    if (!t.gradedValue || *t.gradedValue == current) {
      kept[t.questionId] = t.earned;
      continue;
    }
    if (auto s = tx.Run("DELETE FROM answer_scores WHERE attempt_id = ? AND question_id = ?", attemptId, t.questionId);
        !s) {
      return Fail(s.error());
    }
    // Fetched once, and only when at least one score lapses.
    if (!participantNo) {
      auto no = tx.QueryText(
          "SELECT s.participant_no FROM attempts a JOIN students s ON s.id = a.student_id WHERE a.id = ?", attemptId);
      if (!no) return Fail(no.error());
      participantNo = no->value_or("");
    }
    audit::Details detail{{"soal", t.questionId}, {"alasan", ReasonEssayChanged}};
    // The system actor is the author of the entry because no teacher caused the change.
    if (auto s = audit::Log(tx, audit::ActorSystem, ActionEssayDropped, *participantNo, detail, now); !s) {
      return Fail(s.error());
    }
  }

  // Only automatic rows go. Kept teacher rows stay so that their points can be updated below.
  if (auto s = tx.Run("DELETE FROM answer_scores WHERE attempt_id = ? AND manual = 0", attemptId); !s) {
    return Fail(s.error());
  }

  // A teacher row without a score (or of a question that is no longer an essay) may still stand
  // here: it is replaced rather than collided with, so a finish or a late decision is never rolled
  // back by grading.
  auto insert = tx.Prepare(R"(INSERT OR REPLACE INTO answer_scores
                                (attempt_id, question_id, points, earned, correct, manual, graded_at)
                              VALUES (?, ?, ?, ?, ?, 0, ?))");
  if (!insert) return Fail(insert.error());
  auto insertRow = [&](int64_t questionId, double points, std::optional<double> earned,
                       std::optional<int64_t> correct) -> Status {
    // One prepared statement serves every question. Reset clears the previous row before it is
    // bound again.
    insert->Reset();
    insert->Bind(attemptId, questionId, points, earned, correct, now);
    return insert->Run();
  };

  Grade out;
  for (const auto& q : questions) {
    // The maximum counts every question, including blank and pending essays.
    out.maxPoints += q.points;
    auto a = answers.find(q.id);
    const std::string* value = a == answers.end() ? nullptr : &a->second;
    if (q.kind == question::TypeEssay) {
      // A blank essay gets an automatic 0 with earned set and manual 0, so it is neither pending
      // nor listed for teachers. The delete removes any teacher row for it first.
      if (blankEssay(value)) {
        if (auto s = tx.Run("DELETE FROM answer_scores WHERE attempt_id = ? AND question_id = ?", attemptId, q.id); !s) {
          return Fail(s.error());
        }
        if (auto s = insertRow(q.id, q.points, 0.0, std::nullopt); !s) return Fail(s.error());
      } else if (auto k = kept.find(q.id); k != kept.end()) {
        // The cap keeps a score given under an earlier, higher weight from exceeding the current
        // points. A stored 4 on a question now worth 3 counts 3, although the row keeps 4.
        out.earned += std::min(k->second, q.points);
        if (auto s = tx.Run("UPDATE answer_scores SET points = ? WHERE attempt_id = ? AND question_id = ?", q.points,
                            attemptId, q.id);
            !s) {
          return Fail(s.error());
        }
      } else {
        // A pending essay adds its full points to the maximum and nothing to earned, so the score
        // rises once a teacher scores it.
        ++out.pendingEssays;
        // A NULL earned is what the essay lists and the GradeEssay lookup read as awaiting a
        // score.
        if (auto s = insertRow(q.id, q.points, std::nullopt, std::nullopt); !s) return Fail(s.error());
      }
      continue;
    }
    // A missing answer passes an empty view, which IsCorrect treats as wrong.
    const bool correct = IsCorrect(q.kind, value ? std::string_view(*value) : std::string_view(), q.correctIds,
                                   q.ignoreCase, q.ignoreSpaces, q.answerKey);
    if (correct) {
      out.earned += q.points;
      ++out.correctCount;
    }
    if (auto s = insertRow(q.id, q.points, correct ? q.points : 0.0, correct ? 1 : 0); !s) return Fail(s.error());
  }
  out.score = ScorePercent(out.earned, out.maxPoints);

  // One summary row per attempt: a later grading overwrites every field, graded_at included.
  auto s = tx.Run(R"(INSERT INTO attempt_scores
                       (attempt_id, earned, max_points, score, correct_count, pending_essays, graded_at)
                     VALUES (?, ?, ?, ?, ?, ?, ?)
                     ON CONFLICT (attempt_id) DO UPDATE SET
                       earned = excluded.earned, max_points = excluded.max_points, score = excluded.score,
                       correct_count = excluded.correct_count, pending_essays = excluded.pending_essays,
                       graded_at = excluded.graded_at)",
                  attemptId, out.earned, out.maxPoints, out.score, out.correctCount, out.pendingEssays, now);
  if (!s) return Fail(s.error());
  return out;
}

Status RegradeIfClosed(db::Conn& tx, int64_t attemptId, int64_t now) {
  // A missing attempt fails here with the QueryRow error.
  auto status = tx.QueryRow("SELECT status FROM attempts WHERE id = ?", attemptId);
  if (!status) return Fail(status.error());
  // An attempt still in progress gets no score rows yet.
  if (status->Text(0) == "in_progress") return {};
  // The grade itself is not needed; only a failure is passed on.
  auto r = GradeAttempt(tx, attemptId, now);
  if (!r) return Fail(r.error());
  return {};
}

std::string JsonText(std::string_view text) {
  // A stored "\"Hello\"" is shown as Hello. Text that is not a JSON string, such as 42 or
  // malformed input, is returned as stored.
  if (auto s = asString(text)) return *s;
  return std::string(text);
}

}  // namespace tavi::grading
