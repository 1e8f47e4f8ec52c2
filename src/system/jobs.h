// The background job loop: every 5 seconds, on its own thread, the periodic jobs run one after
// another with the tick's time as "now" (closing attempts whose time is up, rotating room tokens,
// closing rooms after the day's last session, draining the regrade queue), and a scheduled backup
// starts on a task of its own so that a long backup never delays the others. An error in one job
// is logged and the others still run; the jobs run again at the next tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tavi::system {

struct Job {
  // Does the work for one tick; returns how many things it handled.
  std::function<Result<int64_t>(int64_t now)> run;
  // Logged with the count when it is above 0 ("{}" stands for the count).
  std::string successLine;
  // Logged with the error's text when the job fails ("{}" stands for the error).
  std::string errorLine;
};

// The scheduled backup: returns the archive's name and size when one was made, or an empty name
// when none was due.
struct BackupOutcome {
  std::string name;
  int64_t bytes = 0;
};
using BackupJob = std::function<Result<BackupOutcome>(int64_t now, const std::atomic<bool>& cancel)>;

// One thing (an attempt) a job could not handle this time; the next tick tries it again.
struct JobFailure {
  int64_t id = 0;
  Error error;
};

// Logs each failing thing at most once per `every` ms, so one broken attempt does not fill the log
// every five seconds, while a new failure or a new error text still shows. `line` has two "{}":
// the id and the error's text.
class FailureLog {
 public:
  static constexpr int64_t DefaultEvery = 5 * 60'000;
  explicit FailureLog(std::string line, int64_t every = DefaultEvery) : line_(std::move(line)), every_(every) {}
  // The lines to log for this run's failures; things that no longer fail are forgotten.
  std::vector<std::string> Lines(std::span<const JobFailure> failed, int64_t now);

 private:
  struct Seen {
    int64_t loggedAt = 0;
    std::string text;
  };
  std::string line_;
  int64_t every_;
  std::map<int64_t, Seen> seen_;
};

class BackgroundJobs {
 public:
  explicit BackgroundJobs(std::chrono::milliseconds interval = std::chrono::seconds(5)) : interval_(interval) {}
  ~BackgroundJobs() { Stop(); }
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Jobs run in the order they were added. Add them all before Start.
  void Add(Job job) { jobs_.push_back(std::move(job)); }
  void SetBackup(BackupJob job) { backup_ = std::move(job); }

  // Starts the loop; the first tick comes one interval after the start.
  void Start();
  // Ends the loop and waits for it, and for a running backup, which is asked to cancel. Safe to
  // call twice. After Stop returns no job touches the database any more.
  void Stop();

  // Runs one tick now on the calling thread (tests).
  void Tick(int64_t now);
  // True while a scheduled backup runs.
  bool BackupRunning() const { return backupRunning_.load(); }

 private:
  void loop();
  void startBackup(int64_t now);

  const std::chrono::milliseconds interval_;
  std::vector<Job> jobs_;
  BackupJob backup_;
  std::thread thread_;
  std::thread backupThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<bool> backupRunning_{false};
  std::atomic<bool> cancelBackup_{false};
};

}  // namespace tavi::system
