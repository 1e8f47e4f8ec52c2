// Question workbooks end to end: the template reads back as its five example questions, the header
// check and the sheet choice, blank rows, the row cap that stops the read, and files that are no
// workbook at all.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "fixture.h"
#include "qimport/qimport.h"
#include "sheet/write.h"

namespace tavi::qimport {
namespace {

constexpr int64_t T0 = 1'767'225'600'000;

// A workbook with the template's header on a sheet named `name` and `rows` question rows.
std::string workbook(const std::string& name, const std::vector<std::vector<std::string>>& rows) {
  sheet::Workbook wb(T0);
  auto& s = wb.AddSheet(name);
  s.Texts(0, 0, {"No", "Tipe soal", "Mapel", "Kelas", "Teks soal", "A", "B", "C", "D", "E", "F", "Kunci jawaban"});
  for (size_t r = 0; r < rows.size(); ++r) s.Texts(static_cast<int>(r) + 1, 0, rows[r]);
  auto bytes = wb.Bytes();
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

TEST(ExcelTest, TemplateImportsItsExamples) {
  auto bytes = Template(T0);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto p = ParseExcel(*bytes);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->rows.size(), 5u);
  EXPECT_EQ(p->read, 5);
  const std::vector<std::string> types = {"single_choice", "multiple_choice", "true_false", "short_answer", "essay"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(p->rows[i].ok) << errorsOf(p->rows[i]);
    EXPECT_EQ(p->rows[i].row, static_cast<int64_t>(i) + 2);
    EXPECT_EQ(p->rows[i].question.type, types[i]);
  }
  EXPECT_EQ(optionsOf(p->rows[1].question), "2+ 4 5+ 9");
  EXPECT_EQ(answersOf(p->rows[3].question), "Jakarta|DKI Jakarta");
  EXPECT_EQ(p->rows[4].question.maxScore, 10);
  EXPECT_EQ(p->rows[4].question.category, "Fotosintesis");
}

TEST(ExcelTest, SheetsRowsAndLimits) {
  // Any sheet name with the header; column A alone is no question; a number cell reads as shown.
  sheet::Workbook wb(T0);
  auto& s = wb.AddSheet("Sheet1");
  s.Texts(0, 0, {"No", "TIPE SOAL", "Mapel", "Kelas", "Teks soal", "A", "B", "C", "D", "E", "F", "Kunci jawaban"});
  s.Number(1, 0, 1);
  s.Texts(2, 0, {"2", "Isian", "Matematika", "", "Sepersepuluh dari 3 adalah"});
  s.Number(2, 11, 0.3);
  auto bytes = wb.Bytes();
  ASSERT_TRUE(bytes);
  auto p = ParseExcel(*bytes);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->rows.size(), 1u);
  EXPECT_EQ(p->rows[0].row, 3);
  EXPECT_EQ(answersOf(p->rows[0].question), "0.3");

  std::vector<std::vector<std::string>> rows(2000, {"", "Esai", "IPA", "", "Jelaskan."});
  auto full = ParseExcel(workbook("Soal", rows));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->read, 2000);
  rows.push_back({"", "Esai", "IPA", "", "Satu lagi."});
  auto over = ParseExcel(workbook("Soal", rows));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Soal terlalu banyak (maks. 2000 per file). Bagi menjadi beberapa file.");

  struct Case {
    std::string name, bytes, message;
  };
  const std::string wrongHeader = "Kolom file ini tidak sesuai template. Unduh template terbaru lalu salin soal ke sana.";
  sheet::Workbook other(T0);
  other.AddSheet("Soal").Texts(0, 0, {"No", "Nama", "Kelas"});
  sheet::Workbook empty(T0);
  empty.AddSheet("Soal");
  const std::vector<Case> cases = {
      {"not a workbook", "No;Tipe;Mapel\n1;PG;IPA\n",
       "File ini bukan file Excel (.xlsx). Simpan ulang dari Excel/LibreOffice sebagai .xlsx."},
      {"other header", other.Bytes().value_or(""), wrongHeader},
      {"empty sheet", empty.Bytes().value_or(""), wrongHeader},
  };
  for (const auto& c : cases) {
    auto r = ParseExcel(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrFormat)) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tavi::qimport
