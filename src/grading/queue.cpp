#include <algorithm>
#include <memory>

#include "base/log.h"
#include "grading/grading.h"

namespace tavi::grading {

namespace {

// The queue without the entries of grade-locked exams: those wait until the lock is lifted.
constexpr std::string_view unlockedEntries = R"(FROM regrade_queue q
                                                JOIN attempts a ON a.id = q.attempt_id
                                                JOIN exams e ON e.id = a.exam_id
                                                WHERE e.grades_locked_at IS NULL)";

Result<int64_t> countWaiting(db::Conn& c) {
  auto n = c.QueryInt(std::string("SELECT COUNT(*) ") + std::string(unlockedEntries));
  if (!n) return Fail(n.error());
  return n->value_or(0);
}

}  // namespace

Result<QueueOutcome> ProcessQueue(db::DB& db, int64_t now, int64_t limit) {
  return db.Write([&](db::Conn& tx) -> Result<QueueOutcome> {
    std::vector<int64_t> due;
    {
      auto st = tx.Prepare(std::string("SELECT q.attempt_id ") + std::string(unlockedEntries) +
                               " ORDER BY q.queued_at, q.attempt_id LIMIT ?",
                           limit);
      if (!st) return Fail(st.error());
      if (auto s = st->Each([&](const db::Stmt& r) { due.push_back(r.Int(0)); }); !s) return Fail(s.error());
    }
    QueueOutcome out;
    for (const int64_t id : due) {
      // One attempt that cannot be graded must not hold the queue up for good: its savepoint undoes
      // only its own part, and it goes to the back so the next batch starts with the others.
      auto s = tx.Savepoint([&](db::Conn& c) -> Status {
        if (auto g = GradeAttempt(c, id, now); !g) return Fail(g.error());
        return c.Run("DELETE FROM regrade_queue WHERE attempt_id = ?", id);
      });
      if (s) {
        ++out.regraded;
        continue;
      }
      out.failed.push_back({id, s.error()});
      auto back = tx.Run(R"(UPDATE regrade_queue
                            SET queued_at = MAX(?, (SELECT MAX(queued_at) FROM regrade_queue) + 1)
                            WHERE attempt_id = ?)",
                         now, id);
      if (!back) return Fail(back.error());
    }
    auto waiting = countWaiting(tx);
    if (!waiting) return Fail(waiting.error());
    out.waiting = *waiting;
    return out;
  });
}

Result<int64_t> PendingRegrade(db::DB& db) {
  return db.Read([](db::Conn& c) { return countWaiting(c); });
}

system::Job RegradeQueueJob(db::DB& db) {
  auto failures = std::make_shared<system::FailureLog>("gagal menghitung ulang nilai attempt {}: {}");
  return system::Job{[&db, failures](int64_t now) -> Result<int64_t> {
                       int64_t total = 0;
                       std::vector<system::JobFailure> failed;
                       for (int64_t pass = 0; pass < QueuePasses; ++pass) {
                         auto out = ProcessQueue(db, now, QueueBatch);
                         if (!out) return Fail(out.error());
                         total += out->regraded;
                         // An attempt that failed in one pass may come round again in the next.
                         for (auto& f : out->failed) {
                           if (std::ranges::none_of(failed, [&](const auto& g) { return g.id == f.id; })) {
                             failed.push_back(std::move(f));
                           }
                         }
                         if (out->waiting == 0 || out->regraded == 0) break;
                       }
                       for (const auto& line : failures->Lines(failed, now)) log::Line(line);
                       return total;
                     },
                     "{} nilai dihitung ulang (kunci soal berubah)", "gagal menghitung ulang nilai: {}"};
}

}  // namespace tavi::grading
