// What the schema itself enforces: append-only logs, cascades, unique tokens, late_pending.
#include <gtest/gtest.h>

#include "helpers.h"

namespace tavi::db {
namespace {

using testing::execWrite;
using testing::queryInt;
using testing::queryList;

// Exam 1 is ordinary, exam 2 a simulation; each has one session, one attempt of student 1 and one
// logged answer (answer_log ids 1 and 2).
class RulesTest : public ::testing::Test {
 protected:
  // Every test starts from a freshly opened, fully migrated database in its own folder. The fixed
  // ids let the tests refer to rows directly.
  void SetUp() override {
    auto opened = DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
    // answer_log rows 1 and 2 belong to attempts of the ordinary and simulation exams, which
    // decides which of them may be deleted. The audit row gives no detail, so its stored default
    // can be checked later.
    ASSERT_EQ(execWrite(*db_, R"sql(
        INSERT INTO rooms (id, name) VALUES (1, 'Ruang 1');
        INSERT INTO students (id, participant_no, name, class_name, room_id, password_hash, created_at)
          VALUES (1, '001', 'Ani', 'IX-1', 1, 'h', 1), (2, '002', 'Budi', 'IX-1', 1, 'h', 1);
        INSERT INTO questions (id, type, body, created_at) VALUES (1, 'essay', 'Jelaskan.', 1), (2, 'essay', 'Uraikan.', 1);
        INSERT INTO exams (id, title, subject, duration_minutes, created_at, is_simulation)
          VALUES (1, 'UTS', 'IPA', 60, 1, 0), (2, 'Gladi', 'IPA', 60, 1, 1);
        INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'Sesi 1', 0, 9), (2, 2, 'Sesi 1', 0, 9);
        INSERT INTO attempts (id, exam_id, session_id, student_id, seed, started_at, ends_at)
          VALUES (1, 1, 1, 1, 7, 0, 9), (2, 2, 2, 1, 7, 0, 9);
        INSERT INTO answer_log (id, attempt_id, question_id, value, client_seq, server_seq, session_version, received_at)
          VALUES (1, 1, 1, '"a"', 1, 1, 1, 5), (2, 2, 1, '"b"', 1, 1, 1, 5);
        INSERT INTO audit_log (actor, action, target, created_at) VALUES ('admin', 'siswa.reset', '001', 5);
    )sql"),
              "");
  }

  // dir_ is declared before db_, so db_ is destroyed first and the database closes before its
  // folder goes.
  tavi::testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(RulesTest, LogsAreAppendOnly) {
  struct Case {
    const char* sql;
    // An empty string means the statement must succeed.
    const char* error;  // "" = allowed
  };
  // The cases run in order against one database: row 2 is deleted only after its update was
  // refused, and the inserted audit row becomes the second target.
  const Case cases[] = {
      {"UPDATE audit_log SET target = 'x'", "audit_log hanya boleh ditambah, tidak boleh diubah"},
      {"DELETE FROM audit_log", "audit_log hanya boleh ditambah, tidak boleh dihapus"},
      {"UPDATE answer_log SET value = '\"c\"' WHERE id = 2", "answer_log hanya boleh ditambah, tidak boleh diubah"},
      {"DELETE FROM answer_log WHERE id = 1", "answer_log ujian biasa tidak boleh dihapus"},
      {"DELETE FROM answer_log WHERE id = 2", ""},  // simulation data may go
      {"INSERT INTO audit_log (actor, action, target, created_at) VALUES ('admin', 'ruang.buka', 'Ruang 1', 6)", ""},
  };
  for (const auto& c : cases) {
    auto s = db_->Write([&](Conn& conn) { return conn.Exec(c.sql); });
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << c.sql << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.sql;
      EXPECT_EQ(s.error().text(), c.error);
      // Each refusal must come from a trigger abort, not from a constraint.
      EXPECT_TRUE(IsTriggerAbort(s.error())) << c.sql;
    }
  }
  // Only row 1 is left, and its value is unchanged.
  EXPECT_EQ(queryList(*db_, "SELECT id || value FROM answer_log ORDER BY id"), "1\"a\"");
  EXPECT_EQ(queryList(*db_, "SELECT target FROM audit_log ORDER BY id"), "001,Ruang 1");
  // SetUp gave no detail, so "{}" comes from the schema.
  EXPECT_EQ(queryList(*db_, "SELECT detail FROM audit_log WHERE id = 1"), "{}");
}

TEST_F(RulesTest, DeletingAnExamCascadesButNotOverAttempts) {
  // Exam 3 gets rows in every child table. Exam 1 also gets a question and a class, to show the
  // delete touches only exam 3's rows. Exam 3 has no attempts.
  ASSERT_EQ(execWrite(*db_, R"sql(
      INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (3, 'UAS', 'IPS', 90, 1);
      INSERT INTO exam_questions (exam_id, question_id, position) VALUES (3, 1, 1), (3, 2, 2), (1, 1, 1);
      INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (3, 3, 'Sesi 1', 0, 9);
      INSERT INTO session_rooms (session_id, room_id, proctor) VALUES (3, 1, 'budi');
      INSERT INTO exam_classes (exam_id, class_name) VALUES (3, 'IX-1'), (1, 'IX-1');
      INSERT INTO exam_students (exam_id, student_id) VALUES (3, 2);
      INSERT INTO exam_excluded (exam_id, student_id) VALUES (3, 1);
  )sql"),
            "");
  const char* kRows = R"sql(
      SELECT (SELECT count(*) FROM exam_questions) || ' ' || (SELECT count(*) FROM exam_sessions) || ' ' ||
             (SELECT count(*) FROM session_rooms) || ' ' || (SELECT count(*) FROM exam_classes) || ' ' ||
             (SELECT count(*) FROM exam_students) || ' ' || (SELECT count(*) FROM exam_excluded))sql";
  // The counts are questions 3 (two of exam 3, one of exam 1), sessions 3 (SetUp's two plus exam
  // 3's), rooms 1, classes 2, included students 1 and excluded students 1.
  ASSERT_EQ(queryList(*db_, kRows), "3 3 1 2 1 1");

  EXPECT_EQ(execWrite(*db_, "DELETE FROM exams WHERE id = 3"), "");
  // Exam 3's question, session, room, class, student and exclusion rows are gone.
  EXPECT_EQ(queryList(*db_, kRows), "1 2 0 1 0 0");  // only exam 1's rows remain

  // Attempt 1 refers to exam 1, so the foreign key refuses the delete.
  auto s = db_->Write([](Conn& c) { return c.Run("DELETE FROM exams WHERE id = ?", 1); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsForeignKey(s.error())) << s.error().text();
  EXPECT_EQ(s.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(queryInt(*db_, "SELECT count(*) FROM exams WHERE id = 1"), 1);
  // Counts unchanged: nothing that would have cascaded from exam 1 was removed.
  EXPECT_EQ(queryList(*db_, kRows), "1 2 0 1 0 0");
}

TEST_F(RulesTest, InstantExamTokensAreUniqueOrdinaryOnesEmpty) {
  // Two ordinary exams without a token, and one instant exam with a token.
  EXPECT_EQ(execWrite(*db_, R"sql(
      INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('A', 'IPA', 60, 1), ('B', 'IPA', 60, 1);
      INSERT INTO exams (title, subject, duration_minutes, created_at, instant, token) VALUES ('K1', 'IPA', 30, 1, 1, 'ABC234');
  )sql"),
            "");
  // A second instant exam reuses the same token.
  auto s = db_->Write([](Conn& c) {
    return c.Run("INSERT INTO exams (title, subject, duration_minutes, created_at, instant, token) "
                 "VALUES ('K2', 'IPA', 30, 1, 1, ?)",
                 "ABC234");
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsUnique(s.error()));
  EXPECT_EQ(s.error().text(), "UNIQUE constraint failed: exams.token");
  // Exams 1 and 2 from SetUp plus A and B share the empty token, so uniqueness does not bind empty
  // tokens.
  EXPECT_EQ(queryInt(*db_, "SELECT count(*) FROM exams WHERE token = ''"), 4);
}

TEST_F(RulesTest, LatePendingShowsUndecidedLateAnswersNewerThanTheOfficialOne) {
  // Attempt 1: question 1 has an official answer with client_seq 5, question 2 has none.
  ASSERT_EQ(execWrite(*db_, R"sql(
      INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at) VALUES (1, 1, '"x"', 5, 3, 5);
      INSERT INTO answer_log (id, attempt_id, question_id, value, client_seq, server_seq, session_version, late, received_at) VALUES
        (10, 1, 1, '"older"', 4, 4, 1, 1, 20),
        (11, 1, 1, '"same"', 5, 5, 1, 1, 20),
        (12, 1, 1, '"newer"', 6, 6, 1, 1, 20),
        (13, 1, 2, '"none"', 1, 7, 1, 1, 20),
        (14, 1, 2, '"decided"', 2, 8, 1, 1, 20),
        (15, 1, 2, '"on time"', 3, 9, 1, 0, 20);
      INSERT INTO late_decisions (log_id, decision, decided_by, decided_at) VALUES (14, 'tolak', 'budi', 30);
  )sql"),
            "");
  // With the official client_seq at 5, row 10 (seq 4) and row 11 (seq 5) are hidden and row 12
  // (seq 6) shows. Row 13 shows because question 2 has no official answer. Row 14 is hidden by its
  // decision, and row 15 is not late.
  EXPECT_EQ(queryList(*db_, "SELECT id FROM late_pending ORDER BY id"), "12,13");

  // A newer official answer for question 1 hides log row 12; a decision hides row 13.
  ASSERT_EQ(execWrite(*db_, R"sql(
      UPDATE answers SET client_seq = 7 WHERE attempt_id = 1 AND question_id = 1;
      INSERT INTO late_decisions (log_id, decision, decided_by, decided_at) VALUES (13, 'terima', 'budi', 31);
  )sql"),
            "");
  // With client_seq 7, the official answer is now newer than row 12's 6, and row 13 now has a
  // decision.
  EXPECT_EQ(queryList(*db_, "SELECT id FROM late_pending ORDER BY id"), "");
}

}  // namespace
}  // namespace tavi::db
