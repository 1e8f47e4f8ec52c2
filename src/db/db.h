// The database: one SQLite file, tavi.db, opened as two pools of connections.
//
// The write pool holds exactly one connection. Every change and every transaction of the process
// goes through it and begins with BEGIN IMMEDIATE, so holding that connection is the process-wide
// write lock: writers queue on our own mutex instead of spinning in SQLite's busy handler, and two
// of our transactions can never fight over the file. Keep the body of a Write short (hash passwords
// and read files before it) and never call Write again from inside one: the thread would wait for
// itself, so that call fails with ErrNestedWrite instead.
//
// The read pool holds up to max(4, logical processors) connections, opened when first needed, with
// query_only=1. In WAL mode readers see the last committed state and never wait for the writer, so
// result pages load while answers are being saved; query_only makes a write sent here by mistake
// fail instead of slipping past the single writer.
//
// Connections are used by one thread at a time (a borrowed connection belongs to its borrower until
// the body returns), so SQLite runs in multi-thread mode without its own per-connection mutexes.
// Statements, connections and pools are RAII; every failure is an Error value carrying SQLite's
// message as its text and SQLite's extended result code as payload (see Code, IsUnique, ...).
#pragma once

#include <condition_variable>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/embed.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavi::db {

// Every Write/Read after Close, and every caller still queued for a connection when Close begins.
inline constexpr Sentinel ErrClosed{"database sudah ditutup"};
// QueryRow found no row.
inline constexpr Sentinel ErrNoRows{"data tidak ditemukan"};
// Write called on a thread that already holds the write connection (it would wait for itself).
inline constexpr Sentinel ErrNestedWrite{"transaksi tulis di dalam transaksi tulis"};
// SQLite ended the write transaction by itself (a full disk, an I/O error): what the transaction
// had done is gone, and nothing more runs on the connection until the transaction is over.
inline constexpr Sentinel ErrTransactionLost{"transaksi dibatalkan oleh database"};

// The SQLite extended result code of a failed database call (SQLITE_CONSTRAINT_UNIQUE, ...), or 0
// when `err` did not come from SQLite. Wrapping keeps it.
int Code(const Error& err);
// A UNIQUE or PRIMARY KEY constraint failed.
bool IsUnique(const Error& err);
// A FOREIGN KEY constraint failed.
bool IsForeignKey(const Error& err);
// A trigger aborted the statement with RAISE(ABORT, ...); the error's text is the trigger's message.
bool IsTriggerAbort(const Error& err);
// The database stayed locked by another process for the whole busy timeout.
bool IsBusy(const Error& err);

// Binary content for a BLOB parameter (a plain string binds as TEXT).
struct Blob {
  std::string_view data;
};

class Conn;

namespace detail {
// A prepared statement kept by its connection for the next use of the same SQL text.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;      // a Stmt is using it right now
  bool orphaned = false;  // its connection closed while it was lent: the Stmt finalizes and frees it
  uint64_t lastUse = 0;
};
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// A prepared statement on one connection; finalized (or, when its connection keeps it, reset and
// handed back) when destroyed. Parameters bound with Bind are
// copied, so the arguments may be temporaries. A binding error is kept and reported by the next
// Step/Run, which keeps call sites to one check.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to the next parameters (1, 2, ... after a Reset): integers and bool as
  // INTEGER, floating point as REAL, string_view/std::string/const char* as TEXT, Blob as BLOB,
  // std::nullopt/nullptr as NULL, std::optional<T> as its value or NULL.
  template <class... A>
  Stmt& Bind(A&&... args) {
    (bindArg(std::forward<A>(args)), ...);
    return *this;
  }

  // Advances to the next row: true while a row is available, false when done.
  Result<bool> Step();
  // Steps to completion, ignoring rows (statements that change data).
  Status Run();
  // Calls fn(const Stmt&) for every remaining row; fn returns void, or Status to stop with an error.
  template <class F>
  Status Each(F&& fn);
  // Rewinds the statement and clears its parameters, ready for the next Bind (loops of inserts).
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  // Column values of the current row (columns count from 0). NULL reads as 0, 0.0, "" or false.
  int64_t Int(int col) const;
  double Real(int col) const;
  bool Bool(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;
  bool IsNull(int col) const;
  // The value, or nullopt when it is NULL.
  std::optional<int64_t> OptInt(int col) const;
  std::optional<double> OptReal(int col) const;
  std::optional<std::string> OptText(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, sqlite3* db, detail::CachedStmt* slot = nullptr) : stmt_(stmt), db_(db), slot_(slot) {}
  // Finalizes the statement, or resets it and hands it back to its connection's cache.
  void release();

  template <class T>
  void bindArg(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
      bindNull();
    } else if constexpr (std::is_same_v<U, bool>) {
      bindInt(v ? 1 : 0);
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
      bindInt(static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
      bindReal(static_cast<double>(v));
    } else if constexpr (std::is_same_v<U, db::Blob>) {
      bindBlob(v.data);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      if (v == nullptr) {
        bindNull();
      } else {
        bindText(std::string_view(v));
      }
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      bindText(std::string_view(v));
    } else if constexpr (requires { typename U::value_type; v.has_value(); *v; }) {
      if (v.has_value()) {
        bindArg(*v);
      } else {
        bindNull();
      }
    } else {
      static_assert(sizeof(U) == 0, "tipe parameter SQL tidak didukung");
    }
  }
  void bindNull();
  void bindInt(int64_t v);
  void bindReal(double v);
  void bindText(std::string_view v);
  void bindBlob(std::string_view v);
  void noteBindError(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  detail::CachedStmt* slot_ = nullptr;  // the cache entry this statement came from, if any
  int next_ = 1;                   // index of the next parameter to bind
  std::optional<Error> bindErr_;   // first binding failure, reported by Step
};

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
// A statement must not leave the body that borrowed its connection: once the connection is back
// in the pool another thread may be using it.
template <class R>
inline constexpr bool kKeepsStmtInside = !std::is_same_v<typename R::value_type, Stmt>;
}  // namespace detail

// One SQLite connection. Pool connections are lent to a Write/Read body and belong to it until it
// returns; a standalone connection (OpenStandalone) belongs to whoever opened it.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // A connection of its own to the file at `path`, outside both pools, with busy_timeout=5000 and
  // foreign keys on; it must exist unless `create`. For copying the live database (VACUUM INTO) and
  // checking a copy.
  static Result<std::unique_ptr<Conn>> OpenStandalone(const std::string& path, bool create = false);

  // Prepares one statement and binds `args` to its parameters; more than one statement is an error.
  template <class... A>
  Result<Stmt> Prepare(std::string_view sql, A&&... args) {
    auto st = prepare(sql);
    if (st) st->Bind(std::forward<A>(args)...);
    return st;
  }
  // Executes one or more statements without parameters (scripts, PRAGMA, BEGIN).
  Status Exec(std::string_view sql);
  // Prepares, binds and runs one statement to completion.
  template <class... A>
  Status Run(std::string_view sql, A&&... args) {
    auto st = Prepare(sql, std::forward<A>(args)...);
    if (!st) return Fail(st.error());
    return st->Run();
  }
  // Prepares, binds and steps once: the statement standing on its first row, or ErrNoRows.
  template <class... A>
  Result<Stmt> QueryRow(std::string_view sql, A&&... args) {
    auto st = Prepare(sql, std::forward<A>(args)...);
    if (!st) return st;
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(ErrNoRows);
    return st;
  }
  // The first column of the first row as an integer; nullopt when there is no row or it is NULL.
  template <class... A>
  Result<std::optional<int64_t>> QueryInt(std::string_view sql, A&&... args) {
    auto st = QueryRow(sql, std::forward<A>(args)...);
    if (!st) {
      if (Is(st.error(), ErrNoRows)) return std::optional<int64_t>{};
      return Fail(st.error());
    }
    return st->OptInt(0);
  }
  // The first column of the first row as text; nullopt when there is no row or it is NULL.
  template <class... A>
  Result<std::optional<std::string>> QueryText(std::string_view sql, A&&... args) {
    auto st = QueryRow(sql, std::forward<A>(args)...);
    if (!st) {
      if (Is(st.error(), ErrNoRows)) return std::optional<std::string>{};
      return Fail(st.error());
    }
    return st->OptText(0);
  }

  // Row id of the last successful INSERT on this connection.
  int64_t LastInsertId() const;
  // Rows changed by the last INSERT/UPDATE/DELETE on this connection.
  int64_t Changes() const;
  // True while a transaction is open on this connection.
  bool InTransaction() const;

  // Runs fn(Conn&) inside a savepoint (nested inside the current transaction, if any): released
  // when fn returns a value, rolled back to its start when fn returns an error (or throws), so
  // that a failed part leaves no trace while the surrounding transaction goes on. Returns fn's
  // result, or the savepoint's own failure.
  template <class F>
  auto Savepoint(F&& fn) -> std::invoke_result_t<F, Conn&>;

  // The raw handle, for the rare SQLite call this layer does not wrap.
  sqlite3* Handle() const { return db_; }

 private:
  friend class DB;
  friend class Pool;
  explicit Conn(sqlite3* db) : db_(db) {}
  static Result<std::unique_ptr<Conn>> open(const std::string& path, int flags,
                                            std::initializer_list<std::string_view> pragmas);
  // The statement for `sql`: the connection's cached one when it is free, else a new one (kept in
  // the cache when the text has no entry yet).
  Result<Stmt> prepare(std::string_view sql);
  // Makes room for one more cache entry by finalizing the least recently used free one.
  void evictForOne();
  Error lastError() const;
  // Rolls back whatever transaction is still open (after a failed body or commit).
  void rollbackAll();
  // Closes the handle; the first failure is returned, later calls do nothing.
  Status close();

  sqlite3* db_ = nullptr;
  int savepoints_ = 0;  // depth of open savepoints, for their names
  // True from BEGIN IMMEDIATE of a Write until its commit or rollback. SQLite may roll the whole
  // transaction back inside it on its own; every later statement would then run, and commit, by
  // itself, so prepare refuses them (ErrTransactionLost) while this is set and no transaction is open.
  bool writeTx_ = false;
  // Prepared statements by SQL text. Parsing and planning a statement costs more than running
  // most of ours, and the same few dozen texts serve every request; texts built at run time (IN
  // lists) come and go through the least-recently-used eviction.
  std::unordered_map<std::string, std::unique_ptr<detail::CachedStmt>, detail::SqlHash, std::equal_to<>> cache_;
  uint64_t useClock_ = 0;
};

// A pool of connections to one file. Callers borrow through DB::Write/Read; internal otherwise.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(o.conn_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->release(conn_);
    }
    Conn& conn() const { return *conn_; }

   private:
    Pool* pool_;
    Conn* conn_;
  };

  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;
  Pool(Opener opener, int limit, bool writer) : opener_(std::move(opener)), limit_(limit), writer_(writer) {}
  ~Pool();

  // Borrows a connection: an idle one, a new one while fewer than the limit are open, or the next
  // one returned. ErrClosed once Close has begun; ErrNestedWrite for a second borrow of the write
  // pool on the same thread.
  Result<Lease> Acquire();
  // Refuses new borrowers, waits until every borrowed connection is back and closes them all.
  // Returns the first close failure; a second Close does nothing.
  Status Close();
  int Limit() const { return limit_; }
  // Connections open right now (idle and borrowed).
  int OpenCount();
  // Adds an already opened connection (the write connection made by DB::OpenWith's round trip).
  void Adopt(std::unique_ptr<Conn> conn);
  // Whether the calling thread holds a connection of this (write) pool.
  bool HeldByThisThread() const;

 private:
  void release(Conn* conn);

  Opener opener_;
  const int limit_;
  const bool writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::vector<std::unique_ptr<Conn>> borrowed_;
  int opening_ = 0;  // connections being opened outside the lock
  bool closed_ = false;
};

// max(4, logicalProcessors): the read pool's connection limit.
int ReadPoolSize(unsigned logicalProcessors);

// The database handle shared by the whole process.
class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the pools if Close was not called.
  ~DB();

  // Opens (creating folder and file when missing) and brings the schema up to date with the
  // migration scripts built into the program. Errors: "membuat folder data: ...",
  // "membuka database <path>: ...", "migrasi: <file>.sql: <SQLite message>".
  static Result<std::unique_ptr<DB>> Open(const std::string& path);
  // The same with another tree of "*.sql" scripts (only the files directly in its root folder).
  static Result<std::unique_ptr<DB>> OpenWith(const std::string& path, EmbeddedTree scripts);

  // The database file as opened (the data folder joined with tavi.db).
  const std::string& Path() const { return path_; }

  // Runs fn(Conn&) in one write transaction begun with BEGIN IMMEDIATE on the write connection:
  // commits when fn returns a value, rolls back when it returns an error (or throws). Returns fn's
  // result, or the failure of begin/commit, ErrClosed or ErrNestedWrite. fn must return a
  // Result<T> or Status.
  template <class F>
  auto Write(F&& fn) -> std::invoke_result_t<F, Conn&>;
  // Like Write, for short writes that many threads make at once (answer batches). While one
  // transaction is written, the calls that arrive wait, then go together into the next one, each
  // in its own savepoint: a body that fails rolls back alone and gets its own error, and one
  // commit (one flush of the disk) serves them all. Every call returns only after the commit
  // that holds its changes, or with that commit's failure; an exception thrown by a body reaches
  // its own caller. When SQLite rolls the whole transaction back inside one body, every call of
  // the group fails (ErrTransactionLost for the others) and nothing of it is saved: each caller
  // may try again. The bodies of a group run one after another on the thread of the call that
  // leads it, not on their callers' threads. ErrNestedWrite when this thread already holds the
  // write connection.
  template <class F>
  auto WriteGrouped(F&& fn) -> std::invoke_result_t<F, Conn&>;
  // Runs fn(Conn&) on a connection of the read pool (query_only) without a transaction: each
  // statement sees the latest commit. Returns fn's result, or ErrClosed.
  template <class F>
  auto Read(F&& fn) -> std::invoke_result_t<F, Conn&>;
  // Like Read, inside one read transaction, so that all of fn's queries see the same snapshot
  // (several queries that must add up, such as a report and its totals).
  template <class F>
  auto Snapshot(F&& fn) -> std::invoke_result_t<F, Conn&>;
  // Runs fn(Conn&) on the write connection without opening a transaction (PRAGMA, VACUUM INTO,
  // checkpoints). A transaction fn leaves open is rolled back. Returns fn's result, or ErrClosed.
  template <class F>
  auto WithWriteConn(F&& fn) -> std::invoke_result_t<F, Conn&>;

  // Closes the read pool, then the write pool, after the borrowed connections came back; returns
  // the write pool's error if there is one, else the read pool's. Later calls of Write/Read fail
  // with ErrClosed; a second Close returns success. Never call it while holding a connection.
  Status Close();

  // Grouped writes waiting for the next group's transaction (for tests and the health page).
  int QueuedGroupCalls();

  // The most connections the read pool opens: max(4, logical processors).
  int ReadPoolLimit() const { return read_.Limit(); }
  // Read connections open right now.
  int ReadPoolOpenCount() { return read_.OpenCount(); }

 private:
  DB(std::string path, Pool::Opener writer, Pool::Opener reader, int readLimit)
      : path_(std::move(path)), write_(std::move(writer), 1, true), read_(std::move(reader), readLimit, false) {}

  struct GroupCall;
  Status writeGrouped(const std::function<Status(Conn&)>& body);
  void writeGroup(const std::vector<GroupCall*>& group);

  std::string path_;
  Pool write_;
  Pool read_;
  std::mutex groupMu_;
  std::condition_variable groupCv_;
  std::vector<GroupCall*> groupQueue_;  // calls waiting for the next grouped transaction
  bool groupLeader_ = false;            // a call is writing a group now
};

// The version name of the last built-in migration script ("0039_indeks_pemantauan"), "" if none.
std::string LatestMigration();

// ---- implementation of the templates ----

namespace detail {
// Rolls the connection back unless disarmed: covers both an error result and an exception.
class RollbackGuard {
 public:
  explicit RollbackGuard(std::function<void()> undo) : undo_(std::move(undo)) {}
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  ~RollbackGuard() {
    if (undo_) undo_();
  }
  void Disarm() { undo_ = nullptr; }
  void Fire() {
    if (undo_) std::exchange(undo_, nullptr)();
  }

 private:
  std::function<void()> undo_;
};
}  // namespace detail

template <class F>
Status Stmt::Each(F&& fn) {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<F, const Stmt&>>) {
      std::invoke(fn, static_cast<const Stmt&>(*this));
    } else {
      auto s = std::invoke(fn, static_cast<const Stmt&>(*this));
      if (!s) return Fail(s.error());
    }
  }
}

template <class F>
auto Conn::Savepoint(F&& fn) -> std::invoke_result_t<F, Conn&> {
  using R = std::invoke_result_t<F, Conn&>;
  static_assert(detail::IsResult<R>::value, "badan savepoint harus mengembalikan Result/Status");
  const std::string name = "sp" + std::to_string(savepoints_ + 1);
  if (auto s = Exec("SAVEPOINT " + name); !s) return Fail(s.error());
  ++savepoints_;
  detail::RollbackGuard guard([&] {
    (void)Exec("ROLLBACK TO " + name);
    (void)Exec("RELEASE " + name);
    --savepoints_;
  });
  R r = std::invoke(std::forward<F>(fn), *this);
  if (!r) {
    guard.Fire();
    return r;
  }
  if (auto s = Exec("RELEASE " + name); !s) {
    guard.Fire();
    return Fail(s.error());
  }
  guard.Disarm();
  --savepoints_;
  return r;
}

template <class F>
auto DB::Write(F&& fn) -> std::invoke_result_t<F, Conn&> {
  using R = std::invoke_result_t<F, Conn&>;
  static_assert(detail::IsResult<R>::value, "badan transaksi harus mengembalikan Result/Status");
  static_assert(detail::kKeepsStmtInside<R>, "Stmt tidak boleh keluar dari badan yang meminjam koneksinya");
  auto lease = write_.Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = lease->conn();
  if (auto s = c.Exec("BEGIN IMMEDIATE"); !s) return Fail(s.error());
  c.writeTx_ = true;
  detail::RollbackGuard guard([&] { c.rollbackAll(); });
  R r = std::invoke(std::forward<F>(fn), c);
  if (!r) return r;  // the guard rolls back
  if (auto s = c.Exec("COMMIT"); !s) return Fail(s.error());
  guard.Disarm();
  c.writeTx_ = false;
  return r;
}

template <class F>
auto DB::WriteGrouped(F&& fn) -> std::invoke_result_t<F, Conn&> {
  using R = std::invoke_result_t<F, Conn&>;
  static_assert(detail::IsResult<R>::value, "badan transaksi harus mengembalikan Result/Status");
  static_assert(detail::kKeepsStmtInside<R>, "Stmt tidak boleh keluar dari badan yang meminjam koneksinya");
  std::optional<R> out;
  const std::function<Status(Conn&)> body = [&](Conn& c) -> Status {
    R r = std::invoke(fn, c);
    if (!r) return Fail(r.error());
    out.emplace(std::move(r));
    return {};
  };
  if (auto s = writeGrouped(body); !s) return Fail(s.error());
  return std::move(*out);
}

template <class F>
auto DB::Read(F&& fn) -> std::invoke_result_t<F, Conn&> {
  using R = std::invoke_result_t<F, Conn&>;
  static_assert(detail::IsResult<R>::value, "badan baca harus mengembalikan Result/Status");
  static_assert(detail::kKeepsStmtInside<R>, "Stmt tidak boleh keluar dari badan yang meminjam koneksinya");
  auto lease = read_.Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = lease->conn();
  detail::RollbackGuard guard([&] { c.rollbackAll(); });  // a body that left a transaction open
  return std::invoke(std::forward<F>(fn), c);
}

template <class F>
auto DB::Snapshot(F&& fn) -> std::invoke_result_t<F, Conn&> {
  using R = std::invoke_result_t<F, Conn&>;
  static_assert(detail::IsResult<R>::value, "badan baca harus mengembalikan Result/Status");
  static_assert(detail::kKeepsStmtInside<R>, "Stmt tidak boleh keluar dari badan yang meminjam koneksinya");
  auto lease = read_.Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = lease->conn();
  if (auto s = c.Exec("BEGIN"); !s) return Fail(s.error());
  detail::RollbackGuard guard([&] { c.rollbackAll(); });
  return std::invoke(std::forward<F>(fn), c);  // the guard ends the read transaction
}

template <class F>
auto DB::WithWriteConn(F&& fn) -> std::invoke_result_t<F, Conn&> {
  using R = std::invoke_result_t<F, Conn&>;
  static_assert(detail::IsResult<R>::value, "badan harus mengembalikan Result/Status");
  static_assert(detail::kKeepsStmtInside<R>, "Stmt tidak boleh keluar dari badan yang meminjam koneksinya");
  auto lease = write_.Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = lease->conn();
  detail::RollbackGuard guard([&] { c.rollbackAll(); });
  return std::invoke(std::forward<F>(fn), c);
}

}  // namespace tavi::db
