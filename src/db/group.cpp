// Group commit: many short writes that arrive together share one transaction and one flush of
// the disk. The write pool has one connection, so it is the process-wide write lock; a flush per
// answer batch would cap the whole school at the disk's flushes per second.
#include <exception>
#include <vector>

#include "base/invariant.h"
#include "db/db.h"

namespace tavi::db {

struct DB::GroupCall {
  const std::function<Status(Conn&)>* body = nullptr;
  Status result{};
  std::exception_ptr thrown{};
  bool done = false;
};

int DB::QueuedGroupCalls() {
  std::lock_guard lk(groupMu_);
  return static_cast<int>(groupQueue_.size());
}

Status DB::writeGrouped(const std::function<Status(Conn&)>& body) {
  if (write_.HeldByThisThread()) return Fail(ErrNestedWrite);
  GroupCall call;
  call.body = &body;
  std::unique_lock lk(groupMu_);
  groupQueue_.push_back(&call);
  groupCv_.wait(lk, [&] { return call.done || !groupLeader_; });
  if (!call.done) {
    // Nobody is writing: this call leads one transaction for every call waiting now, itself
    // among them. Calls arriving meanwhile queue for the next one.
    groupLeader_ = true;
    std::vector<GroupCall*> group;
    group.swap(groupQueue_);
    lk.unlock();
    writeGroup(group);
    lk.lock();
    for (GroupCall* c : group) c->done = true;
    groupLeader_ = false;
    groupCv_.notify_all();
  }
  lk.unlock();
  if (call.thrown) std::rethrow_exception(call.thrown);
  return std::move(call.result);
}

void DB::writeGroup(const std::vector<GroupCall*>& group) {
  // A failure of the transaction itself reaches every call that had succeeded so far; a call
  // whose own body failed keeps its own error.
  auto failAll = [&](const Error& e) {
    for (GroupCall* c : group) {
      if (c->result && !c->thrown) c->result = Fail(e);
    }
  };
  auto lease = write_.Acquire();
  if (!lease) return failAll(lease.error());
  Conn& conn = lease->conn();
  // Every body of the group runs here, on the leader's thread, which holds the write connection.
  TAVI_INVARIANT(write_.HeldByThisThread(), "grup tulis tanpa koneksi tulis");
  if (auto s = conn.Exec("BEGIN IMMEDIATE"); !s) return failAll(s.error());
  conn.writeTx_ = true;
  bool anyKept = false;
  for (size_t i = 0; i < group.size(); ++i) {
    GroupCall* c = group[i];
    try {
      // The savepoint is rolled back when the body fails or throws: its part leaves no trace
      // and the others go on.
      c->result = conn.Savepoint([&](Conn& tx) { return (*c->body)(tx); });
    } catch (...) {
      c->thrown = std::current_exception();
    }
    if (!conn.InTransaction()) {
      // SQLite rolled the whole transaction back inside this body: the bodies before it lost what
      // they did, and the ones after it would run outside any transaction. None of the group is
      // saved, so none may be reported as saved; every caller gets a failure and may try again.
      if (c->result && !c->thrown) c->result = Fail(ErrTransactionLost);
      for (size_t k = i + 1; k < group.size(); ++k) group[k]->result = Fail(ErrTransactionLost);
      failAll(Error(ErrTransactionLost));
      conn.rollbackAll();
      return;
    }
    anyKept = anyKept || (c->result && !c->thrown);
  }
  if (!anyKept) {
    conn.rollbackAll();  // also ends writeTx_
    return;
  }
  if (auto s = conn.Exec("COMMIT"); !s) {
    conn.rollbackAll();
    failAll(s.error());
    return;
  }
  conn.writeTx_ = false;
}

}  // namespace tavi::db
