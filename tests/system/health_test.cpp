/*
 * Checks the health sampling parts against a fake /proc tree and a temporary data directory.
 * HealthSampler turns two successive readings into processor shares. HealthLog keeps a rolling
 * window of points and answers what is newer than a given time. HealthLoop must join its thread on
 * Stop, and OneDecimal rounds figures. The sampler reads the computer's figures under the root it
 * is given and the process's processor time from the supplied callback, so the first test drives
 * both by rewriting files and a captured variable between samples.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "base/json.h"
#include "support/temp_dir.h"
#include "system/health.h"

namespace tavi::system {
namespace {

namespace fs = std::filesystem;

// A made-up /proc: the computer's processor times, memory, the process's status and load.
class FakeProc {
 public:
  // The sampler reads stat, meminfo, self/status and loadavg under this root, so all four start
  // with known values before any sample is taken.
  FakeProc() {
    fs::create_directories(root_ / "self");
    setCpu(1000, 800);
    write("meminfo", "MemTotal:       8000000 kB\nMemFree:  100 kB\nMemAvailable:   2000000 kB\n");
    write("self/status", "Name:\ttavi\nVmRSS:\t  51200 kB\nThreads:\t17\n");
    write("loadavg", "0.57 0.40 0.30 1/200 1234\n");
  }
  // Total and idle jiffies spread over the fields of the first line, two processors.
  void setCpu(uint64_t total, uint64_t idle) {
    // Busy time is split over the user and system fields, and idle over the idle and iowait fields
    // (idle - 10 and 10); for example, 1000 and 800 write 100 0 100 790 10, and the expected
    // shares hold only if both of the last two count as idle.
    const uint64_t busy = total - idle;
    write("stat", fmt::format("cpu  {} 0 {} {} {} 0 0 0 0 0\ncpu0 1 1 1 1\ncpu1 1 1 1 1\nintr 5\n", busy / 2,
                              busy - busy / 2, idle - 10, 10));
  }
  // The temporary stream truncates, so each call replaces the file whole.
  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }
  std::string root() const { return root_.str(); }

 private:
  testing::TempDir root_;
};

TEST(HealthSampler, SharesOfTheComputerAndTheProcessOverTheSameClock) {
  FakeProc proc;
  testing::TempDir data;
  std::ofstream(data / "tavi.db") << std::string(1000, 'x');
  int64_t processNanos = 0;
  // A start time of 0 makes uptimeSec the sample's millisecond time divided by 1000, so 1'000
  // gives 1 and 6'000 gives 6.
  HealthSampler s(0, HealthSources{proc.root(), [&] { return std::optional<int64_t>(processNanos); }});

  // The first sample has no earlier reading to compare with, so both processor shares stay empty.
  Health first = s.Sample(data.str(), 1'000, 1'000'000'000);
  EXPECT_FALSE(first.cpuPercent.has_value());
  EXPECT_FALSE(first.taviCpu.has_value());
  // Only the cpu0 and cpu1 lines count as cores; the summed cpu line does not.
  EXPECT_EQ(first.cores, 2);
  // meminfo and VmRSS figures are kB times 1024: 8,000,000 kB is 8,192,000,000 bytes, and 51,200
  // kB is 52,428,800.
  EXPECT_EQ(first.memTotal, 8'192'000'000);
  EXPECT_EQ(first.memAvailable, 2'048'000'000);
  EXPECT_EQ(first.taviMem, 52'428'800);
  EXPECT_EQ(first.threads, 17);
  EXPECT_EQ(first.load1, 0.57);
  EXPECT_EQ(first.dbBytes, 1000);  // no tavi.db-wal: nothing added
  EXPECT_EQ(first.uptimeSec, 1);
  EXPECT_TRUE(first.diskTotal.has_value() && first.diskFree.has_value());
  EXPECT_EQ(first.platform.substr(0, 6), "linux/");

  // 5 s later: 400 of 1000 jiffies busy; the process used 2.5 s of processor time on 2 cores.
  proc.setCpu(2000, 1400);
  // Computer: 1000 more jiffies in total, of which 600 are idle, so 400 of 1000 are busy, which is
  // 40%. Process: 2.5 s over 5 s of wall time on 2 cores (10 s) is 25%.
  processNanos = 2'500'000'000;
  // The WAL's 24 bytes are added to the database's 1000, giving 1024.
  std::ofstream(data / "tavi.db-wal") << std::string(24, 'w');
  Health second = s.Sample(data.str(), 6'000, 6'000'000'000);
  EXPECT_EQ(second.cpuPercent, 40.0);
  EXPECT_EQ(second.taviCpu, 25.0);
  EXPECT_EQ(second.dbBytes, 1024);
  EXPECT_EQ(second.uptimeSec, 6);

  // An unreadable /proc/stat leaves the computer's share empty; memory with nothing available
  // reads as unknown.
  fs::remove(fs::path(proc.root()) / "stat");
  proc.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 0 kB\n");
  Health third = s.Sample(data.str(), 11'000, 11'000'000'000);
  EXPECT_FALSE(third.cpuPercent.has_value());
  // The process share still comes out, as 0.0, because the callback's time did not change, even
  // though stat is gone.
  EXPECT_EQ(third.taviCpu, 0.0);
  EXPECT_FALSE(third.memAvailable.has_value());
}

TEST(HealthLog, KeepsAnHourAndAnswersWhatIsNewerThanSince) {
  HealthLog log;
  EXPECT_TRUE(log.Empty());
  Health h;
  h.memTotal = 1000;
  h.memAvailable = 333;
  for (int64_t at : {1'000, 6'000, 11'000}) {
    h.at = at;
    // After the health come the online count, the saves and the p95 in ms, as the JSON below names
    // them. The middle point has 0 saves and no p95.
    log.Record(h, 3, at == 6'000 ? 0 : 7, at == 6'000 ? std::nullopt : std::optional<double>(12.5));
  }
  // Since returns the newest health together with the points strictly newer than its argument, so
  // 6'000 itself is left out.
  auto [latest, points] = log.Since(6'000);
  EXPECT_EQ(latest.at, 11'000);
  ASSERT_EQ(points.size(), 1u);
  // mem is the used share of the total: (1000 - 333) / 1000 is 66.7%.
  EXPECT_EQ(points[0].mem, 66.7);
  EXPECT_EQ(points[0].saves, 7);
  EXPECT_TRUE(log.Since(11'000).second.empty());

  // The JSON below shows this at as 3601001, so HealthKeepMillis is 3,600,000. The point at 1'000
  // is now more than that behind the newest one and is dropped, which leaves 6'000, 11'000 and
  // this one.
  h.at = 1'000 + HealthKeepMillis + 1;
  log.Record(h, 0, 0, std::nullopt);
  points = log.Since(0).second;
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points.front().at, 6'000);

  JsonWriter w;
  WriteHealthPoint(w, log.Since(11'000).second[0]);
  // Fields never set on the health and a missing p95 come out as null.
  EXPECT_EQ(w.str(), R"({"at":3601001,"online":0,"saves":0,"p95_ms":null,"cpu":null,"tavi_cpu":null,"mem":66.7})");
}

TEST(HealthLoop, StopsAndJoinsBeforeItsStateGoes) {
  std::atomic<int> ticks{0};
  {
    auto counter = std::make_unique<int>(0);
    HealthLoop loop;
    loop.Start([&] { ++*counter; ++ticks; }, std::chrono::milliseconds(1));
    while (ticks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loop.Stop();
    const int seen = ticks.load();
    // Freeing the counter turns any tick after Stop into a use of freed memory, and the count
    // check below also catches any tick that ran.
    counter.reset();  // no tick may run after Stop returned
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ticks.load(), seen);
  }
}

TEST(HealthMath, OneDecimalRoundsHalfUp) {
  EXPECT_EQ(OneDecimal(12.34), 12.3);
  // 12.35 is not exact in binary, yet it must still round up to 12.4.
  EXPECT_EQ(OneDecimal(12.35), 12.4);
  EXPECT_EQ(OneDecimal(0), 0);
}

}  // namespace
}  // namespace tavi::system
