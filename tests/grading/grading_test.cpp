// Automatic grading against a real database: the rule of each question type, the score and its
// rounding, blank and pending essays, teacher scores kept or lapsed, the grade lock, and rows left
// by a teacher that grading must replace rather than collide with.
#include "grading/grading.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/db_test.h"

namespace tavi::grading {
namespace {

// One IsCorrect call: the question type, the raw JSON answer, the correct option ids, the two
// short-answer flags, the short-answer key as JSON, and the expected result.
struct CorrectCase {
  const char* kind;
  const char* value;
  std::vector<int64_t> correct;
  bool ignoreCase;
  bool ignoreSpaces;
  std::optional<std::string> key;
  bool want;
};

TEST(IsCorrect, EachQuestionType) {
  const std::optional<std::string> none;
  // For single_choice the answer must be a bare JSON integer equal to the only correct id, so a
  // quoted value, 12.0, null, empty input or two correct options all fail. Multiple_choice
  // compares sets, so duplicates do not matter, but an empty set and a non-array both fail. For
  // short_answer, ignoreSpaces trims and collapses runs ("12   KG" matches "12 kg") but does not
  // remove spaces ("12kg" fails). A blank answer never matches, and a key that is not a JSON array
  // fails. An essay is never correct.
  const CorrectCase cases[] = {
      {"single_choice", "12", {12}, false, false, none, true},
      {"single_choice", "\"12\"", {12}, false, false, none, false},
      {"single_choice", "13", {12}, false, false, none, false},
      {"single_choice", "12", {12, 14}, false, false, none, false},  // two correct options: never
      {"single_choice", "12.0", {12}, false, false, none, false},
      {"single_choice", "null", {12}, false, false, none, false},
      {"single_choice", "", {12}, false, false, none, false},
      {"true_false", "7", {7}, false, false, none, true},
      {"multiple_choice", "[5, 3, 3]", {3, 5}, false, false, none, true},
      {"multiple_choice", "[3]", {3, 5}, false, false, none, false},
      {"multiple_choice", "[]", {}, false, false, none, false},
      {"multiple_choice", "[3, 5, 6]", {3, 5}, false, false, none, false},
      {"multiple_choice", "[3, \"5\"]", {3, 5}, false, false, none, false},
      {"multiple_choice", "5", {5}, false, false, none, false},
      {"short_answer", "\"  jakarta \"", {}, true, true, R"(["Jakarta"])", true},
      {"short_answer", "\"JAKARTA\"", {}, true, true, R"(["Surabaya","Jakarta"])", true},
      {"short_answer", "\" Jakarta\"", {}, true, false, R"(["Jakarta"])", false},
      {"short_answer", "\"jakarta\"", {}, false, true, R"(["Jakarta"])", false},
      {"short_answer", "\"12kg\"", {}, true, true, R"(["12 kg"])", false},
      {"short_answer", "\"12   KG\"", {}, true, true, R"(["12 kg"])", true},
      {"short_answer", "\"   \"", {}, true, true, R"(["", "  "])", false},
      {"short_answer", "\"Jakarta\"", {}, true, true, none, false},
      {"short_answer", "\"Jakarta\"", {}, true, true, R"("Jakarta")", false},
      {"short_answer", "\"Jakarta\"", {}, true, true, "rusak", false},
      {"short_answer", "42", {}, true, true, R"(["42"])", false},
      {"essay", "\"panjang\"", {}, true, true, none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCorrect(c.kind, c.value, c.correct, c.ignoreCase, c.ignoreSpaces, c.key), c.want)
        << c.kind << " " << c.value << " key " << c.key.value_or("-");
  }
}

// 2/3 = 66.666… rounds to 66.67, and 1/16 = 6.25 is exact. When max is 0 the result is 0 rather
// than a division by zero.
TEST(ScorePercent, TwoDecimalsHalvesAwayFromZero) {
  const struct {
    double earned, max, want;
  } cases[] = {{2, 3, 66.67}, {1, 8, 12.5}, {1, 3, 33.33}, {0, 0, 0}, {3, 3, 100}, {0, 5, 0}, {1, 16, 6.25}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ScorePercent(c.earned, c.max), c.want) << c.earned << "/" << c.max;
}

class GradingTest : public testing::DbTest {
 protected:
  // Every test starts with one finished attempt by participant "0042".
  void SetUp() override {
    DbTest::SetUp();
    exam = exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('Ujian', 'IPA', 90, 0)");
    session = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", exam);
    student = exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, created_at)
                      VALUES ('0042', 'Siswa', 'IX-1', 'x', 0))");
    attempt = exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at)
                      VALUES (?, ?, ?, 'finished', 1, 0, 1))",
                   exam, session, student);
  }

  // A question of the exam with its weight; for choice types the options' correctness in order.
  int64_t question(const std::string& type, double points, std::vector<bool> options = {},
                   std::optional<std::string> key = std::nullopt) {
    const int64_t id =
        exec("INSERT INTO questions (type, body, answer_key, created_at) VALUES (?, 'Soal', ?, 0)", type, key);
    exec("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, ?, ?)", exam, id,
         ++positions, points);
    // Each option's id is kept under its question in optionIds, so tests can answer by position,
    // e.g. optionIds[q][1] is the second option.
    for (size_t i = 0; i < options.size(); ++i) {
      optionIds[id].push_back(
          exec("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, ?, 'O', ?)", id,
               static_cast<int64_t>(i + 1), static_cast<bool>(options[i])));
    }
    return id;
  }
  void answer(int64_t questionId, const std::string& value) {
    exec(R"(INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
            VALUES (?1, ?2, ?3, 1, 1, 0)
            ON CONFLICT (attempt_id, question_id) DO UPDATE SET value = excluded.value)",
         attempt, questionId, value);
  }
  // A teacher's essay score.
  void teacherScore(int64_t questionId, std::optional<double> earned, std::optional<std::string> gradedValue,
                    double points = 10) {
    exec(R"(INSERT INTO answer_scores (attempt_id, question_id, points, earned, manual, note, graded_by, graded_at,
                                       graded_value)
            VALUES (?, ?, ?, ?, 1, 'bagus', 'guru', 5, ?))",
         attempt, questionId, points, earned, gradedValue);
  }
  // Grades inside a write transaction. On failure the expectation fails and an empty Grade is
  // returned, so later checks still run.
  Grade grade(int64_t now = 1000) {
    auto r = db_->Write([&](db::Conn& tx) { return GradeAttempt(tx, attempt, now); });
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(Grade{});
  }
  // Joins points|earned|correct|manual and writes NULL as 'null'. Real columns print as "1.0".
  // Returns "" when there is no row.
  std::string scoreRow(int64_t questionId) {
    auto t = db_->Read([&](db::Conn& c) {
      return c.QueryText(R"(SELECT points || '|' || COALESCE(earned, 'null') || '|' || COALESCE(correct, 'null') || '|' ||
                                   manual
                            FROM answer_scores WHERE attempt_id = ? AND question_id = ?)",
                         attempt, questionId);
    });
    EXPECT_TRUE(t.has_value());
    return t && *t ? **t : "";
  }
  static std::string json(const Grade& r) {
    JsonWriter w;
    r.WriteJSON(w);
    return w.str();
  }

  int64_t exam = 0, session = 0, student = 0, attempt = 0;
  int positions = 0;
  std::map<int64_t, std::vector<int64_t>> optionIds;
};

TEST_F(GradingTest, ScoresEveryTypeAndWritesRowsAndSummary) {
  const int64_t single = question("single_choice", 1, {false, true, false});
  const int64_t multi = question("multiple_choice", 1, {true, false, true});
  const int64_t shortQ = question("short_answer", 1, {}, R"(["Jakarta"])");
  const int64_t unanswered = question("true_false", 0.5, {true, false});
  answer(single, std::to_string(optionIds[single][1]));
  answer(multi, "[" + std::to_string(optionIds[multi][2]) + "," + std::to_string(optionIds[multi][0]) + "]");
  answer(shortQ, "\"Bandung\"");

  const Grade r = grade();
  // The weights sum to 1+1+1+0.5 = 3.5 and two answers are right, so 2/3.5 = 57.142… gives 57.14.
  // The unanswered question still gets a row earning 0.
  EXPECT_EQ(json(r), R"({"earned":2,"max_points":3.5,"score":57.14,"correct_count":2,"pending_essays":0})");
  EXPECT_EQ(scoreRow(single), "1.0|1.0|1|0");
  EXPECT_EQ(scoreRow(shortQ), "1.0|0.0|0|0");
  EXPECT_EQ(scoreRow(unanswered), "0.5|0.0|0|0");
  // All four questions get a row stamped with this grading time, the unanswered one included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_scores WHERE graded_at = 1000"), 4);

  // Grading again over changed answers rebuilds the rows and updates the one summary row.
  answer(shortQ, "\"jakarta\"");
  // Now 3/3.5 = 85.71. The rows are replaced rather than added, so there are still 4 of them and
  // one summary row.
  const Grade again = grade(2000);
  EXPECT_EQ(json(again), R"({"earned":3,"max_points":3.5,"score":85.71,"correct_count":3,"pending_essays":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_scores"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores WHERE graded_at = 2000 AND score = 85.71"), 1);
}

TEST_F(GradingTest, TwoOfThreeAndAllWeightZero) {
  const int64_t a = question("true_false", 1, {true, false});
  const int64_t b = question("true_false", 1, {true, false});
  question("true_false", 1, {true, false});
  answer(a, std::to_string(optionIds[a][0]));
  answer(b, std::to_string(optionIds[b][0]));
  // 2 of 3 equal weights gives 66.67.
  EXPECT_DOUBLE_EQ(grade().score, 66.67);

  exec("UPDATE exam_questions SET points = 0");
  // With every weight at 0 the maximum is 0, so the score is 0, yet correct_count still counts the
  // 2 right answers.
  EXPECT_EQ(json(grade()), R"({"earned":0,"max_points":0,"score":0,"correct_count":2,"pending_essays":0})");
}

TEST_F(GradingTest, BlankEssaysEarnZeroAndAnsweredOnesWait) {
  const int64_t blank = question("essay", 5);
  const int64_t missing = question("essay", 5);
  const int64_t notString = question("essay", 5);
  const int64_t written = question("essay", 5);
  // Spaces, an escaped newline and a no-break space all count as blank. A missing answer and a
  // non-string value are treated the same way.
  answer(blank, "\" \\n\\u00a0 \"");
  answer(notString, "12");
  answer(written, "\"Fotosintesis adalah ...\"");
  const Grade r = grade();
  EXPECT_EQ(r.pendingEssays, 1);
  // The pending essay's 5 points still count toward the maximum of 20, while its earned value
  // stays null.
  EXPECT_EQ(r.maxPoints, 20);
  EXPECT_EQ(r.earned, 0);
  EXPECT_EQ(scoreRow(blank), "5.0|0.0|null|0");
  EXPECT_EQ(scoreRow(missing), "5.0|0.0|null|0");
  EXPECT_EQ(scoreRow(notString), "5.0|0.0|null|0");
  EXPECT_EQ(scoreRow(written), "5.0|null|null|0");
}

TEST_F(GradingTest, TeacherScoresKeptForTheSameTextAndDroppedForAnother) {
  const int64_t same = question("essay", 5);     // weight lowered below the teacher's 10
  const int64_t legacy = question("essay", 10);  // scored before the text was recorded
  const int64_t changed = question("essay", 10);
  const int64_t nowBlank = question("essay", 10);
  answer(same, "\"A\"");
  answer(legacy, "\"B\"");
  answer(changed, "\"C baru\"");
  answer(nowBlank, "\"  \"");
  teacherScore(same, 10, "\"A\"");
  teacherScore(legacy, 7, std::nullopt);
  teacherScore(changed, 9, "\"C\"");
  teacherScore(nowBlank, 4, "\"  \"");

  // The maximum is 5+10+10+10 = 35. The "same" score of 10 counts only up to its weight of 5, and
  // "legacy" adds 7, so 12/35 = 34.2857… gives 34.29. The stored row for "same" keeps its 10.
  const Grade r = grade();
  EXPECT_EQ(r.earned, 5 + 7);
  EXPECT_EQ(r.pendingEssays, 1);
  EXPECT_EQ(r.score, 34.29);
  EXPECT_EQ(scoreRow(same), "5.0|10.0|null|1");
  // Only the two kept rows keep the teacher's note, grader and time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_scores WHERE note = 'bagus' AND graded_by = 'guru' AND graded_at = 5"),
            2);
  EXPECT_EQ(scoreRow(legacy), "10.0|7.0|null|1");
  // The text changed after scoring, so the teacher's score is dropped and the essay is pending
  // again. Because the answer is now blank, "nowBlank" earns an automatic 0 instead.
  EXPECT_EQ(scoreRow(changed), "10.0|null|null|0");
  EXPECT_EQ(scoreRow(nowBlank), "10.0|0.0|null|0");

  // One audit entry, for the changed text only.
  auto entry = db_->Read([&](db::Conn& c) {
    return c.QueryText("SELECT actor || '|' || action || '|' || target || '|' || detail || '|' || created_at FROM audit_log");
  });
  ASSERT_TRUE(entry.has_value());
  // The entry names the system as actor, the participant number as target and the question in its
  // detail, and carries the grading time 1000.
  EXPECT_EQ(entry->value_or(""), "sistem|nilai.esai_gugur|0042|{\"alasan\":\"jawaban esai berubah setelah dikoreksi\",\"soal\":" +
                                     std::to_string(changed) + "}|1000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST_F(GradingTest, LeftoverTeacherRowsAreReplacedNotCollidedWith) {
  // A teacher row without a score on an answered essay, and one on a choice question: both
  // survive the deletes of grading, and grading must still succeed (else a finish rolls back).
  const int64_t essay = question("essay", 4);
  const int64_t choice = question("single_choice", 1, {true, false});
  answer(essay, "\"jawab\"");
  answer(choice, std::to_string(optionIds[choice][0]));
  teacherScore(essay, std::nullopt, "\"jawab\"");
  teacherScore(choice, 0.5, std::nullopt);
  const Grade r = grade();
  // The scoreless essay row becomes a pending automatic row, and the choice row is rebuilt from
  // the answer: 1 of 4+1 = 5 gives 20.
  EXPECT_EQ(json(r), R"({"earned":1,"max_points":5,"score":20,"correct_count":1,"pending_essays":1})");
  EXPECT_EQ(scoreRow(essay), "4.0|null|null|0");
  EXPECT_EQ(scoreRow(choice), "1.0|1.0|1|0");
}

TEST_F(GradingTest, LockedGradesChangeNothing) {
  const int64_t q = question("true_false", 1, {true, false});
  answer(q, std::to_string(optionIds[q][0]));
  exec("UPDATE exams SET grades_locked_at = 1");
  // With no earlier grade, a locked exam returns an all-zero Grade and writes no rows.
  EXPECT_EQ(json(grade()), R"({"earned":0,"max_points":0,"score":0,"correct_count":0,"pending_essays":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_scores"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores"), 0);

  exec("UPDATE exams SET grades_locked_at = NULL");
  grade(1000);
  answer(q, std::to_string(optionIds[q][1]));
  exec("UPDATE exams SET grades_locked_at = 1");
  // After grading at 1000 and changing to a wrong answer, the locked regrade at 3000 returns the
  // stored grade of 100 and leaves the rows stamped 1000.
  EXPECT_EQ(json(grade(3000)), R"({"earned":1,"max_points":1,"score":100,"correct_count":1,"pending_essays":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_scores WHERE graded_at = 1000 AND correct = 1"), 1);
  EXPECT_EQ(count("SELECT graded_at FROM attempt_scores"), 1000);
}

TEST_F(GradingTest, RegradeOnlyClosedAttempts) {
  question("true_false", 1, {true, false});
  // The deletes make each status start with no score rows. Only finished and timed_out attempts
  // get a summary row.
  for (const char* status : {"in_progress", "finished", "timed_out"}) {
    exec("DELETE FROM answer_scores");
    exec("DELETE FROM attempt_scores");
    exec("UPDATE attempts SET status = ?", status);
    auto s = db_->Write([&](db::Conn& tx) { return RegradeIfClosed(tx, attempt, 1000); });
    ASSERT_TRUE(s.has_value()) << status;
    EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores"), std::string_view(status) == "in_progress" ? 0 : 1) << status;
  }
  auto missing = db_->Write([&](db::Conn& tx) { return RegradeIfClosed(tx, attempt + 1, 1000); });
  // An unknown attempt is an error for both RegradeIfClosed and GradeAttempt.
  EXPECT_FALSE(missing.has_value());
  auto unknown = db_->Write([&](db::Conn& tx) { return GradeAttempt(tx, attempt + 1, 1000); });
  EXPECT_FALSE(unknown.has_value());
}

// A JSON string is decoded; any other text is returned unchanged.
TEST(JsonText, DecodesJsonStringsOnly) {
  EXPECT_EQ(JsonText(R"("a\nb")"), "a\nb");
  EXPECT_EQ(JsonText("12"), "12");
  EXPECT_EQ(JsonText("tidak json"), "tidak json");
}

}  // namespace
}  // namespace tavi::grading
