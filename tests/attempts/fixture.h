// A database with one exam running now: a package whose questions the exam uses, a room, students
// of class X-1 and a session 07:00-09:00 that admits every room. Tests open the room, move the
// clock and change the exam's participants as their case needs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exam/attempts.h"
#include "support/db_test.h"

namespace tavi::exam {

inline constexpr int64_t Minute = 60'000;
inline constexpr int64_t Hour = 60 * Minute;

class AttemptTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    package = exec("INSERT INTO packages (name, created_by, created_at, updated_at) VALUES ('Paket', 'guru', 0, 0)");
    exam = newExam("Fisika", "IPA");
    exec("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, 'X-1')", exam);
    session = newSession(exam, day + 7 * Hour, day + 9 * Hour);
    room = exec("INSERT INTO rooms (name) VALUES ('Lab 1')");
    budi = student("1001", room);
  }

  int64_t newExam(const std::string& title, const std::string& subject, int minutes = 90, bool instant = false,
                  const std::string& token = "") {
    const int64_t id = exec(R"(INSERT INTO exams (title, subject, duration_minutes, package_id, created_at, instant, token)
                               VALUES (?, ?, ?, ?, 0, ?, ?))",
                            title, subject, minutes, package, instant, token);
    // One essay so the exam has a question of its own.
    const int64_t q = exec("INSERT INTO questions (type, body, created_at) VALUES ('essay', 'Jelaskan.', 0)");
    exec("INSERT INTO package_questions (package_id, question_id, position) VALUES (?, ?, ?)", package, q, q);
    exec("INSERT INTO exam_questions (exam_id, question_id, position) VALUES (?, ?, 1)", id, q);
    return id;
  }
  int64_t newSession(int64_t examId, int64_t starts, int64_t ends) {
    return exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'Sesi 1', ?, ?)", examId,
                starts, ends);
  }
  // roomId 0: no room.
  int64_t student(const std::string& no, int64_t roomId, const std::string& cls = "X-1") {
    return exec(R"(INSERT INTO students (participant_no, name, class_name, room_id, password_hash, created_at)
                   VALUES (?, ?, ?, ?, 'x', 0))",
                no, "Siswa " + no, cls, roomId == 0 ? std::optional<int64_t>() : std::optional<int64_t>(roomId));
  }
  void openRoom(const std::string& token) {
    exec("UPDATE rooms SET opened_at = ?, token = ? WHERE id = ?", now, token, room);
  }

  int64_t day = 1'798'934'400'000;  // some midnight; only differences matter here
  int64_t now = day + 7 * Hour + 30 * Minute;
  int64_t package = 0, exam = 0, session = 0, room = 0, budi = 0;
};

}  // namespace tavi::exam
