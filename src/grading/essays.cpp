// Essay grading by teachers: the essay questions of the exams, the answers to one of them, and the
// score of one answer, which regrades its attempt in the same transaction.
#include <cmath>

#include <fmt/format.h>

#include "audit/audit.h"
#include "base/hash.h"
#include "base/text.h"
#include "grading/grading.h"

namespace tavi::grading {

// Keys mirror the struct fields in order. "answered" counts rows that await or hold a teacher
// score, and "graded" counts only the scored ones.
void EssayQuestion::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("exam_id", examId)
      .field("exam_title", examTitle)
      .field("question_id", questionId)
      .field("number", number)
      .field("body", body)
      .field("format", format)
      .field("rubric", rubric)
      .field("points", points)
      .field("answered", answered)
      .field("graded", graded)
      .endObject();
}

void EssayAnswer::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("attempt_id", attemptId)
      .field("participant_no", participantNo)
      .field("name", name)
      .field("class_name", className)
      .field("text", text);
  w.key("earned");
  // An explicit JSON null lets the client tell an unscored answer from a score of 0.
  if (earned) {
    w.value(*earned);
  } else {
    w.null();
  }
  // The client returns answer_version in EssayScore.version, which lets GradeEssay refuse a score
  // for text that has changed since it was listed.
  w.field("note", note).field("graded_by", gradedBy).field("score", score).field("answer_version", version);
  w.endObject();
}

bool ValidEssayScore(double earned, double points) {
  // The negated comparison also rejects NaN, since every comparison with NaN is false.
  if (!(earned >= 0) || earned > points) return false;
  // Full marks are always allowed, and otherwise only multiples of 0.5. For a question worth 2.25,
  // 2.25 passes as exact points, 2.0 passes (4 = 4), and 1.3 fails (floor 2 ≠ 2.6).
  return earned == points || std::floor(earned * 2) == earned * 2;
}

// Takes the raw stored JSON text, so a change in its encoding alone also gives another version.
std::string AnswerVersion(std::string_view value) {
  // A digest of the exact text: any change of the answer, however small, gives another version.
  return Sha256Hex(value).substr(0, 16);
}

Result<std::vector<EssayQuestion>> ListEssayQuestions(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::vector<EssayQuestion>> {
    auto st = c.Prepare(R"(SELECT e.id, e.title, q.id, eq.position, q.body, q.text_format, COALESCE(q.rubric, ''), eq.points,
                                  (SELECT COUNT(*) FROM answer_scores s JOIN attempts a ON a.id = s.attempt_id
                                   WHERE a.exam_id = e.id AND s.question_id = q.id
                                     AND (s.earned IS NULL OR s.manual = 1)),
                                  (SELECT COUNT(*) FROM answer_scores s JOIN attempts a ON a.id = s.attempt_id
                                   WHERE a.exam_id = e.id AND s.question_id = q.id AND s.manual = 1)
                           FROM exam_questions eq
                           JOIN exams e ON e.id = eq.exam_id
                           JOIN questions q ON q.id = eq.question_id
                           WHERE q.type = 'essay'
                           ORDER BY e.title, e.id, eq.position)");
    if (!st) return Fail(st.error());
    std::vector<EssayQuestion> out;
    auto s = st->Each([&](const db::Stmt& r) {
      // Brace order must follow the EssayQuestion field order, column by column.
      out.push_back(
          {r.Int(0), r.Text(1), r.Int(2), r.Int(3), r.Text(4), r.Text(5), r.Text(6), r.Real(7), r.Int(8), r.Int(9)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

Result<std::vector<EssayAnswer>> ListEssayAnswers(db::DB& db, int64_t examId, int64_t questionId) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<EssayAnswer>> {
    // Uses the same filter as the GradeEssay lookup, so every listed answer can be scored. A
    // missing answer row reads as the empty JSON string.
    auto st = c.Prepare(R"(SELECT a.id, st.participant_no, st.name, st.class_name, COALESCE(ans.value, '""'),
                                  s.earned, s.note, s.graded_by, COALESCE(sc.score, 0)
                           FROM answer_scores s
                           JOIN attempts a ON a.id = s.attempt_id
                           JOIN students st ON st.id = a.student_id
                           LEFT JOIN answers ans ON ans.attempt_id = s.attempt_id AND ans.question_id = s.question_id
                           LEFT JOIN attempt_scores sc ON sc.attempt_id = a.id
                           WHERE a.exam_id = ? AND s.question_id = ? AND a.status <> 'in_progress'
                             AND (s.earned IS NULL OR s.manual = 1)
                           ORDER BY st.participant_no, a.id)",
                        examId, questionId);
    if (!st) return Fail(st.error());
    std::vector<EssayAnswer> out;
    auto s = st->Each([&](const db::Stmt& r) {
      // The raw text is kept for the version, while the decoded text is what the teacher reads.
      const std::string value = r.Text(4);
      out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), JsonText(value), r.OptReal(5), r.Text(6), r.Text(7),
                     r.Real(8), AnswerVersion(value)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

// Lock check, lookup, version check, validation, update, regrade and audit all run in one write
// transaction, so the stored score, the summary and the audit entry change together.
Result<Grade> GradeEssay(db::DB& db, std::string_view teacher, const EssayScore& in, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Result<Grade> {
    // A failed read finds nothing below either, which answers "not found".
    auto locked = tx.QueryInt(R"(SELECT e.grades_locked_at IS NOT NULL FROM attempts a JOIN exams e ON e.id = a.exam_id
                                 WHERE a.id = ?)",
                              in.attemptId);
    // An attempt that does not exist reads as unlocked and is then reported as not found by the
    // lookup.
    if (locked && locked->value_or(0) != 0) return Fail(ErrGradesLocked);

    // Only a pending or teacher-scored essay of a closed attempt matches. A blank essay scored 0
    // automatically is not found. A missing answer reads as an empty string here, unlike in the
    // list.
    auto row = tx.QueryRow(R"(SELECT s.points, s.earned, st.participant_no, COALESCE(ans.value, '')
                              FROM answer_scores s
                              JOIN attempts a ON a.id = s.attempt_id
                              JOIN questions q ON q.id = s.question_id
                              JOIN students st ON st.id = a.student_id
                              LEFT JOIN answers ans ON ans.attempt_id = s.attempt_id AND ans.question_id = s.question_id
                              WHERE s.attempt_id = ? AND s.question_id = ? AND q.type = 'essay'
                                AND a.status <> 'in_progress' AND (s.earned IS NULL OR s.manual = 1))",
                           in.attemptId, in.questionId);
    // Only "no rows" becomes ErrEssayNotFound; any other database error passes through unchanged.
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrEssayNotFound) : row.error());
    const double points = row->Real(0);
    // Nullopt when the essay was never scored; used only for the audit entry.
    const std::optional<double> previous = row->OptReal(1);
    const std::string participantNo = row->Text(2);
    const std::string value = row->Text(3);
    // The list shows a missing answer as the empty JSON string; both name the same reading.
    if (!in.version.empty() && in.version != AnswerVersion(value) &&
        !(value.empty() && in.version == AnswerVersion("\"\""))) {
      // The teacher has to reopen the answer and read the current text before scoring.
      return Fail(ErrEssayChanged);
    }
    if (!ValidEssayScore(in.earned, points)) {
      return Fail(Wrapf(Error(ErrScoreOutOfRange), "{}: nilai harus 0–{} (kelipatan 0,5)", ErrScoreOutOfRange.text,
                        FormatNumber(points)));
    }
    // Counts characters rather than bytes, so a note in a multi-byte script gets the same limit.
    if (text::RuneCount(in.note) > MaxEssayNote) {
      return Fail(Wrapf(Error(ErrScoreOutOfRange), "{}: catatan maks. 1000 karakter", ErrScoreOutOfRange.text));
    }
    // graded_value records the official text being scored, or NULL without an answer row.
    // GradeAttempt compares it later to decide whether this score still stands. The numbered
    // parameters bind attempt and question once for both uses.
    auto s = tx.Run(R"(UPDATE answer_scores
                       SET earned = ?3, manual = 1, note = ?4, graded_by = ?5, graded_at = ?6,
                           graded_value = (SELECT value FROM answers WHERE attempt_id = ?1 AND question_id = ?2)
                       WHERE attempt_id = ?1 AND question_id = ?2)",
                    in.attemptId, in.questionId, in.earned, in.note, teacher, now);
    if (!s) return Fail(s.error());
    // The regrade reads the row just written as a kept teacher score, so the returned grade
    // already includes it, with one pending essay fewer on a first scoring.
    auto grade = GradeAttempt(tx, in.attemptId, now);
    if (!grade) return Fail(grade.error());
    audit::Details d{{"soal", in.questionId}, {"nilai_baru", in.earned}, {"nilai_akhir_siswa", grade->score}};
    // A first scoring has no previous score, so its audit entry has no old-score field.
    if (previous) d["nilai_lama"] = *previous;
    if (auto a = audit::Log(tx, teacher, "nilai.esai", participantNo, d, now); !a) return Fail(a.error());
    return *grade;
  });
}

}  // namespace tavi::grading
