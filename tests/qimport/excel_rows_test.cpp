// Question rows of a workbook, cell by cell as the sheet reader hands them over: every type, the
// key forms teachers write, and each reason a row is refused with.
#include <gtest/gtest.h>

#include "fixture.h"
#include "qimport/qimport.h"

namespace tavi::qimport {
namespace {

// Cells A-O from the columns that matter.
std::vector<std::string> row(std::string type, std::string body, std::vector<std::string> options, std::string key,
                             std::string maxScore = "", std::string subject = "Matematika") {
  // Index 1 holds the type, 2 the subject, 4 the body, 11 the key and 12 the max score. Options
  // fill from index 5, so more than six would overwrite the key cell.
  std::vector<std::string> c(SheetColumns);
  c[1] = std::move(type);
  c[2] = std::move(subject);
  c[4] = std::move(body);
  for (size_t i = 0; i < options.size(); ++i) c[5 + i] = std::move(options[i]);
  c[11] = std::move(key);
  c[12] = std::move(maxScore);
  return c;
}

// Each case's options use the optionsOf form, or the answersOf form for short answers. An empty
// error means the row must be accepted.
TEST(ExcelRowsTest, Rows) {
  struct Case {
    std::string name;
    std::vector<std::string> cells;
    std::string type, options, error;
  };
  // An 80-character type label, which the error message cuts to 60 characters plus an ellipsis.
  const std::string longLabel(80, 'x');
  // Type names are matched regardless of case and extra spaces. A repeated key letter collapses to
  // one. True/false ignores option cells. Short answers are trimmed and drop empty alternatives. A
  // max score accepts a comma decimal but not hex, inf or exponents, and must lie in 1 to 100.
  const std::vector<Case> cases = {
      {"pg", row(" PG ", "Soal", {"a", "b", "c"}, "b"), "single_choice", "a b+ c", ""},
      {"pg kompleks a;c", row("pilihan  ganda KOMPLEKS", "Soal", {"a", "b", "c"}, "a;c"), "multiple_choice", "a+ b c+", ""},
      {"pg A, A", row("PG", "Soal", {"a", "b"}, "A, A"), "single_choice", "a+ b", ""},
      {"pg A, C", row("PG", "Soal", {"a", "b", "c"}, "A, C"), "single_choice", "",
       "Soal PG hanya boleh satu kunci (tertulis \"A, C\"). Untuk lebih dari satu, pakai tipe PG kompleks."},
      {"key G", row("PG", "Soal", {"a", "b"}, "G"), "single_choice", "", "Kunci \"G\" tidak valid: pakai huruf A–F."},
      {"key empty", row("PG", "Soal", {"a", "b"}, ""), "single_choice", "",
       "Kunci belum diisi (huruf pilihan yang benar, mis. C)."},
      {"key beyond", row("PG", "Soal", {"a", "b"}, "C"), "single_choice", "", "Kunci C menunjuk pilihan yang kosong."},
      {"gap", row("PG", "Soal", {"a", "b", "", "d"}, "A"), "single_choice", "",
       "Pilihan C kosong, padahal pilihan sesudahnya terisi."},
      {"tf ya", row("Benar/salah", "Soal", {"diabaikan"}, "YA"), "true_false", "Benar+ Salah", ""},
      {"tf boolean cell", row("b/s", "Soal", {}, "FALSE"), "true_false", "Benar Salah+", ""},
      {"tf betul", row("B/S", "Soal", {}, "betul"), "true_false", "",
       "Kunci benar/salah harus Benar atau Salah (tertulis \"betul\")."},
      {"isian", row("Isian", "Soal", {}, "Jakarta | DKI Jakarta |"), "short_answer", "Jakarta|DKI Jakarta", ""},
      {"isian number as shown", row("isian singkat", "Soal", {}, "0.3"), "short_answer", "0.3", ""},
      {"isian empty", row("Isian", "Soal", {}, " | "), "short_answer", "",
       "Kunci isian belum diisi. Beberapa jawaban benar dipisah tanda |, mis. Jakarta | DKI Jakarta."},
      {"essay 7,5", row("Esai", "Soal", {}, "", "7,5"), "essay", "", ""},
      {"essay empty score", row("uraian", "Soal", {}, "", ""), "essay", "", ""},
      {"essay word", row("Esai", "Soal", {}, "", "sepuluh"), "essay", "", "Skor maks \"sepuluh\" bukan angka."},
      {"essay hex", row("Esai", "Soal", {}, "", "0x1p3"), "essay", "", "Skor maks \"0x1p3\" bukan angka."},
      {"essay inf", row("Esai", "Soal", {}, "", "inf"), "essay", "", "Skor maks \"inf\" bukan angka."},
      {"essay exponent", row("Esai", "Soal", {}, "", "1e2"), "essay", "", "Skor maks \"1e2\" bukan angka."},
      {"essay 0.5", row("Esai", "Soal", {}, "", "0.5"), "essay", "", "Skor maksimal esai harus 1–100."},
      {"no type", row("", "Soal", {}, ""), "", "",
       "Tipe belum diisi (PG, PG kompleks, Benar/salah, Isian, Esai)."},
      {"unknown type", row("Menjodohkan", "Soal", {}, ""), "", "",
       "Tipe \"Menjodohkan\" tidak dikenal. Pilih: PG, PG kompleks, Benar/salah, Isian, Esai."},
      {"long cell cut in the message", row(longLabel, "Soal", {}, ""), "", "",
       "Tipe \"" + std::string(60, 'x') + "…\" tidak dikenal. Pilih: PG, PG kompleks, Benar/salah, Isian, Esai."},
      {"clean decides", row("PG", "Soal", {"a", "b"}, "A", "", ""), "single_choice", "", "Mapel belum diisi."},
  };
  for (const auto& c : cases) {
    Row r = ParseRow(c.cells);
    // A row is ok exactly when it carries no error message.
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(errorsOf(r), c.error) << c.name;
    EXPECT_EQ(r.question.type, c.type) << c.name;
    // Cases without an expected option list skip this check. The type is still compared above,
    // even for refused rows.
    if (!c.options.empty()) {
      EXPECT_EQ(r.question.type == "short_answer" ? answersOf(r.question) : optionsOf(r.question), c.options) << c.name;
    }
  }
  // The comma in "7,5" reads as a decimal point. An empty score cell gives the default of 10.
  EXPECT_EQ(ParseRow(row("Esai", "Soal", {}, "", "7,5")).question.maxScore, 7.5);
  EXPECT_EQ(ParseRow(row("Esai", "Soal", {}, "", "")).question.maxScore, 10);
}

// The header is checked on the type, body and key columns, regardless of case. A key column named
// only "Jawaban" is refused, and so is a row with no cells.
TEST(ExcelRowsTest, Header) {
  std::vector<std::string> h(SheetColumns);
  h[1] = "TIPE SOAL";
  h[4] = "Teks soal";
  h[11] = "Kunci jawaban";
  EXPECT_TRUE(HeaderOK(h));
  h[11] = "Jawaban";
  EXPECT_FALSE(HeaderOK(h));
  EXPECT_FALSE(HeaderOK({}));
}

}  // namespace
}  // namespace tavi::qimport
