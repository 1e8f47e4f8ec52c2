// The workbook writer: safe sheet names and cell texts, what it writes read back by our own
// reader, and the private folder it writes through: 0700/0600 and gone afterwards, failures
// included.
#include "sheet/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/fsfault.h"
#include "base/os_error.h"
#include "config/zone.h"
#include "sheet/read.h"
#include "support/temp_dir.h"

namespace tavi::sheet {
namespace {

TEST(WriteTest, SheetNamesAreSafeAndUnique) {
  struct C {
    std::string in;
    std::vector<std::string> taken;
    std::string want;
  };
  const std::string forty(40, 'a');
  const std::vector<C> cases = {
      {"Nilai IX/1", {}, "Nilai IX-1"},
      {" a:b\\c?d*e[f]g ", {}, "a-b-c-d-e-f-g"},
      {forty, {}, std::string(31, 'a')},
      {"'Kutip'", {}, "Kutip"},
      {"''", {}, "Sheet"},
      {"", {}, "Sheet"},
      {"History", {}, "History (2)"},
      {"history", {}, "history (2)"},
      {"matematika", {"Rekap", "Matematika"}, "matematika (2)"},
      {"Matematika", {"matematika", "Matematika (2)"}, "Matematika (3)"},
      {forty, {std::string(31, 'a')}, std::string(27, 'a') + " (2)"},
      // 31 UTF-16 units: an emoji takes two, and is never cut in half.
      {std::string(30, 'b') + "\xF0\x9F\x98\x80", {}, std::string(30, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(SheetName(c.in, c.taken), c.want) << c.in;
}

TEST(WriteTest, CellTextsDropControlsAndFitACell) {
  EXPECT_EQ(CellText("a\x01" "b\tc\nd\re\x1f"), "ab\tc\nd\re");
  EXPECT_EQ(CellText("ok\xff"), "ok\xEF\xBF\xBD");
  const std::string exact(32767, 'x');
  EXPECT_EQ(CellText(exact), exact);
  const std::string cut = CellText(exact + "y");
  EXPECT_EQ(cut, std::string(32766, 'x') + "…");
  // 16,384 emoji are 32,768 units: 16,382 of them (32,764 units) and the ellipsis fit.
  std::string emoji;
  for (int i = 0; i < 16384; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::string cutEmoji = CellText(emoji);
  EXPECT_EQ(cutEmoji.size(), 16383u * 4 + 3);
  EXPECT_TRUE(cutEmoji.ends_with("…"));
}

TEST(WriteTest, FileNamesHaveNoBlanksOrSlashesAndTheSchoolsDate) {
  ASSERT_TRUE(zone::Set("WIT"));
  // 2026-01-01 16:30 UTC is already 2 January in WIT.
  const int64_t t = zone::FromCivilLoc(zone::LocationOf("WIB"), 2026, 1, 1, 23, 30);
  EXPECT_EQ(FileName("nilai", "Kelas IX/1  (pagi)", t), "nilai-Kelas_IX_1_pagi_-2026-01-02.xlsx");
  EXPECT_EQ(FileName("siswa", "Ani·Budi", t), "siswa-Ani_Budi-2026-01-02.xlsx");
  zone::Set("");
}

class WriterFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { SetScratchFolder(dir_.path()); }
  void TearDown() override {
    // Other test processes write their workbooks there at the same time: set it, never sweep it.
    SetScratchFolder(std::filesystem::temp_directory_path(), false);
  }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  testing::TempDir dir_;
};

Workbook sample() {
  Workbook wb(1'767'225'600'000);
  Style header;
  header.bold = true;
  header.fill = 0xCCFBF1;
  const StyleId bold = wb.AddStyle(header);
  Sheet& s = wb.AddSheet("Siswa");
  s.Texts(0, 0, {"No", "Nomor peserta", "Nama"}, bold);
  s.Number(1, 0, 1);
  s.Text(1, 1, "007");
  s.Text(1, 2, "=1+1");
  s.Text(2, 2, "+62 812");
  s.Text(3, 2, "=HYPERLINK(\"http://x\")");
  s.Freeze(1, 0);
  wb.AddSheet("Petunjuk").Text(0, 0, "Cara mengisi");
  return wb;
}

TEST_F(WriterFolderTest, TextsStayTextsWhenReadBack) {
  auto bytes = sample().Bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  std::vector<Row> rows;
  Options opts;
  opts.sheetNames = {"Siswa"};
  opts.columns = 3;
  auto s = ReadRows(*bytes, opts, [&](Row&& r) -> Status {
    rows.push_back(std::move(r));
    return {};
  });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Text(1), "Nomor peserta");
  EXPECT_EQ(rows[1].cells[0].type, CellType::Number);
  EXPECT_EQ(rows[1].Text(1), "007");
  EXPECT_EQ(rows[1].cells[2].type, CellType::Text);
  EXPECT_EQ(rows[1].Text(2), "=1+1");
  EXPECT_EQ(rows[2].Text(2), "+62 812");
  EXPECT_EQ(rows[3].Text(2), "=HYPERLINK(\"http://x\")");
  auto names = SheetNames(*bytes);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"Siswa", "Petunjuk"}));
}

TEST_F(WriterFolderTest, ThePrivateFolderIsClosedAndGoneAfterSuccessAndFailure) {
  mode_t folderMode = 0, fileMode = 0;
  {
    // The seam sees the written file before it is read back: its folder and itself are private.
    fsfault::ScopedFault look([&](fsfault::Op, std::string_view path) {
      const std::filesystem::path file(path);
      struct stat st {};
      if (::stat(file.parent_path().c_str(), &st) == 0) folderMode = st.st_mode & 0777;
      if (::stat(file.c_str(), &st) == 0) fileMode = st.st_mode & 0777;
      return 0;
    });
    const mode_t old = ::umask(0);  // the file's mode must not depend on the process's umask
    auto ok = sample().Bytes();
    ::umask(old);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
  }
  EXPECT_EQ(folderMode, 0700u);
  EXPECT_EQ(fileMode, 0600u);
  EXPECT_EQ(entries(), 0u);

  // A full disk: the workbook fails with the system's reason and leaves nothing behind.
  fsfault::ScopedFault full([](fsfault::Op op, std::string_view) { return op == fsfault::Op::Write ? ENOSPC : 0; });
  auto failed = sample().Bytes();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "xlsx: menulis file: " + OSErrorText(ENOSPC));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(WriterFolderTest, EqualWorkbooksGiveEqualBytes) {
  auto a = sample().Bytes();
  auto b = sample().Bytes();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_LT(a->size(), 10'000u);
}

TEST_F(WriterFolderTest, LeftoversOfACrashAreRemovedWhenTheFolderIsSet) {
  std::filesystem::create_directories(dir_.path() / "xlsx-ABC123" / "inner");
  std::filesystem::create_directories(dir_.path() / "other");
  SetScratchFolder(dir_.path());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "xlsx-ABC123"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "other"));
}

}  // namespace
}  // namespace tavi::sheet
