// Rooms through the API: the administrator's list and assignments, and the proctor's room page
// with its actions on one room or on every room of the day.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "config/zone.h"
#include "exam/rooms.h"
#include "support/api_server.h"
#include "support/clock.h"

namespace tavi::testing {
namespace {


// Exercises the room endpoints of the administrator and proctor panels through a live ApiServer
// with a fixed time zone and clock. SetUp puts the clock at 08:00 of the fixture day, so times in
// responses can be checked exactly, and creates an administrator who is also a proctor plus a
// proctor-only account. Rooms are created through the API by room, while exams, sessions, room
// assignments and attempts are written directly with exec and assign. call sends every request as
// JSON with the administrator's token unless another is given, and rooms turns a proctor room
// answer into a map by room name.
class RoomsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    zone::Set("WIB");
    day = zone::FromCivil(2027, 1, 4);
    api.SetNow(day + 8 * Hour);
    api.AddStaff("kepsek", "rahasia1", "admin,proktor");
    api.AddStaff("bu.rina", "rahasia2", "proktor");
    admin = api.StaffToken("kepsek", "rahasia1");
    proctor = api.StaffToken("bu.rina", "rahasia2");
  }
  // Resets the zone so the one set in SetUp does not carry into other tests.
  void TearDown() override { zone::Set(""); }

  // An empty token means the administrator, so proctor requests must pass the proctor token
  // explicitly.
  HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {},
                    const std::string& token = "") {
    auto c = api.Client();
    HeaderList h = Bearer(token.empty() ? admin : token);
    h.emplace_back("Content-Type", "application/json");
    return c.Request(method, path, body, h);
  }
  // Throws if the body has no error object, so callers check the error code first.
  static std::string message(const HttpResponse& r) {
    return std::string(boost::json::parse(r.body).at("error").at("message").as_string());
  }
  int64_t room(const std::string& name) {
    auto r = call("POST", "/api/panel/admin/rooms", R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).at("id").as_int64();
  }
  // An ASSERT in a void helper ends only this call, not the test, when the write fails.
  template <class... A>
  void exec(std::string_view sql, A&&... args) {
    auto s = api.DB().Write([&](db::Conn& c) { return c.Run(sql, std::forward<A>(args)...); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // Today's session 07:00-12:00 with the given room and proctor.
  void assign(int64_t roomId, const std::string& proctorName, int64_t dayStart) {
    exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('U', 'M', 60, 0)");
    // Each call adds a new exam and session, and MAX(id) ties the following rows to the ones just
    // inserted; passing the day before as dayStart puts the session on yesterday.
    exec(R"(INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at)
            VALUES ((SELECT MAX(id) FROM exams), 'S', ?, ?))",
         dayStart + 7 * Hour, dayStart + 12 * Hour);
    exec("INSERT INTO session_rooms (session_id, room_id, proctor) VALUES ((SELECT MAX(id) FROM exam_sessions), ?, ?)",
         roomId, proctorName);
  }
  // The rooms of a proctor room answer, by name.
  static std::map<std::string, boost::json::object> rooms(const HttpResponse& r) {
    std::map<std::string, boost::json::object> out;
    auto v = boost::json::parse(r.body);
    for (const auto& room : v.at("rooms").as_array()) {
      // A name absent from the answer would be created empty by operator[], so a later at() on it
      // throws.
      out[std::string(room.at("name").as_string())] = room.as_object();
    }
    return out;
  }
  static std::string token(const boost::json::object& room) { return std::string(room.at("token").as_string()); }

  int64_t day = 0;
  ApiServer api;
  std::string admin, proctor;
};

// Two IX-1 students are placed by class and later removed by participant number with room_id 0;
// deletion is refused while students are registered and again once attempts name the room.
TEST_F(RoomsApi, AdministrationAndAssignment) {
  const int64_t a = room("Lab 1");
  api.AddStudent("1", "kunci1", "Ani", "IX-1");
  api.AddStudent("2", "kunci2", "Budi", "IX-1");
  auto assigned = call("POST", "/api/panel/admin/rooms/assign", R"({"room_id":)" + std::to_string(a) +
                                                                    R"(,"class_name":"IX-1"})");
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  // moved counts both IX-1 students.
  EXPECT_EQ(assigned.body, "{\"moved\":2,\"working\":[]}\n");
  auto list = call("GET", "/api/panel/admin/rooms");
  EXPECT_EQ(list.body, R"({"rooms":[{"id":)" + std::to_string(a) + R"(,"name":"Lab 1","students":2,"open":false}]})" "\n");

  // Lab  1 with two spaces is refused as a duplicate of Lab 1, a blank name gets a different
  // message than malformed JSON, room_id as a string is refused, and room_id 0 with a class of no
  // students moves nobody.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", "/api/panel/admin/rooms", "{", 400, "nama_tidak_valid", "Isi nama ruang."},
      {"POST", "/api/panel/admin/rooms", R"({"name":" "})", 400, "nama_tidak_valid",
       "Nama ruang harus diisi (maks. 40 karakter)."},
      {"POST", "/api/panel/admin/rooms", R"({"name":"Lab  1"})", 409, "nama_dipakai", "Nama ruang ini sudah dipakai."},
      {"PUT", "/api/panel/admin/rooms/abc", R"({"name":"X"})", 404, "ruang_tidak_ditemukan", "Ruang tidak ditemukan."},
      {"DELETE", "/api/panel/admin/rooms/999", "", 404, "ruang_tidak_ditemukan", "Ruang tidak ditemukan."},
      {"DELETE", "/api/panel/admin/rooms/" + std::to_string(a), "", 409, "ruang_dipakai",
       "Ruang belum bisa dihapus (2 siswa terdaftar). Pindahkan siswanya, keluarkan dari jadwal sesi, dan tutup "
       "ujiannya dulu."},
      {"POST", "/api/panel/admin/rooms/assign", R"({"room_id":"1"})", 400, "data_tidak_valid", "Data rusak."},
      {"POST", "/api/panel/admin/rooms/assign", R"({"room_id":0,"class_name":"XII"})", 400, "tanpa_siswa",
       "Pilih siswa atau kelas yang dipindahkan."},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.path;
    // message() is read only when the code matched, since it throws on a body without an error
    // object.
    if (ErrorCode(r) == c.code) {
      EXPECT_EQ(message(r), c.message) << c.path;
    }
  }

  // A room that past attempts name is never deleted (and never loses its place on them).
  auto out = call("POST", "/api/panel/admin/rooms/assign", R"({"room_id":0,"participant_nos":["1","2"]})");
  EXPECT_EQ(out.body, "{\"moved\":2,\"working\":[]}\n");
  // Fixed ids 1 are used for the exam and session, and one finished attempt per student is placed
  // in room a.
  exec("INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (1, 'U', 'M', 60, 0)");
  exec("INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'S', 0, 1)");
  exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at, status, room_id)
          SELECT 1, 1, id, 1, 0, 1, 'finished', ? FROM students)",
       a);
  auto used = call("DELETE", "/api/panel/admin/rooms/" + std::to_string(a));
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(message(used),
            "Ruang belum bisa dihapus (tercatat di 2 pengerjaan ujian). Pindahkan siswanya, keluarkan dari jadwal "
            "sesi, dan tutup ujiannya dulu.");
  // A room with no students or attempts can be renamed and deleted.
  const int64_t b = room("Kosong");
  EXPECT_EQ(call("PUT", "/api/panel/admin/rooms/" + std::to_string(b), R"({"name":"Aula"})").status, 200);
  EXPECT_EQ(call("DELETE", "/api/panel/admin/rooms/" + std::to_string(b)).status, 200);
}

// Opening one room gives it a six-character token from the token alphabet; rooms not yet open
// report an empty token, and opening all rooms hands them the token already in use.
TEST_F(RoomsApi, OpeningEveryRoomSharesOneToken) {
  const int64_t a = room("A"), b = room("B"), c = room("C");
  auto opened = call("POST", "/api/panel/proktor/rooms/" + std::to_string(a) + "/open");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string ta = token(rooms(opened)["A"]);
  ASSERT_EQ(ta.size(), 6u);
  EXPECT_EQ(ta.find_first_not_of(exam::TokenAlphabet), std::string::npos);
  // Times are in milliseconds: 15 * 60'000 puts the next rotation 15 minutes after the 08:00
  // clock.
  EXPECT_EQ(rooms(opened)["A"].at("next_rotation_at").as_int64(), day + 8 * Hour + 15 * 60'000);
  EXPECT_EQ(rooms(opened)["B"].at("token").as_string(), "");

  auto all = call("PUT", "/api/panel/proktor/rooms/all/open");
  ASSERT_EQ(all.status, 200) << all.body;
  auto got = rooms(all);
  EXPECT_EQ(token(got["B"]), ta);
  EXPECT_EQ(token(got["C"]), ta);
  EXPECT_EQ(boost::json::parse(all.body).at("server_now").as_int64(), day + 8 * Hour);
  EXPECT_FALSE(boost::json::parse(all.body).at("no_assignment").as_bool());

  // The rooms opened together rotate together, by hand and when their interval is due.
  auto rotated = rooms(call("POST", "/api/panel/proktor/rooms/all/rotate"));
  EXPECT_NE(token(rotated["A"]), ta);
  EXPECT_EQ(token(rotated["A"]), token(rotated["C"]));
  // An hour later every room's next rotation has passed, so RotateDueTokens rotates all three and
  // they again share one token.
  api.SetNow(day + 9 * Hour);
  auto due = exam::RotateDueTokens(api.DB(), api.Now());
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, 3);
  auto after = rooms(call("GET", "/api/panel/proktor/rooms"));
  EXPECT_NE(token(after["A"]), token(rotated["A"]));
  EXPECT_EQ(token(after["A"]), token(after["B"]));
  EXPECT_EQ(token(after["A"]), token(after["C"]));

  // An interval of 0 is accepted and reported with next_rotation_at 0.
  auto interval = call("POST", "/api/panel/proktor/rooms/" + std::to_string(b) + "/interval", R"({"Minutes":0})");
  ASSERT_EQ(interval.status, 200);
  EXPECT_EQ(rooms(interval)["B"].at("interval_minutes").as_int64(), 0);
  EXPECT_EQ(rooms(interval)["B"].at("next_rotation_at").as_int64(), 0);

  // After closing, rotation is refused for all rooms and for a single room, each with its own
  // message.
  auto closed = rooms(call("POST", "/api/panel/proktor/rooms/all/close"));
  EXPECT_FALSE(closed["A"].at("open").as_bool());
  auto rotateClosed = call("POST", "/api/panel/proktor/rooms/all/rotate");
  EXPECT_EQ(rotateClosed.status, 409);
  EXPECT_EQ(message(rotateClosed), "Belum ada ruang yang dibuka. Buka ujian dulu sebelum mengganti token.");
  auto rotateOne = call("POST", "/api/panel/proktor/rooms/" + std::to_string(c) + "/rotate");
  EXPECT_EQ(rotateOne.status, 409);
  EXPECT_EQ(message(rotateOne), "Buka ujian di ruang ini dulu sebelum merotasi token.");
}

// A proctor's rooms are those her sessions name for today; with none the page is empty with
// no_assignment true, and an all action is refused with 403 before its action name is checked.
TEST_F(RoomsApi, ProctorsActOnlyOnTodaysRooms) {
  const int64_t a = room("A"), b = room("B");
  auto none = call("GET", "/api/panel/proktor/rooms", {}, proctor);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"rooms\":[],\"server_now\":" + std::to_string(day + 8 * Hour) + ",\"no_assignment\":true}\n");
  auto allNone = call("POST", "/api/panel/proktor/rooms/all/bogus", {}, proctor);
  EXPECT_EQ(allNone.status, 403);
  EXPECT_EQ(ErrorCode(allNone), "tidak_ada_ruang");
  EXPECT_EQ(message(allNone), "Belum ada ruang tugasmu hari ini. Minta admin menugaskanmu di jadwal sesi.");

  // A session on the day before does not count for today.
  assign(a, "bu.rina", day - 24 * Hour);  // yesterday only
  auto yesterday = call("POST", "/api/panel/proktor/rooms/" + std::to_string(a) + "/open", {}, proctor);
  EXPECT_EQ(yesterday.status, 403);
  EXPECT_EQ(ErrorCode(yesterday), "bukan_ruangmu");
  EXPECT_EQ(message(yesterday), "Ruang ini bukan ruang tugasmu hari ini.");

  assign(b, "bu.rina", day);
  // all/open by the proctor opens only her room B; the administrator's view lists both rooms and
  // shows A still closed.
  auto mine = call("POST", "/api/panel/proktor/rooms/all/open", {}, proctor);
  ASSERT_EQ(mine.status, 200) << mine.body;
  auto got = rooms(mine);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got["B"].at("open").as_bool());
  EXPECT_EQ(rooms(call("GET", "/api/panel/proktor/rooms")).size(), 2u);  // an administrator sees every room
  EXPECT_FALSE(rooms(call("GET", "/api/panel/proktor/rooms"))["A"].at("open").as_bool());

  // Unknown room ids and unknown actions give 404 and a wrong method 405; minutes must be present
  // and whole, and 241 or far larger is refused.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/api/panel/proktor/rooms/xyz/open", "", 404, "ruang_tidak_ditemukan"},
      {"POST", "/api/panel/proktor/rooms/999/open", "", 404, "ruang_tidak_ditemukan"},
      {"POST", "/api/panel/proktor/rooms/" + std::to_string(b) + "/bogus", "", 404, "tidak_ditemukan"},
      {"PUT", "/api/panel/proktor/rooms/" + std::to_string(b) + "/extend", "", 405, "metode_salah"},
      {"POST", "/api/panel/proktor/rooms/" + std::to_string(b) + "/interval", "{}", 400, "data_tidak_lengkap"},
      {"POST", "/api/panel/proktor/rooms/" + std::to_string(b) + "/interval", R"({"minutes":1.5})", 400,
       "data_tidak_lengkap"},
      {"POST", "/api/panel/proktor/rooms/" + std::to_string(b) + "/interval", R"({"minutes":241})", 400,
       "interval_tidak_valid"},
      {"POST", "/api/panel/proktor/rooms/all/interval", R"({"minutes":99999999999})", 400, "interval_tidak_valid"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, proctor);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.path;
  }
  // A fresh token for the administrator also reads the proctor page.
  EXPECT_EQ(call("GET", "/api/panel/proktor/rooms", {}, api.StaffToken("kepsek", "rahasia1")).status, 200);
}

}  // namespace
}  // namespace tavi::testing
