// The workbook layer against real spreadsheet programs: what the writer makes opens in openpyxl
// with the layout asked for and converts in LibreOffice; what LibreOffice and openpyxl write reads
// as the grid they show. Slow (LibreOffice starts for each test), hence a label of their own.
#include <gtest/gtest.h>

#include "sheet/read.h"
#include "sheet/write.h"
#include "support/office.h"

namespace tavi::sheet {
namespace {

using testing::ConvertWithOffice;
using testing::ReadFile;
using testing::RunPython;
using testing::TempDir;
using testing::WriteFile;

// Positions are zero-based row and column: Merge(0,0,1,0) covers A1:A2, Freeze(2,1) freezes at B3,
// AutoFilter(1,0,3,2) spans A2:C4 and ListValidation(2,2,100,2) covers C3:C101, as the expected
// output shows.
Workbook layoutSample() {
  Workbook wb(1'767'225'600'000);
  Style header;
  header.bold = true;
  header.fill = 0xCCFBF1;
  header.center = true;
  header.wrap = true;
  const StyleId h = wb.AddStyle(header);
  Style textCol;
  textCol.numFormat = TextFormat;
  const StyleId t = wb.AddStyle(textCol);
  Sheet& s = wb.AddSheet("Nilai IX/1");
  s.Merge(0, 0, 1, 0, "No.", h);
  s.Texts(0, 1, {"Nomor peserta", "Nama"}, h);
  s.Number(2, 0, 1);
  s.Text(2, 1, "0012");
  s.Text(2, 2, "=1+1");
  s.Number(3, 0, 0.3);
  s.Text(3, 2, "baris\nkedua");
  s.ColumnWidth(0, 0, 5);
  // Column B gets the text-format style, read back as the format @.
  s.ColumnWidth(1, 1, 18, t);
  s.ColumnWidth(2, 2, 30);
  s.RowHeight(0, 32);
  s.Freeze(2, 1);
  s.AutoFilter(1, 0, 3, 2);
  s.ListValidation(2, 2, 100, 2, {"PG", "Esai"});
  // "History" is written as "History (2)", as the expected sheet list shows.
  Sheet& p = wb.AddSheet("History");
  p.Text(0, 0, "Petunjuk");
  // Makes the first sheet active even though a later one was added last.
  wb.Activate(s);
  return wb;
}

constexpr const char* inspect = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print("sheets", wb.sheetnames, "active", wb.active.title)
ws = wb.worksheets[0]
print("merged", sorted(str(r) for r in ws.merged_cells.ranges))
print("freeze", ws.freeze_panes, "filter", ws.auto_filter.ref)
# The stored width carries the padding Excel adds to the width it shows.
print("widths", [round(ws.column_dimensions[c].width - 0.7109375, 2) for c in "ABC"], "height", ws.row_dimensions[1].height)
print("B-format", ws.column_dimensions["B"].number_format)
print("header", ws["B1"].font.b, ws["B1"].fill.fgColor.rgb, ws["B1"].alignment.horizontal, ws["B1"].alignment.wrap_text)
for ref in ("A3", "B3", "C3", "A4", "C4"):
    c = ws[ref]
    print(ref, c.data_type, repr(c.value))
dv = ws.data_validations.dataValidation[0]
print("validation", dv.type, dv.formula1, str(dv.sqref), dv.allow_blank)
)PY";

TEST(SheetOfficeTest, WrittenWorkbooksOpenWithTheirLayoutAndConvert) {
  TempDir home;
  auto bytes = layoutSample().Bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  const auto file = home / "layout.xlsx";
  WriteFile(file, *bytes);

  auto py = RunPython(home, inspect, {file.string()});
  ASSERT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(py.out,
            "sheets ['Nilai IX-1', 'History (2)'] active Nilai IX-1\n"
            "merged ['A1:A2']\n"
            "freeze B3 filter A2:C4\n"
            "widths [5.0, 18.0, 30.0] height 32.0\n"
            "B-format @\n"
            "header True FFCCFBF1 center True\n"
            "A3 n 1\n"
            "B3 s '0012'\n"
            "C3 s '=1+1'\n"
            "A4 n 0.3\n"
            "C4 s 'baris\\nkedua'\n"
            "validation list \"PG,Esai\" C3:C101 True\n");

  const auto out = home / "csv";
  std::filesystem::create_directories(out);
  auto lo = ConvertWithOffice(home, "csv", {file}, out);
  ASSERT_EQ(lo.exitCode, 0) << lo.out << lo.err;
  const std::string csv = ReadFile(out / "layout.csv");
  // "0012" keeps its zeros and "=1+1" stays literal text rather than being calculated.
  EXPECT_NE(csv.find("1,0012,=1+1"), std::string::npos) << csv;
  // Row 4 has an empty B, and the cell holding a line break is quoted with its newline kept.
  EXPECT_NE(csv.find("0.3,,\"baris\nkedua\""), std::string::npos) << csv;
}

// Writes a double blank inside a name, a large integer, a float in a text column, a boolean, an
// empty cell, a formula, and a lone cell on row 1048576.
constexpr const char* writeWithOpenpyxl = R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Siswa"
ws.append(["No", "Nomor peserta", "Nama", "Kelas"])
ws.append([1, "0012", "Ani  Lestari", "IX-1"])
ws.append([2, 2026090002, "Budi", 0.3])
ws.append([3, True, None, "=A2+A3"])
ws["B1048576"] = "akhir"
wb.save(sys.argv[1])
)PY";

// Unlike grid in the reader tests, trailing empty cells are kept, so each line shows all four
// columns, as in "4:3|TRUE||".
std::vector<std::string> rowsOf(const std::string& bytes, std::vector<std::string> sheets = {}) {
  std::vector<std::string> out;
  Options opts;
  opts.sheetNames = std::move(sheets);
  opts.columns = 4;
  auto s = ReadRows(bytes, opts, [&](Row&& r) -> Status {
    std::string line = std::to_string(r.number) + ":";
    for (size_t i = 0; i < r.cells.size(); ++i) line += (i ? "|" : "") + r.cells[i].text;
    out.push_back(line);
    return {};
  });
  // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function; the rows read so far
  // are still returned.
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return out;
}

TEST(SheetOfficeTest, WorkbooksOfOpenpyxlAndLibreOfficeReadAsShown) {
  TempDir home;
  const auto made = home / "openpyxl.xlsx";
  auto py = RunPython(home, writeWithOpenpyxl, {made.string()});
  ASSERT_EQ(py.exitCode, 0) << py.err;
  const std::vector<std::string> want = {
      "1:No|Nomor peserta|Nama|Kelas", "2:1|0012|Ani  Lestari|IX-1", "3:2|2026090002|Budi|0.3",
      // openpyxl writes formulas without a cached value: the cell reads empty.
      "4:3|TRUE||", "1048576:|akhir||"};
  EXPECT_EQ(rowsOf(ReadFile(made)), want);

  // LibreOffice re-saves it (with the formula's value now) and our own workbook.
  auto ours = layoutSample().Bytes();
  ASSERT_TRUE(ours.has_value());
  std::filesystem::create_directories(home / "in");
  WriteFile(home / "in" / "ours.xlsx", *ours);
  std::filesystem::copy_file(made, home / "in" / "openpyxl.xlsx");
  const auto out = home / "out";
  std::filesystem::create_directories(out);
  auto lo = ConvertWithOffice(home, "xlsx:Calc MS Excel 2007 XML", {home / "in" / "openpyxl.xlsx", home / "in" / "ours.xlsx"}, out);
  ASSERT_EQ(lo.exitCode, 0) << lo.out << lo.err;

  std::vector<std::string> resaved = want;
  // LibreOffice stores the formula's value, A2+A3 = 1 + 2 = 3, in column D of row 4.
  resaved[3] = "4:3|TRUE||3";
  EXPECT_EQ(rowsOf(ReadFile(out / "openpyxl.xlsx")), resaved);
  // Row 2 is absent because it holds only the lower half of the A1:A2 merge, whose text sits in
  // A1. Column C of row 4 keeps its newline.
  EXPECT_EQ(rowsOf(ReadFile(out / "ours.xlsx")),
            (std::vector<std::string>{"1:No.|Nomor peserta|Nama|", "3:1|0012|=1+1|", "4:0.3||baris\nkedua|"}));
}

}  // namespace
}  // namespace tavi::sheet
