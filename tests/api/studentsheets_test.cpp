// Students by spreadsheet and in bulk, and the staff account sheet, as an administrator's browser
// meets them through a real server: downloads with their headers, the import from template to
// saved accounts, the refusals of each route.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/password.h"
#include "sheet/read.h"
#include "sheet/write.h"
#include "support/api_server.h"

namespace tavi::testing {
namespace {

// Each test gets a fresh ApiServer with one admin staff account; every helper request sends that
// admin's bearer token, so SetUp must finish before any call.
class StudentSheetsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api.AddStaff("kepsek", "rahasia1", "admin");
    admin = api.StaffToken("kepsek", "rahasia1");
  }
  // Opens a new client for each request and always sends the admin token with a Content-Type;
  // uploads pass "application/octet-stream" or "text/csv" instead of the JSON default.
  HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {},
                    std::string_view type = "application/json") {
    auto c = api.Client();
    HeaderList h = Bearer(admin);
    h.emplace_back("Content-Type", std::string(type));
    return c.Request(method, path, body, h);
  }
  int64_t count(std::string_view sql) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt(sql); });
    // Gives -1 when the read fails or the query yields no value, so a broken query can never match
    // an expected count such as 0.
    return n && *n ? **n : -1;
  }
  template <class... A>
  void exec(std::string_view sql, A&&... args) {
    // Runs the statement in a write transaction with the bind arguments forwarded in order. A
    // failing ASSERT here only leaves exec, not the test.
    auto s = api.DB().Write([&](db::Conn& c) { return c.Run(sql, std::forward<A>(args)...); });
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // A student workbook as a school fills it.
  static std::string file(const std::vector<std::vector<std::string>>& rows) {
    sheet::Workbook wb(0);
    auto& s = wb.AddSheet("Siswa");
    // The header row is sheet row 0, and its columns are the student sheet's order: number,
    // participant number, name, class, optional room, optional password.
    s.Texts(0, 0, {"No", "Nomor peserta", "Nama", "Kelas", "Ruang (opsional)", "Password (opsional)"});
    // Data rows start at sheet row 1, so the first student appears as row 2 in the preview. A
    // short row leaves its trailing cells, room and password, empty.
    for (size_t i = 0; i < rows.size(); ++i) s.Texts(static_cast<int>(i) + 1, 0, rows[i]);
    // An empty string is returned if the workbook cannot be serialised.
    return wb.Bytes().value_or("");
  }
  static std::vector<std::string> column(const std::string& bytes, size_t col, std::string sheetName = "") {
    std::vector<std::string> out;
    sheet::Options o;
    if (!sheetName.empty()) o.sheetNames = {sheetName};
    // Every row is collected, the header included, taking the text at the 0-based column col. With
    // no sheet name the default Options are used.
    auto s = sheet::ReadRows(bytes, o, [&](sheet::Row&& r) -> Status {
      out.push_back(r.Text(col));
      return {};
    });
    // EXPECT rather than ASSERT, so a failed read still returns whatever rows were gathered.
    EXPECT_TRUE(s.has_value());
    return out;
  }

  ApiServer api;
  std::string admin;
};

TEST_F(StudentSheetsApi, TemplatePreviewImportAndRegister) {
  api.SetNow(1'767'225'600'000);  // 2026-01-01 07:00 WIB
  auto tmpl = call("GET", "/api/panel/admin/students/template.xlsx");
  ASSERT_EQ(tmpl.status, 200);
  EXPECT_EQ(tmpl.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(tmpl.Header("Content-Disposition"), "attachment; filename=\"template-siswa-tavi.xlsx\"");
  auto unchanged = call("POST", "/api/panel/admin/students/import/preview", tmpl.body, "application/octet-stream");
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  // Posting the downloaded template back unchanged gives three failed rows in the preview.
  EXPECT_EQ(boost::json::parse(unchanged.body).at("failed").as_int64(), 3);

  // A1 already exists in IX-1. The upload therefore updates A1 and moves it to IX-2, and creates
  // B1 with the sheet password "rahasia".
  api.AddStudent("A1", "kunci1", "Lama", "IX-1");
  const std::string upload = file({{"1", "A1", "Ani", "IX-2"}, {"2", "B1", "Budi", "IX-2", "", "rahasia"}});
  auto preview = call("POST", "/api/panel/admin/students/import/preview", upload, "application/octet-stream");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Header("Cache-Control"), "no-store");
  // An existing student carries old_class and comes back with an empty password. The totals count
  // B1 as new, A1 as updated and moved, and no failed rows.
  EXPECT_EQ(preview.body,
            R"({"rows":[{"row":2,"ok":true,"existing":true,"old_class":"IX-1","errors":[],"student":{"participant_no":"A1","name":"Ani","class_name":"IX-2","room":"","password":""}},)"
            R"({"row":3,"ok":true,"existing":false,"errors":[],"student":{"participant_no":"B1","name":"Budi","class_name":"IX-2","room":"","password":"rahasia"}}],)"
            R"("new":1,"updated":1,"failed":0,"moved":1})"
            "\n");
  const auto rows = boost::json::parse(preview.body).at("rows").as_array();
  boost::json::array students;
  for (const auto& r : rows) students.push_back(r.at("student"));
  // The import body is the preview's student objects exactly as returned, with simulation set to
  // false.
  auto saved = call("POST", "/api/panel/admin/students/import",
                    boost::json::serialize(boost::json::object{{"students", students}, {"simulation", false}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"created\":1,\"updated\":1}\n");
  EXPECT_FALSE(api.StudentToken("B1", "rahasia").empty());
  EXPECT_FALSE(api.StudentToken("A1", "kunci1").empty());  // an existing password never changes

  auto reg = call("GET", "/api/panel/admin/students/export.xlsx?class=IX-2&status=aktif");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.Header("Cache-Control"), "no-store");
  // The filename is built from the single class and the date set by SetNow.
  EXPECT_EQ(reg.Header("Content-Disposition"), "attachment; filename=\"siswa-IX-2-2026-01-01.xlsx\"");
    // A1 was added without a known initial password.
  EXPECT_EQ(column(reg.body, 5, "Siswa"), (std::vector<std::string>{"Password (opsional)", "", "rahasia"}));
  // Repeated query parameters select several classes and statuses. With two classes the filename
  // gives the count of classes instead of a name.
  auto two = call("GET", "/api/panel/admin/students/export.xlsx?class=IX-1&class=IX-2&status=aktif&status=nonaktif");
  EXPECT_EQ(two.Header("Content-Disposition"), "attachment; filename=\"siswa-2-kelas-2026-01-01.xlsx\"");
}

TEST_F(StudentSheetsApi, RefusalsOfTheSheetRoutes) {
  api.AddStudent("A1", "kunci1");
  const std::string notExcel = "File ini bukan file Excel (.xlsx). Simpan ulang dari Excel/LibreOffice sebagai .xlsx.";
  // The body is neither small nor xlsx, yet the size refusal is the one returned: one byte over 5
  // × 1024 × 1024 gives 413.
  ExpectApiError(call("POST", "/api/panel/admin/students/import/preview", std::string(5 * 1024 * 1024 + 1, 'x'), "text/csv"),
                 413, "file_terlalu_besar", "Ukuran file maksimal 5 MB.", "upload over 5 MB");
  ExpectApiError(call("POST", "/api/panel/admin/students/import/preview", "No,Nomor peserta\n", "text/csv"), 400,
                 "format_tidak_sesuai", notExcel, "a CSV");
  // "students" must be an array; an object is refused as a whole.
  ExpectApiError(call("POST", "/api/panel/admin/students/import", R"({"students":{}})"), 400, "data_tidak_valid",
                 "Data siswa rusak atau terlalu besar.", "broken import body");
  // The message numbers students from 1 and names the first bad one: the second, whose participant
  // number has a space. The count at the end shows that C1 was not saved either.
  ExpectApiError(call("POST", "/api/panel/admin/students/import",
                      R"({"students":[{"participant_no":"C1","name":"Citra","class_name":"IX"},{"participant_no":"C 2","name":"D","class_name":"IX"}]})"),
                 400, "data_tidak_valid",
                 "Siswa ke-2: Nomor peserta hanya boleh huruf, angka, titik, garis bawah, atau tanda minus (maks. 30, tanpa spasi).",
                 "invalid row");
  ExpectApiError(call("GET", "/api/panel/admin/students/export.xlsx?status=aktif"), 400, "kelas_kosong",
                 "Pilih minimal satu kelas.", "no class");
  ExpectApiError(call("GET", "/api/panel/admin/students/export.xlsx?class=IX-1&status="), 400, "status_kosong",
                 "Pilih isi file: siswa aktif, akun simulasi, atau nonaktif.", "no status");
  // Bulk password actions take either a class or a list of numbers, never both.
  ExpectApiError(call("POST", "/api/panel/admin/bulk-students/password", R"({"class":"IX-1","numbers":"A1"})"), 400,
                 "isian_tidak_valid", "Pilih salah satu: kelas, atau daftar nomor peserta.", "both");
  ExpectApiError(call("POST", "/api/panel/admin/bulk-students/password", "[1]"), 400, "data_tidak_valid",
                 "Data aksi massal rusak. Muat ulang halaman.", "broken bulk body");
  ExpectApiError(call("POST", "/api/panel/admin/bulk-students/active", R"({"class":"IX-1"})"), 400, "data_tidak_valid",
                 "Pilih aktifkan atau nonaktifkan.", "active missing");
  // A step with an empty destination changes nothing, and a plan with no changed class is refused.
  ExpectApiError(call("POST", "/api/panel/admin/students/promote", R"({"steps":[{"from":"IX-1","to":""}]})"), 400,
                 "data_tidak_valid", "Belum ada kelas yang diubah. Pilih tujuan minimal satu kelas.", "empty plan");
  ExpectApiError(call("POST", "/api/panel/admin/students/promote", R"({"steps":5})"), 400, "data_tidak_valid",
                 "Data rusak.", "broken plan");
  // No refusal writes an audit row or adds a student; only A1 from the start remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM students"), 1);
}

TEST_F(StudentSheetsApi, BulkActionsAndPromotion) {
  api.AddStudent("A1", "kunci1", "Ani", "IX-1");
  api.AddStudent("A2", "kunci2", "Budi", "IX-1");
  api.AddStudent("C1", "kunci3", "Citra", "XII");
  // Numbers may be separated by commas, spaces and newlines. "done" counts the reset students,
  // "unknown" lists numbers with no student, and "classes" lists the classes touched.
  auto reset = call("POST", "/api/panel/admin/bulk-students/password", R"({"numbers":"A2, X9\nA1"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, "{\"done\":2,\"skipped\":[],\"unknown\":[\"X9\"],\"classes\":[\"IX-1\"]}\n");
  // After the reset, A1's old password is refused.
  EXPECT_EQ(api.Client().Post("/api/student/login", R"({"participant_no":"A1","password":"kunci1"})").status, 401);
  auto off = call("POST", "/api/panel/admin/bulk-students/active", R"({"class":"IX-1","active":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  // Deactivating by class reaches both IX-1 students and leaves C1 active.
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE active = 0"), 2);

  // A working student blocks the whole promotion.
  exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('U', 'M', 60, 0)");
  exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (1, 'S', 0, 1)");
  exec("INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at) SELECT 1, 1, id, 1, 0, 1 FROM students WHERE participant_no = 'C1'");
  // The plan graduates every XII student into the class "Lulus" and moves no class.
  const std::string plan = R"({"steps":[{"from":"XII","graduate":true}],"graduate_class":"Lulus"})";
  // The 409 names each working student with their class, and nothing is promoted.
  ExpectApiError(call("POST", "/api/panel/admin/students/promote", plan), 409, "sedang_ujian",
                 "Belum ada yang diubah: 1 siswa sedang mengerjakan ujian (Citra (XII)). Jalankan kenaikan kelas setelah ujiannya selesai.");
  exec("UPDATE attempts SET status = 'finished'");
  auto promoted = call("POST", "/api/panel/admin/students/promote", plan);
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  // moved is 0 because no step moves a class; graduated counts C1.
  EXPECT_EQ(promoted.body, "{\"moved\":0,\"graduated\":1}\n");
}

TEST_F(StudentSheetsApi, ExportedStaffPasswordsLogIn) {
  api.AddStaff("guru1", "lama1234", "guru");
  api.AddStaff("guru2", "lama1234", "guru,proktor");
  auto c = api.Client();
  HeaderList h = Bearer(admin);
  h.emplace_back("Content-Type", "application/json");
  h.emplace_back("Host", "10.1.2.3:8080");
  // Usernames are matched after trimming and case-insensitively, so " GURU1 " finds guru1.
  auto r = c.Request("POST", "/api/panel/admin/staff/export", R"({"usernames":["guru2"," GURU1 "]})", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(r.Header("Content-Disposition").starts_with("attachment; filename=\"akun-staf-"));
  const auto users = column(r.body, 1, "Akun staf");
  const auto passwords = column(r.body, 4, "Akun staf");
  const auto panel = column(r.body, 5, "Akun staf");
  // The sheet has six rows; the two exported accounts are at indices 4 and 5, after the rows above
  // them.
  ASSERT_EQ(users.size(), 6u);
  EXPECT_EQ(panel[5], "http://10.1.2.3:8080/panel.html");
  // Each exported password logs in as its user.
  for (size_t i = 4; i < 6; ++i) EXPECT_FALSE(api.StaffToken(users[i], passwords[i]).empty()) << users[i];
  // guru1's old password is refused, so the export sets new passwords.
  EXPECT_EQ(api.Client().Post("/api/panel/login", R"({"username":"guru1","password":"lama1234"})").status, 401);
}

}  // namespace
}  // namespace tavi::testing
