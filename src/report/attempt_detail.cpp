// One attempt in detail: every question of its exam with the number and option letters its student
// saw (the paper's own order, asked of OrderForAttempt, so the two can never disagree), the answer,
// the key, the points and the teacher's note.
#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>

#include "report/results.h"

namespace tavi::report {

namespace {

// What the score rows say of one question.
struct Scored {
  std::optional<double> earned;
  std::optional<bool> correct;
  std::string note;
};

// Reads the attempt's header and summary, the paper order and option labels, and the answers and
// scores. It then builds one item per exam question and finally sorts the items by the number the
// student saw.
Result<AttemptDetail> readDetail(db::Conn& c, int64_t attemptId) {
  AttemptDetail out;
  int64_t examId = 0;
  {
    // The LEFT JOIN keeps an attempt with no score row. CellColumns fills the select list from
    // column 5 on, where cellAt reads the summary.
    auto head = c.QueryRow(fmt::format(R"(SELECT s.participant_no, s.name, s.class_name, e.title, e.id, {}
                                          FROM attempts a
                                          JOIN students s ON s.id = a.student_id
                                          JOIN exams e ON e.id = a.exam_id
                                          LEFT JOIN attempt_scores sc ON sc.attempt_id = a.id
                                          WHERE a.id = ?)",
                                       CellColumns),
                           attemptId);
    if (!head) {
      if (Is(head.error(), db::ErrNoRows)) return Fail(exam::ErrAttemptNotFound);
      return Fail(head.error());
    }
    out.participantNo = head->Text(0);
    out.name = head->Text(1);
    out.className = head->Text(2);
    out.examTitle = head->Text(3);
    examId = head->Int(4);
    out.summary = cellAt(*head, 5);
  }

  auto order = question::OrderForAttempt(c, attemptId);
  if (!order) {
    // An attempt that OrderForAttempt reports as not owned is reported to the caller the same way
    // as a missing one.
    if (Is(order.error(), question::ErrAttemptNotOwned)) return Fail(exam::ErrAttemptNotFound);
    return Fail(order.error());
  }
  auto options = examOptions(c, examId);
  if (!options) return Fail(options.error());
  const auto labelled = optionTexts(*options, *order);
  // A static empty list gives questions without labelled options a reference that stays valid
  // inside the loop.
  static const std::vector<LabelledOption> none;

  std::unordered_map<int64_t, std::string> answers;
  {
    auto st = c.Prepare("SELECT question_id, value FROM answers WHERE attempt_id = ?", attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) { answers.emplace(r.Int(0), r.Text(1)); });
    if (!s) return Fail(s.error());
  }
  std::unordered_map<int64_t, Scored> scores;
  {
    auto st = c.Prepare("SELECT question_id, earned, correct, note FROM answer_scores WHERE attempt_id = ?", attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      // Earned stays empty when the column is NULL, and note is read as text.
      Scored sc{r.OptReal(1), std::nullopt, r.Text(3)};
      // A NULL correct stays unknown; any non-zero value counts as correct.
      if (auto v = r.OptInt(2)) sc.correct = *v != 0;
      scores.emplace(r.Int(0), std::move(sc));
    });
    if (!s) return Fail(s.error());
  }

  auto st = c.Prepare(R"(SELECT q.id, eq.position, q.type, q.text_format, q.body, COALESCE(q.answer_key, ''),
                                eq.points, m.hash, m.width, m.height
                         FROM exam_questions eq
                         JOIN questions q ON q.id = eq.question_id
                         LEFT JOIN media m ON m.id = q.media_id
                         WHERE eq.exam_id = ?
                         ORDER BY eq.position)",
                      examId);
  if (!st) return Fail(st.error());
  auto s = st->Each([&](const db::Stmt& r) {
    const int64_t id = r.Int(0);
    DetailItem item;
    item.bankNumber = r.Int(1);
    auto shown = order->numbers.find(id);
    // A question missing from the paper's numbering falls back to its position in the exam.
    item.number = shown != order->numbers.end() ? shown->second : item.bankNumber;
    item.type = r.Text(2);
    item.format = r.Text(3);
    item.body = cutBody(r.Text(4));
    if (!r.IsNull(7)) item.image = question::ImageRef{r.Text(7), r.Int(8), r.Int(9)};
    auto opts = labelled.find(id);
    const auto& list = opts == labelled.end() ? none : opts->second;
    auto answer = answers.find(id);
    item.answer = answerText(item.type,
                             answer == answers.end() ? std::nullopt : std::optional<std::string_view>(answer->second),
                             list);
    item.key = keyText(item.type, r.Text(5), list);
    item.points = r.Real(6);
    if (auto sc = scores.find(id); sc != scores.end()) {
      item.earned = sc->second.earned;
      item.correct = sc->second.correct;
      item.note = sc->second.note;
    }
    out.items.push_back(std::move(item));
  });
  if (!s) return Fail(s.error());
  // The sort is stable, so items with equal shown numbers keep their exam position order.
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const DetailItem& a, const DetailItem& b) { return a.number < b.number; });
  return out;
}

}  // namespace

Result<AttemptDetail> GetAttemptDetail(db::DB& db, int64_t attemptId) {
  // One snapshot keeps the header, order, answers and scores consistent with each other.
  return db.Snapshot([&](db::Conn& c) { return readDetail(c, attemptId); });
}

}  // namespace tavi::report
