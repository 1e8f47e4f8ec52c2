// The report workbooks as schools open them: openpyxl reads the layout (sheets, title lines,
// merges, frozen panes, filters, the score notes) and LibreOffice converts them without a word.
// Slow (python and LibreOffice start for each check), hence a label of their own.
#include <gtest/gtest.h>

#include "report/excel.h"
#include "results/fixture.h"
#include "support/office.h"

namespace tavi::report {
namespace {

using testing::ConvertWithOffice;
using testing::RunPython;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t Now = 1'767'225'600'000;  // 2026-01-01 00:00 UTC, 07.00 WIB

// Prints each sheet's frozen pane, filter range and sorted merged ranges, then each row with
// trailing empty cells removed. The tests then search this text for exact lines.
constexpr const char* inspect = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print("sheets", wb.sheetnames, "active", wb.active.title)
for ws in wb.worksheets:
    print("==", ws.title, "freeze", ws.freeze_panes, "filter", ws.auto_filter.ref)
    print("merged", sorted(str(r) for r in ws.merged_cells.ranges))
    for row in ws.iter_rows(min_row=1, max_row=ws.max_row):
        vals = [c.value for c in row]
        while vals and vals[-1] is None: vals.pop()
        print(row[0].row, vals)
)PY";

// Builds on the results fixture. open writes the workbook bytes into a temporary directory, runs
// the inspection script on them and returns what it printed.
class ReportOffice : public ResultsTest {
 protected:
  std::string open(const std::string& name, const std::string& bytes) {
    const auto file = dir_.path() / name;
    WriteFile(file, bytes);
    auto py = RunPython(dir_, inspect, {file.string()});
    // A failing script is recorded along with its stderr, and the output is still returned, so the
    // checks after it show what was read.
    EXPECT_EQ(py.exitCode, 0) << py.err;
    return py.out;
  }
  TempDir dir_;
};

TEST_F(ReportOffice, ExamLedgerAndGroupWorkbooks) {
  const int64_t math = addExam("Matematika", {"IX/1"});
  const auto q1 = addQuestion(math, 1, "single_choice", {{"4", true}, {"5"}}, 2);
  const auto essay = addQuestion(math, 2, "essay", {}, 3);
  // The second exam's title differs only in case. In the group workbook, its sheet therefore gets
  // the suffix " (2)", because sheet names may not repeat regardless of case.
  const int64_t other = addExam("matematika", {"IX/1"});
  addQuestion(other, 1, "short_answer", {}, 1, "Ibu kota?", R"(["Jakarta"])");
  // A name starting with "=" must come back as the plain text '=1+1', not as a formula or its
  // result.
  const int64_t ani = addStudent("A001", "=1+1", "IX/1");
  addStudent("A002", "Budi", "IX/1");
  const int64_t a = addAttempt(math, ani);
  answer(a, q1.id, std::to_string(q1.options[0]));
  // 32,768 characters is one more than a spreadsheet cell can hold.
  answer(a, essay.id, "\"" + std::string(32768, 'x') + "\"");
  grade(a);
  // Budi was absent from "matematika" and sat its make-up; his essay there is not graded yet.
  const int64_t makeup = addExam("Susulan matematika", {"IX/1"}, false, other);
  const auto makeupEssay = addQuestion(makeup, 1, "essay", {}, 1);
  const int64_t m = addAttempt(makeup, 2);
  answer(m, makeupEssay.id, "\"Karena panas\"");
  grade(m);

  auto results = GetExamResults(*db_, math, true);
  ASSERT_TRUE(results.has_value());
  auto exam = ExamExcel(Now, *results);
  ASSERT_TRUE(exam.has_value()) << exam.error().text();
  std::string e = open("nilai.xlsx", *exam);
  // The essay of 32,768 characters is cut to what a cell holds, ending in "…".
  const size_t essayAt = e.find(std::string(32766, 'x') + "…");
  ASSERT_NE(essayAt, std::string::npos);
  EXPECT_EQ(e.find(std::string(32767, 'x')), std::string::npos);
  // Replacing the long run keeps the printed output short when a later check fails.
  e.replace(essayAt, 32766, "<esai>");
  EXPECT_NE(e.find("sheets ['Nilai', 'Jawaban per soal'] active Nilai"), std::string::npos) << e;
  EXPECT_NE(e.find("== Nilai freeze D6 filter A5:I7"), std::string::npos) << e;
  EXPECT_NE(e.find("3 ['Selesai: 1 dari 2 peserta · rata-rata 40.00 · tertinggi 40 · terendah 40']"), std::string::npos) << e;
  EXPECT_NE(e.find("4 ['BELUM DIKUNCI"), std::string::npos) << e;
  // Row 6 belongs to the score sheet. Two lines start with row 7, one for each sheet, so each
  // check matches its own sheet's content.
  EXPECT_NE(e.find("6 [1, 'A001', '=1+1', 'IX/1', None, 40, 2, 1, 'sementara (1 esai)']"), std::string::npos) << e;
  EXPECT_NE(e.find("7 [1, 'A001', '=1+1', 'IX/1', 40, 'A ✓', '<esai>…"), std::string::npos) << e;
  EXPECT_NE(e.find("7 [2, 'A002', 'Budi', 'IX/1', None, None, None, None, 'belum']"), std::string::npos) << e;
  EXPECT_NE(e.find("== Jawaban per soal freeze F7"), std::string::npos) << e;
  EXPECT_NE(e.find("merged ['A4:A6', 'B4:B6', 'C4:C6', 'D4:D6']"), std::string::npos) << e;
  EXPECT_NE(e.find("5 [None, None, None, None, 'Kunci →', 'A', 'dikoreksi guru']"), std::string::npos) << e;

  // The sheet is named with "-" instead of "/", since "/" is not allowed in sheet names. The title
  // row keeps the class name as given.
  auto ledger = ClassLedger(*db_, "IX/1", {});
  ASSERT_TRUE(ledger.has_value());
  auto ledgerBook = LedgerExcel(*ledger, Now);
  ASSERT_TRUE(ledgerBook.has_value());
  const std::string l = open("leger.xlsx", *ledgerBook);
  EXPECT_NE(l.find("sheets ['Nilai IX-1'] active Nilai IX-1"), std::string::npos) << l;
  EXPECT_NE(l.find("== Nilai IX-1 freeze D6"), std::string::npos) << l;
  EXPECT_NE(l.find("1 ['Ledger nilai kelas IX/1']"), std::string::npos) << l;

  // An empty group filter covers all groups, which the label reports.
  auto recap = GroupExcel(*db_, {}, Now);
  ASSERT_TRUE(recap.has_value()) << recap.error().text();
  EXPECT_EQ(recap->label, "semua grup");
  const std::string g = open("grup.xlsx", recap->bytes);
  EXPECT_NE(g.find("sheets ['Rekap', 'Matematika', 'matematika (2)'] active Rekap"), std::string::npos) << g;
  EXPECT_NE(g.find("== Rekap freeze E6"), std::string::npos) << g;
  EXPECT_NE(g.find("6 [1, 'A001', '=1+1', 'IX/1', 40, 'sementara (1 esai)', None, 'belum']"), std::string::npos) << g;
  EXPECT_NE(g.find("7 [2, 'A002', 'Budi', 'IX/1', None, 'belum', 0, 'susulan, sementara (1 esai)']"), std::string::npos)
      << g;

  const auto converted = dir_.path() / "csv";
  std::filesystem::create_directories(converted);
  // Both workbooks are converted in one run. The exit code 0 and the CSV file show the conversion
  // succeeded.
  auto lo = ConvertWithOffice(dir_, "csv", {dir_.path() / "nilai.xlsx", dir_.path() / "grup.xlsx"}, converted);
  ASSERT_EQ(lo.exitCode, 0) << lo.out << lo.err;
  EXPECT_TRUE(std::filesystem::exists(converted / "grup.csv"));
}

TEST_F(ReportOffice, EvidenceWorkbook) {
  const int64_t exam = addExam("IPA");
  const auto q = addQuestion(exam, 1, "short_answer", {}, 1, "Ibu kota?", R"(["Jakarta"])");
  addQuestion(exam, 2, "essay");
  const int64_t ani = addStudent("A001", "Ani", "9A");
  const int64_t a = addAttempt(exam, ani);
  // Two submissions for the same question, 1000 ms apart. Only the second ("Jakarta") should be
  // marked as the accepted one, with sequence 2 matching the answers row.
  exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, received_at)
          VALUES (?1, ?2, '"Bandung"', 1, 1, 1, ?3), (?1, ?2, '"Jakarta"', 2, 2, 1, ?3 + 1000))",
       a, q.id, Now);
  answer(a, q.id, "\"Jakarta\"");
  exec("UPDATE answers SET server_seq = 2 WHERE attempt_id = ?", a);
  // The finish time and receipt fields feed the activity sheet's finish line.
  exec("UPDATE attempts SET finished_at = ?, receipt_code = 'K7Q2', receipt_answered = 1 WHERE id = ?", Now + 5000, a);
  exec(R"(INSERT INTO audit_log (actor, action, target, detail, created_at) VALUES ('bu.sari', 'reset_siswa', 'A001', '{}', 0))");

  auto evidence = StudentEvidence(*db_, "A001");
  ASSERT_TRUE(evidence.has_value());
  auto book = EvidenceExcel(Now, *evidence);
  ASSERT_TRUE(book.has_value()) << book.error().text();
  const std::string out = open("bukti.xlsx", *book);
  EXPECT_NE(out.find("sheets ['Riwayat jawaban', 'Aktivitas'] active Riwayat jawaban"), std::string::npos) << out;
  EXPECT_NE(out.find("1 ['Bukti jawaban — Ani (A001)']"), std::string::npos) << out;
  EXPECT_NE(out.find("2 ['Kelas 9A · tanpa ruang · diunduh 01-01-2026 07:00:00."), std::string::npos) << out;
  EXPECT_NE(out.find("== Riwayat jawaban freeze A5 filter A4:J7"), std::string::npos) << out;
  EXPECT_NE(out.find("6 ['IPA', 1, '01-01-2026 07:00:01', 'Jakarta', None, 2, 2, 1, 'RESMI · diterima', 'Jakarta', 1]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("7 ['IPA', 2, None, None, None, None, None, None, 'tidak ada kiriman diterima', '—', 2]"),
            std::string::npos)
      << out;
  // The audit entry at time 0 comes first; the start and the finish follow in time order.
  EXPECT_NE(out.find("5 ['01-01-1970 07:00:00', 'reset_siswa', 'bu.sari', '{}']"), std::string::npos) << out;
  EXPECT_NE(out.find("'Selesai', 'siswa', 'IPA · resi K7Q2 (1 terjawab, server_seq terakhir 0)'"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace tavi::report
