// The question template in real spreadsheet programs: openpyxl sees its layout, and the template
// saved again by LibreOffice still imports its five example questions. Slow (LibreOffice starts),
// hence a label of its own.
#include <gtest/gtest.h>

#include "qimport/qimport.h"
#include "support/office.h"

namespace tavi::qimport {
namespace {

using testing::ConvertWithOffice;
using testing::ReadFile;
using testing::RunPython;
using testing::TempDir;
using testing::WriteFile;

TEST(TemplateOfficeTest, LayoutAndLibreOfficeResave) {
  TempDir dir;
  // Template returns the workbook bytes or an error.
  auto bytes = Template(1'767'225'600'000);
  ASSERT_TRUE(bytes) << bytes.error().text();
  const auto file = dir.path() / "template-soal-tavi.xlsx";
  WriteFile(file, *bytes);

  // The script prints one line per check below: sheet names, active sheet and frozen pane; the
  // header row; A1's bold flag, the last six hex digits of its fill and column E's width; the data
  // validations; and two example cells. The checks search the output for each expected fragment.
  const std::string script = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Soal"]
print(wb.sheetnames, wb.active.title, ws.freeze_panes)
print([c.value for c in ws[1]])
print(ws["A1"].font.b, ws["A1"].fill.fgColor.rgb[-6:], ws.column_dimensions["E"].width)
print([(str(v.sqref), v.formula1) for v in ws.data_validations.dataValidation])
print(ws["M6"].value, wb["Petunjuk"]["A1"].value)
)";
  auto py = RunPython(dir, script, {file.string()});
  ASSERT_EQ(py.exitCode, 0) << (py.out + py.err);
  // "Soal" is first and active, and the panes are frozen at A2, so the header row stays in view.
  EXPECT_NE(py.out.find("['Soal', 'Petunjuk'] Soal A2"), std::string::npos) << (py.out + py.err);
  EXPECT_NE(py.out.find("'Tipe', 'Mapel', 'Kelas', 'Teks soal', 'Pilihan A'"), std::string::npos) << (py.out + py.err);
  EXPECT_NE(py.out.find("True CCFBF1"), std::string::npos) << (py.out + py.err);
  // The type column offers a fixed list from B2 to B2001.
  EXPECT_NE(py.out.find("'B2:B2001', '\"PG,PG kompleks,Benar/salah,Isian,Esai\"'"), std::string::npos) << (py.out + py.err);
  EXPECT_NE(py.out.find("10 Cara mengisi template soal TAVI CBT"), std::string::npos) << (py.out + py.err);

  const auto out = dir.path() / "resaved";
  std::filesystem::create_directories(out);
  // LibreOffice writes the converted copy under the same file name in the out folder.
  auto conv = ConvertWithOffice(dir, "xlsx", {file}, out);
  ASSERT_EQ(conv.exitCode, 0) << (conv.out + conv.err);
  auto p = ParseExcel(ReadFile(out / "template-soal-tavi.xlsx"));
  ASSERT_TRUE(p) << p.error().text();
  // All five example questions must still import after the resave, and none may fail.
  EXPECT_EQ(p->read, 5);
  EXPECT_EQ(p->failed, 0);
}

}  // namespace
}  // namespace tavi::qimport
