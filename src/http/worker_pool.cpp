#include "http/worker_pool.h"

#include <utility>

namespace tavi::http {

namespace {

thread_local void* currentWorker = nullptr;
thread_local void* currentPool = nullptr;

}  // namespace

WorkerPool::WorkerPool(int threads) : size_(threads < 1 ? 1 : threads) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < size_; ++i) startWorkerLocked();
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

void WorkerPool::Submit(Task task) {
  std::lock_guard lock(mu_);
  if (stopping_ && workers_.empty()) return;
  queue_.push_back(std::move(task));
  cv_.notify_one();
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

void WorkerPool::loop(Worker* self) {
  currentWorker = self;
  currentPool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, nothing left
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    if (self->released) {
      self->done = true;
      break;
    }
  }
  currentWorker = nullptr;
  currentPool = nullptr;
}

}  // namespace tavi::http
