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
    lab1 = exec("INSERT INTO rooms (name) VALUES ('Lab 1')");
    lab2 = exec("INSERT INTO rooms (name) VALUES ('Lab 2')");
  }

  // An exam for class X-1 with `questions` short-answer questions.
  int64_t newExam(const std::string& title, int questions = 2) {
    const int64_t e =
        exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES (?, 'IPA', 90, 0)", title);
    exec("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, 'X-1')", e);
    for (int i = 1; i <= questions; ++i) {
      const int64_t q = exec("INSERT INTO questions (type, body, created_at) VALUES ('short_answer', 'Apa?', 0)");
      exec("INSERT INTO exam_questions (exam_id, question_id, position) VALUES (?, ?, ?)", e, q, i);
    }
    return e;
  }
  // A session of the exam; no rooms = every room.
  int64_t newSession(int64_t examId, int64_t starts, int64_t ends, std::initializer_list<int64_t> rooms = {},
                     const std::string& status = "scheduled") {
    const int64_t s = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status) VALUES (?, ?, ?, ?, ?)",
                           examId, "Sesi", starts, ends, status);
    for (int64_t r : rooms) exec("INSERT INTO session_rooms (session_id, room_id, proctor) VALUES (?, ?, 'bu.rina')", s, r);
    return s;
  }
  // roomId 0: no room.
  int64_t newStudent(const std::string& no, int64_t roomId, bool active = true) {
    return exec(R"(INSERT INTO students (participant_no, name, class_name, room_id, password_hash, active, created_at)
                   VALUES (?, ?, 'X-1', ?, 'x', ?, 0))",
                no, "Siswa " + no, roomId == 0 ? std::optional<int64_t>() : std::optional<int64_t>(roomId), active);
  }
  // roomId 0: none recorded.
  int64_t newAttempt(int64_t student, int64_t examId, int64_t session, const std::string& status, int64_t endsAt,
                     int64_t roomId, int64_t startedAt = 0) {
    return exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at, room_id)
                   VALUES (?, ?, ?, ?, 1, ?, ?, ?))",
                examId, session, student, status, startedAt == 0 ? endsAt - 90 * Minute : startedAt, endsAt,
                roomId == 0 ? std::optional<int64_t>() : std::optional<int64_t>(roomId));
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
