#include "system/jobs.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"

namespace tavi::system {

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
  if (backup_) startBackup(now);
}

void BackgroundJobs::startBackup(int64_t now) {
  bool expected = false;
  // Only one backup at a time: later ticks skip the job while the flag is on.
  if (!backupRunning_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(mu_);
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
