// A student's evidence: the attempts, what the server received for each question of each attempt
// and what became of it, and the audit entries about the student. Only reads, on one snapshot.
#include "report/evidence.h"

#include <algorithm>
#include <unordered_map>

#include "report/results.h"

namespace tavi::report {

namespace {

// Written in front of the status of the one log entry per question that matches the current
// official answer, so it reads first in the status column.
constexpr std::string_view OfficialPrefix = "RESMI · ";

// What became of one logged answer.
std::string logStatus(bool late, std::string_view decision, bool pending, bool locked, int64_t clientSeq,
                      bool official) {
  if (late) {
    if (decision == "terima") return "terlambat, diterima proktor";
    if (decision == "tolak") return "terlambat, ditolak proktor";
    if (pending && locked) return "terlambat, tidak dinilai (nilai sudah dikunci)";
    if (pending) return "terlambat, menunggu keputusan proktor";
    return "terlambat, tidak dipakai (sudah ada jawaban lebih baru)";
  }
  // A proctor's merge of an old-device answer is logged with a negative client sequence number.
  if (clientSeq < 0) return "perangkat lama, digabung proktor";
  // Only on-time entries with a non-negative client sequence reach here; a late entry that is
  // official still gets a late text, with the prefix added by the caller.
  if (official) return "diterima";
  return "diganti jawaban yang lebih baru";
}

// The stored answer of one question; serverSeq stays 0 when the row carries none, and a 0 never
// marks a log entry as official.
struct Official {
  std::string value;
  int64_t serverSeq = 0;
};

}  // namespace

// Builds the questions in exam position order, attaches the answer-log entries in receive order,
// inserts the unmerged old-device answers by time, and only then re-sorts by the number the
// student saw. The insertion step needs entries already sorted by receivedAt, so the log must be
// read before the pending merges.
Result<std::vector<EvidenceQuestion>> attemptHistory(db::Conn& c, int64_t attemptId) {
  auto head = c.QueryRow(R"(SELECT a.exam_id, e.grades_locked_at IS NOT NULL
                            FROM attempts a JOIN exams e ON e.id = a.exam_id WHERE a.id = ?)",
                         attemptId);
  if (!head) {
    // A missing attempt row becomes the exam-level not-found error, not a raw database error.
    if (Is(head.error(), db::ErrNoRows)) return Fail(exam::ErrAttemptNotFound);
    return Fail(head.error());
  }
  const int64_t examId = head->Int(0);
  // The query yields 1 or 0 from "grades_locked_at IS NOT NULL"; logStatus uses it to tell a
  // pending late answer that can no longer be graded.
  const bool locked = head->Int(1) != 0;

  auto order = question::OrderForAttempt(c, attemptId);
  if (!order) {
    // An attempt the order lookup refuses is reported as not found, so callers see one error for
    // both cases.
    if (Is(order.error(), question::ErrAttemptNotOwned)) return Fail(exam::ErrAttemptNotFound);
    return Fail(order.error());
  }
  auto options = examOptions(c, examId);
  if (!options) return Fail(options.error());
  const auto labelled = optionTexts(*options, *order);
  // Static so the lambda can return a reference for questions without options; a local empty
  // vector would leave the reference dangling.
  static const std::vector<LabelledOption> none;
  auto labelsOf = [&](int64_t questionId) -> const std::vector<LabelledOption>& {
    auto it = labelled.find(questionId);
    return it == labelled.end() ? none : it->second;
  };

  // Question id to the answers row of this attempt; if a question had several rows, the last one
  // read would win.
  std::unordered_map<int64_t, Official> officials;
  {
    auto st = c.Prepare("SELECT question_id, value, server_seq FROM answers WHERE attempt_id = ?", attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) { officials[r.Int(0)] = Official{r.Text(1), r.Int(2)}; });
    if (!s) return Fail(s.error());
  }

  std::vector<EvidenceQuestion> questions;
  std::unordered_map<int64_t, size_t> indexOf;  // question id -> index in questions
  {
    auto st = c.Prepare(R"(SELECT q.id, eq.position, q.type, q.body
                           FROM exam_questions eq JOIN questions q ON q.id = eq.question_id
                           WHERE eq.exam_id = ? ORDER BY eq.position)",
                        examId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      const int64_t id = r.Int(0);
      EvidenceQuestion q;
      q.bankNumber = r.Int(1);
      auto shown = order->numbers.find(id);
      // Falls back to the exam position when the attempt's order has no number for the question.
      q.number = shown != order->numbers.end() ? shown->second : q.bankNumber;
      q.type = r.Text(2);
      q.body = cutBody(r.Text(3), EvidenceBodyRunes);
      auto off = officials.find(id);
      q.official = answerText(q.type,
                              off == officials.end() ? std::nullopt : std::optional<std::string_view>(off->second.value),
                              labelsOf(id));
      // indexOf lets the two later queries find a question's slot in questions by id.
      indexOf.emplace(id, questions.size());
      questions.push_back(std::move(q));
    });
    if (!s) return Fail(s.error());
  }
  std::vector<int64_t> questionIds(questions.size());
  for (const auto& [id, i] : indexOf) questionIds[i] = id;

  {
    // Ordered by received_at and then server_seq, so each question's entries end up in receive
    // order, which the upper_bound below relies on. The LEFT JOINs give '' when no decision exists
    // and a pending flag when a late_pending row has the same id.
    auto st = c.Prepare(R"(SELECT l.question_id, l.value, l.flagged, l.client_seq, l.server_seq, l.session_version,
                                  l.late, l.received_at, COALESCE(d.decision, ''), lp.id IS NOT NULL
                           FROM answer_log l
                           LEFT JOIN late_decisions d ON d.log_id = l.id
                           LEFT JOIN late_pending lp ON lp.id = l.id
                           WHERE l.attempt_id = ?
                           ORDER BY l.received_at, l.server_seq)",
                        attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      const int64_t questionId = r.Int(0);
      auto at = indexOf.find(questionId);
      if (at == indexOf.end()) return;  // not a question of the exam
      EvidenceQuestion& q = questions[at->second];
      Submission e;
      e.answer = answerText(q.type, std::optional<std::string_view>(r.Text(1)), labelsOf(questionId));
      e.flagged = r.Int(2) != 0;
      e.clientSeq = r.Int(3);
      e.serverSeq = r.Int(4);
      e.sessionVersion = r.Int(5);
      e.receivedAt = r.Int(7);
      auto off = officials.find(questionId);
      // Official only when the stored answer has a nonzero server sequence equal to this entry's.
      // For example, with stored serverSeq 42 and log entries 40 and 42, only the 42 entry is
      // marked.
      e.official = off != officials.end() && off->second.serverSeq != 0 && off->second.serverSeq == e.serverSeq;
      // Column 6 is the late flag, 8 the decision ('' if none) and 9 the pending flag; column 7
      // was read above as receivedAt.
      e.status = logStatus(r.Int(6) != 0, r.Text(8), r.Int(9) != 0, locked, e.clientSeq, e.official);
      if (e.official) e.status = std::string(OfficialPrefix) + e.status;
      q.entries.push_back(std::move(e));
    });
    if (!s) return Fail(s.error());
  }

  // Old-device answers that were not merged (merged ones are in the log already), each placed
  // after every entry received at the same time or earlier.
  {
    auto st = c.Prepare(R"(SELECT question_id, value, flagged, client_seq, session_version, received_at,
                                  COALESCE(decision, '')
                           FROM pending_merges
                           WHERE attempt_id = ? AND (decision IS NULL OR decision <> 'gabung')
                           ORDER BY received_at, id)",
                        attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      const int64_t questionId = r.Int(0);
      auto at = indexOf.find(questionId);
      if (at == indexOf.end()) return;
      EvidenceQuestion& q = questions[at->second];
      // serverSeq stays 0 and official stays false for these answers, which the workbook shows as
      // "—" in the server_seq column.
      Submission e;
      e.answer = answerText(q.type, std::optional<std::string_view>(r.Text(1)), labelsOf(questionId));
      e.flagged = r.Int(2) != 0;
      e.clientSeq = r.Int(3);
      e.sessionVersion = r.Int(4);
      e.receivedAt = r.Int(5);
      // Only the decision "abaikan" gives the ignored text; a NULL decision, read as '', and any
      // other value not excluded by the query count as waiting.
      e.status = r.Text(6) == "abaikan" ? "perangkat lama, diabaikan proktor" : "perangkat lama, menunggu keputusan proktor";
      // upper_bound finds the first entry received strictly later, so ties go after the existing
      // entries. For example, with entries at 100, 200, 200 and 300, an answer at 200 lands at
      // index 3, before 300. Pending rows arrive ordered by time and then id, so later ones follow
      // earlier ones received at the same moment.
      auto pos = std::upper_bound(q.entries.begin(), q.entries.end(), e.receivedAt,
                                  [](int64_t t, const Submission& x) { return t < x.receivedAt; });
      q.entries.insert(pos, std::move(e));
    });
    if (!s) return Fail(s.error());
  }

  // Stable, so questions showing the same number keep their exam position order.
  std::stable_sort(questions.begin(), questions.end(),
                   [](const EvidenceQuestion& a, const EvidenceQuestion& b) { return a.number < b.number; });
  return questions;
}

Result<Evidence> StudentEvidence(db::DB& db, std::string_view participantNo) {
  // Every read below, including each attemptHistory call, uses the same snapshot connection, so
  // the attempts, answers and audit entries agree with each other.
  return db.Snapshot([&](db::Conn& c) -> Result<Evidence> {
    Evidence out;
    auto student = c.QueryRow(R"(SELECT s.id, s.participant_no, s.name, s.class_name, COALESCE(r.name, '')
                                 FROM students s LEFT JOIN rooms r ON r.id = s.room_id
                                 WHERE s.participant_no = ?)",
                              participantNo);
    if (!student) {
      // Only an exact participant-number match counts; no rows becomes the evidence-specific
      // not-found error.
      if (Is(student.error(), db::ErrNoRows)) return Fail(ErrEvidenceStudentNotFound);
      return Fail(student.error());
    }
    const int64_t studentId = student->Int(0);
    out.participantNo = student->Text(1);
    out.name = student->Text(2);
    out.className = student->Text(3);
    out.roomName = student->Text(4);

    {
      // A NULL receipt code reads as ''; finished_at and the receipt counts stay nullable through
      // OptInt.
      auto st = c.Prepare(R"(SELECT a.id, e.title, a.status, a.started_at, a.ends_at, a.finished_at,
                                    COALESCE(a.receipt_code, ''), a.receipt_answered, a.receipt_server_seq
                             FROM attempts a JOIN exams e ON e.id = a.exam_id
                             WHERE a.student_id = ?
                             ORDER BY a.started_at, a.id)",
                          studentId);
      if (!st) return Fail(st.error());
      auto s = st->Each([&](const db::Stmt& r) {
        EvidenceAttempt a;
        a.id = r.Int(0);
        a.examTitle = r.Text(1);
        a.status = r.Text(2);
        a.startedAt = r.Int(3);
        a.endsAt = r.Int(4);
        a.finishedAt = r.OptInt(5);
        a.receiptCode = r.Text(6);
        a.receiptAnswered = r.OptInt(7);
        a.receiptServerSeq = r.OptInt(8);
        out.attempts.push_back(std::move(a));
      });
      if (!s) return Fail(s.error());
    }
    // Runs once the attempts query has finished; the first failing attempt aborts the whole
    // evidence.
    for (auto& a : out.attempts) {
      auto questions = attemptHistory(c, a.id);
      if (!questions) return Fail(questions.error());
      a.questions = std::move(*questions);
    }

    // Only audit entries whose target equals the participant number exactly are included, ordered
    // by time and then id.
    auto st = c.Prepare(R"(SELECT id, actor, action, target, detail, created_at FROM audit_log
                           WHERE target = ? ORDER BY created_at, id)",
                        out.participantNo);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      out.activity.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

namespace {

// The key is always written; a missing value becomes JSON null, so readers can count on every key
// being there.
void writeOptional(JsonWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

}  // namespace

// Each beginObject or beginArray is closed by a matching end call in reverse order; the keys and
// their nesting follow the layout documented on WriteJSON.
void Evidence::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("participant_no", participantNo)
      .field("name", name)
      .field("class_name", className)
      .field("room_name", roomName);
  w.key("attempts").beginArray();
  for (const auto& a : attempts) {
    w.beginObject()
        .field("id", a.id)
        .field("exam_title", a.examTitle)
        .field("status", a.status)
        .field("started_at", a.startedAt)
        .field("ends_at", a.endsAt);
    writeOptional(w, "finished_at", a.finishedAt);
    w.field("receipt_code", a.receiptCode);
    writeOptional(w, "receipt_answered", a.receiptAnswered);
    writeOptional(w, "receipt_server_seq", a.receiptServerSeq);
    w.key("questions").beginArray();
    for (const auto& q : a.questions) {
      w.beginObject()
          .field("number", q.number)
          .field("bank_number", q.bankNumber)
          .field("type", q.type)
          .field("body", q.body)
          .field("official", q.official);
      w.key("entries").beginArray();
      for (const auto& e : q.entries) {
        w.beginObject()
            .field("received_at", e.receivedAt)
            .field("answer", e.answer)
            .field("flagged", e.flagged)
            .field("client_seq", e.clientSeq)
            .field("server_seq", e.serverSeq)
            .field("session_version", e.sessionVersion)
            .field("official", e.official)
            .field("status", e.status)
            .endObject();
      }
      // Closes the entries array and then the question object.
      w.endArray().endObject();
    }
    // Closes the questions array and then the attempt object.
    w.endArray().endObject();
  }
  // Closes the attempts array before the activity array opens at the same level.
  w.endArray().key("activity").beginArray();
  for (const auto& e : activity) {
    w.beginObject()
        .field("id", e.id)
        .field("actor", e.actor)
        .field("action", e.action)
        .field("target", e.target)
        .field("detail", e.detail)
        .field("created_at", e.createdAt)
        .endObject();
  }
  // Closes the activity array and then the top-level object.
  w.endArray().endObject();
}

}  // namespace tavi::report
