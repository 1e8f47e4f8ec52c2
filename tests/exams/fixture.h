// A database with what exam administration needs around it: a package with one question, rooms,
// students (real or simulation accounts) and proctors, and a short way to create an exam through
// the real operation. The clock is Monday 4 January 2027, 06:00 in the school's zone (WIB).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/zone.h"
#include "exam/exams.h"
#include "exam/participants.h"
#include "exam/sessions.h"
#include "support/db_test.h"

namespace tavi::exam {

inline constexpr int64_t Minute = 60'000;
inline constexpr int64_t Hour = 60 * Minute;
inline constexpr int64_t Day = 24 * Hour;

class ExamTest : public testing::DbTest {
 protected:
  void SetUp() override {
    zone::Set("WIB");
    day = zone::FromCivil(2027, 1, 4);
    now = day + 6 * Hour;
    DbTest::SetUp();
    const int64_t q = exec("INSERT INTO questions (type, body, created_at) VALUES ('essay', 'Jelaskan.', 0)");
    package = exec("INSERT INTO packages (name, created_by, created_at, updated_at) VALUES ('Paket IPA', 'guru', 0, 0)");
    exec("INSERT INTO package_questions (package_id, question_id, position, points) VALUES (?, ?, 1, 10)", package, q);
  }
  void TearDown() override { zone::Set(""); }

  int64_t student(const std::string& no, const std::string& cls = "X-1", bool simulation = false, bool active = true) {
    return exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, active, is_simulation, created_at)
                   VALUES (?, ?, ?, 'x', ?, ?, 0))",
                no, "Siswa " + no, cls, active, simulation);
  }
  int64_t room(const std::string& name) { return exec("INSERT INTO rooms (name) VALUES (?)", name); }
  void proctor(const std::string& username, const std::string& roles = "proktor", bool active = true) {
    exec("INSERT INTO staff (username, name, roles, password_hash, active, created_at) VALUES (?, ?, ?, 'x', ?, 0)",
         username, "Bu " + username, roles, active);
  }
  // An attempt of a student in the exam's first session.
  void attempt(int64_t examId, int64_t studentId) {
    exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at)
            VALUES (?1, (SELECT MIN(id) FROM exam_sessions WHERE exam_id = ?1), ?2, 1, 0, 1))",
         examId, studentId);
  }

  // A valid form: today 07:00-09:00, every room, everybody.
  ExamInput form(const std::string& title, std::vector<std::string> classes = {}) {
    ExamInput in;
    in.title = title;
    in.subject = "IPA";
    in.durationMinutes = 90;
    in.packageId = package;
    in.classes = std::move(classes);
    in.startsAt = day + 7 * Hour;
    in.endsAt = day + 9 * Hour;
    return in;
  }
  int64_t create(const ExamInput& in) {
    auto id = CreateExam(*db_, "admin", now, in);
    EXPECT_TRUE(id.has_value()) << in.title << ": " << (id ? "" : id.error().text());
    return id.value_or(0);
  }
  // The error text of a failed result ("" when it succeeded).
  template <class R>
  static std::string failure(const R& r) {
    return r ? "" : r.error().text();
  }
  // Whether student `no` takes part in the exam, by the one rule.
  bool takesPart(int64_t examId, const std::string& no) {
    auto n = db_->Read([&](db::Conn& c) {
      return c.QueryInt("SELECT COUNT(*) FROM students s WHERE s.participant_no = ?1 AND " +
                            participantCondition("?2", "s"),
                        no, examId);
    });
    EXPECT_TRUE(n.has_value());
    return n && *n && **n == 1;
  }

  int64_t day = 0, now = 0, package = 0;
};

}  // namespace tavi::exam
