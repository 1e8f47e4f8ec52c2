// A school day for the proctor's endpoints: Lab 1 watched by bu.rina, Lab 2 by pak.budi, an
// administrator over both, Ani in Lab 1 and Budi in Lab 2 logged in, and one exam of two questions
// whose session covers both rooms.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "config/zone.h"
#include "support/api_server.h"

namespace tavi::testing {

// Shared setup for the proctoring tests: SetUp builds the staff, rooms, students, tokens, exam and
// session, and the helpers read and write the database and call endpoints with a chosen token.
class ProctoringApi : public ::testing::Test {
 protected:
  // Time constants in milliseconds, the unit of every clock value given to SetNow.
  static constexpr int64_t Second = 1000;
  static constexpr int64_t Minute = 60 * Second;
  static constexpr int64_t Hour = 60 * Minute;

  void SetUp() override {
    zone::Set("WIB");
    // Eight o'clock on that civil date, read in the zone set just before; the session built below
    // is running at this moment.
    now = zone::FromCivil(2027, 1, 4) + 8 * Hour;
    api.SetNow(now);
    api.AddStaff("kepsek", "rahasia1", "admin,proktor");
    api.AddStaff("bu.rina", "rahasia2", "proktor");
    api.AddStaff("pak.budi", "rahasia3", "proktor");
    // pak.tono gets no room in the session, which gives the tests a proctor with no assignment.
    api.AddStaff("pak.tono", "rahasia4", "proktor");
    admin = api.StaffToken("kepsek", "rahasia1");
    rina = api.StaffToken("bu.rina", "rahasia2");
    budiProctor = api.StaffToken("pak.budi", "rahasia3");
    tono = api.StaffToken("pak.tono", "rahasia4");
    lab1 = api.rows().Room("Lab 1");
    lab2 = api.rows().Room("Lab 2");
    ani = api.AddStudent("1001", "kunci1", "Ani");
    budi = api.AddStudent("1002", "kunci2", "Budi");
    // Room placement is written straight to the database after the students exist.
    insert("UPDATE students SET room_id = ? WHERE id = ?", lab1, ani);
    insert("UPDATE students SET room_id = ? WHERE id = ?", lab2, budi);
    aniToken = api.StudentToken("1001", "kunci1");
    budiToken = api.StudentToken("1002", "kunci2");

    testing::Rows rows = api.rows();
    exam = rows.Exam({.title = "IPA", .subject = "IPA", .minutes = 60});
    // From an hour before now to four hours after, so the session is open for the whole test.
    session = rows.Session(exam, now - Hour, now + 4 * Hour);
    rows.SessionRoom(session, lab1, "bu.rina");
    rows.SessionRoom(session, lab2, "pak.budi");
    // Two short-answer questions placed at positions 1 and 2; their ids land in q[0] and q[1].
    for (int i = 1; i <= 2; ++i) q[i - 1] = rows.Use(exam, rows.Question({.type = "short_answer", .body = "Apa?"}).id, i);
  }
  void TearDown() override { zone::Set(""); }

  template <class... A>
  int64_t insert(std::string_view sql, A&&... args) {
    return api.rows().Exec(sql, std::forward<A>(args)...);
  }
  int64_t count(const std::string& sql) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt(sql); });
    EXPECT_TRUE(n.has_value());
    // The read result wraps an optional value: -1 stands for a failed read or a query that
    // returned nothing, and only a failed read is flagged.
    return n && *n ? **n : -1;
  }
  std::string text(const std::string& sql) {
    auto t = api.DB().Read([&](db::Conn& c) { return c.QueryText(sql); });
    EXPECT_TRUE(t.has_value());
    return t && *t ? **t : "";
  }
  // Started ten minutes before now; callers pick the end, the room and, if needed, a status other
  // than in_progress.
  int64_t attempt(int64_t studentId, int64_t endsAt, int64_t room, const std::string& status = "in_progress") {
    return api.rows().Attempt({.examId = exam,
                               .studentId = studentId,
                               .sessionId = session,
                               .status = status,
                               .startedAt = now - 10 * Minute,
                               .endsAt = endsAt,
                               .roomId = room});
  }

  HttpResponse call(std::string_view method, const std::string& path, const std::string& token,
                    std::string_view body = {}) {
    // A fresh client per call, carrying the token as a bearer header and a JSON content type.
    auto c = api.Client();
    HeaderList h = Bearer(token);
    h.emplace_back("Content-Type", "application/json");
    return c.Request(method, path, body, h);
  }
  static boost::json::value json(const HttpResponse& r) { return boost::json::parse(r.body); }

  ApiServer api;
  int64_t now = 0, lab1 = 0, lab2 = 0, ani = 0, budi = 0, exam = 0, session = 0;
  int64_t q[2] = {0, 0};
  std::string admin, rina, budiProctor, tono, aniToken, budiToken;
};

}  // namespace tavi::testing
