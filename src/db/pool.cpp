// Connection pools: a fixed ceiling of connections, borrowers queue on a condition variable.
#include <algorithm>

#include "db/db.h"

namespace tavi::db {

namespace {

// The write pools this thread holds a connection of. A second Write on the same thread would
// wait for its own connection forever; it fails instead.
thread_local std::vector<const Pool*> heldWritePools;

bool heldByThisThread(const Pool* p) {
  return std::find(heldWritePools.begin(), heldWritePools.end(), p) != heldWritePools.end();
}

}  // namespace

int ReadPoolSize(unsigned logicalProcessors) { return std::max(4, static_cast<int>(logicalProcessors)); }

Pool::~Pool() { (void)Close(); }

bool Pool::HeldByThisThread() const { return heldByThisThread(this); }

Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock lk(mu_);
  if (writer_ && heldByThisThread(this)) return Fail(ErrNestedWrite);
  for (;;) {
    if (closed_) return Fail(ErrClosed);
    if (!idle_.empty()) {
      Conn* c = idle_.back().get();
      borrowed_.push_back(std::move(idle_.back()));
      idle_.pop_back();
      if (writer_) heldWritePools.push_back(this);
      return Lease(this, c);
    }
    if (static_cast<int>(idle_.size() + borrowed_.size()) + opening_ < limit_) {
      // Opening a connection touches the file: do it outside the lock so that others can return
      // theirs meanwhile.
      ++opening_;
      lk.unlock();
      auto made = opener_();
      lk.lock();
      --opening_;
      cv_.notify_all();
      if (!made) return Fail(made.error());
      if (closed_) return Fail(ErrClosed);  // `made` closes as it goes out of scope
      Conn* c = made->get();
      borrowed_.push_back(std::move(*made));
      if (writer_) heldWritePools.push_back(this);
      return Lease(this, c);
    }
    cv_.wait(lk);
  }
}

void Pool::release(Conn* conn) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(borrowed_.begin(), borrowed_.end(), [&](const auto& p) { return p.get() == conn; });
  if (it != borrowed_.end()) {
    idle_.push_back(std::move(*it));
    borrowed_.erase(it);
  }
  if (writer_) {
    auto h = std::find(heldWritePools.begin(), heldWritePools.end(), this);
    if (h != heldWritePools.end()) heldWritePools.erase(h);
  }
  cv_.notify_all();
}

void Pool::Adopt(std::unique_ptr<Conn> conn) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(conn));
  cv_.notify_all();
}

int Pool::OpenCount() {
  std::lock_guard lk(mu_);
  return static_cast<int>(idle_.size() + borrowed_.size()) + opening_;
}

Status Pool::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();  // queued borrowers wake up to ErrClosed
  cv_.wait(lk, [&] { return borrowed_.empty() && opening_ == 0; });
  Status first;
  for (auto& c : idle_) {
    if (auto s = c->close(); !s && first) first = s;
  }
  idle_.clear();
  return first;
}

}  // namespace tavi::db
