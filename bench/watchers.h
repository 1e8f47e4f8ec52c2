// Proctors watching the room monitor while a school works: each holds the live event stream open
// (as the monitor page does) and reloads its room's student list now and then; a timer calls the
// server's own summary computation against the live database to show what one computation costs
// under that load.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "proctor/monitor.h"
#include "school.h"

namespace tavi::bench {

// Times in milliseconds, gathered from many threads.
class Samples {
 public:
  void Add(double ms) {
    std::lock_guard lock(mu_);
    ms_.push_back(ms);
  }
  std::vector<double> Sorted() const {
    std::lock_guard lock(mu_);
    auto v = ms_;
    std::sort(v.begin(), v.end());
    return v;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    ms_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> ms_;
};

struct WatchTotals {
  Samples gaps;        // between two pushes of one stream
  Samples firstEvent;  // from opening a stream to its first push
  Samples listLoads;   // GET /api/panel/proktor/monitor
  std::atomic<long> events{0}, reconnects{0}, listFailures{0}, loginFailures{0};
  // Starts a measured window (the streams' first pushes are kept: they opened before it).
  void Reset() {
    gaps.Reset();
    listLoads.Reset();
    events = 0;
    reconnects = 0;
    listFailures = 0;
  }
};

// One proctor (account `username`) with the stream open and the student list reloaded every
// `listEvery` seconds (0: never).
class Watcher {
 public:
  Watcher(int port, std::string username, int listEvery, WatchTotals& totals)
      : port_(port), username_(std::move(username)), listEvery_(listEvery), totals_(totals) {}

  void Start() {
    thread_ = std::thread([this] { streamLoop(); });
    if (listEvery_ > 0) lister_ = std::thread([this] { listLoop(); });
  }
  // Asks the threads to end (a stream notices at its next push); Join() waits for them.
  void Stop() { stop_ = true; }
  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (lister_.joinable()) lister_.join();
  }

 private:
  bool login() {
    HttpClient c(port_);
    c.SetTimeout(std::chrono::seconds(60));
    auto r = c.Post("/api/panel/login", R"({"username":")" + username_ + R"(","password":"bench123"})",
                    {{"Content-Type", "application/json"}});
    if (r.status != 200) {
      ++totals_.loginFailures;
      return false;
    }
    std::lock_guard lock(mu_);
    token_ = json::value_to<std::string>(json::parse(r.body).at("token"));
    return true;
  }
  std::string token() {
    std::lock_guard lock(mu_);
    return token_;
  }

  void streamLoop() {
    while (!stop_ && !login()) std::this_thread::sleep_for(std::chrono::seconds(1));
    bool first = true;
    while (!stop_) {
      if (!first) {
        ++totals_.reconnects;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      first = false;
      HttpClient c(port_);
      c.SetTimeout(std::chrono::seconds(10));
      const auto opened = Clock::now();
      if (!c.SendRaw("GET /api/panel/proktor/live HTTP/1.1\r\nHost: sekolah\r\nAccept: text/event-stream\r\n"
                     "Authorization: Bearer " + token() + "\r\n\r\n")) {
        continue;
      }
      auto head = c.ReadHead();
      if (head.status != 200 || !head.chunked) continue;
      std::optional<Clock::time_point> last;
      while (!stop_) {
        auto chunk = c.ReadChunk();
        if (!chunk) break;
        if (chunk->find("event: ringkasan") == std::string::npos) continue;
        const auto t = Clock::now();
        ++totals_.events;
        if (last) totals_.gaps.Add(MillisBetween(*last, t));
        else totals_.firstEvent.Add(MillisBetween(opened, t));
        last = t;
      }
    }
  }

  void listLoop() {
    while (!stop_ && token().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpClient c(port_);
    c.SetTimeout(std::chrono::seconds(30));
    // Spread the proctors' reloads over the interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::hash<std::string>{}(username_) % (listEvery_ * 1000)));
    while (!stop_) {
      const auto t0 = Clock::now();
      auto r = c.Get("/api/panel/proktor/monitor", {{"Authorization", "Bearer " + token()}, {"Accept-Encoding", "gzip"}});
      if (r.status == 200) totals_.listLoads.Add(MillisBetween(t0, Clock::now()));
      else ++totals_.listFailures;
      for (int i = 0; i < listEvery_ * 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int port_;
  std::string username_;
  int listEvery_;
  WatchTotals& totals_;
  std::mutex mu_;
  std::string token_;
  std::atomic<bool> stop_{false};
  std::thread thread_, lister_;
};

// Runs the server's summary computation every 2 s against the database the server is using (a
// reader of its own; presence is the server's memory and is left out, which costs nothing).
class SummaryTimer {
 public:
  explicit SummaryTimer(std::string dbPath) : path_(std::move(dbPath)) {}
  void Start() {
    thread_ = std::thread([this] {
      auto db = db::DB::Open(path_);
      if (!db) {
        failed_ = true;
        return;
      }
      const proctor::Beats none;
      while (!stop_) {
        const auto t0 = Clock::now();
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
        auto s = proctor::Summarize(**db, none, now);
        if (s) times.Add(MillisBetween(t0, Clock::now()));
        else failed_ = true;
        for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Failed() const { return failed_; }
  Samples times;

 private:
  std::string path_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::thread thread_;
};

}  // namespace tavi::bench
