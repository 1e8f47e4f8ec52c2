/*
 * Gathers one health sample from /proc files, getrusage and statvfs. Processor counters become
 * percentages by comparison with the previous readings, which HealthSampler keeps under its mutex.
 * HealthLog holds the latest sample and an hour of chart points, HealthLoop calls a tick on a
 * fixed schedule on its own thread, and the Write functions emit both as JSON with empty values as
 * null.
 */
#include "system/health.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavi::system {

namespace {

std::optional<std::string> readText(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int64_t fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// The value of "Key:" in a /proc file of "Key: value [kB]" lines, in bytes when it says kB.
std::optional<int64_t> procField(const std::string& text, std::string_view key) {
  // A line matches only when ':' follows the key directly, so "MemTotal" does not match
  // "MemTotalX:"; "MemTotal:  8000 kB" gives 8,192,000, and a matching line without a number gives
  // nullopt at once.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream v(line.substr(key.size() + 1));
    long long n = 0;
    std::string unit;
    if (!(v >> n)) return std::nullopt;
    v >> unit;
    return unit == "kB" ? n * 1024 : n;
  }
  return std::nullopt;
}

struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
  int cores = 0;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq steal (guest time is
// already inside user); idle counts idle and iowait. Cores are the "cpuN" lines.
std::optional<CpuTimes> readCpu(const std::string& procRoot) {
  // total sums only the fields read, at most eight, and fewer than four makes the line unusable;
  // "cpu  100 0 50 800 50" gives total 1000 and idle 850.
  auto text = readText(procRoot + "/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  CpuTimes t;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.starts_with("cpu ")) {
      std::istringstream f(line.substr(4));
      uint64_t v[8] = {};
      int n = 0;
      while (n < 8 && (f >> v[n])) ++n;
      if (n < 4) return std::nullopt;
      for (int i = 0; i < n; ++i) t.total += v[i];
      t.idle = v[3] + (n > 4 ? v[4] : 0);
      found = true;
    } else if (line.starts_with("cpu") && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3]))) {
      ++t.cores;
    }
  }
  if (!found) return std::nullopt;
  return t;
}

std::optional<int64_t> rusageNanos() {
  struct rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  auto ns = [](const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1'000'000'000 + tv.tv_usec * 1000LL; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Clamps before rounding, so a value outside 0..100 shows as the nearest end, e.g. 100.4 as 100.
double clampPercent(double v) { return OneDecimal(std::clamp(v, 0.0, 100.0)); }

void optional(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}
void optional(JsonWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

}  // namespace

// e.g. 12.36 gives trunc(124.1) = 124, so 12.4; 12.34 gives 12.3.
double OneDecimal(double v) { return std::trunc(v * 10 + 0.5) / 10; }

std::string Platform() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#else
  const char* arch = "unknown";
#endif
#if defined(_WIN32)
  return std::string("windows/") + arch;
#else
  return std::string("linux/") + arch;
#endif
}

HealthSampler::HealthSampler(int64_t startMono, HealthSources sources) : src_(std::move(sources)), startMono_(startMono) {
  if (!src_.processCpuNanos) src_.processCpuNanos = rusageNanos;
}

Health HealthSampler::Sample(const std::string& dataDir, int64_t now, int64_t mono) {
  Health h;
  h.at = now;
  h.platform = Platform();
  // Whole seconds, truncated; a mono before startMono_ gives 0 rather than a negative uptime.
  h.uptimeSec = std::max<int64_t>(0, (mono - startMono_) / 1'000'000'000);

  if (auto mem = readText(src_.procRoot + "/meminfo")) {
    h.memTotal = procField(*mem, "MemTotal");
    h.memAvailable = procField(*mem, "MemAvailable");
    // An available-memory reading of 0 is treated as unreadable, so HealthLog::Record leaves the
    // memory share empty instead of showing 100%.
    if (h.memAvailable && *h.memAvailable == 0) h.memAvailable.reset();
  }
  if (auto status = readText(src_.procRoot + "/self/status")) {
    h.taviMem = procField(*status, "VmRSS").value_or(0);
    h.threads = std::max<int64_t>(1, procField(*status, "Threads").value_or(1));
  }
  if (auto load = readText(src_.procRoot + "/loadavg")) {
    std::istringstream in(*load);
    double l = 0;
    if (in >> l) h.load1 = std::round(l * 100) / 100;
  }
  struct statvfs vfs{};
  if (::statvfs(dataDir.c_str(), &vfs) == 0) {
    h.diskTotal = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    h.diskFree = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  }
  const std::filesystem::path db = std::filesystem::path(dataDir) / "tavi.db";
  h.dbBytes = fileSize(db.string()) + fileSize(db.string() + "-wal");

  const auto cpu = readCpu(src_.procRoot);
  const auto proc = src_.processCpuNanos();
  // Falls back to the library's hardware thread count when /proc/stat lists no cpuN lines, and
  // never goes below 1, which keeps the division for taviCpu defined.
  h.cores = cpu && cpu->cores > 0 ? cpu->cores : std::max(1u, std::thread::hardware_concurrency());

  // The previous readings are shared between calls, so they are read and replaced under mu_; the
  // file reads above stay outside it.
  std::lock_guard lock(mu_);
  if (havePrev_) {
    if (cpu && cpu->total > prevTotal_) {
      // Busy share is 1 minus the idle delta over the total delta, and min keeps the unsigned
      // subtraction from wrapping if idle went down; previous idle 800 and total 1000, now 950 and
      // 1200, gives 150 of 200 idle, so 25.0%.
      const double idle = static_cast<double>(cpu->idle - std::min(cpu->idle, prevIdle_));
      h.cpuPercent = clampPercent((1 - idle / static_cast<double>(cpu->total - prevTotal_)) * 100);
    }
    if (proc && prevProc_ && mono > prevMono_) {
      // Processor nanoseconds per elapsed nanosecond is the share of one core, and dividing by
      // cores gives the share of the machine: 1e9 ns used over 5e9 ns on 4 cores is 0.2 / 4, so
      // 5.0%.
      const double share = static_cast<double>(*proc - *prevProc_) / static_cast<double>(mono - prevMono_);
      h.taviCpu = clampPercent(share / static_cast<double>(h.cores) * 100);
    }
  }
  // A reading that failed leaves its stored counterpart as it was, so the next good reading is
  // compared with the last good one.
  if (cpu) {
    prevIdle_ = cpu->idle;
    prevTotal_ = cpu->total;
  }
  if (proc) prevProc_ = proc;
  prevMono_ = mono;
  havePrev_ = true;
  return h;
}

void HealthLog::Record(const Health& h, int64_t online, int64_t saves, std::optional<double> p95Ms) {
  HealthPoint p;
  p.at = h.at;
  p.online = online;
  p.saves = saves;
  p.p95Ms = p95Ms;
  p.cpu = h.cpuPercent;
  p.taviCpu = h.taviCpu;
  // e.g. 8 GiB total and 2 GiB available give 75.0; without both values, or with a total of 0, mem
  // stays empty.
  if (h.memTotal && h.memAvailable && *h.memTotal > 0) {
    p.mem = OneDecimal((1 - static_cast<double>(*h.memAvailable) / static_cast<double>(*h.memTotal)) * 100);
  }
  std::lock_guard lock(mu_);
  latest_ = h;
  points_.push_back(p);
  while (!points_.empty() && h.at - points_.front().at > HealthKeepMillis) points_.pop_front();
}

bool HealthLog::Empty() const {
  std::lock_guard lock(mu_);
  return points_.empty();
}

std::pair<Health, std::vector<HealthPoint>> HealthLog::Since(int64_t since) const {
  std::lock_guard lock(mu_);
  std::vector<HealthPoint> out;
  for (const auto& p : points_) {
    if (p.at > since) out.push_back(p);
  }
  return {latest_, std::move(out)};
}

void HealthLoop::Start(std::function<void()> tick, std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  // A second Start, or any Start after Stop, does nothing; stopping_ is never cleared, so a
  // stopped loop cannot be restarted.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this, tick = std::move(tick), every] {
    std::unique_lock l(mu_);
    auto next = std::chrono::steady_clock::now() + every;
    for (;;) {
      if (cv_.wait_until(l, next, [this] { return stopping_; })) return;
      // The deadline advances from the previous deadline, not from the end of tick, so slow ticks
      // do not shift the schedule; a tick longer than the interval makes the next wait return at
      // once.
      next += every;
      // tick runs without mu_, so Stop can set stopping_ meanwhile and then waits in join for that
      // tick to finish.
      l.unlock();
      tick();
      l.lock();
    }
  });
}

void HealthLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriteHealth(JsonWriter& w, const Health& h) {
  w.beginObject();
  w.field("at", h.at);
  optional(w, "cpu_percent", h.cpuPercent);
  optional(w, "tavi_cpu", h.taviCpu);
  optional(w, "load1", h.load1);
  w.field("cores", h.cores);
  optional(w, "mem_total", h.memTotal);
  optional(w, "mem_available", h.memAvailable);
  w.field("tavi_mem", h.taviMem);
  optional(w, "disk_total", h.diskTotal);
  optional(w, "disk_free", h.diskFree);
  w.field("db_bytes", h.dbBytes).field("threads", h.threads).field("uptime_sec", h.uptimeSec);
  w.field("platform", h.platform);
  w.endObject();
}

void WriteHealthPoint(JsonWriter& w, const HealthPoint& p) {
  w.beginObject().field("at", p.at).field("online", p.online).field("saves", p.saves);
  optional(w, "p95_ms", p.p95Ms);
  optional(w, "cpu", p.cpu);
  optional(w, "tavi_cpu", p.taviCpu);
  optional(w, "mem", p.mem);
  w.endObject();
}

}  // namespace tavi::system
