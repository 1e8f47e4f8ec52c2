// school_sim: an exam morning against a release build, played by simulated students who speak the
// student app's protocol with its timings (bench/school.h). It starts the server itself on a fresh
// data folder, seeds the exam, lets the proctor open the rooms, and runs one scenario:
//
//   storm     -students N arrive within -window S (log in, wait, start with the room token, paper,
//             official answers, manifest, images); the time until the last paper, against the
//             bcrypt bound (N × one cost-8 hash ÷ cores), the hash timed before and after.
//   hour      -students N arrive within -window S and work (an answer change every 20–40 s, one in
//             ten writing an essay, Wi-Fi dropping now and then, lost responses); after they all
//             work, -seconds D are measured; then everybody finishes and what the database kept
//             is checked. With -preload, the server runs with that LD_PRELOAD (bench/slow_fsync).
//   powercut  hour, with the server killed (SIGKILL) every -kill-every S during the D seconds and
//             started again; then everybody finishes and the database is checked: every
//             acknowledged item in answer_log, official answers at the highest number sent,
//             server numbers without gaps, PRAGMA integrity_check.
//   watch     hour with -watchers proctors, each of its own room, holding the live event stream
//             open and reloading the room's student list every -list-every S; the push gaps,
//             the summary computation's time (the server's own function, run every 2 s against
//             the live database), heartbeat and list latencies, server CPU and memory.
//   batches   -students N open their attempts (not measured), then -clients C devices send
//             answer batches of 5 items back to back for -seconds D, each client for its own tenth
//             of the students in turn: batches per second, latency, fsyncs, server CPU and memory;
//             then what the database kept is checked.
//   starts    -students N log in (not measured), then all start with the room token and download
//             their paper and official answers at once: the time until the last paper arrived.
//   ceiling   -step more students every level (each measured -seconds D) until the p99 answer
//             save passes -p99-limit ms or a request fails, or -students N work.
//
//   school_sim -tavi build/bench/tavi -data /tmp/x -port 18932 -scenario hour -students 2000
//
// Prints Markdown tables (bench/README.md keeps the latest). Exit status 1 when something the
// scenario promises did not hold (failed requests in hour, lost items in powercut...).
#include <crypt.h>
#include <dirent.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <sstream>

#include "load_common.h"
#include "school.h"
#include "watchers.h"

namespace {

using namespace tavi::bench;

struct Options {
  std::string tavi = "build/bench/tavi";
  std::string data;
  int port = 18932;
  std::string preload;
  std::string cpus;
  std::string scenario = "hour";
  int students = 2000;
  int window = 60;
  int seconds = 300;
  int killEvery = 20;
  int step = 1000;
  double p99Limit = 100;
  double lost = 0.01;
  double dropout = 0.02;
  int watchers = 40;
  int listEvery = 3;  // the monitor page reads its rows again on every push
  int clients = 200;
  int streams = 0;  // batches: proctors' live streams held open meanwhile
};

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr,
               "%s\nusage: school_sim -data DIR [-tavi BIN] [-port N] [-preload LIB] [-server-cpus LIST] -scenario storm|hour|powercut|ceiling|watch|batches|starts\n"
               "                  [-students N] [-window S] [-seconds S] [-kill-every S] [-step N] [-p99-limit MS]\n"
               "                  [-lost FRACTION] [-dropout PER_MINUTE] [-watchers N] [-list-every S] [-clients N] [-streams N]\n",
               msg.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (a.size() > 1 && a[0] == '-' && a[1] == '-') a.erase(0, 1);
    std::string v;
    if (auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else {
      if (i + 1 >= argc) usage("flag needs an argument: " + a);
      v = argv[++i];
    }
    if (a == "-tavi") o.tavi = v;
    else if (a == "-data") o.data = v;
    else if (a == "-port") o.port = std::stoi(v);
    else if (a == "-preload") o.preload = v;
    else if (a == "-server-cpus") o.cpus = v;
    else if (a == "-scenario") o.scenario = v;
    else if (a == "-students") o.students = std::stoi(v);
    else if (a == "-window") o.window = std::stoi(v);
    else if (a == "-seconds") o.seconds = std::stoi(v);
    else if (a == "-kill-every") o.killEvery = std::stoi(v);
    else if (a == "-step") o.step = std::stoi(v);
    else if (a == "-p99-limit") o.p99Limit = std::stod(v);
    else if (a == "-lost") o.lost = std::stod(v);
    else if (a == "-dropout") o.dropout = std::stod(v);
    else if (a == "-watchers") o.watchers = std::stoi(v);
    else if (a == "-list-every") o.listEvery = std::stoi(v);
    else if (a == "-clients") o.clients = std::stoi(v);
    else if (a == "-streams") o.streams = std::stoi(v);
    else usage("flag provided but not defined: " + a);
  }
  if (o.data.empty()) usage("-data is required");
  if (o.scenario != "storm" && o.scenario != "hour" && o.scenario != "powercut" && o.scenario != "ceiling" &&
      o.scenario != "watch" && o.scenario != "batches" && o.scenario != "starts") {
    usage("unknown scenario " + o.scenario);
  }
  return o;
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Times of one cost-8 bcrypt hash on this machine now, in milliseconds (one thread), added to `ms`.
void timeBcryptCost8(std::vector<double>& ms, int count) {
  auto data = std::make_unique<crypt_data>();
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    std::memset(data.get(), 0, sizeof(crypt_data));
    crypt_r("bench123", kPasswordHash, data.get());
    ms.push_back(MillisBetween(t0, Clock::now()));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- readings of the server while a window is measured

using tavi::bench::ProcessCPUSeconds;

// A field of /proc/<pid>/status ("" when unreadable).
std::string statusField(int pid, const std::string& key) {
  std::string v = tavi::bench::ProcessStatus(pid, key);
  return v == "?" ? "" : v;
}

int openFiles(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;
}

// perf counts the server's fsync and fdatasync calls for a number of seconds.
class FsyncCounter {
 public:
  void Start(int pid, int seconds) {
    seconds_ = seconds;
    std::string cmd = "perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync -p " +
                      std::to_string(pid) + " sleep " + std::to_string(seconds) + " 2>&1";
    pipe_ = popen(cmd.c_str(), "r");
  }
  // Calls per second, or -1 when perf could not count them.
  double PerSecond() {
    if (pipe_ == nullptr) return -1;
    char line[512];
    double total = 0;
    bool counted = false;
    while (std::fgets(line, sizeof line, pipe_) != nullptr) {
      if (std::strstr(line, "sys_enter_f") == nullptr) continue;
      char* end = nullptr;
      double n = std::strtod(line, &end);
      if (end != line) {
        total += n;
        counted = true;
      }
    }
    pclose(pipe_);
    pipe_ = nullptr;
    return counted ? total / seconds_ : -1;
  }

 private:
  FILE* pipe_ = nullptr;
  int seconds_ = 1;
};

// CPU of the server, of this simulator and of everything else on the machine, the server's peak
// memory and descriptors, over one measured window.
class Window {
 public:
  Window(ServerProc& server) : server_(server) {}
  void Begin(bool countFsyncs, int seconds) {
    t0_ = Clock::now();
    pid_ = server_.Pid();
    server0_ = ProcessCPUSeconds(pid_);
    lastPid_ = pid_;
    lastCPU_ = server0_;
    earlierCPU_ = 0;
    self0_ = SelfCPUSeconds();
    machine0_ = MachineBusySeconds();
    rssMaxKB_ = 0;
    fdsMax_ = 0;
    sampling_ = true;
    sampler_ = std::thread([this] {
      while (sampling_) {
        const int pid = server_.Pid();
        notePid(pid);
        if (pid > 0) {
          long kb = std::atol(statusField(pid, "VmRSS").c_str());
          rssMaxKB_ = std::max(rssMaxKB_.load(), kb);
          fdsMax_ = std::max(fdsMax_.load(), openFiles(pid));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    if (countFsyncs) fsyncs_.Start(pid_, seconds);
  }
  void End() {
    seconds_ = MillisBetween(t0_, Clock::now()) / 1000;
    notePid(server_.Pid());
    serverCPU_ = earlierCPU_ + lastCPU_ - server0_;
    selfCPU_ = SelfCPUSeconds() - self0_;
    machineCPU_ = MachineBusySeconds() - machine0_;
    sampling_ = false;
    sampler_.join();
    fsyncsPerSecond_ = fsyncs_.PerSecond();
  }
  double Seconds() const { return seconds_; }
  // Percentages of the whole machine (all cores).
  double ServerShare() const { return 100 * serverCPU_ / seconds_ / cores(); }
  double SelfShare() const { return 100 * selfCPU_ / seconds_ / cores(); }
  double OthersShare() const { return std::max(0.0, 100 * (machineCPU_ - serverCPU_ - selfCPU_) / seconds_ / cores()); }
  double RssMB() const { return static_cast<double>(rssMaxKB_) / 1024; }
  int Fds() const { return fdsMax_; }
  double FsyncsPerSecond() const { return fsyncsPerSecond_; }
  void Print(const std::array<RouteTotals, RCount>& routes) const {
    long writes = 0;
    for (Route r : {RLogin, RStart, RAnswers, RFinish}) writes += routes[r].ok;
    std::printf("\n| measure | value |\n|---|---:|\n");
    std::printf("| window | %.0f s |\n", seconds_);
    std::printf("| server CPU (share of %d cores) | %.1f %% |\n", static_cast<int>(cores()), ServerShare());
    std::printf("| simulator CPU | %.1f %% |\n", SelfShare());
    std::printf("| everything else on the machine | %.1f %% |\n", OthersShare());
    std::printf("| server peak RSS (sampled; VmHWM) | %.0f MB (%s) |\n", RssMB(),
                statusField(server_.Pid(), "VmHWM").c_str());
    std::printf("| server open descriptors (max) | %d |\n", fdsMax_.load());
    std::printf("| write requests (login, start, answers, finish) | %.1f /s |\n", static_cast<double>(writes) / seconds_);
    if (fsyncsPerSecond_ >= 0) std::printf("| fsync + fdatasync | %.1f /s |\n", fsyncsPerSecond_);
    else std::printf("| fsync + fdatasync | not counted |\n");
  }

 private:
  static double cores() { return static_cast<double>(std::thread::hardware_concurrency()); }
  // The server's CPU across restarts: a killed process's last reading is kept.
  void notePid(int pid) {
    std::lock_guard lock(mu_);
    if (pid <= 0) return;
    if (pid != lastPid_) {
      earlierCPU_ += lastCPU_;
      lastPid_ = pid;
      lastCPU_ = 0;
    }
    lastCPU_ = std::max(lastCPU_, ProcessCPUSeconds(pid));
  }
  std::mutex mu_;
  int lastPid_ = 0;
  double lastCPU_ = 0, earlierCPU_ = 0;
  ServerProc& server_;
  Clock::time_point t0_;
  int pid_ = 0;
  double server0_ = 0, self0_ = 0, machine0_ = 0;
  double seconds_ = 1, serverCPU_ = 0, selfCPU_ = 0, machineCPU_ = 0, fsyncsPerSecond_ = -1;
  std::atomic<long> rssMaxKB_{0};
  std::atomic<int> fdsMax_{0};
  std::atomic<bool> sampling_{false};
  std::thread sampler_;
  FsyncCounter fsyncs_;
};

// ---- the school

class Morning {
 public:
  explicit Morning(const Options& o)
      : o_(o), server_(ServerSetup{o.tavi, o.data, o.port, o.preload, o.cpus}), proctor_(o.port) {
    school_.port = o.port;
    school_.proctor = &proctor_;
    school_.how.lostResponse = o.lost;
    school_.how.dropoutPerMinute = o.dropout;
  }

  bool Setup(int seeded, bool proctorPerRoom) {
    std::string error;
    if (!server_.Start(&error)) return fail("server: " + error);
    SeedOptions seed;
    seed.students = seeded;
    seed.proctorPerRoom = proctorPerRoom;
    if (!Seed(o_.data, seed, &error)) return fail("seed: " + error);
    if (!proctor_.OpenRooms(&error)) return fail(error);
    std::printf("server pid %d on port %d%s%s, %d students seeded, %u cores shared by server, simulator and others\n",
                server_.Pid(), o_.port, o_.preload.empty() ? "" : (" with LD_PRELOAD=" + o_.preload).c_str(),
                o_.cpus.empty() ? "" : (", pinned to CPU " + o_.cpus).c_str(), seeded,
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    return true;
  }

  // Students [from, to) arrive spread over `window` seconds; `work` makes them work (and finish
  // when told) after their paper is open.
  void Arrive(int from, int to, int window, bool work) {
    const auto t0 = Clock::now();
    for (int i = from; i < to; ++i) {
      students_.push_back(std::make_unique<Student>(school_, i, 7919ull * static_cast<uint64_t>(i) + 1));
      Student* s = students_.back().get();
      const auto at = t0 + std::chrono::milliseconds(to - from > 1 ? static_cast<int64_t>(window) * 1000 * (i - from) /
                                                                         (to - from - 1)
                                                                   : 0);
      threads_.emplace_back([this, s, at, work] {
        std::this_thread::sleep_until(at);
        const bool opened = s->Arrive();
        ++arrived_;
        if (opened) ++opened_;
        if (opened && work && s->WorkAndFinish()) ++finished_;
      });
    }
  }

  // Waits until every student that arrived has an open attempt (or gave up).
  void WaitArrived(size_t n) {
    while (arrived_ < n) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  void FinishAll() {
    school_.finishNow = true;
    for (auto& t : threads_) t.Join();
    threads_.clear();
  }
  void AbortAll() {
    school_.abort = true;
    FinishAll();
  }

  int Storm();
  int Hour(bool powerCut);
  int Ceiling();
  int Watch();
  int Batches();
  int Starts();

 private:
  bool fail(const std::string& what) {
    std::fprintf(stderr, "school_sim: %s\n", what.c_str());
    return false;
  }

  // Everybody finishes; the finish phase's table, then the server stops and the database is
  // checked. Returns the number of problems.
  long finishAndCheck(bool printFinishTable) {
    school_.metrics.Reset();
    const auto t0 = Clock::now();
    FinishAll();
    const double secs = MillisBetween(t0, Clock::now()) / 1000;
    if (printFinishTable) {
      std::printf("\nFinishing: %ld of %zu students have their receipt after %.1f s\n\n", finished_.load(),
                  students_.size(), secs);
      PrintRouteTable(school_.metrics.Snapshot(), secs);
    }
    return stopAndCheck(true);
  }

  // The server stops and what the database kept is checked and printed (receipts only when
  // everybody finished). Returns the number of problems.
  long stopAndCheck(bool receipts) {
    const int rc = server_.Stop();
    const Durability d = CheckDurability(o_.data + "/tavi.db", students_);
    std::printf("\n| durability | value |\n|---|---:|\n");
    std::printf("| server stopped cleanly | %s |\n", rc == 0 ? "yes" : "NO");
    std::printf("| acknowledgements received by devices | %ld |\n", d.ackedItems);
    std::printf("| acknowledged items missing from answer_log | %ld |\n", d.lost);
    std::printf("| official answers not at the highest number sent | %ld |\n", d.officialWrong);
    std::printf("| attempts with gaps in server numbers | %ld |\n", d.seqGaps);
    if (receipts) std::printf("| receipts in the database | %ld of %zu |\n", d.receipts, students_.size());
    std::printf("| PRAGMA integrity_check | %s |\n", d.integrity.c_str());
    if (!d.firstProblem.empty()) std::printf("\nfirst problem: %s\n", d.firstProblem.c_str());
    if (school_.metrics.UnexpectedCount() > 0) {
      std::printf("unexpected answers: %ld, first: %s\n", school_.metrics.UnexpectedCount(),
                  school_.metrics.FirstUnexpected().c_str());
    }
    long problems = d.lost + d.officialWrong + d.seqGaps + (d.integrity == "ok" ? 0 : 1) + (rc == 0 ? 0 : 1) +
                    school_.metrics.UnexpectedCount();
    if (receipts && d.receipts != static_cast<long>(students_.size())) ++problems;
    return problems;
  }

  const Options& o_;
  ServerProc server_;
  Proctor proctor_;
  School school_;
  std::vector<std::unique_ptr<Student>> students_;
  std::vector<SmallThread> threads_;
  std::atomic<size_t> arrived_{0}, opened_{0};
  std::atomic<long> finished_{0};
};

int Morning::Storm() {
  // The hash is timed just before the storm and again just after it (a single timing moves by a
  // few percent with whatever else the machine does).
  std::vector<double> hashTimes;
  timeBcryptCost8(hashTimes, 21);
  Window w(server_);
  w.Begin(true, std::max(1, o_.window + 5));
  const auto t0 = Clock::now();
  Arrive(0, o_.students, o_.window, false);
  WaitArrived(static_cast<size_t>(o_.students));
  const double lastPaper = [&] {
    double last = 0;
    for (const auto& s : students_) {
      if (s->HasPaper()) last = std::max(last, MillisBetween(t0, s->PaperAt()) / 1000);
    }
    return last;
  }();
  // The counter of fsyncs runs for its fixed time; the rest of the window is idle.
  w.End();
  timeBcryptCost8(hashTimes, 21);
  const double hashMs = median(hashTimes);
  const double cores = std::thread::hardware_concurrency();
  const double bound = o_.students * hashMs / cores / 1000;
  const auto routes = school_.metrics.Snapshot();
  std::printf("\nStart storm: %d students released within %d s (log in, exam, room, start, paper, answers, manifest, "
              "images)\n\n",
              o_.students, o_.window);
  std::printf("| measure | value |\n|---|---:|\n");
  std::printf("| papers delivered | %zu of %d |\n", opened_.load(), o_.students);
  std::printf("| last paper after the first release | %.1f s |\n", lastPaper);
  std::printf("| one cost-8 bcrypt hash (median of 42, before and after) | %.1f ms |\n", hashMs);
  std::printf("| bcrypt bound (%d × hash ÷ %.0f cores) | %.1f s |\n", o_.students, cores, bound);
  std::printf("| last paper ÷ bound | %.2f |\n", lastPaper / bound);
  std::printf("| last paper ÷ max(bound, release window) | %.2f |\n", lastPaper / std::max(bound, double(o_.window)));
  std::printf("\n");
  PrintRouteTable(routes, w.Seconds());
  w.Print(routes);
  AbortAll();
  server_.Stop();
  return opened_ == static_cast<size_t>(o_.students) ? 0 : 1;
}

int Morning::Hour(bool powerCut) {
  // The arrival is measured too: logins and starts queue while the students who already work
  // save answers and send heartbeats.
  school_.metrics.Reset();
  {
    Window arrival(server_);
    arrival.Begin(!powerCut, o_.window + 5);
    const auto t0 = Clock::now();
    Arrive(0, o_.students, o_.window, true);
    WaitArrived(static_cast<size_t>(o_.students));
    const double secs = MillisBetween(t0, Clock::now()) / 1000;
    arrival.End();
    std::printf("\nArrival: %d students within %d s; the last had its paper after %.1f s\n\n", o_.students, o_.window,
                secs);
    const auto routes = school_.metrics.Snapshot();
    PrintRouteTable(routes, secs);
    arrival.Print(routes);
    std::fflush(stdout);
  }
  std::printf("%zu of %d students work; measuring %d s%s\n", opened_.load(), o_.students, o_.seconds,
              powerCut ? (", killing the server every " + std::to_string(o_.killEvery) + " s").c_str() : "");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  school_.metrics.Reset();
  Window w(server_);
  w.Begin(!powerCut, o_.seconds);
  std::vector<double> restarts;
  if (powerCut) {
    const auto end = Clock::now() + std::chrono::seconds(o_.seconds);
    while (Clock::now() + std::chrono::seconds(o_.killEvery) <= end) {
      std::this_thread::sleep_for(std::chrono::seconds(o_.killEvery));
      server_.Kill();
      const auto t0 = Clock::now();
      std::string error;
      if (!server_.Start(&error)) {
        std::fprintf(stderr, "school_sim: restart failed: %s\n", error.c_str());
        AbortAll();
        return 1;
      }
      restarts.push_back(MillisBetween(t0, Clock::now()));
    }
    std::this_thread::sleep_until(end);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(o_.seconds));
  }
  w.End();
  const auto routes = school_.metrics.Snapshot();
  std::printf("\n%s: %d students working, %d s measured\n\n", powerCut ? "Power cut" : "Exam hour", o_.students,
              o_.seconds);
  PrintRouteTable(routes, w.Seconds());
  w.Print(routes);
  if (powerCut) {
    double sum = 0;
    for (double r : restarts) sum += r;
    std::printf("| kills (SIGKILL) | %zu |\n", restarts.size());
    std::printf("| restart until /api/health answers (mean) | %.0f ms |\n",
                restarts.empty() ? 0.0 : sum / static_cast<double>(restarts.size()));
  }
  const long failed = routes[RAnswers].failed + routes[RHeartbeat].failed;
  const long problems = finishAndCheck(true);
  return problems > 0 || (!powerCut && failed > 0) ? 1 : 0;
}

int Morning::Ceiling() {
  std::printf("\nCeiling: +%d working students per level, %d s measured per level, limit p99 answer save %.0f ms\n\n",
              o_.step, o_.seconds, o_.p99Limit);
  std::printf("| students | req/s | answers/s | answers p50 | answers p99 | heartbeat p99 | failed | 503 | server CPU | "
              "simulator CPU | others | server RSS | server fds | fsync/s |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  int working = 0;
  int rc = 0;
  while (working < o_.students) {
    const int next = std::min(o_.students, working + o_.step);
    Arrive(working, next, o_.window, true);
    WaitArrived(static_cast<size_t>(next));
    working = next;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    school_.metrics.Reset();
    Window w(server_);
    w.Begin(true, o_.seconds);
    std::this_thread::sleep_for(std::chrono::seconds(o_.seconds));
    w.End();
    auto routes = school_.metrics.Snapshot();
    long requests = 0, failed = 0, busy = 0;
    for (auto& t : routes) {
      requests += t.ok + t.client4xx + t.busy503 + t.failed;
      failed += t.failed;
      busy += t.busy503;
    }
    auto& ans = routes[RAnswers].ms;
    std::sort(ans.begin(), ans.end());
    auto& hb = routes[RHeartbeat].ms;
    std::sort(hb.begin(), hb.end());
    const double p99 = PercentileOf(ans, 99);
    std::printf("| %d | %.0f | %.1f | %.1f ms | %.1f ms | %.1f ms | %ld | %ld | %.0f %% | %.0f %% | %.0f %% | %.0f MB | %d | "
                "%.0f |\n",
                working, static_cast<double>(requests) / w.Seconds(), static_cast<double>(ans.size()) / w.Seconds(),
                PercentileOf(ans, 50), p99, PercentileOf(hb, 99), failed, busy, w.ServerShare(), w.SelfShare(),
                w.OthersShare(), w.RssMB(), w.Fds(), w.FsyncsPerSecond());
    std::fflush(stdout);
    if (p99 > o_.p99Limit || failed > 0 || busy > 0) {
      std::printf("\nstopped at %d students: %s\n", working,
                  p99 > o_.p99Limit ? "p99 answer save over the limit" : "requests failed or were refused");
      break;
    }
  }
  AbortAll();
  server_.Stop();
  return rc;
}

int Morning::Watch() {
  const int rooms = (o_.students + SeedOptions{}.perRoom - 1) / SeedOptions{}.perRoom;
  WatchTotals totals;
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < o_.watchers; ++i) {
    watchers.push_back(std::make_unique<Watcher>(o_.port, RoomProctor(i % rooms + 1), o_.listEvery, totals));
    watchers.back()->Start();
  }
  Arrive(0, o_.students, o_.window, true);
  WaitArrived(static_cast<size_t>(o_.students));
  std::printf("%zu of %d students work, %d proctors watch; measuring %d s\n", opened_.load(), o_.students, o_.watchers,
              o_.seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  school_.metrics.Reset();
  totals.Reset();
  SummaryTimer summary(o_.data + "/tavi.db");
  Window w(server_);
  w.Begin(true, o_.seconds);
  summary.Start();
  std::this_thread::sleep_for(std::chrono::seconds(o_.seconds));
  summary.Stop();
  w.End();
  const auto routes = school_.metrics.Snapshot();
  std::printf("\nProctors watching: %d students working, %d proctors with the live stream open (student list every %d s), "
              "%d s measured\n\n",
              o_.students, o_.watchers, o_.listEvery, o_.seconds);
  PrintRouteTable(routes, w.Seconds());
  const auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("| %s | %zu | %.1f ms | %.1f ms | %.1f ms |\n", what, v.size(), Percentile(v, 50), Percentile(v, 99),
                v.empty() ? 0.0 : v.back());
  };
  std::printf("\n| watching | count | p50 | p99 | max |\n|---|---:|---:|---:|---:|\n");
  row("gap between two pushes of a stream", totals.gaps.Sorted());
  row("stream opened to first push", totals.firstEvent.Sorted());
  row("summary computation (server's function, live database)", summary.times.Sorted());
  row("room's student list (GET monitor)", totals.listLoads.Sorted());
  std::printf("| stream reconnects | %ld | | | |\n", totals.reconnects.load());
  std::printf("| student list failures | %ld | | | |\n", totals.listFailures.load());
  w.Print(routes);
  for (auto& wt : watchers) wt->Stop();
  for (auto& wt : watchers) wt->Join();
  const long failed = routes[RAnswers].failed + routes[RHeartbeat].failed + totals.reconnects + totals.listFailures +
                      (summary.Failed() ? 1 : 0);
  const long problems = finishAndCheck(true);
  return problems > 0 || failed > 0 ? 1 : 0;
}

}  // namespace

int Morning::Batches() {
  school_.lostInjection = false;
  const auto t0 = Clock::now();
  Arrive(0, o_.students, o_.window, false);
  WaitArrived(static_cast<size_t>(o_.students));
  for (auto& t : threads_) t.Join();
  threads_.clear();
  std::printf("%zu of %d attempts open after %.0f s; %d clients send batches of 5 items for %d s\n", opened_.load(),
              o_.students, MillisBetween(t0, Clock::now()) / 1000, o_.clients, o_.seconds);
  std::fflush(stdout);
  // Proctors' monitors open beside the batches: each a live stream held open, no list reloads.
  // The server's threads are counted before they open and while they run.
  const std::string threadsBefore = statusField(server_.Pid(), "Threads");
  WatchTotals streamTotals;
  std::vector<std::unique_ptr<Watcher>> streams;
  if (o_.streams > 0) {
    const int rooms = (o_.students + SeedOptions{}.perRoom - 1) / SeedOptions{}.perRoom;
    for (int i = 0; i < o_.streams; ++i) {
      streams.push_back(std::make_unique<Watcher>(o_.port, RoomProctor(i % rooms + 1), 0, streamTotals));
      streams.back()->Start();
    }
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (streamTotals.firstEvent.Sorted().size() < static_cast<size_t>(o_.streams) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("%zu of %d streams open\n", streamTotals.firstEvent.Sorted().size(), o_.streams);
    streamTotals.Reset();
  }
  const std::string threadsStreaming = statusField(server_.Pid(), "Threads");
  school_.metrics.Reset();
  Window w(server_);
  w.Begin(true, o_.seconds);
  const auto end = Clock::now() + std::chrono::seconds(o_.seconds);
  std::atomic<long> unacked{0};
  for (int c = 0; c < o_.clients; ++c) {
    threads_.emplace_back([this, c, end, &unacked] {
      std::vector<Student*> mine;
      for (size_t i = static_cast<size_t>(c); i < students_.size(); i += static_cast<size_t>(o_.clients)) {
        if (students_[i]->HasPaper()) mine.push_back(students_[i].get());
      }
      for (size_t k = 0; !mine.empty() && Clock::now() < end && !school_.abort; ++k) {
        if (!mine[k % mine.size()]->SendBatchNow(5)) ++unacked;
      }
    });
  }
  for (auto& t : threads_) t.Join();
  threads_.clear();
  w.End();
  const auto routes = school_.metrics.Snapshot();
  std::printf("\nAnswer batches: %zu attempts in progress, %d clients sending batches of 5 items back to back, %.0f s "
              "measured\n\n",
              opened_.load(), o_.clients, w.Seconds());
  PrintRouteTable(routes, w.Seconds());
  w.Print(routes);
  std::printf("| batches per second | %.0f |\n", static_cast<double>(routes[RAnswers].ok) / w.Seconds());
  std::printf("| batches left with items unacknowledged | %ld |\n", unacked.load());
  long streamProblems = 0;
  if (!streams.empty()) {
    const std::string threadsAfter = statusField(server_.Pid(), "Threads");
    const auto gaps = streamTotals.gaps.Sorted();
    std::printf("| open live streams | %d |\n", o_.streams);
    std::printf("| server threads: before the streams / streams open / after the batches | %s / %s / %s |\n",
                threadsBefore.c_str(), threadsStreaming.c_str(), threadsAfter.c_str());
    std::printf("| stream pushes during the batches | %ld |\n", streamTotals.events.load());
    std::printf("| gap between two pushes p50 / p99 / max | %.0f / %.0f / %.0f ms |\n", Percentile(gaps, 50),
                Percentile(gaps, 99), gaps.empty() ? 0.0 : gaps.back());
    std::printf("| stream reconnects | %ld |\n", streamTotals.reconnects.load());
    streamProblems = streamTotals.reconnects.load();
    for (auto& wt : streams) wt->Stop();
    for (auto& wt : streams) wt->Join();
  }
  const long problems = stopAndCheck(false);
  return problems == 0 && unacked == 0 && streamProblems == 0 && routes[RAnswers].failed == 0 ? 0 : 1;
}

int Morning::Starts() {
  const auto t0 = Clock::now();
  std::atomic<int> loggedIn{0};
  std::mutex goMu;
  std::condition_variable goCv;
  bool go = false;
  Clock::time_point releasedAt{};
  std::atomic<long> papers{0};
  for (int i = 0; i < o_.students; ++i) {
    students_.push_back(std::make_unique<Student>(school_, i, 7919ull * static_cast<uint64_t>(i) + 1));
    Student* s = students_.back().get();
    const auto at = t0 + std::chrono::milliseconds(static_cast<int64_t>(o_.window) * 1000 * i / std::max(1, o_.students));
    threads_.emplace_back([&, s, at] {
      std::this_thread::sleep_until(at);
      const bool ok = s->LogIn();
      ++loggedIn;
      if (!ok) return;
      {
        std::unique_lock lock(goMu);
        goCv.wait(lock, [&] { return go; });
      }
      if (s->StartAndOpen(false)) ++papers;
    });
  }
  while (loggedIn < o_.students) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("%d students logged in after %.0f s; all start at once\n", o_.students,
              MillisBetween(t0, Clock::now()) / 1000);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  school_.metrics.Reset();
  Window w(server_);
  w.Begin(true, 10);
  releasedAt = Clock::now();
  {
    std::lock_guard lock(goMu);
    go = true;
  }
  goCv.notify_all();
  for (auto& t : threads_) t.Join();
  threads_.clear();
  double last = 0;
  for (const auto& s : students_) {
    if (s->HasPaper()) last = std::max(last, MillisBetween(releasedAt, s->PaperAt()) / 1000);
  }
  w.End();
  const auto routes = school_.metrics.Snapshot();
  std::printf("\nStarts: %d logged-in students start with the room token and download paper and official answers at "
              "once\n\n",
              o_.students);
  std::printf("| measure | value |\n|---|---:|\n");
  std::printf("| papers delivered | %ld of %d |\n", papers.load(), o_.students);
  std::printf("| last paper after the release | %.2f s |\n", last);
  std::printf("\n");
  PrintRouteTable(routes, w.Seconds());
  w.Print(routes);
  if (w.FsyncsPerSecond() >= 0) {
    std::printf("| fsync + fdatasync in the 10 s from the release | %.0f |\n", w.FsyncsPerSecond() * 10);
  }
  server_.Stop();
  return papers == o_.students ? 0 : 1;
}

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Tables reach a log file line by line, even from a run that is stopped half-way.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  Morning m(o);
  if (!m.Setup(o.students, o.scenario == "watch" || o.streams > 0)) return 1;
  if (o.scenario == "storm") return m.Storm();
  if (o.scenario == "hour") return m.Hour(false);
  if (o.scenario == "powercut") return m.Hour(true);
  if (o.scenario == "watch") return m.Watch();
  if (o.scenario == "batches") return m.Batches();
  if (o.scenario == "starts") return m.Starts();
  return m.Ceiling();
}
