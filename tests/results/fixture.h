// A database for reading results: exams with their questions and options, students, attempts with
// official answers, graded by the real grading so that score rows are what finishing leaves.
// Rows go in directly: the tests are about what the reports read, not how attempts start.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "grading/grading.h"
#include "report/results.h"
#include "support/db_test.h"

namespace tavi::report {

struct Option {
  std::string body;
  bool correct = false;
};

// A question of an exam: its id and its options' ids in position order.
struct Added {
  int64_t id = 0;
  std::vector<int64_t> options;
};

class ResultsTest : public testing::DbTest {
 protected:
  // An exam with one session; classes as listed (none: for everybody).
  int64_t addExam(const std::string& title, std::vector<std::string> classes = {}, bool simulation = false,
                  int64_t makeupOf = 0, int64_t groupId = 0) {
    const int64_t e = exec(R"(INSERT INTO exams (title, subject, duration_minutes, created_at, is_simulation, makeup_of,
                                                  group_id)
                              VALUES (?, 'IPA', 90, ?, ?, ?, ?))",
                           title, ++created_, simulation, makeupOf == 0 ? std::optional<int64_t>() : makeupOf,
                           groupId == 0 ? std::optional<int64_t>() : groupId);
    exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'Sesi 1', 0, 1)", e);
    for (const auto& c : classes) exec("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, ?)", e, c);
    return e;
  }
  Added addQuestion(int64_t examId, int position, const std::string& type, std::vector<Option> options = {},
                    double points = 1, const std::string& body = "Soal", std::optional<std::string> answerKey = {}) {
    Added q;
    q.id = exec("INSERT INTO questions (type, body, answer_key, created_at) VALUES (?, ?, ?, 0)", type, body, answerKey);
    for (size_t i = 0; i < options.size(); ++i) {
      q.options.push_back(exec("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, ?, ?, ?)", q.id,
                               static_cast<int64_t>(i) + 1, options[i].body, options[i].correct));
    }
    exec("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, ?, ?)", examId, q.id,
         position, points);
    return q;
  }
  int64_t addStudent(const std::string& no, const std::string& name, const std::string& cls, bool active = true,
                     bool simulation = false) {
    return exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, active, is_simulation, created_at)
                   VALUES (?, ?, ?, 'x', ?, ?, 0))",
                no, name, cls, active, simulation);
  }
  int64_t addAttempt(int64_t examId, int64_t studentId, const std::string& status = "finished", int64_t seed = 1) {
    return exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at)
                   VALUES (?1, (SELECT MIN(id) FROM exam_sessions WHERE exam_id = ?1), ?2, ?3, ?4, ?5, ?5 + 1))",
                examId, studentId, status, seed, ++started_);
  }
  void answer(int64_t attemptId, int64_t questionId, const std::string& value) {
    exec(R"(INSERT OR REPLACE INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
            VALUES (?, ?, ?, 1, 1, 0))",
         attemptId, questionId, value);
  }
  void grade(int64_t attemptId) {
    auto r = db_->Write([&](db::Conn& c) { return grading::GradeAttempt(c, attemptId, 1); });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // A teacher's score of an essay the attempt answered, then the regrade that counts it.
  void scoreEssay(int64_t attemptId, int64_t questionId, double earned, const std::string& note) {
    exec(R"(UPDATE answer_scores SET earned = ?3, manual = 1, note = ?4,
                   graded_value = (SELECT value FROM answers WHERE attempt_id = ?1 AND question_id = ?2)
            WHERE attempt_id = ?1 AND question_id = ?2)",
         attemptId, questionId, earned, note);
    grade(attemptId);
  }

  ExamResults mustResults(int64_t examId, bool withAnswers = true) {
    auto r = GetExamResults(*db_, examId, withAnswers);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(ExamResults{});
  }
  AttemptDetail mustDetail(int64_t attemptId) {
    auto r = GetAttemptDetail(*db_, attemptId);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(AttemptDetail{});
  }

 private:
  int64_t created_ = 0;
  int64_t started_ = 0;
};

}  // namespace tavi::report
