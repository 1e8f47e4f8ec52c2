#include "http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace tavi::http {

namespace {

thread_local void* currentWorker = nullptr;
thread_local void* currentPool = nullptr;
// Whether the task running on this thread holds a login slot, or is a login past its slot.
thread_local bool holdsLoginSlot = false;
thread_local bool finishingLogin = false;
// The client of the login holding this thread's slot.
thread_local std::string loginClient;
// Whether the task running on this thread holds a start slot.
thread_local bool holdsStartSlot = false;

WorkerPoolOptions sane(WorkerPoolOptions o) {
  o.threads = std::max(1, o.threads);
  // Logins never take every worker: at least one stays for everything else.
  o.loginSlots = std::clamp(o.loginSlots, 1, std::max(1, o.threads - 1));
  o.queueLimit = std::max<size_t>(1, o.queueLimit);
  o.loginQueueLimit = std::max<size_t>(1, o.loginQueueLimit);
  // Starts never take every worker either.
  o.startSlots = std::clamp(o.startSlots, 1, std::max(1, o.threads - 1));
  o.startQueueLimit = std::max<size_t>(1, o.startQueueLimit);
  return o;
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : opts_(sane(options)) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < opts_.threads; ++i) startWorkerLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Released workers may still be running their task; they remove nothing from the list, so it
  // is safe to join them all here.
  std::unique_lock lock(mu_);
  while (!workers_.empty()) {
    Worker& w = workers_.front();
    std::thread t = std::move(w.thread);
    lock.unlock();
    if (t.joinable()) t.join();
    lock.lock();
    workers_.pop_front();
  }
}

void WorkerPool::startWorkerLocked() {
  workers_.emplace_back();
  Worker* w = &workers_.back();
  w->thread = std::thread([this, w] { loop(w); });
}

void WorkerPool::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // It has left its loop and only returns now; joining is immediate.
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// The wake-up is sent after the lock is let go, so the woken worker does not block on it at once.
bool WorkerPool::TrySubmit(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= opts_.queueLimit) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool WorkerPool::TrySubmitLogin(Task run, Task expired, std::string client) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || logins_.size() >= opts_.loginQueueLimit) return false;
    logins_.push_back(
        LoginTask{std::move(run), std::move(expired), std::chrono::steady_clock::now(), std::move(client)});
  }
  cv_.notify_one();
  return true;
}

bool WorkerPool::TrySubmitStart(Task run, Task expired) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || starts_.size() >= opts_.startQueueLimit) return false;
    starts_.push_back(LoginTask{std::move(run), std::move(expired), std::chrono::steady_clock::now(), {}});
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::ReleaseCurrent() {
  if (currentPool != this || currentWorker == nullptr) return;
  auto* w = static_cast<Worker*>(currentWorker);
  std::lock_guard lock(mu_);
  if (w->released || stopping_) return;
  w->released = true;
  reapLocked();
  startWorkerLocked();
}

void WorkerPool::LeaveLoginSlot() {
  if (currentPool != this || !holdsLoginSlot) return;
  std::lock_guard lock(mu_);
  holdsLoginSlot = false;
  finishingLogin = true;
  --loginsRunning_;
  ++loginsFinishing_;
  leaveSlotLocked(loginClient);
  if (!logins_.empty()) cv_.notify_one();
}

void WorkerPool::leaveSlotLocked(const std::string& client) {
  auto it = slotsByClient_.find(client);
  if (it != slotsByClient_.end() && --it->second <= 0) slotsByClient_.erase(it);
}

std::deque<WorkerPool::LoginTask>::iterator WorkerPool::nextLoginLocked() {
  const int share = std::max(1, opts_.loginSlots / 2);
  for (auto it = logins_.begin(); it != logins_.end(); ++it) {
    auto held = slotsByClient_.find(it->client);
    if (held == slotsByClient_.end() || held->second < share) return it;
  }
  return logins_.begin();
}

bool WorkerPool::loginMayStartLocked() const {
  const int onWorkers = std::max(opts_.loginSlots, opts_.threads / 2);
  return loginsRunning_ < opts_.loginSlots && loginsRunning_ + loginsFinishing_ < onWorkers;
}

bool WorkerPool::haveWorkLocked() const {
  return !queue_.empty() || (!logins_.empty() && loginMayStartLocked()) || startMayRunLocked();
}

void WorkerPool::loop(Worker* self) {
  currentWorker = self;
  currentPool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || haveWorkLocked(); });
    // Stopping with nothing left that this worker may run (waiting logins are run by the
    // workers that hold the login slots, as those come free).
    if (!haveWorkLocked()) break;
    Task task;
    // A free login slot goes first: the cap already keeps logins from crowding out the rest, and
    // serving the ordinary queue first would starve logins under a steady stream of saves.
    if (!logins_.empty() && loginMayStartLocked()) {
      auto next = nextLoginLocked();
      LoginTask t = std::move(*next);
      logins_.erase(next);
      if (std::chrono::steady_clock::now() - t.queuedAt > opts_.loginWait) {
        task = std::move(t.expired);
      } else {
        task = std::move(t.run);
        holdsLoginSlot = true;
        ++loginsRunning_;
        ++slotsByClient_[t.client];
        loginClient = std::move(t.client);
      }
    } else if (startMayRunLocked()) {
      // A free start slot goes before the ordinary queue for the same reason; the cap leaves
      // the other workers to the saves and reads.
      LoginTask t = std::move(starts_.front());
      starts_.pop_front();
      if (std::chrono::steady_clock::now() - t.queuedAt > opts_.startWait) {
        task = std::move(t.expired);
      } else {
        task = std::move(t.run);
        holdsStartSlot = true;
        ++startsRunning_;
      }
    } else {
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    if (task) task();
    task = nullptr;
    lock.lock();
    if (holdsLoginSlot || finishingLogin) {
      if (holdsLoginSlot) {
        --loginsRunning_;
        leaveSlotLocked(loginClient);
      }
      if (finishingLogin) --loginsFinishing_;
      holdsLoginSlot = false;
      finishingLogin = false;
      // A waiting login may run now, on whichever worker is free.
      if (!logins_.empty()) cv_.notify_one();
    }
    if (holdsStartSlot) {
      holdsStartSlot = false;
      --startsRunning_;
      if (!starts_.empty()) cv_.notify_one();
    }
    if (self->released) {
      self->done = true;
      break;
    }
  }
  currentWorker = nullptr;
  currentPool = nullptr;
}

}  // namespace tavi::http
