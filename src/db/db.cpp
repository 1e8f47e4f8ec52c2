// Opening the database and bringing its schema up to date.
#include "db/db.h"
#include "base/os_error.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/text.h"

namespace tavi::db {

namespace {

namespace fs = std::filesystem;

// Creates `dir` and its missing parents with permissions 0755 (before the umask).
Status mkdirAll(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part.empty() || part == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(Errorf("mkdir {}: {}", cur.string(), OSErrorText(err)));
  }
  return {};
}

// The migration scripts of a tree: files directly in its root folder whose names end in ".sql",
// in byte order of their names (the four-digit prefix makes that the numeric order).
std::vector<EmbeddedFile> sqlScripts(EmbeddedTree tree) {
  std::vector<EmbeddedFile> out;
  for (const auto& f : tree) {
    std::string_view name = f.name;
    if (auto slash = name.find('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.find('/') != std::string_view::npos || !text::HasSuffix(name, ".sql")) continue;
    out.push_back(EmbeddedFile{name, f.data});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Applies every script not yet recorded in schema_migrations, each in its own transaction together
// with its bookkeeping row, so an interrupted start leaves a clean earlier version behind.
Status migrate(Conn& c, EmbeddedTree scripts, int64_t now) {
  if (auto s = c.Exec(R"sql(
        CREATE TABLE IF NOT EXISTS schema_migrations (
          version TEXT PRIMARY KEY,
          applied_at TEXT NOT NULL
        ))sql");
      !s) {
    return s;
  }
  const std::string appliedAt = FormatRFC3339UTC(now);
  for (const auto& script : sqlScripts(scripts)) {
    std::string_view version = script.name.substr(0, script.name.size() - 4);
    auto apply = [&]() -> Status {
      auto known = c.QueryInt("SELECT 1 FROM schema_migrations WHERE version = ?", version);
      if (!known) return Fail(known.error());
      if (*known) return {};  // recorded earlier: never re-run, even if the file changed since
      if (auto s = c.Exec("BEGIN IMMEDIATE"); !s) return s;
      Status s = c.Exec(script.data);
      if (s) s = c.Run("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)", version, appliedAt);
      if (s) s = c.Exec("COMMIT");
      if (!s && c.InTransaction()) (void)c.Exec("ROLLBACK");
      return s;
    };
    if (auto s = apply(); !s) return Fail(Wrapf(s.error(), "{}: {}", script.name, s.error().text()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) { return OpenWith(path, tavi_embedded_migrations()); }

Result<std::unique_ptr<DB>> DB::OpenWith(const std::string& path, EmbeddedTree scripts) {
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (auto s = mkdirAll(dir); !s) return Fail(Wrap(s.error(), "membuat folder data"));
  }

  auto openWriter = [path]() {
    return Conn::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = 1", "PRAGMA journal_mode = WAL",
                       "PRAGMA synchronous = FULL"});
  };
  // Readers never create the file (the writer did) and inherit its WAL mode.
  auto openReader = [path]() {
    return Conn::open(path, SQLITE_OPEN_READWRITE,
                      {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = 1", "PRAGMA query_only = 1"});
  };

  // The round trip: opening the write connection and applying its settings creates the file.
  auto writer = openWriter();
  if (!writer) return Fail(Wrapf(writer.error(), "membuka database {}: {}", path, writer.error().text()));

  std::unique_ptr<DB> db(new DB(path, openWriter, openReader, ReadPoolSize(std::thread::hardware_concurrency())));
  db->write_.Adopt(std::move(*writer));

  auto migrated = db->WithWriteConn([&](Conn& c) { return migrate(c, scripts, NowMillis()); });
  if (!migrated) {
    (void)db->Close();
    return Fail(Wrap(migrated.error(), "migrasi"));
  }
  return db;
}

DB::~DB() { (void)Close(); }

Status DB::Close() {
  Status r = read_.Close();
  Status w = write_.Close();
  if (!w) return w;
  return r;
}

std::string LatestMigration() {
  auto scripts = sqlScripts(tavi_embedded_migrations());
  if (scripts.empty()) return "";
  std::string_view name = scripts.back().name;
  return std::string(name.substr(0, name.size() - 4));
}

}  // namespace tavi::db
