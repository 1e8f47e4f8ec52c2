// Statements and connections: the thin layer over the SQLite C API.
#include <sqlite3.h>

#include <cctype>

#include "db/db.h"

namespace tavi::db {

namespace {

// Payload of every error that came from SQLite.
struct SqliteCode {
  int code;
};

Error sqliteError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  return Error(std::move(text)).withPayload(SqliteCode{code});
}

// prepare's refusals that Exec takes as "run it as a script".
constexpr Sentinel kEmptyStatement{"pernyataan SQL kosong"};
constexpr Sentinel kManyStatements{"lebih dari satu pernyataan SQL"};

// Statements a connection keeps prepared; beyond it the least recently used free one goes.
constexpr size_t kStmtCacheSize = 128;

}  // namespace

int Code(const Error& err) {
  const auto* c = err.payload<SqliteCode>();
  return c != nullptr ? c->code : 0;
}

bool IsUnique(const Error& err) {
  int c = Code(err);
  return c == SQLITE_CONSTRAINT_UNIQUE || c == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool IsForeignKey(const Error& err) { return Code(err) == SQLITE_CONSTRAINT_FOREIGNKEY; }

bool IsTriggerAbort(const Error& err) { return Code(err) == SQLITE_CONSTRAINT_TRIGGER; }

bool IsBusy(const Error& err) { return (Code(err) & 0xff) == SQLITE_BUSY; }

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      slot_(std::exchange(other.slot_, nullptr)),
      next_(other.next_),
      bindErr_(std::move(other.bindErr_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    slot_ = std::exchange(other.slot_, nullptr);
    next_ = other.next_;
    bindErr_ = std::move(other.bindErr_);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  detail::CachedStmt* slot = std::exchange(slot_, nullptr);
  sqlite3_stmt* st = std::exchange(stmt_, nullptr);
  if (slot == nullptr) {
    sqlite3_finalize(st);
    return;
  }
  if (slot->orphaned) {
    sqlite3_finalize(st);
    delete slot;
    return;
  }
  // Reset ends the statement's read of the database (an unfinished SELECT would keep its snapshot).
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  slot->lent = false;
}

void Stmt::noteBindError(int rc) {
  if (rc != SQLITE_OK && !bindErr_) {
    bindErr_ = sqliteError(db_, rc).withText(
        fmt::format("parameter {}: {}", next_ - 1, rc == SQLITE_RANGE ? "di luar jumlah parameter" : sqlite3_errstr(rc)));
  }
}

void Stmt::bindNull() {
  int i = next_++;
  noteBindError(sqlite3_bind_null(stmt_, i));
}

void Stmt::bindInt(int64_t v) {
  int i = next_++;
  noteBindError(sqlite3_bind_int64(stmt_, i, v));
}

void Stmt::bindReal(double v) {
  int i = next_++;
  noteBindError(sqlite3_bind_double(stmt_, i, v));
}

void Stmt::bindText(std::string_view v) {
  int i = next_++;
  // A non-null pointer even for an empty text: a null one would bind NULL instead of ''.
  noteBindError(sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Stmt::bindBlob(std::string_view v) {
  int i = next_++;
  noteBindError(sqlite3_bind_blob64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT));
}

Result<bool> Stmt::Step() {
  if (bindErr_) return Fail(*bindErr_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqliteError(db_, rc));
}

Status Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  next_ = 1;
  bindErr_.reset();
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? n : "";
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::Real(int col) const { return sqlite3_column_double(stmt_, col); }

bool Stmt::Bool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Stmt::Bytes(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<double> Stmt::OptReal(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Real(col);
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- Conn ----

Conn::~Conn() { (void)close(); }

Status Conn::close() {
  if (db_ == nullptr) return {};
  for (auto& [text, slot] : cache_) {
    if (slot->lent) {
      // A statement outlived its body (a bug): it finalizes itself when it goes.
      slot->orphaned = true;
      (void)slot.release();
    } else {
      sqlite3_finalize(slot->stmt);
    }
  }
  cache_.clear();
  // close_v2: a statement that outlived its body (a bug) keeps the handle alive until it is
  // finalized instead of leaving a dangling pointer.
  int rc = sqlite3_close_v2(std::exchange(db_, nullptr));
  if (rc != SQLITE_OK) return Fail(sqliteError(nullptr, rc));
  return {};
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& path, int flags,
                                         std::initializer_list<std::string_view> pragmas) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(handle, rc);
    sqlite3_close_v2(handle);
    return Fail(err);
  }
  sqlite3_extended_result_codes(handle, 1);
  std::unique_ptr<Conn> c(new Conn(handle));
  for (std::string_view p : pragmas) {
    if (auto s = c->Exec(p); !s) return Fail(s.error());
  }
  return c;
}

Result<std::unique_ptr<Conn>> Conn::OpenStandalone(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  return open(path, flags, {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = 1"});
}

Error Conn::lastError() const { return sqliteError(db_, sqlite3_errcode(db_)); }

Result<Stmt> Conn::prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(ErrClosed);
  if (writeTx_ && sqlite3_get_autocommit(db_) != 0) return Fail(ErrTransactionLost);
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->lent) {
    detail::CachedStmt* slot = it->second.get();
    slot->lent = true;
    slot->lastUse = ++useClock_;
    return Stmt(slot->stmt, db_, slot);
  }
  // A text already in the cache but lent (the same query open twice) gets a statement of its own.
  const bool keep = it == cache_.end();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                              &st, &tail);
  if (rc != SQLITE_OK) return Fail(sqliteError(db_, rc));
  if (st == nullptr) return Fail(kEmptyStatement);
  Stmt out(st, db_);
  // Whatever follows the statement must be white space or comments: a second statement would
  // otherwise be dropped without a word.
  std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  if (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &extra, nullptr);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr) return Fail(kManyStatements);
  }
  if (keep) {
    if (cache_.size() >= kStmtCacheSize) evictForOne();
    auto slot = std::make_unique<detail::CachedStmt>();
    slot->stmt = st;
    slot->lent = true;
    slot->lastUse = ++useClock_;
    out.slot_ = slot.get();
    cache_.emplace(std::string(sql), std::move(slot));
  }
  return out;
}

void Conn::evictForOne() {
  auto victim = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (!it->second->lent && (victim == cache_.end() || it->second->lastUse < victim->second->lastUse)) victim = it;
  }
  if (victim == cache_.end()) return;  // all lent: the cache grows past its size for a moment
  sqlite3_finalize(victim->second->stmt);
  cache_.erase(victim);
}

Status Conn::Exec(std::string_view sql) {
  // One statement (BEGIN, COMMIT, a savepoint) runs from the cache; a script statement by statement.
  auto one = prepare(sql);
  if (one) return one->Run();
  if (!Is(one.error(), kManyStatements) && !Is(one.error(), kEmptyStatement)) return Fail(one.error());
  // sqlite3_exec wants a terminating NUL; preparing statement after statement does not.
  while (!sql.empty()) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &st, &tail);
    if (rc != SQLITE_OK) return Fail(sqliteError(db_, rc));
    size_t used = static_cast<size_t>(tail - sql.data());
    sql.remove_prefix(used);
    if (st == nullptr) {  // white space, a comment or a lone semicolon
      if (used == 0) break;
      continue;
    }
    Stmt stmt(st, db_);
    if (auto s = stmt.Run(); !s) return s;
  }
  return {};
}

int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

bool Conn::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Conn::rollbackAll() {
  if (InTransaction()) (void)Exec("ROLLBACK");
  savepoints_ = 0;
  writeTx_ = false;
}

}  // namespace tavi::db
