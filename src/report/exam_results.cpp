// The results table of one exam: every participant (and every former student who sat it), the
// score summary of each attempt and, when asked, a short text of every answer.
#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>

#include "exam/participants.h"
#include "report/results.h"

namespace tavi::report {

// Reads eight consecutive columns starting at first: attempt id, status, a scored flag, score,
// earned points, maximum points, correct count and pending essays. readResults calls it with first
// = 1, after the student id.
Cell cellAt(const db::Stmt& r, int first) {
  Cell c;
  c.attemptId = r.Int(first);
  const bool scored = r.Bool(first + 2);
  // An attempt that stopped but was never graded has nothing to show yet: it still counts as
  // working, never as a finished zero.
  c.status = std::string(r.Text(first + 1) != "in_progress" && scored ? StatusFinished : StatusWorking);
  // Unscored cells keep the Cell defaults for all numbers.
  if (scored) {
    c.score = r.Real(first + 3);
    c.earned = r.Real(first + 4);
    c.maxPoints = r.Real(first + 5);
    c.correctCount = r.Int(first + 6);
    c.pendingEssays = r.Int(first + 7);
  }
  return c;
}

// Question id to its options, each list in option position order; questions without options get no
// entry, which the callers' lookup lambdas cover with an empty list.
Result<std::map<int64_t, std::vector<ResultOption>>> examOptions(db::Conn& c, int64_t examId) {
  std::map<int64_t, std::vector<ResultOption>> out;
  auto st = c.Prepare(R"(SELECT o.question_id, o.id, o.position, o.body, o.is_correct
                         FROM options o JOIN exam_questions eq ON eq.question_id = o.question_id
                         WHERE eq.exam_id = ?
                         ORDER BY eq.position, o.position)",
                      examId);
  if (!st) return Fail(st.error());
  auto s = st->Each([&](const db::Stmt& r) {
    out[r.Int(0)].push_back(ResultOption{r.Int(1), r.Int(2), r.Text(3), r.Bool(4)});
  });
  if (!s) return Fail(s.error());
  return out;
}

namespace {

// A question column as the answers need it.
struct Column {
  // The question's index in out.questions and in each row's answers vector.
  size_t index = 0;
  std::string type;
  double points = 0;
};

// Reads the exam header, the options, the question columns (adding up maxPoints), the student
// rows, one cell per attempt and, only when withAnswers is set, a short text per answer. Rows must
// exist before attempts and attempts before answers, because each step looks up the maps built by
// the step before it.
Result<ExamResults> readResults(db::Conn& c, int64_t examId, bool withAnswers) {
  ExamResults out;
  out.examId = examId;
  {
    auto head = c.QueryRow(R"(SELECT e.title, e.subject, COALESCE(g.name, ''), COALESCE(e.grades_locked_at, 0),
                                     e.is_simulation
                              FROM exams e LEFT JOIN exam_groups g ON g.id = e.group_id
                              WHERE e.id = ?)",
                           examId);
    if (!head) {
      if (Is(head.error(), db::ErrNoRows)) return Fail(exam::ErrExamNotFound);
      return Fail(head.error());
    }
    out.title = head->Text(0);
    out.subject = head->Text(1);
    out.groupName = head->Text(2);
    // COALESCE turns an unlocked exam into 0, which lockLine and the ledger treat as not locked.
    out.gradesLockedAt = head->Int(3);
    out.simulation = head->Bool(4);
  }

  auto options = examOptions(c, examId);
  if (!options) return Fail(options.error());
  static const std::vector<ResultOption> none;
  auto optionsOf = [&](int64_t questionId) -> const std::vector<ResultOption>& {
    auto it = options->find(questionId);
    return it == options->end() ? none : it->second;
  };

  std::unordered_map<int64_t, Column> columns;  // question id -> column
  {
    auto st = c.Prepare(R"(SELECT q.id, q.type, COALESCE(q.answer_key, ''), eq.points, eq.position
                           FROM exam_questions eq JOIN questions q ON q.id = eq.question_id
                           WHERE eq.exam_id = ?
                           ORDER BY eq.position)",
                        examId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      const int64_t id = r.Int(0);
      // Holds the number from the exam position, the type, an empty key filled below, and the
      // points.
      ResultQuestion q{r.Int(4), r.Text(1), "", r.Real(3)};
      q.key = shortKey(q.type, r.Text(2), optionsOf(id));
      out.maxPoints += q.points;
      columns.emplace(id, Column{out.questions.size(), q.type, q.points});
      out.questions.push_back(std::move(q));
    });
    if (!s) return Fail(s.error());
  }

  std::unordered_map<int64_t, size_t> rowOfStudent;
  {
    // Lists active students who meet the participant condition plus any student, active or not,
    // who has an attempt on this exam. "?1" appears twice and binds examId once.
    const std::string sql = fmt::format(R"(SELECT s.id, s.participant_no, s.name, s.class_name, COALESCE(r.name, '')
                                           FROM students s LEFT JOIN rooms r ON r.id = s.room_id
                                           WHERE (s.active = 1 AND {})
                                              OR EXISTS (SELECT 1 FROM attempts a WHERE a.exam_id = ?1 AND a.student_id = s.id)
                                           ORDER BY s.class_name, s.name, s.participant_no)",
                                        exam::participantCondition("?1", "s"));
    auto st = c.Prepare(sql, examId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      rowOfStudent.emplace(r.Int(0), out.rows.size());
      out.rows.push_back(ResultRow{r.Text(1), r.Text(2), r.Text(3), r.Text(4), std::nullopt, std::nullopt});
    });
    if (!s) return Fail(s.error());
  }

  std::unordered_map<int64_t, size_t> rowOfAttempt;
  {
    auto st = c.Prepare(fmt::format(R"(SELECT a.student_id, {}
                                       FROM attempts a LEFT JOIN attempt_scores sc ON sc.attempt_id = a.id
                                       WHERE a.exam_id = ?)",
                                    CellColumns),
                        examId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      auto row = rowOfStudent.find(r.Int(0));
      // A student missing from the rows gets no cell, and their answers are not read later.
      if (row == rowOfStudent.end()) return;
      Cell cell = cellAt(r, 1);
      rowOfAttempt.emplace(cell.attemptId, row->second);
      ResultRow& rr = out.rows[row->second];
      rr.cell = std::move(cell);
      // A row with an attempt starts with one NoAnswer text per question; rows without an attempt
      // keep answers unset, and the answer sheet leaves them blank.
      if (withAnswers) rr.answers.emplace(out.questions.size(), std::string(NoAnswer));
    });
    if (!s) return Fail(s.error());
  }
  // Without answers the last query is skipped entirely.
  if (!withAnswers) return out;

  auto st = c.Prepare(R"(SELECT an.attempt_id, an.question_id, an.value, sc.earned, sc.correct
                         FROM answers an
                         JOIN attempts a ON a.id = an.attempt_id
                         LEFT JOIN answer_scores sc ON sc.attempt_id = an.attempt_id AND sc.question_id = an.question_id
                         WHERE a.exam_id = ?)",
                      examId);
  if (!st) return Fail(st.error());
  auto s = st->Each([&](const db::Stmt& r) {
    auto row = rowOfAttempt.find(r.Int(0));
    auto col = columns.find(r.Int(1));
    // Answers of attempts without a row, or of questions no longer in the exam, are dropped.
    if (row == rowOfAttempt.end() || col == columns.end()) return;
    ResultRow& rr = out.rows[row->second];
    std::optional<bool> correct;
    // correct stays unset when no answer_scores row exists or the column is NULL.
    if (auto v = r.OptInt(4)) correct = *v != 0;
    // rr.cell is set here, because rowOfAttempt only holds rows whose cell was assigned in the
    // attempts step.
    const bool finished = rr.cell->status == StatusFinished;
    (*rr.answers)[col->second.index] = shortAnswer(col->second.type, r.Text(2), optionsOf(r.Int(1)), correct,
                                                   col->second.points, r.OptReal(3), finished);
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace

// Only finished cells count. The first one sets both extremes and the average is taken only when
// count > 0; for example, scores 80, 60 and 90 give highest 90, lowest 60 and average 76.67.
FinishedSummary ExamResults::Finished() const {
  FinishedSummary f;
  double sum = 0;
  for (const auto& row : rows) {
    if (!row.cell || row.cell->status != StatusFinished) continue;
    const double score = row.cell->score;
    if (f.count == 0) {
      f.highest = f.lowest = score;
    } else {
      f.highest = std::max(f.highest, score);
      f.lowest = std::min(f.lowest, score);
    }
    sum += score;
    ++f.count;
  }
  if (f.count > 0) f.average = sum / static_cast<double>(f.count);
  return f;
}

Result<ExamResults> GetExamResults(db::DB& db, int64_t examId, bool withAnswers) {
  // All the reads of one results table share a single snapshot.
  return db.Snapshot([&](db::Conn& c) { return readResults(c, examId, withAnswers); });
}

}  // namespace tavi::report
