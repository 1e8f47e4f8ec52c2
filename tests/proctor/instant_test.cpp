// The instant-exam monitor's student list: the exam's own attempts, and its participants who have
// not started only while it runs.
#include <gtest/gtest.h>

#include "fixture.h"
#include "proctor/instant.h"

namespace tavi::proctor {
namespace {

TEST_F(ProctorTest, InstantStudentsAreThoseOfTheExam) {
  const int64_t now = 10 * Hour;
  const int64_t quiz = newExam("Kuis");  // class X-1
  exec("UPDATE exams SET instant = 1, token = 'QWERTY' WHERE id = ?", quiz);
  const int64_t s = newSession(quiz, now - Hour, now + Hour);
  const int64_t other = newExam("Lain");
  const int64_t os = newSession(other, now - 3 * Hour, now - 2 * Hour);
  const int64_t a = newStudent("1001", lab1), b = newStudent("1002", lab1), c = newStudent("1003", 0);
  exec("UPDATE students SET class_name = 'X-9' WHERE id = ?", c);
  newAttempt(a, quiz, s, "in_progress", now + 30 * Minute, 0, now - 20 * Minute);
  newAttempt(b, other, os, "finished", now - 2 * Hour, lab1);
  newAttempt(c, quiz, s, "finished", now, 0, now - 30 * Minute);  // listed by their attempt only

  const std::vector<int64_t> ids{quiz};
  auto rows = ListInstantStudents(*db_, {}, now, ids, ids);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].attemptStatus, "in_progress");
  EXPECT_EQ((*rows)[1].participantNo, "1002");
  EXPECT_EQ((*rows)[1].attemptId, 0);  // their attempt of another exam is not shown here
  EXPECT_EQ((*rows)[2].attemptStatus, "finished");

  rows = ListInstantStudents(*db_, {}, now, ids, {});  // no longer running
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  rows = ListInstantStudents(*db_, {}, now, {}, {});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace tavi::proctor
