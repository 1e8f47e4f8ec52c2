// The student and staff workbooks in real spreadsheet programs: their layout as openpyxl reads it,
// and a template filled in and re-saved by LibreOffice, which imports cleanly.
#include <gtest/gtest.h>

#include "roster/roster.h"
#include "support/office.h"

namespace tavi::roster {
namespace {

using testing::ConvertWithOffice;
using testing::ReadFile;
using testing::RunPython;
using testing::TempDir;
using testing::WriteFile;

// The same time value is passed to all three workbook builders.
constexpr int64_t T0 = 1'800'000'000'000;

// For each path it prints two lines. The first holds the sheet names, active sheet, freeze cell,
// widths of A–F less the stored padding, and the formats of columns B and F. The second holds the
// header font and fill, B2's type and value, and the second sheet's A1 and column A width.
constexpr const char* layout = R"PY(
import sys, openpyxl
for path in sys.argv[1:]:
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    print(wb.sheetnames, wb.active.title, ws.freeze_panes,
          [round(ws.column_dimensions[c].width - 0.7109375, 2) for c in "ABCDEF"],
          ws.column_dimensions["B"].number_format, ws.column_dimensions["F"].number_format)
    print(" ", ws["A1"].font.b, ws["B1"].fill.fgColor.rgb, ws["B2"].data_type, repr(ws["B2"].value),
          repr(wb.worksheets[1]["A1"].value), round(wb.worksheets[1].column_dimensions["A"].width - 0.7109375, 2))
)PY";

// openpyxl fills the template as a school would: the examples go, two students come, one of them
// with a number that starts with zeros.
constexpr const char* fill = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Siswa"]
ws.delete_rows(2, 3)
ws.append([1, "0012", "Ani Lestari", "IX-1", None, None])
ws.append([2, "2026IX9", "Budi", "IX-2", None, "kunci99"])
wb.save(sys.argv[2])
)PY";

TEST(RosterOfficeTest, WorkbooksOpenWithTheirLayoutAndAFilledTemplateImports) {
  TempDir home;
  auto tmpl = StudentTemplate(T0);
  ASSERT_TRUE(tmpl.has_value());
  // One exported student whose participant number "007" has a leading zero; the layout check
  // expects its B2 to read back as the string '007', type s.
  std::vector<auth::ExportStudent> students = {{auth::Card{"007", "Ani", "IX-1", "Lab 1", "abc234", false}, true}};
  auto reg = StudentsExcel(students, T0);
  ASSERT_TRUE(reg.has_value());
  std::vector<auth::StaffCredential> creds = {{"guru1", "Bu Guru", {"guru"}, "abcd2345"}};
  auto staff = StaffExcel(creds, "", "http://10.0.0.2/panel.html", T0);
  ASSERT_TRUE(staff.has_value());
  std::filesystem::create_directories(home / "in");
  WriteFile(home / "in" / "template.xlsx", *tmpl);
  WriteFile(home / "in" / "register.xlsx", *reg);
  WriteFile(home / "in" / "staff.xlsx", *staff);

  auto py = RunPython(home, layout,
                      {(home / "in" / "template.xlsx").string(), (home / "in" / "register.xlsx").string(),
                       (home / "in" / "staff.xlsx").string()});
  ASSERT_EQ(py.exitCode, 0) << py.err;
  // The staff workbook differs from the two student ones: its panes freeze at A6, columns B and F
  // use General rather than the text format @, and its B2 is empty.
  EXPECT_EQ(py.out,
            "['Siswa', 'Petunjuk'] Siswa A2 [5.0, 18.0, 30.0, 18.0, 18.0, 18.0] @ @\n"
            "  True FFCCFBF1 s '2026IX1001' 'Cara mengisi template siswa TAVI CBT' 120.0\n"
            "['Siswa', 'Petunjuk'] Siswa A2 [5.0, 18.0, 30.0, 18.0, 18.0, 18.0] @ @\n"
            "  True FFCCFBF1 s '007' 'Data siswa TAVI CBT' 130.0\n"
            "['Akun staf', 'Petunjuk'] Akun staf A6 [5.0, 18.0, 30.0, 22.0, 14.0, 40.0] General General\n"
            "  True 00000000 n None 'Cara masuk ke panel TAVI CBT' 140.0\n");

  // delete_rows(2, 3) drops rows 2 to 4, the template's examples, before two students are
  // appended.
  auto filled = RunPython(home, fill, {(home / "in" / "template.xlsx").string(), (home / "in" / "filled.xlsx").string()});
  ASSERT_EQ(filled.exitCode, 0) << filled.err;
  const auto out = home / "out";
  std::filesystem::create_directories(out);
  // LibreOffice re-saves all three workbooks into out, each under its own name.
  auto lo = ConvertWithOffice(home, "xlsx:Calc MS Excel 2007 XML",
                              {home / "in" / "filled.xlsx", home / "in" / "register.xlsx", home / "in" / "staff.xlsx"}, out);
  ASSERT_EQ(lo.exitCode, 0) << lo.out << lo.err;
  for (const char* f : {"filled.xlsx", "register.xlsx", "staff.xlsx"}) {
    EXPECT_TRUE(std::filesystem::exists(out / f)) << f << lo.out << lo.err;
  }

  // After LibreOffice, the filled template still yields "0012" with its zeros and the password
  // written in column F.
  auto parsed = ParseStudentsExcel(ReadFile(out / "filled.xlsx"), {}, {}, {});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_EQ(parsed->rows.size(), 2u);
  EXPECT_EQ(parsed->failed, 0);
  EXPECT_EQ(parsed->rows[0].student.participantNo, "0012");
  EXPECT_EQ(parsed->rows[1].student.password, "kunci99");
  // The register's student names the room "Lab 1", so that room is passed in and the one row comes
  // back ok.
  auto again = ParseStudentsExcel(ReadFile(out / "register.xlsx"), {{"Lab 1", 1}}, {}, {});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_EQ(again->rows.size(), 1u);
  EXPECT_TRUE(again->rows[0].ok);
  EXPECT_EQ(again->rows[0].student.participantNo, "007");
}

}  // namespace
}  // namespace tavi::roster
