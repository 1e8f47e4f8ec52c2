/*
 * Checks that OpenLogFile moves an oversized tavi.log to tavi.log.1, replacing the file already
 * there, and starts a new log, while a small log is kept and appended to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "system/logfile.h"

namespace tavi::system {
namespace {

TEST(LogFile, ALargeLogIsSetAsideAtStart) {
  testing::TempDir dir;
  {
    std::ofstream big(dir / "tavi.log", std::ios::binary);
    big << std::string(11 * 1000 * 1000, 'x');
  }
  std::ofstream(dir / "tavi.log.1") << "yang lama sekali";
  std::FILE* f = OpenLogFile(dir.str());
  ASSERT_NE(f, nullptr);
  std::fputs("baris baru\n", f);
  std::fclose(f);
  // The old tavi.log.1 now has the 11,000,000 bytes of the moved log, and the new tavi.log holds
  // only the 11-byte line.
  EXPECT_EQ(std::filesystem::file_size(dir / "tavi.log.1"), 11u * 1000 * 1000);
  EXPECT_EQ(std::filesystem::file_size(dir / "tavi.log"), 11u);

  // A small log is appended to.
  f = OpenLogFile(dir.str());
  std::fputs("lagi\n", f);
  std::fclose(f);
  // 11 + 5 bytes: the small log was kept and the new line appended.
  EXPECT_EQ(std::filesystem::file_size(dir / "tavi.log"), 16u);
}

}  // namespace
}  // namespace tavi::system
