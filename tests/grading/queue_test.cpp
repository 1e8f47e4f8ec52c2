// The regrade queue against a real database: a teacher's key change reaches every finished attempt
// through the background job, batches keep the writer short, one attempt that cannot be graded
// goes to the back instead of blocking the rest, and grade-locked exams wait untouched.
#include <gtest/gtest.h>

#include <string>

#include "grading/grading.h"
#include "question/question.h"
#include "support/db_test.h"

namespace tavi::grading {
namespace {

constexpr int64_t T0 = 1'800'000'000'000;

class RegradeQueueTest : public testing::DbTest {
 protected:
  // A short-answer question with key `key`, created as a teacher would.
  int64_t shortQuestion(const std::string& key) {
    auto id = question::CreateQuestion(*db_, "guru", T0, input(key));
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or(0);
  }
  static question::QuestionInput input(const std::string& key) {
    question::QuestionInput in;
    in.type = std::string(question::TypeShort);
    in.body = "Ibu kota Jawa Barat?";
    in.subject = "IPS";
    in.answers = {key};
    in.ignoreCase = true;
    return in;
  }

  // An exam of the question with `n` finished attempts answering `value`, each graded on the
  // current key; returns the exam's id.
  int64_t examWithAttempts(int64_t questionId, int n, const std::string& value, const std::string& prefix) {
    auto exam = db_->Write([&](db::Conn& tx) -> Result<int64_t> {
      if (auto s = tx.Run("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES (?, 'IPS', 90, 0)",
                          prefix);
          !s) {
        return Fail(s.error());
      }
      const int64_t exam = tx.LastInsertId();
      if (auto s = tx.Run("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", exam);
          !s) {
        return Fail(s.error());
      }
      const int64_t session = tx.LastInsertId();
      if (auto s = tx.Run("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, 1, 1)",
                          exam, questionId);
          !s) {
        return Fail(s.error());
      }
      for (int i = 0; i < n; ++i) {
        if (auto s = tx.Run(R"(INSERT INTO students (participant_no, name, class_name, password_hash, created_at)
                               VALUES (?, 'Siswa', 'IX-1', 'x', 0))",
                            prefix + std::to_string(i));
            !s) {
          return Fail(s.error());
        }
        if (auto s = tx.Run(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at)
                               VALUES (?, ?, ?, 'finished', 1, 0, 1))",
                            exam, session, tx.LastInsertId());
            !s) {
          return Fail(s.error());
        }
        const int64_t attempt = tx.LastInsertId();
        if (auto s = tx.Run(R"(INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
                               VALUES (?, ?, ?, 1, 1, 0))",
                            attempt, questionId, value);
            !s) {
          return Fail(s.error());
        }
        if (auto g = GradeAttempt(tx, attempt, T0); !g) return Fail(g.error());
      }
      return exam;
    });
    EXPECT_TRUE(exam.has_value()) << exam.error().text();
    return exam.value_or(0);
  }

  int64_t changeKey(int64_t questionId, const std::string& key) {
    auto queued = question::UpdateQuestion(*db_, "guru", false, questionId, T0 + 1000, input(key));
    EXPECT_TRUE(queued.has_value()) << queued.error().text();
    return queued.value_or(-1);
  }

  int64_t fullMarks(int64_t exam) {
    return count("SELECT COUNT(*) FROM attempt_scores s JOIN attempts a ON a.id = s.attempt_id WHERE s.score = 100 "
                 "AND a.exam_id = " +
                 std::to_string(exam));
  }
  int64_t pending() {
    auto n = PendingRegrade(*db_);
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }
};

TEST_F(RegradeQueueTest, AKeyChangeReachesEveryFinishedAttemptThroughTheJob) {
  const int64_t q = shortQuestion("Jakarta");
  const int64_t exam = examWithAttempts(q, 3, "\"bandung\"", "A");
  ASSERT_EQ(fullMarks(exam), 0);

  EXPECT_EQ(changeKey(q, "Bandung"), 3);
  EXPECT_EQ(pending(), 3);

  system::Job job = RegradeQueueJob(*db_);
  auto done = job.run(T0 + 5000);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(*done, 3);
  EXPECT_EQ(fullMarks(exam), 3);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM regrade_queue"), 0);

  // Nothing queued: the next tick regrades nothing and logs nothing.
  auto idle = job.run(T0 + 10000);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, 0);
}

TEST_F(RegradeQueueTest, BatchesAPoisonedAttemptAtTheBackAndLockedExamsUntouched) {
  const int64_t q = shortQuestion("Jakarta");
  const int64_t open = examWithAttempts(q, 450, "\"bandung\"", "A");
  const int64_t locked = examWithAttempts(q, 5, "\"bandung\"", "B");
  exec("UPDATE exams SET grades_locked_at = 1 WHERE id = ?", locked);
  // The first attempt of the open exam cannot be graded: its score rows are refused.
  const int64_t poisoned = count("SELECT MIN(id) FROM attempts WHERE exam_id = " + std::to_string(open));
  exec("CREATE TRIGGER poisoned BEFORE INSERT ON answer_scores WHEN NEW.attempt_id = " + std::to_string(poisoned) +
       " BEGIN SELECT RAISE(ABORT, 'baris nilai rusak'); END");

  EXPECT_EQ(changeKey(q, "Bandung"), 455);
  EXPECT_EQ(pending(), 450);

  struct Pass {
    int64_t regraded, waiting;
    size_t failed;
  } passes[] = {{199, 251, 1}, {200, 51, 0}, {50, 1, 1}, {0, 1, 1}};
  for (size_t i = 0; i < std::size(passes); ++i) {
    auto out = ProcessQueue(*db_, T0 + 5000, QueueBatch);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->regraded, passes[i].regraded) << "pass " << i;
    EXPECT_EQ(out->waiting, passes[i].waiting) << "pass " << i;
    ASSERT_EQ(out->failed.size(), passes[i].failed) << "pass " << i;
    if (!out->failed.empty()) {
      EXPECT_EQ(out->failed[0].id, poisoned);
      EXPECT_NE(out->failed[0].error.text().find("baris nilai rusak"), std::string::npos);
    }
  }
  EXPECT_EQ(fullMarks(open), 449);
  EXPECT_EQ(fullMarks(locked), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM regrade_queue"), 6);  // the poisoned one and the locked five
  // The poisoned attempt lost nothing: its old score stands until it can be graded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempt_scores WHERE attempt_id = " + std::to_string(poisoned)), 1);

  // Repaired and unlocked, one run of the job works off the rest.
  exec("DROP TRIGGER poisoned");
  exec("UPDATE exams SET grades_locked_at = NULL WHERE id = ?", locked);
  auto done = RegradeQueueJob(*db_).run(T0 + 10000);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 6);
  EXPECT_EQ(fullMarks(open), 450);
  EXPECT_EQ(fullMarks(locked), 5);
  EXPECT_EQ(pending(), 0);
}

TEST_F(RegradeQueueTest, OneRunOfTheJobWorksOffBatchesAroundAPoisonedAttempt) {
  const int64_t q = shortQuestion("Jakarta");
  const int64_t exam = examWithAttempts(q, 450, "\"bandung\"", "A");
  const int64_t poisoned = count("SELECT MAX(id) FROM attempts");
  exec("CREATE TRIGGER poisoned BEFORE INSERT ON answer_scores WHEN NEW.attempt_id = " + std::to_string(poisoned) +
       " BEGIN SELECT RAISE(ABORT, 'baris nilai rusak'); END");
  changeKey(q, "Bandung");
  auto done = RegradeQueueJob(*db_).run(T0 + 5000);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(*done, 449);
  EXPECT_EQ(fullMarks(exam), 449);
  EXPECT_EQ(pending(), 1);
}

}  // namespace
}  // namespace tavi::grading
