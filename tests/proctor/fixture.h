// A school for the proctor's tests: two rooms with students of class X-1 and helpers that add
// exams, sessions and attempts as each case needs them. Rows go straight into the database: the
// tests are about what proctors see and do, not about how attempts start.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "support/db_test.h"

namespace tavi::proctor {

inline constexpr int64_t Minute = 60'000;
inline constexpr int64_t Hour = 60 * Minute;

class ProctorTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    lab1 = rows().Room("Lab 1");
    lab2 = rows().Room("Lab 2");
  }

  // An exam for class X-1 with `questions` short-answer questions.
  int64_t newExam(const std::string& title, int questions = 2) {
    const int64_t e = rows().Exam({.title = title, .classes = {"X-1"}});
    for (int i = 1; i <= questions; ++i) rows().Use(e, rows().Question({.type = "short_answer", .body = "Apa?"}).id, i);
    return e;
  }
  // A session of the exam; no rooms = every room.
  int64_t newSession(int64_t examId, int64_t starts, int64_t ends, std::initializer_list<int64_t> rooms = {},
                     const std::string& status = "scheduled") {
    const int64_t s = rows().Session(examId, starts, ends, "Sesi", status);
    for (int64_t r : rooms) rows().SessionRoom(s, r);
    return s;
  }
  // roomId 0: no room.
  int64_t newStudent(const std::string& no, int64_t roomId, bool active = true) {
    return rows().Student({.participantNo = no, .roomId = roomId, .active = active});
  }
  // roomId 0: none recorded.
  int64_t newAttempt(int64_t student, int64_t examId, int64_t session, const std::string& status, int64_t endsAt,
                     int64_t roomId, int64_t startedAt = 0) {
    return rows().Attempt({.examId = examId,
                           .studentId = student,
                           .sessionId = session,
                           .status = status,
                           .startedAt = startedAt == 0 ? endsAt - 90 * Minute : startedAt,
                           .endsAt = endsAt,
                           .roomId = roomId});
  }
  std::string text(const std::string& sql) {
    auto t = db_->Read([&](db::Conn& c) { return c.QueryText(sql); });
    EXPECT_TRUE(t.has_value());
    return t && *t ? **t : "";
  }

  int64_t day = 1'798'934'400'000;  // a midnight; only differences matter
  int64_t lab1 = 0, lab2 = 0;
};

}  // namespace tavi::proctor
