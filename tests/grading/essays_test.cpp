// Essay grading against a real database: which scores a teacher may give, what the lists show, a
// score refused when the answer changed after the teacher read it, and the grade lock.
#include <gtest/gtest.h>

#include <string>

#include "grading/grading.h"
#include "support/db_test.h"

namespace tavi::grading {
namespace {

class EssayTest : public testing::DbTest {
 protected:
  // Runs DbTest::SetUp first so the database exists, then gives every test one exam with one
  // session, which every helper below writes into.
  void SetUp() override {
    DbTest::SetUp();
    exam = exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('UAS IPS', 'IPS', 90, 0)");
    session = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", exam);
  }

  // Adds an essay question with a rubric and links it to the fixture's exam with weight `points`;
  // the pre-increment gives the questions positions 1, 2, 3 and so on, in call order.
  int64_t essay(double points) {
    const int64_t id = exec("INSERT INTO questions (type, body, rubric, created_at) VALUES ('essay', 'Jelaskan', "
                            "'Tiga alasan', 0)");
    exec("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, ?, ?)", exam, id,
         ++positions, points);
    return id;
  }
  // A student's attempt answering `question` with `value`, graded as the finish grades it.
  int64_t attempt(const std::string& no, int64_t question, const std::string& value,
                  const std::string& status = "finished") {
    const int64_t student = exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, created_at)
                                    VALUES (?, 'Siswa', 'IX-1', 'x', 0))",
                                 no);
    const int64_t a = exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at)
                              VALUES (?, ?, ?, ?, 1, 0, 1))",
                           exam, session, student, status);
    // An in_progress attempt is returned ungraded, so it has no score rows. Every other status is
    // graded in a write transaction at time 10, the way a finish grades it.
    setAnswer(a, question, value);
    if (status == "in_progress") return a;
    auto g = db_->Write([&](db::Conn& tx) { return GradeAttempt(tx, a, 10); });
    EXPECT_TRUE(g.has_value());
    return a;
  }
  // Upsert on (attempt_id, question_id): a second call for the same pair replaces the stored text.
  // The tests use this to stand for a late answer arriving after a teacher has read the first one.
  void setAnswer(int64_t a, int64_t question, const std::string& value) {
    exec(R"(INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
            VALUES (?1, ?2, ?3, 1, 1, 0)
            ON CONFLICT (attempt_id, question_id) DO UPDATE SET value = excluded.value)",
         a, question, value);
  }
  // Scores as actor "bu_ani" at time 100. The version argument stands for the text the teacher
  // read, as taken from ListEssayAnswers.
  Result<Grade> grade(int64_t a, int64_t question, double earned, std::string note = "",
                      std::string version = "") {
    return GradeEssay(*db_, "bu_ani", EssayScore{a, question, earned, std::move(note), std::move(version)}, 100);
  }

  int64_t exam = 0, session = 0;
  int positions = 0;
};

// The table shows the rule: a score must lie in 0..points and be a multiple of 0.5, or else equal
// the full weight. So 0.3 of 0.3 and 2.25 of 2.25 pass, while 2.25 of 10, 1.25 of 2.25 and 10.5 of
// 10 fail.
TEST_F(EssayTest, WhichScoresATeacherMayGive) {
  const struct {
    double points, earned;
    bool ok;
  } cases[] = {
      {10, 0, true},  {10, 2.5, true}, {10, 10, true},   {10, 2.25, false}, {10, -1, false},
      {10, 10.5, false}, {0.3, 0.3, true}, {0.3, 0.5, false}, {0.3, 0, true}, {2.25, 2.25, true},
      {2.25, 2, true}, {2.25, 2.5, false}, {2.25, 1.25, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidEssayScore(c.earned, c.points), c.ok) << c.earned << " of " << c.points;
  }

  // Through the whole operation: full marks on a weight of 0.3, and the refusal names the range.
  const int64_t q = essay(0.3);
  const int64_t a = attempt("001", q, "\"Karena iklim\"");
  // With this the only question, 0.3 of 0.3 gives a score of 100 and leaves no essay pending.
  auto full = grade(a, q, 0.3);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_DOUBLE_EQ(full->score, 100);
  EXPECT_EQ(full->pendingEssays, 0);
  auto over = grade(a, q, 0.5);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrScoreOutOfRange));
  EXPECT_EQ(over.error().text(), "nilai di luar rentang: nilai harus 0–0.3 (kelipatan 0,5)");
  // The note limit is 1000 characters: exactly 1000 passes and 1001 is refused.
  EXPECT_TRUE(grade(a, q, 0, std::string(1000, 'x')).has_value());
  auto longNote = grade(a, q, 0, std::string(1001, 'x'));
  ASSERT_FALSE(longNote.has_value());
  EXPECT_EQ(longNote.error().text(), "nilai di luar rentang: catatan maks. 1000 karakter");
}

TEST_F(EssayTest, ListsScoresRescoresAndAudits) {
  const int64_t q = essay(10);
  const int64_t ani = attempt("002", q, "\"Hutan hujan\"");
  const int64_t budi = attempt("001", q, "\"Gurun\"");
  // An answer that is only whitespace earns 0 when the attempt is graded and is never offered for
  // scoring.
  attempt("003", q, "\"   \"");                              // blank: earns 0, never listed
  attempt("004", q, "\"Sedang menulis\"", "in_progress");     // still working: not listed

  auto questions = ListEssayQuestions(*db_);
  ASSERT_TRUE(questions.has_value());
  ASSERT_EQ(questions->size(), 1u);
  // Only the two written answers of closed attempts count; the blank answer and the in-progress
  // attempt are left out.
  EXPECT_EQ((*questions)[0].answered, 2);
  EXPECT_EQ((*questions)[0].graded, 0);

  auto answers = ListEssayAnswers(*db_, exam, q);
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 2u);
  // "001" comes first although ani's attempt ("002") was created earlier, so the list is not in
  // creation order.
  EXPECT_EQ((*answers)[0].participantNo, "001");
  EXPECT_EQ((*answers)[0].text, "Gurun");
  EXPECT_FALSE((*answers)[0].earned.has_value());

  // The first score passes the version that was read. The rescore omits it and still succeeds.
  // Both write an audit entry, and the second records the previous score of 5.
  ASSERT_TRUE(grade(budi, q, 5, "cukup", (*answers)[0].version).has_value());
  auto again = grade(budi, q, 7.5, "baik");
  ASSERT_TRUE(again.has_value());
  // 7.5 of a weight of 10 gives 75.
  EXPECT_DOUBLE_EQ(again->score, 75);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'nilai.esai' AND actor = 'bu_ani'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'nilai.esai' AND detail LIKE '%\"nilai_lama\":5%'"),
            1);

  answers = ListEssayAnswers(*db_, exam, q);
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ((*answers)[0].earned, 7.5);
  EXPECT_EQ((*answers)[0].gradedBy, "bu_ani");
  EXPECT_DOUBLE_EQ((*answers)[0].score, 75);
  // Ani's answer stays unscored, so its earned value is empty.
  EXPECT_FALSE((*answers)[1].earned.has_value());
  (void)ani;
}

TEST_F(EssayTest, RefusedWhenNotGradableLockedOrChangedSinceRead) {
  const int64_t q = essay(10);
  const int64_t a = attempt("001", q, "\"Versi pertama\"");
  const int64_t blank = attempt("002", q, "\"\"");
  const int64_t working = attempt("003", q, "\"Belum\"", "in_progress");

  // A blank answer, an in-progress attempt, a question not in the exam and an unknown attempt all
  // give the same not-found error.
  EXPECT_TRUE(Is(grade(blank, q, 5).error(), ErrEssayNotFound));
  EXPECT_TRUE(Is(grade(working, q, 5).error(), ErrEssayNotFound));
  EXPECT_TRUE(Is(grade(a, q + 1, 5).error(), ErrEssayNotFound));
  EXPECT_TRUE(Is(grade(999, q, 5).error(), ErrEssayNotFound));

  // The teacher reads the first text; a late answer then replaces it: the score would belong to
  // a text nobody read.
  auto read = ListEssayAnswers(*db_, exam, q);
  ASSERT_TRUE(read.has_value());
  const std::string version = (*read)[0].version;
  setAnswer(a, q, "\"Versi kedua yang lebih panjang\"");
  auto changed = grade(a, q, 5, "", version);
  ASSERT_FALSE(changed.has_value());
  // The score is refused because the stored text no longer matches the version that was read, and
  // no manual score row is written.
  EXPECT_TRUE(Is(changed.error(), ErrEssayChanged));
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_scores WHERE manual = 1"), 0);

  auto reread = ListEssayAnswers(*db_, exam, q);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ((*reread)[0].text, "Versi kedua yang lebih panjang");
  // The version from a fresh read matches the new text, so the score is accepted.
  EXPECT_TRUE(grade(a, q, 5, "", (*reread)[0].version).has_value());

  exec("UPDATE exams SET grades_locked_at = 1 WHERE id = ?", exam);
  EXPECT_TRUE(Is(grade(a, q, 6).error(), ErrGradesLocked));
  // count() returns the first column of the query, so this checks that the earlier score of 5
  // survived the lock.
  EXPECT_EQ(count("SELECT earned FROM answer_scores WHERE manual = 1"), 5);
}

}  // namespace
}  // namespace tavi::grading
