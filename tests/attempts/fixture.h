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
    package = rows().Package();
    exam = newExam("Fisika", "IPA");
    rows().Exec("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, 'X-1')", exam);
    session = newSession(exam, day + 7 * Hour, day + 9 * Hour);
    room = rows().Room("Lab 1");
    budi = student("1001", room);
  }

  int64_t newExam(const std::string& title, const std::string& subject, int minutes = 90, bool instant = false,
                  const std::string& token = "") {
    const int64_t id = rows().Exam(
        {.title = title, .subject = subject, .minutes = minutes, .packageId = package, .instant = instant, .token = token});
    // One essay so the exam has a question of its own.
    const int64_t q = rows().Question({}).id;
    rows().Pack(package, q, static_cast<int>(q));
    rows().Use(id, q, 1);
    return id;
  }
  int64_t newSession(int64_t examId, int64_t starts, int64_t ends) {
    return rows().Session(examId, starts, ends);
  }
  // roomId 0: no room.
  int64_t student(const std::string& no, int64_t roomId, const std::string& cls = "X-1") {
    return rows().Student({.participantNo = no, .className = cls, .roomId = roomId});
  }
  void openRoom(const std::string& token) {
    exec("UPDATE rooms SET opened_at = ?, token = ? WHERE id = ?", now, token, room);
  }

  int64_t day = 1'798'934'400'000;  // some midnight; only differences matter here
  int64_t now = day + 7 * Hour + 30 * Minute;
  int64_t package = 0, exam = 0, session = 0, room = 0, budi = 0;
};

}  // namespace tavi::exam
