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
      next_(other.next_),
      bindErr_(std::move(other.bindErr_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    next_ = other.next_;
    bindErr_ = std::move(other.bindErr_);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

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
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &st, &tail);
  if (rc != SQLITE_OK) return Fail(sqliteError(db_, rc));
  if (st == nullptr) return Fail(Error("pernyataan SQL kosong"));
  Stmt out(st, db_);
  // Whatever follows the statement must be white space or comments: a second statement would
  // otherwise be dropped without a word.
  std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  if (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &extra, nullptr);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr) return Fail(Error("lebih dari satu pernyataan SQL"));
  }
  return out;
}

Status Conn::Exec(std::string_view sql) {
  if (db_ == nullptr) return Fail(ErrClosed);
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
}

}  // namespace tavi::db
