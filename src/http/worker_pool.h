// A fixed number of threads that run handlers. Handlers block on SQLite, so they get threads of
// their own, while connections that merely wait cost none.
//
// Two lanes share the threads. Ordinary tasks wait in one bounded queue. Login tasks (a bcrypt
// check each, tens of milliseconds of CPU) wait in a bounded queue of their own and at most
// `loginSlots` of them run at once, so a school logging in together never takes every worker
// from the answer saves and heartbeats of the students already working. A login task that waited
// longer than `loginWait` is not run: its `expired` function answers instead.
//
// Each login names its client (the address it came from). A client holds at most half the login
// slots while logins of other clients wait: one machine sending password guesses on thirty
// connections queues behind its own share, and the student at the next desk is checked at the
// next free slot. A client alone in the lane (a school behind one address at the start of an
// exam) still gets every slot.
//
// Starts of an exam arrive the same way, a whole room within seconds, and each writes its attempt
// (a wait for the disk): they wait in a third queue and at most `startSlots` of them hold a
// worker at once, so a room starting together never leaves the students already working without
// a worker for their saves and heartbeats. A start that waited longer than `startWait` is
// answered by its `expired` function (the device tries again).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace tavi::http {

struct WorkerPoolOptions {
  int threads = 4;
  size_t queueLimit = 4096;
  int loginSlots = 2;
  size_t loginQueueLimit = 2048;
  std::chrono::milliseconds loginWait{30'000};
  int startSlots = 4;
  size_t startQueueLimit = 4096;
  std::chrono::milliseconds startWait{30'000};
};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(WorkerPoolOptions options);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues an ordinary task; false (and the task is dropped unrun) when the queue is full or
  // the pool is stopping.
  bool TrySubmit(Task task);
  // Queues a login task of `client`. `run` runs within the login cap; `expired` runs instead (on
  // a worker) when the task waited longer than the login wait. False when the login queue is full.
  bool TrySubmitLogin(Task run, Task expired, std::string client = {});
  // Queues a start-lane task: `run` runs within the start cap; `expired` runs instead when the
  // task waited longer than the start wait. False when the start queue is full.
  bool TrySubmitStart(Task run, Task expired);
  // Runs the queued tasks to the end, then joins every thread (also released ones). Later
  // submissions are refused.
  void Stop();
  // Called from inside a task: the calling thread leaves the pool and ends when its task
  // returns; a new worker takes its place at once, so the pool keeps its size.
  void ReleaseCurrent();
  // Called from inside a login task once its password check is done: its login slot goes to the
  // next waiting login while the task finishes (writing the session waits for the disk, and the
  // slot is for the CPU). Logins still finishing count too: they hold at most half the workers
  // (or `loginSlots`, if more), so a disk slower than the password checks holds the logins back
  // instead of filling the pool. Does nothing elsewhere or when called again.
  void LeaveLoginSlot();

  int Size() const { return opts_.threads; }
  int LoginSlots() const { return opts_.loginSlots; }
  int StartSlots() const { return opts_.startSlots; }

 private:
  struct Worker {
    std::thread thread;
    bool released = false;
    bool done = false;
  };
  struct LoginTask {
    Task run;
    Task expired;
    std::chrono::steady_clock::time_point queuedAt;
    std::string client;
  };
  void loop(Worker* self);
  void startWorkerLocked();
  void reapLocked();
  bool haveWorkLocked() const;
  bool loginMayStartLocked() const;
  bool startMayRunLocked() const { return !starts_.empty() && startsRunning_ < opts_.startSlots; }
  // The waiting login to start next: the first whose client holds less than its share of the
  // slots, else the first.
  std::deque<LoginTask>::iterator nextLoginLocked();
  void leaveSlotLocked(const std::string& client);

  const WorkerPoolOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::deque<LoginTask> logins_;
  std::deque<LoginTask> starts_;  // the client is not used
  int startsRunning_ = 0;
  int loginsRunning_ = 0;    // logins holding a slot (checking a password)
  int loginsFinishing_ = 0;  // logins past their check, still on a worker
  std::unordered_map<std::string, int> slotsByClient_;  // login slots held, by client
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace tavi::http
