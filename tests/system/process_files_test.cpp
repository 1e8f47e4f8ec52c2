/*
 * Tests the files and guards around a running server: the run file that records pid, address and
 * start time, the check for a stale run file, hints for listen errors, the data directory lock,
 * and the background job runner. Each test works in its own temporary directory, so the files
 * named in it start absent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/temp_dir.h"
#include "system/datalock.h"
#include "system/jobs.h"
#include "system/runfile.h"

namespace tavi::system {
namespace {

TEST(RunFile, WriteReadRemove) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteRunFile(dir.str(), ":8080", 1700000000000).has_value());
  // No tavi.run.tmp may be left behind once the write returns.
  EXPECT_FALSE(std::filesystem::exists(dir / "tavi.run.tmp"));
  auto info = ReadRunFile(dir.str());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->addr, ":8080");
  EXPECT_EQ(info->startedAt, 1700000000000);
  // The pid is filled in by the writer itself, not passed by the caller.
  EXPECT_GT(info->pid, 0);
  ASSERT_TRUE(RemoveRunFile(dir.str()).has_value());
  EXPECT_FALSE(ReadRunFile(dir.str()).has_value());
  EXPECT_TRUE(RemoveRunFile(dir.str()).has_value());  // a missing file is no error
}

TEST(RunFile, UnusableContentIsNotFound) {
  testing::TempDir dir;
  // Each content fails in a different way: not JSON, an empty addr, and a pid that is a string
  // with no started_at.
  for (const char* content : {"bukan json", R"({"pid":1,"addr":"","started_at":2})", R"({"pid":"x","addr":":80"})"}) {
    std::ofstream(dir / "tavi.run") << content;
    EXPECT_FALSE(ReadRunFile(dir.str()).has_value()) << content;
  }
}

TEST(RunFile, StaleRunFileIsReportedAndNotRunning) {
  testing::TempDir dir;
  // Nothing listens on port 1 of the loopback.
  ASSERT_TRUE(WriteRunFile(dir.str(), "127.0.0.1:1", 1).has_value());
  ::testing::internal::CaptureStdout();
  auto r = RunningServer(dir.str(), "127.0.0.1:1");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.running);
  // Besides reporting not running, the stale record must print exactly this one note to stdout.
  EXPECT_EQ(out,
            "Catatan: tavi.run menyebut server di 127.0.0.1:1, tetapi tidak menjawab (server sebelumnya mati "
            "mendadak). Lanjut.\n");
}

TEST(ListenHint, RecognisesPortInUseAndPermission) {
  EXPECT_EQ(ListenHint("listen tcp :8080: bind: Address already in use", ":8080"),
            "Port 8080 sedang dipakai program lain (mungkin TAVI CBT yang masih berjalan, atau web server lain).\n"
            "  - Tutup program itu, atau\n"
            "  - jalankan di port lain: tavi -addr :9000  (siswa membuka http://IP:9000)");
  EXPECT_NE(ListenHint("bind: Permission denied", ":80").find("Tidak ada izin memakai port 80.\n"), std::string::npos);
  EXPECT_NE(ListenHint("bind: Permission denied", ":80").find("tavi -addr :8080"), std::string::npos);
  // Errors that are neither address in use nor permission denied give an empty hint.
  EXPECT_EQ(ListenHint("no such host", ":80"), "");
}

TEST(DataDirLock, SecondOwnerIsRefusedUntilTheFirstLetsGo) {
  testing::TempDir dir;
  auto first = DataDirLock::Acquire(dir.str());
  ASSERT_TRUE(first.has_value());
  auto second = DataDirLock::Acquire(dir.str());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrDataDirInUse));
  { auto gone = std::move(*first); }
  EXPECT_TRUE(DataDirLock::Acquire(dir.str()).has_value());
}

TEST(BackgroundJobs, JobsRunInOrderAndAnErrorDoesNotStopTheOthers) {
  BackgroundJobs jobs;
  std::vector<std::string> ran;
  // Each job is a function of the tick time plus a success format and a failure format.
  jobs.Add({[&](int64_t) -> Result<int64_t> { ran.push_back("a"); return Fail(Error("rusak")); }, "a {}", "gagal a: {}"});
  jobs.Add({[&](int64_t now) -> Result<int64_t> { ran.push_back("b" + std::to_string(now)); return 2; }, "b {}", "gagal b: {}"});
  // a fails and b still runs after it, and both get the tick's time of 7.
  jobs.Tick(7);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b7"}));
}

TEST(BackgroundJobs, OneBackupAtATimeAndStopWaitsForIt) {
  BackgroundJobs jobs;
  std::atomic<int> started{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  jobs.SetBackup([&](int64_t, const std::atomic<bool>&) -> Result<BackupOutcome> {
    ++started;
    released.wait();
    return BackupOutcome{};
  });
  // The backup blocks until release, yet Tick returns with it still running, so the backup runs
  // off the calling thread.
  jobs.Tick(1);
  jobs.Tick(2);  // the first backup still runs: this tick skips it
  EXPECT_TRUE(jobs.BackupRunning());
  release.set_value();
  // Stop returns only after the running backup has finished, so afterwards only one start is
  // counted and BackupRunning is false.
  jobs.Stop();
  EXPECT_EQ(started.load(), 1);
  EXPECT_FALSE(jobs.BackupRunning());
}

}  // namespace
}  // namespace tavi::system
