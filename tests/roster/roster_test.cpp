// The student and staff workbooks against a real database: the import preview with its row and
// file refusals, the register that goes out and comes back, the account sheet whose passwords log
// in.
#include "roster/roster.h"

#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/session.h"
#include "sheet/read.h"
#include "sheet/write.h"
#include "support/db_test.h"
#include "support/zip_builder.h"

namespace tavi::roster {
namespace {

// Fixed clock in milliseconds, used both as the workbook time and as "now" for imports and logins.
constexpr int64_t T0 = 1'800'000'000'000;
using Rows = std::vector<std::vector<std::string>>;

const std::vector<std::string> templateHeader = {"No", "Nomor peserta", "Nama", "Kelas", "Ruang (opsional)",
                                                 "Password (opsional)"};

// A student file as a school fills it: every cell a string except where `numbers` says.
std::string studentFile(const Rows& rows, const std::vector<std::string>& header = templateHeader,
                        std::string sheetName = "Siswa") {
  // The header goes in row 0 and data row i in row i+1, so the first data row is sheet row 2,
  // which is the numbering the previews report.
  sheet::Workbook wb(T0);
  sheet::Sheet& s = wb.AddSheet(sheetName);
  s.Texts(0, 0, header);
  for (size_t i = 0; i < rows.size(); ++i) s.Texts(static_cast<int>(i) + 1, 0, rows[i]);
  auto bytes = wb.Bytes();
  EXPECT_TRUE(bytes.has_value());
  // On a failed build the test records a failure and returns an empty string, which the parser
  // then refuses.
  return bytes.value_or("");
}

std::string summary(const StudentImport& r) {
  // Puts the counts and every row on one line each, so a whole preview is compared at once. An ok
  // row shows number, name, class, room and password in brackets.
  std::string out = fmt::format("new={} updated={} failed={} moved={}", r.fresh, r.updated, r.failed, r.moved);
  for (const auto& row : r.rows) {
    out += fmt::format("\n{}:{}{}", row.row, row.ok ? "ok" : "gagal", row.existing ? " ada" : "");
    if (!row.oldClass.empty()) out += " dari " + row.oldClass;
    if (row.ok) out += fmt::format(" [{}|{}|{}|{}|{}]", row.student.participantNo, row.student.name, row.student.className,
                                   row.student.room, row.student.password);
    for (const auto& e : row.errors) out += " " + e;
  }
  return out;
}

class RosterTest : public testing::DbTest {
 protected:
  void addStudent(const std::string& no, const std::string& cls, bool simulation = false,
                  const std::string& room = "") {
    // Seeds an account with a known name ('Lama ' plus the number) and initial password ('pw' plus
    // the number). The room subquery yields NULL when no room has that name, which includes the
    // default empty name.
    exec(R"(INSERT INTO students (participant_no, name, class_name, room_id, password_hash, initial_password,
                                   is_simulation, created_at)
            VALUES (?, 'Lama ' || ?, ?, (SELECT id FROM rooms WHERE name = ?), 'x', 'pw' || ?, ?, 0))",
         no, no, cls, room, no, simulation);
  }
};

TEST(StudentTemplateTest, AnUnchangedTemplateNamesItsThreeExamples) {
  auto bytes = StudentTemplate(T0);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  // All three template example rows are refused by name, and counted as failures, not as new
  // students.
  auto r = ParseStudentsExcel(*bytes, {{"Ruang 1", 1}}, {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(summary(*r),
            "new=0 updated=0 failed=3 moved=0\n"
            "2:gagal Baris ini contoh dari template (Andi Pratama). Hapus baris contoh sebelum import.\n"
            "3:gagal Baris ini contoh dari template (Siti Rahmawati). Hapus baris contoh sebelum import.\n"
            "4:gagal Baris ini contoh dari template (Budi Santoso). Hapus baris contoh sebelum import.");
  // Spaces around the number and runs of spaces inside the name are ignored when matching an
  // example. Both the number and the full name have to match.
  EXPECT_TRUE(isStudentExample(" 2026IX1001 ", "Andi   Pratama"));
  EXPECT_FALSE(isStudentExample("2026IX1001", "Andi"));
}

TEST_F(RosterTest, PreviewRowsAgainstTheAccounts) {
  exec("INSERT INTO rooms (name) VALUES ('Lab 1')");
  addStudent("A1", "IX-1", false, "Lab 1");
  addStudent("A2", "IX-2");
  addStudent("SIM1", "IX-1", true);
  // Sheet rows run from 2 to 9 here. The row holding only column A (sheet row 8) is skipped and
  // produces no line in the preview.
  const std::string file = studentFile({
      {"1", "B1", "  Ani  Lestari ", "IX-1", "", ""},
      {"2", "A1", "Ani Baru", "IX-1", "", "rahasia"},  // existing, same class: its password is dropped
      {"3", "A2", "Budi", "IX-3", "Lab 1", ""},        // existing, moves class
      {"4", "B1", "Citra", "IX-1", "", ""},             // same number as row 2
      {"5", "SIM1", "Dewi", "IX-1", "", ""},            // a simulation account's number
      {"6", "B2", "Eka", "IX-1", "Lab 9", ""},
      {"7"},                                            // only column A: skipped
      {"8", "B 3", "Fajar", "IX-1", "", ""},
  });
  auto r = PreviewStudentImport(*db_, file, false);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // A1 stays in IX-1, so its "from" class shows but it does not count as moved; only A2 (IX-2 to
  // IX-3) does. Row 9 fails because of the space in "B 3".
  EXPECT_EQ(summary(*r),
            "new=1 updated=2 failed=4 moved=1\n"
            "2:ok [B1|Ani Lestari|IX-1||]\n"
            "3:ok ada dari IX-1 [A1|Ani Baru|IX-1||]\n"
            "4:ok ada dari IX-2 [A2|Budi|IX-3|Lab 1|]\n"
            "5:gagal Nomor peserta B1 sudah dipakai di baris 2.\n"
            "6:gagal Nomor peserta ini akun simulasi. Hapus dulu data simulasi, atau import dengan centang \"Akun simulasi\".\n"
            "7:gagal Ruang \"Lab 9\" belum ada. Buat ruangnya dulu atau kosongkan kolom Ruang.\n"
            "9:gagal Nomor peserta hanya boleh huruf, angka, titik, garis bawah, atau tanda minus (maks. 30, tanpa spasi).");

  // In simulation mode a real account's number is the refused one.
  auto sim = PreviewStudentImport(*db_, studentFile({{"1", "A1", "Ani", "IX-1"}, {"2", "SIM1", "Dewi", "IX-1"}}), true);
  ASSERT_TRUE(sim.has_value());
  EXPECT_EQ(summary(*sim),
            "new=0 updated=1 failed=1 moved=0\n"
            "2:gagal Nomor peserta ini milik siswa sungguhan. Akun simulasi harus memakai nomor lain (mis. diawali SIM).\n"
            "3:ok ada dari IX-1 [SIM1|Dewi|IX-1||]");
}

TEST(StudentParseTest, ANumberTheSpreadsheetHasRoundedIsRefused) {
  // Raw sheet XML stores the numbers as numeric cells, which a workbook built with Texts cannot
  // do.
  const std::string rows =
      R"(<row r="1"><c r="B1" t="inlineStr"><is><t>Nomor peserta</t></is></c><c r="C1" t="inlineStr"><is><t>Nama</t></is></c><c r="D1" t="inlineStr"><is><t>Kelas</t></is></c></row>)"
      R"(<row r="2"><c r="B2"><v>2.0260901000123456E+18</v></c><c r="C2" t="inlineStr"><is><t>Ani</t></is></c><c r="D2" t="inlineStr"><is><t>IX</t></is></c></row>)"
      R"(<row r="3"><c r="B3"><v>1234567890123450</v></c><c r="C3" t="inlineStr"><is><t>Budi</t></is></c><c r="D3" t="inlineStr"><is><t>IX</t></is></c></row>)"
      R"(<row r="4"><c r="B4"><v>202609001</v></c><c r="C4" t="inlineStr"><is><t>Citra</t></is></c><c r="D4" t="inlineStr"><is><t>IX</t></is></c></row>)";
  auto r = ParseStudentsExcel(testing::SheetWorkbook(rows), {}, {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The 19-digit and 16-digit numbers are refused and shown with 15 significant digits. The
  // 9-digit number is accepted as its digits.
  EXPECT_EQ(summary(*r),
            "new=1 updated=0 failed=2 moved=0\n"
            "2:gagal Nomor peserta 2.02609010001235E+18 tersimpan sebagai angka dan sudah dibulatkan oleh program "
            "spreadsheet. Format kolom Nomor peserta sebagai Teks, lalu ketik ulang nomornya.\n"
            "3:gagal Nomor peserta 1.23456789012345E+15 tersimpan sebagai angka dan sudah dibulatkan oleh program "
            "spreadsheet. Format kolom Nomor peserta sebagai Teks, lalu ketik ulang nomornya.\n"
            "4:ok [202609001|Citra|IX||]");
}

TEST(StudentParseTest, FileLevelRefusals) {
  Rows many;
  // Ten rows past the limit are not needed: 5001 rows are refused and the first 5000 of the same
  // rows are accepted below.
  for (int i = 0; i < 5001; ++i) many.push_back({"", "N" + std::to_string(i), "Nama", "IX"});
  Rows exactly(many.begin(), many.begin() + 5000);
  std::vector<std::string> wideHeader = {"No", "Induk", "Nama lengkap siswa yang sangat panjang sekali hingga lewat batas"};
  for (int i = 0; i < 12; ++i) wideHeader.push_back("K" + std::to_string(i));
  const std::string notExcel = "File ini bukan file Excel (.xlsx). Simpan ulang dari Excel/LibreOffice sebagai .xlsx.";
  struct C {
    std::string name, bytes, message;
  } cases[] = {
      {"5001 rows", studentFile(many), "Siswa terlalu banyak (maks. 5000 per file)."},
      {"a CSV", "No,Nomor peserta,Nama,Kelas\n", notExcel},
      {"wrong header",
       studentFile({}, wideHeader),
       "Kolom file ini tidak sesuai template siswa. Kolom yang dibutuhkan, berurutan: No, Nomor peserta, Nama, Kelas "
       "(Ruang dan Password boleh kosong). Kolom di file ini: No, Induk, Nama lengkap siswa yang sangat panjang s, "
       "K0, K1, K2, K3, K4, K5, K6. Unduh template lalu salin data ke kolom yang sesuai."},
      {"empty sheet", studentFile({}, {}),
       "Kolom file ini tidak sesuai template siswa. Kolom yang dibutuhkan, berurutan: No, Nomor peserta, Nama, Kelas "
       "(Ruang dan Password boleh kosong). Unduh template lalu salin data ke kolom yang sesuai."},
  };
  for (const auto& c : cases) {
    auto r = ParseStudentsExcel(c.bytes, {}, {}, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrFormat)) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
  // Another sheet name and upper-case headers that contain the words are fine; 5000 rows too.
  auto ok = ParseStudentsExcel(studentFile(exactly, {"NO", "NOMOR PESERTA UJIAN", "NAMA SISWA", "KELAS/ROMBEL"}, "Sheet1"),
                               {}, {}, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->fresh, 5000);
}

TEST_F(RosterTest, ARegisterExportedAndImportedAgainMovesNobody) {
  exec("INSERT INTO rooms (name) VALUES ('Lab 1')");
  addStudent("0012", "IX-1", false, "Lab 1");
  addStudent("A2", "IX-2");
  addStudent("SIM1", "IX-1", true);
  exec("UPDATE students SET active = 0 WHERE participant_no = 'A2'");
  // A name that starts with "=" has to survive the export and the import unchanged; the field
  // comparison further down checks it.
  exec("UPDATE students SET name = '=HYPERLINK(\"x\")' WHERE participant_no = 'A2'");
  const std::vector<std::string> classes = {"IX-1", "IX-2"}, statuses = {"aktif", "simulasi", "nonaktif"};
  auto students = auth::ListStudentsExport(*db_, classes, statuses);
  ASSERT_TRUE(students.has_value());
  auto bytes = StudentsExcel(*students, T0);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();

  std::vector<std::string> statusColumn;
  sheet::Options opts;
  opts.columns = 7;
  // Column 1 holds the number, column 5 the password and column 6 the status. Rows come out
  // active, simulation, inactive, and "0012" keeps its leading zeros.
  ASSERT_TRUE(sheet::ReadRows(*bytes, opts, [&](sheet::Row&& r) -> Status {
                statusColumn.push_back(r.Text(1) + ":" + r.Text(5) + ":" + r.Text(6));
                return {};
              }).has_value());
  EXPECT_EQ(statusColumn, (std::vector<std::string>{"Nomor peserta:Password (opsional):Status", "0012:pw0012:Aktif",
                                                    "SIM1:pwSIM1:Simulasi", "A2:pwA2:Nonaktif"}));

  // Real accounts: the simulation account's row is refused, the others change nothing.
  auto real = PreviewStudentImport(*db_, *bytes, false);
  ASSERT_TRUE(real.has_value()) << real.error().text();
  EXPECT_EQ(real->moved, 0);
  EXPECT_EQ(real->updated, 2);
  EXPECT_EQ(real->failed, 1);
  std::vector<auth::StudentInput> inputs;
  for (const auto& r : real->rows) {
    if (r.ok) inputs.push_back(r.student);
  }
  // Only the accepted rows are imported. Nothing is created, and the listing afterwards has to
  // match the original field by field.
  auto imported = auth::ImportStudents(*db_, "admin", inputs, false, T0);
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  EXPECT_EQ(imported->created, 0);
  auto after = auth::ListStudentsExport(*db_, classes, statuses);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), students->size());
  for (size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].card.participantNo, (*students)[i].card.participantNo);
    EXPECT_EQ((*after)[i].card.name, (*students)[i].card.name);
    EXPECT_EQ((*after)[i].card.className, (*students)[i].card.className);
    EXPECT_EQ((*after)[i].card.room, (*students)[i].card.room);
    EXPECT_EQ((*after)[i].card.password, (*students)[i].card.password);
  }
}

TEST_F(RosterTest, ExportedStaffPasswordsLogIn) {
  for (const char* u : {"kepsek", "guru1", "guru2"}) {
    exec("INSERT INTO staff (username, name, roles, password_hash, created_at) VALUES (?, ?, ?, 'x', 0)", u,
         std::string("Bu ") + u, std::string(u) == "kepsek" ? "admin" : "guru,proktor");
  }
  std::string bytes;
  // The callback receives the new plain-text credentials and builds the workbook from them. A
  // failure to build is returned from the callback as a failed Status.
  auto creds = auth::ResetStaffPasswords(*db_, "kepsek", std::vector<std::string>{"guru2", "guru1"}, T0,
                                         [&](std::span<const auth::StaffCredential> c) -> Status {
                                           auto b = StaffExcel(c, "SMP 1", "http://10.0.0.2/panel.html", T0);
                                           if (!b) return Fail(b.error());
                                           bytes = std::move(*b);
                                           return {};
                                         });
  ASSERT_TRUE(creds.has_value()) << creds.error().text();
  std::vector<sheet::Row> rows;
  sheet::Options opts;
  opts.sheetNames = {"Akun staf"};
  opts.columns = 6;
  ASSERT_TRUE(sheet::ReadRows(bytes, opts, [&](sheet::Row&& r) -> Status {
                rows.push_back(std::move(r));
                return {};
              }).has_value());
  // Rows come back with their sheet numbers: the fourth row read is sheet row 5, and the two staff
  // rows follow.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].Text(0), "Akun staf TAVI CBT — SMP 1");
  EXPECT_EQ(rows[3].number, 5);
  for (size_t i = 4; i < 6; ++i) {
    const std::string user = rows[i].Text(1), password = rows[i].Text(4);
    EXPECT_EQ(rows[i].Text(3), "Guru, Proktor");
    EXPECT_EQ(rows[i].Text(5), "http://10.0.0.2/panel.html");
    // Each password read back from the sheet logs in, so the workbook holds the passwords that
    // were actually set.
    auto login = auth::LoginStaff(*db_, user, password, T0 + 1);
    EXPECT_TRUE(login.has_value()) << user;
  }
  // guru1 is listed first even though it was passed second.
  EXPECT_EQ(rows[4].Text(1), "guru1");
  // The unknown role "x" is dropped, and the others keep their given order.
  EXPECT_EQ(roleLabels(std::vector<std::string>{"proktor", "x", "admin"}), "Proktor, Admin");
}

}  // namespace
}  // namespace tavi::roster
