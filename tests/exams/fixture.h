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
    const int64_t q = rows().Question({}).id;
    package = rows().Package("Paket IPA");
    rows().Pack(package, q, 1, 10);
  }
  void TearDown() override { zone::Set(""); }

  int64_t student(const std::string& no, const std::string& cls = "X-1", bool simulation = false, bool active = true) {
    return rows().Student({.participantNo = no, .className = cls, .active = active, .simulation = simulation});
  }
  int64_t room(const std::string& name) { return rows().Room(name); }
  void proctor(const std::string& username, const std::string& roles = "proktor", bool active = true) {
    rows().Staff(username, roles, active);
  }
  // An attempt of a student in the exam's first session.
  void attempt(int64_t examId, int64_t studentId) {
    rows().Attempt({.examId = examId, .studentId = studentId, .endsAt = 1});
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
