// Server health: every 5 seconds the computer's and the process's processor use, memory, the data
// folder's disk, the database's size, students online and how fast answer saves are acknowledged,
// kept for one hour in memory for the health page. Nothing is stored in the database.
//
// On Linux the figures come from /proc/stat (processor times of the computer), getrusage (the
// process's processor time), /proc/meminfo, /proc/self/status (resident memory and threads),
// /proc/loadavg, and statvfs of the data folder. Processor shares are deltas between two samples:
// the computer's from its idle and total times, the process's from its processor time over the
// elapsed time of a monotonic clock, both in nanoseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace tavi::system {

inline constexpr int64_t HealthEveryMillis = 5000;
inline constexpr int64_t HealthKeepMillis = 3'600'000;

// One sample of the computer and the process.
struct Health {
  int64_t at = 0;
  std::optional<double> cpuPercent;  // the computer, since the previous sample, 0..100
  std::optional<double> taviCpu;     // this process, as a share of all logical processors
  std::optional<double> load1;
  int64_t cores = 1;
  std::optional<int64_t> memTotal;
  std::optional<int64_t> memAvailable;
  int64_t taviMem = 0;  // resident memory of the process
  std::optional<int64_t> diskTotal;
  std::optional<int64_t> diskFree;  // bytes free for this user
  int64_t dbBytes = 0;              // tavi.db + tavi.db-wal
  int64_t threads = 1;
  int64_t uptimeSec = 0;
  std::string platform;
};

// Where the sampler reads the system. Tests give a folder of made-up proc files and their own
// process clock.
struct HealthSources {
  std::string procRoot = "/proc";
  // The process's processor time (user + system) in nanoseconds; nullopt when it cannot be read.
  std::function<std::optional<int64_t>()> processCpuNanos;
};

// The platform this program was built for: "linux/amd64", "linux/arm64", ...
std::string Platform();

class HealthSampler {
 public:
  // `startMono` is the monotonic time (ns) of the server's start, for the uptime.
  explicit HealthSampler(int64_t startMono, HealthSources sources = {});

  // A sample at `now` (Unix ms, the sample's "at") and `mono` (monotonic ns, for the deltas).
  // The first sample has no processor shares; a source that cannot be read leaves its fields
  // empty (the processor readings then stay as they were for the next delta).
  Health Sample(const std::string& dataDir, int64_t now, int64_t mono);

 private:
  HealthSources src_;
  int64_t startMono_;
  std::mutex mu_;
  bool havePrev_ = false;
  int64_t prevMono_ = 0;
  uint64_t prevIdle_ = 0;
  uint64_t prevTotal_ = 0;
  std::optional<int64_t> prevProc_;
};

// One point of the health charts.
struct HealthPoint {
  int64_t at = 0;
  int64_t online = 0;
  int64_t saves = 0;
  std::optional<double> p95Ms;
  std::optional<double> cpu;
  std::optional<double> taviCpu;
  std::optional<double> mem;  // % of physical memory in use
};

// The last hour of points and the latest sample.
class HealthLog {
 public:
  // Stores `h` as the latest sample and appends its point; drops points older than an hour.
  void Record(const Health& h, int64_t online, int64_t saves, std::optional<double> p95Ms);
  bool Empty() const;
  // The latest sample and the points with "at" greater than `since`, oldest first.
  std::pair<Health, std::vector<HealthPoint>> Since(int64_t since) const;

 private:
  mutable std::mutex mu_;
  Health latest_;
  std::deque<HealthPoint> points_;
};

// A loop that calls `tick` every interval on its own thread until Stop, which wakes it and joins
// it; the owner stops it before the state `tick` reads is destroyed (the destructor stops too).
class HealthLoop {
 public:
  HealthLoop() = default;
  ~HealthLoop() { Stop(); }
  HealthLoop(const HealthLoop&) = delete;
  HealthLoop& operator=(const HealthLoop&) = delete;
  void Start(std::function<void()> tick, std::chrono::milliseconds every = std::chrono::milliseconds(HealthEveryMillis));
  void Stop();

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// One decimal, rounded half up: trunc(10 * v + 0.5) / 10.
double OneDecimal(double v);

// {"at", "cpu_percent", "tavi_cpu", "load1", "cores", "mem_total", "mem_available", "tavi_mem",
//  "disk_total", "disk_free", "db_bytes", "threads", "uptime_sec", "platform"}.
void WriteHealth(JsonWriter& w, const Health& h);
// {"at", "online", "saves", "p95_ms", "cpu", "tavi_cpu", "mem"}.
void WriteHealthPoint(JsonWriter& w, const HealthPoint& p);

}  // namespace tavi::system
