/*
 * Runs the added jobs in order on a timer thread and hands the scheduled backup to a separate
 * thread, one at a time through an atomic flag. FailureLog remembers, per failing id, when and
 * with what text it last logged. Stop ends the timer thread before it cancels and joins the
 * backup.
 */
#include "system/jobs.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"

namespace tavi::system {

std::vector<std::string> FailureLog::Lines(std::span<const JobFailure> failed, int64_t now) {
  std::map<int64_t, Seen> still;
  std::vector<std::string> lines;
  for (const auto& f : failed) {
    const auto it = seen_.find(f.id);
    Seen seen = it != seen_.end() ? it->second : Seen{};
    // Due when the id is new, its error text changed, or every_ has passed since it was last
    // logged; with the default 300,000 ms, a failure logged at 0 stays silent through 295,000 and
    // logs again at 300,000.
    const bool due = it == seen_.end() || seen.text != f.error.text() || now - seen.loggedAt >= every_;
    if (due) {
      lines.push_back(fmt::format(fmt::runtime(line_), f.id, f.error.text()));
      seen = Seen{now, f.error.text()};
    }
    still[f.id] = seen;
  }
  // A thing missing from this run succeeded (or went away): a later failure of it is news again.
  seen_ = std::move(still);
  return lines;
}

void BackgroundJobs::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void BackgroundJobs::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Cancellation is set only after the loop thread has been joined, so no later tick can launch a
  // backup, and the flag is never cleared.
  cancelBackup_.store(true);
  std::thread backup;
  {
    std::lock_guard lock(mu_);
    backup = std::move(backupThread_);
  }
  if (backup.joinable()) backup.join();
}

void BackgroundJobs::loop() {
  auto next = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    next += interval_;
    lock.unlock();
    Tick(NowMillis());
    lock.lock();
  }
}

void BackgroundJobs::Tick(int64_t now) {
  for (const auto& job : jobs_) {
    auto r = job.run(now);
    if (!r) {
      log::Line(fmt::format(fmt::runtime(job.errorLine), r.error().text()));
    } else if (*r > 0 && !job.successLine.empty()) {
      log::Line(fmt::format(fmt::runtime(job.successLine), *r));
    }
  }
  // Every tick offers the backup; a result with an empty name is not logged.
  if (backup_) startBackup(now);
}

void BackgroundJobs::startBackup(int64_t now) {
  bool expected = false;
  // Only one backup at a time: later ticks skip the job while the flag is on.
  if (!backupRunning_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(mu_);
  // Checked under mu_ while holding the flag, so no backup starts once Stop has set stopping_, and
  // the flag is released so BackupRunning reads false.
  if (stopping_) {
    backupRunning_.store(false);
    return;
  }
  if (backupThread_.joinable()) backupThread_.join();  // the previous backup has ended
  backupThread_ = std::thread([this, now] {
    auto r = backup_(now, cancelBackup_);
    if (!r) {
      log::Printf("backup otomatis gagal: {}", r.error().text());
    } else if (!r->name.empty()) {
      log::Printf("backup otomatis selesai: {} ({:.1f} MB)", r->name, static_cast<double>(r->bytes) / 1e6);
    }
    backupRunning_.store(false);
  });
}

}  // namespace tavi::system
