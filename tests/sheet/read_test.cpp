// The workbook reader on hand-made archives: the quirks real programs write read as the grid the
// spreadsheet shows, and hostile archives end in the reader's errors instead of memory and time.
#include "sheet/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace tavi::sheet {
namespace {

using testing::SheetWorkbook;
using testing::WorkbookFrame;
using testing::ZipBuilder;

// The rows as "number:A|B|C" with trailing empty cells dropped.
Result<std::vector<std::string>> grid(std::string_view bytes, Options opts = {}) {
  // When opts.columns is 16 it is replaced by 4; any other value passes through unchanged.
  if (opts.columns == 16) opts.columns = 4;
  std::vector<std::string> out;
  auto s = ReadRows(bytes, opts, [&](Row&& row) -> Status {
    // last ends one past the final non-empty cell, so trailing blanks vanish but inner ones stay:
    // cells "", "3", "4", "" give last = 3 and the line "5:|3|4".
    size_t last = 0;
    for (size_t i = 0; i < row.cells.size(); ++i) {
      if (!row.cells[i].text.empty()) last = i + 1;
    }
    std::string line = std::to_string(row.number) + ":";
    for (size_t i = 0; i < last; ++i) line += (i ? "|" : "") + row.cells[i].text;
    out.push_back(line);
    return {};
  });
  // Both a failed read and an error returned by the callback arrive here and are passed on
  // unchanged.
  if (!s) return Fail(s.error());
  return out;
}

// An empty sheetNames leaves the choice of sheet to the reader. The last two cases show that
// choice as the first visible sheet, and show a list being used as a lookup by name.
struct Case {
  std::string name;
  std::string bytes;
  std::vector<std::string> want;
  std::vector<std::string> sheetNames = {};
};

TEST(ReadTest, QuirksOfRealProgramsReadAsTheGridShown) {
  // The Strict namespace is bound to the prefix x, and relationship ids sit under rel rather than
  // r. The expected grid therefore shows the reader matching namespaces, not prefixes.
  const std::string strictWorkbook =
      R"(<x:workbook xmlns:x="http://purl.oclc.org/ooxml/spreadsheetml/main" xmlns:rel="http://purl.oclc.org/ooxml/officeDocument/relationships"><x:sheets><x:sheet name="Data" sheetId="1" rel:id="rId1"/></x:sheets></x:workbook>)";
  ZipBuilder strict;
  // The package relationship targets an absolute path with a leading slash.
  strict.Add("_rels/.rels",
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="a" Type="http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument" Target="/xl/workbook.xml"/></Relationships>)");
  strict.Add("xl/workbook.xml", strictWorkbook);
  // The worksheet target climbs out and back in, resolving to xl/worksheets/s.xml. The shared
  // strings target is relative to xl/, giving the xl/strings.xml added below.
  strict.Add("xl/_rels/workbook.xml.rels",
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet" Target="/xl/worksheets/../worksheets/s.xml"/><Relationship Id="rId2" Type="http://purl.oclc.org/ooxml/officeDocument/relationships/sharedStrings" Target="strings.xml"/></Relationships>)");
  // The cell typed s takes shared string 0 and the untyped cell is the number 7, giving
  // "1:ketat|7".
  strict.Add("xl/worksheets/s.xml",
             R"(<x:worksheet xmlns:x="http://purl.oclc.org/ooxml/spreadsheetml/main"><x:sheetData><x:row><x:c t="s"><x:v>0</x:v></x:c><x:c><x:v>7</x:v></x:c></x:row></x:sheetData></x:worksheet>)");
  strict.Add("xl/strings.xml",
             R"(<x:sst xmlns:x="http://purl.oclc.org/ooxml/spreadsheetml/main"><x:si><x:t>ketat</x:t></x:si></x:sst>)");

  // A hidden first sheet (a list the validations point at) and the data on the second.
  const std::string twoSheets =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Daftar" sheetId="1" state="hidden" r:id="rId2"/><sheet name="Isi" sheetId="2" r:id="rId1"/></sheets></workbook>)";
  // The workbook's order (Daftar, then Isi) differs from the file numbering. rId2, the hidden
  // Daftar, is sent to sheet2.xml, whose cell reads "daftar", while Isi reads as sheet1.xml's
  // "isi". A right answer shows the reader follows relationship ids, not file order.
  ZipBuilder hidden = WorkbookFrame(twoSheets, R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)");
  hidden.Add("xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>isi</t></is></c></row></sheetData></worksheet>)");
  hidden.Add("xl/worksheets/sheet2.xml", R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>daftar</t></is></c></row></sheetData></worksheet>)");
  // Built once and shared by the last two cases.
  const std::string hiddenBytes = hidden.Bytes();

  // In the rows without r, the first becomes row 1 with cells A and B, the bare cell after B5
  // lands in C5, and the next bare row becomes 6. Columns past the kept ones are dropped, so the
  // XFD1 cell vanishes and row 2, holding only Z2, disappears entirely.
  const std::vector<Case> cases = {
      {"numbers as shown",
       SheetWorkbook(R"(<row r="1"><c r="A1"><v>0.29999999999999999</v></c><c r="B1"><v>123456789012345</v></c><c r="C1"><v>-2.5E-3</v></c><c r="D1"><v>1E+20</v></c></row>)"),
       {"1:0.3|123456789012345|-0.0025|1E+20"}},
      {"rows and cells without r continue from the last",
       SheetWorkbook(R"(<row><c><v>1</v></c><c><v>2</v></c></row><row r="5"><c r="B5"><v>3</v></c><c><v>4</v></c></row><row><c><v>5</v></c></row>)"),
       {"1:1|2", "5:|3|4", "6:5"}},
      {"shared strings with rich runs, phonetic runs skipped, escapes decoded",
       SheetWorkbook(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>)",
                     R"(<si><r><rPr><b/></rPr><t>Ani </t></r><r><t xml:space="preserve">Lestari</t></r><rPh sb="0" eb="1"><t>アニ</t></rPh></si><si><t>baris_x000D__x000A_dua _x005F_x0041_</t></si><si><t>_xD83D__xDE00_</t></si>)"),
       {"1:Ani Lestari|baris\r\ndua _x0041_|\xF0\x9F\x98\x80"}},
      {"inline strings, booleans, errors, formulas by cached value",
       SheetWorkbook(R"(<row r="2"><c r="A2" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c><c r="B2" t="b"><v>1</v></c><c r="C2" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="D2" t="str"><f>A2&amp;"x"</f><v>inlinex</v></c></row>)"),
       {"2:inline|TRUE|#DIV/0!|inlinex"}},
      {"empty rows and empty cells are not rows", SheetWorkbook(R"(<row r="1"/><row r="2"><c r="A2"/><c r="B2" t="s"/></row><row r="3"><c r="A3"><v>1</v></c></row>)"),
       {"3:1"}},
      {"a sparse row at the last row", SheetWorkbook(R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="A1048576"><v>2</v></c></row>)"),
       {"1:1", "1048576:2"}},
      {"columns past the kept ones are skipped", SheetWorkbook(R"(<row r="1"><c r="A1"><v>1</v></c><c r="XFD1"><v>2</v></c></row><row r="2"><c r="Z2"><v>3</v></c></row>)"),
       {"1:1"}},
      {"Strict namespace under another prefix, absolute and climbing targets", strict.Bytes(), {"1:ketat|7"}},
      {"the first visible sheet", hiddenBytes, {"1:isi"}},
      {"a wanted sheet by name, hidden or not", hiddenBytes, {"1:daftar"}, {"Siswa", "Daftar"}},
  };
  // Each case gets fresh Options with only sheetNames set, and the first failed read ends the
  // whole test through ASSERT.
  for (const auto& c : cases) {
    Options opts;
    opts.sheetNames = c.sheetNames;
    auto got = grid(c.bytes, opts);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ReadTest, NumbersKeepTheirStoredFormAndKnowWhenTheyWereRounded) {
  struct N {
    std::string raw, text;
    bool rounded;
  };
  // The shown text has at most 15 significant digits, yet rounded is not the same as text
  // differing from raw. 0.29999999999999999 and -0 both change on display without counting as
  // rounded, while 1234567890123450 (16 digits) and 2.0260901000123456E+18 do count.
  const std::vector<N> cases = {
      {"2026090001", "2026090001", false},
      {"123456789012345", "123456789012345", false},
      {"1234567890123450", "1.23456789012345E+15", true},
      {"2.0260901000123456E+18", "2.02609010001235E+18", true},
      {"0.29999999999999999", "0.3", false},
      {"-0", "0", false},
  };
  for (const auto& n : cases) {
    std::vector<Cell> cells;
    // Each workbook has one row with one cell, so r.cells[0] is the only cell kept.
    auto s = ReadRows(SheetWorkbook("<row r=\"1\"><c r=\"A1\"><v>" + n.raw + "</v></c></row>"), {},
                      [&](Row&& r) -> Status {
                        cells.push_back(r.cells[0]);
                        return {};
                      });
    ASSERT_TRUE(s.has_value()) << n.raw << ": " << s.error().text();
    ASSERT_EQ(cells.size(), 1u) << n.raw;
    EXPECT_EQ(cells[0].type, CellType::Number);
    EXPECT_EQ(cells[0].text, n.text) << n.raw;
    // raw keeps the stored digits verbatim, even where text was shortened.
    EXPECT_EQ(cells[0].raw, n.raw);
    EXPECT_EQ(cells[0].RoundedNumber(), n.rounded) << n.raw;
  }
}

TEST(ReadTest, TheCallbackStopsTheReadWithItsOwnError) {
  static constexpr Sentinel ErrEnough{"cukup"};
  std::string rows;
  for (int i = 1; i <= 100; ++i) rows += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i) + "</v></c></row>";
  int seen = 0;
  auto s = ReadRows(SheetWorkbook(rows), {}, [&](Row&&) -> Status {
    // The third row's callback returns the error. seen staying at 3 shows no later row of the
    // hundred is delivered, and Is shows the reader hands back the callback's own sentinel rather
    // than one of its own.
    if (++seen == 3) return Fail(ErrEnough);
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrEnough));
  EXPECT_EQ(seen, 3);
}

TEST(ReadTest, HostileAndForeignFilesEndInTheReadersErrors) {
  const std::string sheetHead = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";

  // 1 GiB of blanks inside the sheet from about a megabyte of archive.
  ZipBuilder bomb = WorkbookFrame();
  // 1024 copies of one MiB of blanks after sheetHead make 1 GiB, and the sheet is never closed.
  // The expected ErrTooLarge shows the size limit trips before the unclosed XML is noticed.
  bomb.AddRepeated("xl/worksheets/sheet1.xml", sheetHead, std::string(1 << 20, ' '), 1024).DeclareSize(1000);

  // Shared strings of 40 MiB.
  ZipBuilder bigSst = WorkbookFrame();
  bigSst.Add("xl/worksheets/sheet1.xml", sheetHead + "</sheetData></worksheet>");
  // 40 MiB of a single unclosed shared string sits beside an empty sheet, so the strings part
  // alone is over the limit.
  bigSst.AddRepeated("xl/sharedStrings.xml", "<sst><si><t>", std::string(1 << 20, 'a'), 40);

  // One long shared string referenced by 30,000 cells: 30,000 x 30 KiB of kept text.
  std::string cells;
  // Each of the 30,000 rows points column B at shared string 0, a 30 << 10 = 30,720-byte string.
  // That hands out about 921 MB of text from one stored copy, and ErrTooLarge shows the reader
  // counts the text per reference.
  for (int i = 1; i <= 30000; ++i) cells += "<row r=\"" + std::to_string(i) + "\"><c r=\"B" + std::to_string(i) + "\" t=\"s\"><v>0</v></c></row>";
  const std::string amplified = SheetWorkbook(cells, "<si><t>" + std::string(30 << 10, 'x') + "</t></si>");

  ZipBuilder encrypted = WorkbookFrame();
  encrypted.Add("xl/worksheets/sheet1.xml", sheetHead + "</sheetData></worksheet>").Encrypted();

  ZipBuilder ods;
  ods.Add("mimetype", "application/vnd.oasis.opendocument.spreadsheet").Add("content.xml", "<office:document-content/>");

  ZipBuilder manyEntries;
  // One entry more than 10,000, all empty, so the count alone is over the limit.
  for (int i = 0; i < 10001; ++i) manyEntries.Add("e" + std::to_string(i), "");

  // Only two entity levels (eight lols) are defined, far from large. ErrNotWorkbook here therefore
  // comes from refusing the DOCTYPE, not from the size of its expansion.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]><worksheet><sheetData><row><c t="inlineStr"><is><t>&lol2;</t></is></c></row></sheetData></worksheet>)";
  ZipBuilder doctype = WorkbookFrame();
  doctype.Add("xl/worksheets/sheet1.xml", laughs);

  const std::string oleHeader("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(504, '\0'), 512);

  struct Hostile {
    std::string name;
    std::string bytes;
    const Sentinel* want;
  };
  // Columns past the kept ones are merely skipped, but XFE and row 1048577 lie past the sheet's
  // own last column and row and are errors. A shared string index past the table's single entry is
  // an error too.
  const std::vector<Hostile> cases = {
      {"sheet inflating to a gigabyte", bomb.Bytes(), &ErrTooLarge},
      {"shared strings past their cap", bigSst.Bytes(), &ErrTooLarge},
      {"one shared string in 30,000 cells", amplified, &ErrTooLarge},
      {"10,001 entries", manyEntries.Bytes(), &ErrTooLarge},
      {"a DOCTYPE", doctype.Bytes(), &ErrNotWorkbook},
      {"an encrypted entry", encrypted.Bytes(), &ErrNotWorkbook},
      {"an encrypted workbook or .xls (compound file)", oleHeader, &ErrNotWorkbook},
      {"an .ods", ods.Bytes(), &ErrNotWorkbook},
      {"a CSV renamed .xlsx", "No,Nomor peserta,Nama,Kelas\n1,2026,Ani,IX-1\n", &ErrNotWorkbook},
      {"nothing", "", &ErrNotWorkbook},
      {"a row past the last", SheetWorkbook(R"(<row r="1048577"><c><v>1</v></c></row>)"), &ErrNotWorkbook},
      {"a cell past the last column", SheetWorkbook(R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)"), &ErrNotWorkbook},
      {"broken XML", SheetWorkbook(R"(<row r="1"><c><v>1</c></row>)"), &ErrNotWorkbook},
      {"a shared string that is not there", SheetWorkbook(R"(<row r="1"><c t="s"><v>3</v></c></row>)", "<si><t>a</t></si>"),
       &ErrNotWorkbook},
  };
  // Each case reads with default Options and must fail with exactly the listed sentinel.
  for (const auto& c : cases) {
    auto got = grid(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().text();
  }
}

// The r prefix is bound to a plain "r" URI and one sheet is hidden. SheetNames still returns every
// name, the hidden one included, in the order of the sheets element.
TEST(ReadTest, SheetNamesInWorkbookOrder) {
  ZipBuilder z = WorkbookFrame(
      R"(<workbook xmlns:r="r"><sheets><sheet name="Daftar" state="hidden" r:id="rId2"/><sheet name="Isi" r:id="rId1"/></sheets></workbook>)");
  auto names = SheetNames(z.Bytes());
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Daftar", "Isi"}));
}

}  // namespace
}  // namespace tavi::sheet
