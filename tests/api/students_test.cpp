// Student accounts as an administrator's browser meets them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/api_server.h"

namespace tavi::testing {
namespace {

// Every test starts with the admin kepsek, and call always sends that admin's token.
class StudentsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api.AddStaff("kepsek", "rahasia1", "admin");
    admin = api.StaffToken("kepsek", "rahasia1");
  }

  HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {}) {
    auto c = api.Client();
    HeaderList h = Bearer(admin);
    h.emplace_back("Content-Type", "application/json");
    return c.Request(method, path, body, h);
  }
  static std::string message(const HttpResponse& r) {
    return std::string(boost::json::parse(r.body).at("error").at("message").as_string());
  }
  // A failed read or a NULL count gives -1, never 0.
  int64_t auditRows(const std::string& action) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = ?", action); });
    return n && *n ? **n : -1;
  }
  // Runs one write statement with bound arguments and fails the test with the database error text
  // when the write returns no value.
  template <class... A>
  void exec(std::string_view sql, A&&... args) {
    auto s = api.DB().Write([&](db::Conn& c) { return c.Run(sql, std::forward<A>(args)...); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  ApiServer api;
  std::string admin;
};

TEST_F(StudentsApi, CreateListAndCards) {
  // The room must already exist, because an unknown room is refused (see Refusals). The stored
  // server_url is what the cards answer reports.
  exec("INSERT INTO rooms (name) VALUES ('Lab 1')");
  exec("INSERT INTO app_settings (key, value) VALUES ('server_url', 'http://192.168.1.10')");
  auto created = call("POST", "/api/panel/admin/students",
                      R"({"Participant_No":" 2024-01 ","name":"Ani  Lestari","class_name":"IX-1","room":"Lab 1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Responses that carry a student password are marked no-store.
  EXPECT_EQ(created.Header("Cache-Control"), "no-store");
  const std::string pw(boost::json::parse(created.body).at("password").as_string());
  // The generated student password is 6 characters long.
  EXPECT_EQ(pw.size(), 6u);
  EXPECT_FALSE(api.StudentToken("2024-01", pw).empty());

  auto list = call("GET", "/api/panel/admin/students?class=IX-1");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"({"students":[{"participant_no":"2024-01","name":"Ani Lestari","class_name":"IX-1","room":"Lab 1",)"
            R"("active":true,"has_password":true,"simulation":false}]})"
            "\n");
  auto classes = call("GET", "/api/panel/admin/classes");
  EXPECT_EQ(classes.body,
            R"({"classes":[{"class_name":"IX-1","students":1,"without_password":0,"simulation":0,"inactive":0}]})"
            "\n");
  // The cards repeat the password in plain text, next to the stored server_url.
  auto cards = call("GET", "/api/panel/admin/students/cards?class=IX-1");
  ASSERT_EQ(cards.status, 200);
  EXPECT_EQ(cards.Header("Cache-Control"), "no-store");
  EXPECT_EQ(cards.body, R"({"cards":[{"participant_no":"2024-01","name":"Ani Lestari","class_name":"IX-1",)"
                        R"("room":"Lab 1","password":")" +
                            pw + R"(","simulation":false}],"server_url":"http://192.168.1.10"})" + "\n");
  // The same no-store header must survive when the cards answer is sent gzip-compressed.
  HeaderList gz = Bearer(admin);
  gz.emplace_back("Accept-Encoding", "gzip");
  auto zipped = api.Client().Get("/api/panel/admin/students/cards?class=IX-1", gz);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.Header("Cache-Control"), "no-store");
  auto reset = call("POST", "/api/panel/admin/students/2024-01/password");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.Header("Cache-Control"), "no-store");
}

TEST_F(StudentsApi, Refusals) {
  api.AddStudent("1", "kunci1", "Ani");
  // The name alone is 70 KiB, so the body is over the size limit.
  const std::string big = R"({"participant_no":"9","name":")" + std::string(70 * 1024, 'x') + R"(","class_name":"X"})";
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", "/api/panel/admin/students", "{", 400, "data_tidak_valid", "Data siswa rusak."},
      {"POST", "/api/panel/admin/students", big, 400, "data_tidak_valid", "Data siswa rusak."},
      {"POST", "/api/panel/admin/students", R"({"participant_no":"1 2","name":"A","class_name":"X"})", 400,
       "data_tidak_valid",
       "Nomor peserta hanya boleh huruf, angka, titik, garis bawah, atau tanda minus (maks. 30, tanpa spasi)."},
      {"POST", "/api/panel/admin/students", R"({"participant_no":"2","name":"A","class_name":"X","password":"a\u0000bcd"})",
       400, "data_tidak_valid", "Password harus 4–30 karakter tanpa spasi (atau kosongkan agar dibuat otomatis)."},
      {"POST", "/api/panel/admin/students", R"({"participant_no":"2","name":"A","class_name":"X","room":"Lab \"9\""})",
       400, "data_tidak_valid", "Ruang \"Lab \\\"9\\\"\" belum ada. Buat ruangnya dulu atau kosongkan kolom Ruang."},
      {"POST", "/api/panel/admin/students", R"({"participant_no":"1","name":"A","class_name":"X"})", 409,
       "nomor_dipakai", "Nomor peserta ini sudah dipakai siswa lain."},
      {"PUT", "/api/panel/admin/students/9", R"({"name":"A","class_name":"X"})", 404, "siswa_tidak_ditemukan",
       "Siswa tidak ditemukan."},
      {"PUT", "/api/panel/admin/students/1", "[", 400, "data_tidak_valid", "Data siswa rusak."},
      {"POST", "/api/panel/admin/students/move", R"({"participant_nos":"1"})", 400, "data_tidak_valid", "Data rusak."},
      {"POST", "/api/panel/admin/students/move", R"({"participant_nos":["1"],"class_name":""})", 400,
       "data_tidak_valid", "Kelas tujuan harus diisi (maks. 30 karakter)."},
      {"POST", "/api/panel/admin/students/1/active", "{}", 400, "data_tidak_valid", "Pilih aktif atau nonaktif."},
      {"POST", "/api/panel/admin/students/9/active", R"({"active":false})", 404, "siswa_tidak_ditemukan",
       "Siswa tidak ditemukan."},
      {"POST", "/api/panel/admin/students/9/password", "", 404, "siswa_tidak_ditemukan", "Siswa tidak ditemukan."},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80) << " -> " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.path;
    // The message is read only when the code matched. A body of another shape then reports the
    // code mismatch instead of throwing inside message().
    if (ErrorCode(r) == c.code) {
      EXPECT_EQ(message(r), c.message) << c.path;
    }
  }
  // No refused create added a student.
  EXPECT_EQ(auditRows("siswa.tambah"), 0);
}

TEST_F(StudentsApi, UpdateAndDeactivateWhileWorking) {
  // The returned id is the student's row id, which the attempt row below needs.
  const int64_t id = api.AddStudent("1", "kunci1", "Ani", "IX-1");
  auto same = call("PUT", "/api/panel/admin/students/1", R"({"name":"Ani","class_name":"IX-1","room":""})");
  ASSERT_EQ(same.status, 200) << same.body;
  // Unchanged values, with an empty room, give an empty working list and no audit row.
  EXPECT_EQ(same.body, "{\"status\":\"ok\",\"working\":[]}\n");
  EXPECT_EQ(auditRows("siswa.ubah"), 0);

  // In the middle of an exam: an update still works and says so; deactivation is refused.
  exec("INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (1, 'U', 'M', 60, 0)");
  exec("INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'S', 0, 1)");
  exec("INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at) VALUES (1, 1, ?, 1, 0, 1)", id);
  auto changed = call("PUT", "/api/panel/admin/students/1", R"({"name":"Ani","class_name":"IX-2"})");
  ASSERT_EQ(changed.status, 200);
  // The update still succeeds, and it names the working student in the answer.
  EXPECT_EQ(changed.body, "{\"status\":\"ok\",\"working\":[\"Ani\"]}\n");
  EXPECT_EQ(auditRows("siswa.ubah"), 1);
  auto off = call("POST", "/api/panel/admin/students/1/active", R"({"active":false})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(ErrorCode(off), "sedang_mengerjakan");
  EXPECT_EQ(message(off), "Siswa ini sedang mengerjakan ujian; nonaktifkan setelah ujiannya selesai.");

  // Once the attempt is finished, deactivation is allowed again.
  exec("UPDATE attempts SET status = 'finished'");
  // The token is taken before deactivation, so the 401 below shows that deactivation ends the
  // student's session.
  auto token = api.StudentToken("1", "kunci1");
  EXPECT_EQ(call("POST", "/api/panel/admin/students/1/active", R"({"active":false})").status, 200);
  auto me = api.Client().Get("/api/student/me", Bearer(token));
  EXPECT_EQ(me.status, 401);
  // Number "2" does not exist, so only one student moves. The move also applies to the now
  // inactive student.
  auto moved = call("POST", "/api/panel/admin/students/move", R"({"participant_nos":["1","2"],"class_name":"X-1"})");
  EXPECT_EQ(moved.body, "{\"moved\":1}\n");
  auto all = call("GET", "/api/panel/admin/classes?all=1");
  // With all=1 a class holding only inactive students is listed. Its "students" count is 0 while
  // "inactive" is 1.
  EXPECT_NE(all.body.find(R"("class_name":"X-1","students":0,"without_password":0,"simulation":0,"inactive":1)"),
            std::string::npos)
      << all.body;
  // Without all=1, that class is left out, so the list is empty.
  EXPECT_EQ(call("GET", "/api/panel/admin/classes").body, "{\"classes\":[]}\n");
}

}  // namespace
}  // namespace tavi::testing
