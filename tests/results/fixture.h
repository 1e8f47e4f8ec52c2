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

using Option = testing::OptionRow;
// A question of an exam: its id and its options' ids in position order.
using Added = testing::AddedQuestion;

class ResultsTest : public testing::DbTest {
 protected:
  // An exam with one session; classes as listed (none: for everybody).
  int64_t addExam(const std::string& title, std::vector<std::string> classes = {}, bool simulation = false,
                  int64_t makeupOf = 0, int64_t groupId = 0) {
    testing::ExamRow row;
    row.title = title;
    row.createdAt = ++created_;
    row.classes = std::move(classes);
    row.simulation = simulation;
    row.makeupOf = makeupOf;
    row.groupId = groupId;
    const int64_t e = rows().Exam(row);
    rows().Session(e, 0, 1);
    return e;
  }
  Added addQuestion(int64_t examId, int position, const std::string& type, std::vector<Option> options = {},
                    double points = 1, const std::string& body = "Soal", std::optional<std::string> answerKey = {}) {
    const Added q = rows().Question({.type = type, .body = body, .options = std::move(options), .answerKey = answerKey});
    rows().Use(examId, q.id, position, points);
    return q;
  }
  int64_t addStudent(const std::string& no, const std::string& name, const std::string& cls, bool active = true,
                     bool simulation = false) {
    return rows().Student(
        {.participantNo = no, .name = name, .className = cls, .active = active, .simulation = simulation});
  }
  int64_t addAttempt(int64_t examId, int64_t studentId, const std::string& status = "finished", int64_t seed = 1) {
    ++started_;
    return rows().Attempt(
        {.examId = examId, .studentId = studentId, .status = status, .seed = seed, .startedAt = started_, .endsAt = started_ + 1});
  }
  void answer(int64_t attemptId, int64_t questionId, const std::string& value) {
    rows().Answer(attemptId, questionId, value);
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
