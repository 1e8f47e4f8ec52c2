// A database holding one running attempt: an exam of three questions in one session, a student
// with an attempt that ends at `endsAt`, and a second exam whose question does not belong to it.
// Rows are inserted directly: the tests are about what happens to answers, not how attempts start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer/answers.h"
#include "support/db_test.h"

namespace tavi::answer {

using Items = std::vector<Item>;

class AnswerTest : public testing::DbTest {
 protected:
  static constexpr int64_t Start = 1'800'000'000'000;  // Unix ms
  static constexpr int64_t endsAt = Start + 90 * 60'000;

  void SetUp() override {
    DbTest::SetUp();
    exam = addExam();
    for (int i = 0; i < 3; ++i) q.push_back(addQuestion(exam, i + 1));
    other = addExam();
    foreign = addQuestion(other, 1);
    studentId = addStudent("0001");
    attemptId = addAttempt(exam, studentId);
  }

  int64_t addExam() {
    const int64_t e = rows().Exam({});
    rows().Session(e, Start, endsAt);
    return e;
  }
  int64_t addQuestion(int64_t examId, int position) {
    return rows().Use(examId, rows().Question({}).id, position);
  }
  int64_t addStudent(const std::string& no) {
    return rows().Student({.participantNo = no, .name = "Siswa", .className = "IX-1"});
  }
  int64_t addAttempt(int64_t examId, int64_t student) {
    return rows().Attempt({.examId = examId, .studentId = student, .startedAt = Start, .endsAt = endsAt});
  }

  static Item item(int64_t questionId, int64_t clientSeq, std::string value = "\"x\"", bool flagged = false) {
    return {questionId, std::move(value), flagged, clientSeq};
  }

  Result<SaveResult> save(const std::vector<Item>& items, int64_t now = Start + 60'000, int64_t version = 1) {
    return Save(*db_, studentId, version, attemptId, items, now);
  }
  SaveResult mustSave(const std::vector<Item>& items, int64_t now = Start + 60'000, int64_t version = 1) {
    auto r = save(items, now, version);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(SaveResult{});
  }
  static std::vector<int64_t> serverSeqs(const SaveResult& r) {
    std::vector<int64_t> out;
    for (const auto& a : r.acks) out.push_back(a.serverSeq);
    return out;
  }
  // The official answer of a question: "client_seq:value", "" when none.
  std::string official(int64_t questionId) {
    auto t = db_->Read([&](db::Conn& c) {
      return c.QueryText("SELECT client_seq || ':' || value FROM answers WHERE attempt_id = ? AND question_id = ?",
                         attemptId, questionId);
    });
    EXPECT_TRUE(t.has_value());
    return t && *t ? **t : "";
  }
  int64_t logRows() { return count("SELECT COUNT(*) FROM answer_log"); }
  int64_t lastServerSeq() { return count("SELECT last_server_seq FROM attempts WHERE id = " + std::to_string(attemptId)); }

  int64_t exam = 0, other = 0, foreign = 0, studentId = 0, attemptId = 0;
  std::vector<int64_t> q;
};

}  // namespace tavi::answer
