// A fixed number of threads that run handlers. Handlers block on SQLite, so they get threads of
// their own, while connections that merely wait cost none.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavi::http {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(int threads);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Runs the queued tasks to the end, then joins every thread (also released ones). Later
  // submissions are dropped.
  void Stop();
  // Called from inside a task: the calling thread leaves the pool and ends when its task
  // returns; a new worker takes its place at once, so the pool keeps its size.
  void ReleaseCurrent();

  int Size() const { return size_; }

 private:
  struct Worker {
    std::thread thread;
    bool released = false;
    bool done = false;
  };
  void loop(Worker* self);
  void startWorkerLocked();
  void reapLocked();

  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace tavi::http
