// The two pools, transactions, savepoints and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "helpers.h"

namespace tavi::db {
namespace {

using testing::execWrite;
using testing::queryInt;
using testing::queryList;

inline constexpr Sentinel ErrTest{"gagal disengaja"};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
    ASSERT_EQ(execWrite(*db_, "INSERT INTO app_settings VALUES ('counter', '0')"), "");
  }

  int64_t rooms() { return queryInt(*db_, "SELECT count(*) FROM rooms"); }

  tavi::testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(PoolTest, ConnectionSettings) {
  auto write = db_->WithWriteConn([](Conn& c) -> Result<std::string> {
    std::string out;
    for (const char* p : {"busy_timeout", "foreign_keys", "journal_mode", "synchronous", "query_only"}) {
      auto v = c.QueryText(std::string("PRAGMA ") + p);
      if (!v) return Fail(v.error());
      out += v->value_or("") + " ";
    }
    return out;
  });
  ASSERT_TRUE(write) << write.error().text();
  EXPECT_EQ(*write, "5000 1 wal 2 0 ");  // synchronous FULL reads as 2

  auto read = db_->Read([](Conn& c) -> Result<std::string> {
    std::string out;
    for (const char* p : {"busy_timeout", "foreign_keys", "journal_mode", "query_only"}) {
      auto v = c.QueryText(std::string("PRAGMA ") + p);
      if (!v) return Fail(v.error());
      out += v->value_or("") + " ";
    }
    return out;
  });
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "5000 1 wal 1 ");
}

TEST_F(PoolTest, ReadPoolRefusesWrites) {
  auto s = db_->Read([](Conn& c) { return c.Run("INSERT INTO rooms (name) VALUES (?)", "Ruang 1"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "attempt to write a readonly database");
  EXPECT_EQ(rooms(), 0);
}

TEST_F(PoolTest, ReadPoolLimitIsAtLeastFour) {
  const std::pair<unsigned, int> cases[] = {{0, 4}, {1, 4}, {2, 4}, {4, 4}, {5, 5}, {16, 16}};
  for (auto [cpus, want] : cases) EXPECT_EQ(ReadPoolSize(cpus), want) << cpus;
  EXPECT_EQ(db_->ReadPoolLimit(), std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
}

TEST_F(PoolTest, ReadersBeyondTheLimitWaitForAConnection) {
  const int limit = db_->ReadPoolLimit();
  const int threads = limit + 3;
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      auto r = db_->Read([&](Conn& c) -> Status {
        int now = ++active;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto n = c.QueryInt("SELECT count(*) FROM app_settings");
        --active;
        if (!n) return Fail(n.error());
        return {};
      });
      if (r) ++done;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), threads);
  EXPECT_LE(peak.load(), limit);
  EXPECT_LE(db_->ReadPoolOpenCount(), limit);
}

TEST_F(PoolTest, ConcurrentWritersAreSerialised) {
  // Read-modify-write without SQL arithmetic: only a real write lock keeps every increment.
  const int threads = 6, rounds = 20;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < rounds; ++k) {
        auto s = db_->Write([](Conn& c) -> Status {
          auto v = c.QueryText("SELECT value FROM app_settings WHERE key = 'counter'");
          if (!v) return Fail(v.error());
          return c.Run("UPDATE app_settings SET value = ? WHERE key = 'counter'",
                       std::to_string(std::stoi(v->value_or("0")) + 1));
        });
        if (!s) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(queryList(*db_, "SELECT value FROM app_settings WHERE key = 'counter'"),
            std::to_string(threads * rounds));
}

TEST_F(PoolTest, WriteCommitsValuesAndRollsBackErrorsAndExceptions) {
  auto id = db_->Write([](Conn& c) -> Result<int64_t> {
    if (auto s = c.Run("INSERT INTO rooms (name, token) VALUES (?, ?)", "Ruang 1", std::nullopt); !s) {
      return Fail(s.error());
    }
    return c.LastInsertId();
  });
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 1);

  auto failed = db_->Write([](Conn& c) -> Status {
    if (auto s = c.Run("INSERT INTO rooms (name) VALUES ('Ruang 2')"); !s) return s;
    return Fail(Wrap(ErrTest, "ruang"));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrTest));
  EXPECT_EQ(failed.error().text(), "ruang: gagal disengaja");

  EXPECT_THROW((void)db_->Write([](Conn& c) -> Status {
    (void)c.Run("INSERT INTO rooms (name) VALUES ('Ruang 3')");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  // A failed statement inside a body that goes on to succeed does not poison the commit.
  auto s = db_->Write([](Conn& c) -> Status {
    auto dup = c.Run("INSERT INTO rooms (name) VALUES ('Ruang 1')");
    if (dup || !IsUnique(dup.error())) return Fail(Error("duplikat tidak dikenali"));
    return c.Run("INSERT INTO rooms (name) VALUES ('Ruang 4')");
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(queryList(*db_, "SELECT name FROM rooms ORDER BY id"), "Ruang 1,Ruang 4");
}

// Grouped writes from many threads: every increment kept (they are serialised like any write), a
// failing body leaves no trace and gets its own error, a throwing body's exception reaches its own
// caller, and the others commit regardless.
TEST_F(PoolTest, GroupedWritesKeepEachCallsOwnOutcome) {
  const int threads = 8, rounds = 25;
  std::vector<std::thread> ts;
  std::atomic<int> wrongOutcome{0};
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < rounds; ++k) {
        const int kind = (i * rounds + k) % 5;  // 0: fails, 1: throws, others: increment
        try {
          auto r = db_->WriteGrouped([&](Conn& c) -> Result<int> {
            if (auto s = c.Run("INSERT INTO rooms (name) VALUES (?)", fmt::format("R{}-{}", i, k)); !s) {
              return Fail(s.error());
            }
            if (kind == 0) return Fail(Wrap(ErrTest, "ruang"));
            if (kind == 1) throw std::runtime_error("boom");
            auto v = c.QueryText("SELECT value FROM app_settings WHERE key = 'counter'");
            if (!v) return Fail(v.error());
            const int next = std::stoi(v->value_or("0")) + 1;
            if (auto s = c.Run("UPDATE app_settings SET value = ? WHERE key = 'counter'", std::to_string(next)); !s) {
              return Fail(s.error());
            }
            return next;
          });
          if (kind == 0 ? (r || !Is(r.error(), ErrTest)) : (!r || *r <= 0)) ++wrongOutcome;
        } catch (const std::runtime_error&) {
          if (kind != 1) ++wrongOutcome;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrongOutcome.load(), 0);
  const int kept = threads * rounds * 3 / 5;
  EXPECT_EQ(queryList(*db_, "SELECT value FROM app_settings WHERE key = 'counter'"), std::to_string(kept));
  EXPECT_EQ(rooms(), kept) << "failed and thrown bodies leave no rows";

  // From inside a write, a grouped write would wait for itself.
  auto s = db_->Write([&](Conn&) -> Status {
    auto inner = db_->WriteGrouped([](Conn&) -> Status { return {}; });
    if (inner || !Is(inner.error(), ErrNestedWrite)) return Fail(Error("tidak terdeteksi"));
    return {};
  });
  EXPECT_TRUE(s) << s.error().text();
}

// SQLite may roll a whole transaction back by itself (a full disk, an I/O error) in the middle of a
// group. Here the second of three grouped bodies ends the transaction as SQLite would: the first
// lost its insert with it, and the third would otherwise run, and commit, outside any transaction.
// All three callers hear of a failure, nothing is saved, and trying again saves all three.
TEST_F(PoolTest, AGroupWhoseTransactionSQLiteRolledBackFailsWhole) {
  std::latch entered(1), release(1);
  std::thread leader([&] {
    // Holds the group lead so that the next three calls wait and go together into one group.
    (void)db_->WriteGrouped([&](Conn&) -> Status {
      entered.count_down();
      release.wait();
      return {};
    });
  });
  entered.wait();

  auto body = [](int i, bool lose) {
    return [i, lose](Conn& c) -> Status {
      if (auto s = c.Run("INSERT INTO rooms (name) VALUES (?)", fmt::format("Ruang {}", i)); !s) return s;
      if (lose) return c.Exec("ROLLBACK");
      return {};
    };
  };
  Status results[3];
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = db_->WriteGrouped(body(i, i == 1)); });
    while (db_->QueuedGroupCalls() != i + 1) std::this_thread::yield();
  }
  release.count_down();
  leader.join();
  for (auto& t : callers) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(results[i].has_value()) << "caller " << i << " told its write was saved";
    EXPECT_TRUE(Is(results[i].error(), ErrTransactionLost)) << i << ": " << results[i].error().text();
  }
  EXPECT_EQ(rooms(), 0);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db_->WriteGrouped(body(i, false)).has_value()) << i;
  EXPECT_EQ(rooms(), 3);

  // A plain write whose savepoints go on after the loss commits nothing either.
  auto s = db_->Write([&](Conn& c) -> Status {
    (void)c.Savepoint([](Conn& t) { return t.Run("INSERT INTO rooms (name) VALUES ('Hilang')"); });
    (void)c.Exec("ROLLBACK");
    auto after = c.Savepoint([](Conn& t) { return t.Run("INSERT INTO rooms (name) VALUES ('Sendiri')"); });
    if (after || !Is(after.error(), ErrTransactionLost)) return Fail(Error("berjalan di luar transaksi"));
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(rooms(), 3);
  EXPECT_EQ(execWrite(*db_, "INSERT INTO rooms (name) VALUES ('Lagi')"), "");  // the connection recovered
}

TEST_F(PoolTest, NestedWriteFailsInsteadOfWaitingForItself) {
  auto s = db_->Write([&](Conn& c) -> Status {
    auto inner = db_->Write([](Conn&) -> Status { return {}; });
    if (inner || !Is(inner.error(), ErrNestedWrite)) return Fail(Error("tidak terdeteksi"));
    return c.Run("INSERT INTO rooms (name) VALUES ('Ruang 1')");
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(rooms(), 1);
  // The write connection came back: the next Write on this thread works.
  EXPECT_EQ(execWrite(*db_, "INSERT INTO rooms (name) VALUES ('Ruang 2')"), "");
}

TEST_F(PoolTest, SavepointUndoesOnlyItsOwnPart) {
  auto s = db_->Write([](Conn& c) -> Status {
    if (auto s = c.Run("INSERT INTO rooms (name) VALUES ('Luar')"); !s) return s;
    auto inner = c.Savepoint([](Conn& c2) -> Result<int> {
      if (auto s = c2.Run("INSERT INTO rooms (name) VALUES ('Dalam')"); !s) return Fail(s.error());
      return Fail(ErrTest);
    });
    if (inner || !Is(inner.error(), ErrTest)) return Fail(Error("savepoint tidak gagal"));
    auto kept = c.Savepoint([](Conn& c2) -> Result<int64_t> {
      auto nested = c2.Savepoint([](Conn& c3) { return c3.Run("INSERT INTO rooms (name) VALUES ('Bersarang')"); });
      if (!nested) return Fail(nested.error());
      return c2.Changes();
    });
    if (!kept) return Fail(kept.error());
    return {};
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(queryList(*db_, "SELECT name FROM rooms ORDER BY id"), "Luar,Bersarang");
}

TEST_F(PoolTest, SnapshotSeesOneStateWhileWritesCommit) {
  auto r = db_->Snapshot([&](Conn& c) -> Result<std::pair<int64_t, int64_t>> {
    auto first = c.QueryInt("SELECT count(*) FROM rooms");
    if (!first) return Fail(first.error());
    if (auto err = execWrite(*db_, "INSERT INTO rooms (name) VALUES ('Ruang 1')"); !err.empty()) return Fail(Error(err));
    auto second = c.QueryInt("SELECT count(*) FROM rooms");
    if (!second) return Fail(second.error());
    return std::pair{first->value_or(-1), second->value_or(-1)};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, 0);
  EXPECT_EQ(r->second, 0);
  EXPECT_EQ(rooms(), 1);  // a plain Read sees the commit
}

TEST_F(PoolTest, StatementHelpers) {
  auto r = db_->Write([](Conn& c) -> Result<std::string> {
    if (auto s = c.Exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"); !s) return Fail(s.error());
    auto ins = c.Prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
    if (!ins) return Fail(ins.error());
    for (int k = 1; k <= 2; ++k) {
      ins->Reset();
      std::optional<std::string> none;
      if (auto s = ins->Bind(k, 1.5 * k, std::string("é") + std::to_string(k), Blob{std::string_view("a\0b", 3)},
                             k == 1 ? std::optional<std::string>("x") : none)
                       .Run();
          !s) {
        return Fail(s.error());
      }
    }
    std::string out;
    auto sel = c.Prepare("SELECT i, r, s, b, n FROM t WHERE i >= ? ORDER BY i", true);
    if (!sel) return Fail(sel.error());
    auto s = sel->Each([&](const Stmt& row) {
      out += std::to_string(row.Int(0)) + " " + std::to_string(row.Real(1)) + " " + row.Text(2) + " " +
             std::to_string(row.Bytes(3).size()) + " " + row.OptText(4).value_or("NULL") + ";";
    });
    if (!s) return Fail(s.error());

    auto none = c.QueryRow("SELECT i FROM t WHERE i = ?", 99);
    if (none || !Is(none.error(), ErrNoRows)) return Fail(Error("QueryRow tanpa baris"));
    auto nullInt = c.QueryInt("SELECT max(i) FROM t WHERE i > 5");
    if (!nullInt || nullInt->has_value()) return Fail(Error("QueryInt NULL"));
    auto tooMany = c.Run("SELECT ?", 1, 2);
    if (tooMany) return Fail(Error("parameter berlebih tidak ditolak"));
    auto two = c.Prepare("SELECT 1; SELECT 2");
    if (two) return Fail(Error("dua pernyataan tidak ditolak"));
    auto trailing = c.Prepare("SELECT 1; -- komentar");
    if (!trailing) return Fail(trailing.error());
    return out;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "1 1.500000 é1 3 x;2 3.000000 é2 3 NULL;");
}

// A connection keeps its prepared statements for the next use of the same text: each use must
// still start as a freshly prepared statement would.
TEST_F(PoolTest, KeptStatementsStartCleanEveryTime) {
  ASSERT_EQ(execWrite(*db_, "CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (1), (2), (3)"), "");
  auto opened = Conn::OpenStandalone((dir_ / "tavi.db").string());
  ASSERT_TRUE(opened) << opened.error().text();
  Conn& c = **opened;
  const std::string_view select = "SELECT i FROM t ORDER BY i";
  auto column = [&](Stmt& st) {
    std::string out;
    EXPECT_TRUE(st.Each([&](const Stmt& row) { out += std::to_string(row.Int(0)); }));
    return out;
  };

  {  // The same text open twice at once: two independent statements.
    auto a = c.Prepare(select);
    ASSERT_TRUE(a && a->Step() && a->Int(0) == 1);
    auto b = c.Prepare(select);
    ASSERT_TRUE(b);
    EXPECT_EQ(column(*b), "123");
    EXPECT_EQ(column(*a), "23");
  }
  {  // Given back unfinished, a SELECT must not keep its snapshot of the database.
    auto a = c.Prepare(select);
    ASSERT_TRUE(a && a->Step());
  }
  ASSERT_EQ(execWrite(*db_, "INSERT INTO t VALUES (4)"), "");
  auto again = c.Prepare(select);
  ASSERT_TRUE(again);
  EXPECT_EQ(column(*again), "1234");

  // Parameters of the last use are gone; a changed table is seen by the kept statement.
  auto bound = c.QueryInt("SELECT ?1 IS NULL", 5);
  auto unbound = c.QueryInt("SELECT ?1 IS NULL");
  ASSERT_TRUE(bound && unbound);
  EXPECT_EQ(**bound, 0);
  EXPECT_EQ(**unbound, 1);
  {
    auto before = c.Prepare("SELECT * FROM t");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->ColumnCount(), 1);
  }
  ASSERT_EQ(execWrite(*db_, "ALTER TABLE t ADD COLUMN j TEXT"), "");
  {
    auto after = c.Prepare("SELECT * FROM t");
    ASSERT_TRUE(after && after->Step());
    EXPECT_EQ(after->ColumnCount(), 2);
  }

  // More texts than the connection keeps, then the first again.
  for (int k = 0; k < 300; ++k) {
    auto n = c.QueryInt(fmt::format("SELECT {} + count(*) FROM t", k));
    ASSERT_TRUE(n && **n == k + 4);
  }
  auto first = c.Prepare(select);
  ASSERT_TRUE(first);
  EXPECT_EQ(column(*first), "1234");

  // Scripts, blanks and comments still run through Exec; two statements still fail Prepare.
  auto script = c.Exec("CREATE TEMP TABLE u (x); INSERT INTO u VALUES (1); DROP TABLE u;");
  EXPECT_TRUE(script) << script.error().text();
  EXPECT_TRUE(c.Exec(""));
  EXPECT_TRUE(c.Exec("  -- komentar saja\n"));
  EXPECT_FALSE(c.Prepare("SELECT 1; SELECT 2"));

  // A statement that outlives its connection (a bug) is finalized without touching freed memory.
  auto stray = c.Prepare(select);
  ASSERT_TRUE(stray);
  opened->reset();
}

TEST_F(PoolTest, CloseWaitsForBorrowersAndRefusesLaterCalls) {
  std::latch reading(1);
  std::atomic<bool> closing{false};
  Status readerResult;
  std::thread reader([&] {
    readerResult = db_->Read([&](Conn& c) -> Status {
      reading.count_down();
      while (!closing) std::this_thread::yield();
      // Go on only once Close has begun: it refuses new borrowers before it waits for this one.
      for (;;) {
        auto probe = db_->Read([](Conn&) -> Result<int> { return 1; });
        if (!probe && Is(probe.error(), ErrClosed)) break;
        std::this_thread::yield();
      }
      auto n = c.QueryInt("SELECT count(*) FROM app_settings");
      if (!n) return Fail(n.error());
      return {};
    });
  });
  reading.wait();
  closing = true;
  EXPECT_TRUE(db_->Close());
  reader.join();
  EXPECT_TRUE(readerResult) << readerResult.error().text();

  auto w = db_->Write([](Conn&) -> Status { return {}; });
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosed));
  auto r = db_->Read([](Conn&) -> Result<int> { return 1; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_TRUE(db_->Close());
}

}  // namespace
}  // namespace tavi::db
