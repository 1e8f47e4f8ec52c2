// Opening databases: folder creation, the migration runner and its failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <fstream>

#include "base/text.h"
#include "helpers.h"

namespace tavi::db {
namespace {

namespace fs = std::filesystem;
using testing::execWrite;
using testing::openOrDie;
using testing::queryInt;
using testing::queryList;

// Drops everything up to the first '/' and the last four characters, so "migrations/0001_awal.sql"
// becomes "0001_awal". Every embedded name is assumed to hold a slash and end in a four-character
// extension.
std::vector<std::string> builtInVersions() {
  std::vector<std::string> out;
  for (const auto& f : tavi_embedded_migrations()) {
    std::string_view n = f.name;
    n.remove_prefix(n.find('/') + 1);
    out.emplace_back(n.substr(0, n.size() - 4));
  }
  return out;
}

// Joins v[from, to) with commas; the SIZE_MAX default stops at v's end. For example,
// joinComma(versions, 0, 20) gives the first twenty versions.
std::string joinComma(const std::vector<std::string>& v, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  for (size_t i = from; i < v.size() && i < to; ++i) out += (out.empty() ? "" : ",") + v[i];
  return out;
}

// "2026-11-19T13:00:52Z"
bool isRFC3339Seconds(std::string_view s) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // A 'd' position must hold a digit and any other position must match shape exactly. The
    // unsigned char cast keeps isdigit defined for bytes above 127.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// Everything the schema consists of, to see that a second open changed nothing.
std::string schemaDump(DB& db) {
  // Both lists are ordered, so the two dumps compare as plain strings. Including applied_at would
  // catch a script that was recorded again with a new time.
  return queryList(db, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY name") +
         "|" + queryList(db, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY rowid");
}

TEST(Migrate, FreshDatabaseInMissingFolderGetsAllScripts) {
  tavi::testing::TempDir dir;
  // Two folder levels are missing; Open must create them, and the parent must get full owner
  // permissions.
  std::string path = (dir / "data" / "sekolah" / "tavi.db").string();
  auto db = openOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), path);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::status(dir / "data" / "sekolah").permissions() & fs::perms::owner_all, fs::perms::owner_all);

  auto versions = builtInVersions();
  // These counts and names pin the embedded list, so adding a migration means updating them.
  ASSERT_EQ(versions.size(), 39u);
  EXPECT_EQ(versions.front(), "0001_awal");
  EXPECT_EQ(LatestMigration(), "0039_indeks_pemantauan");
  EXPECT_EQ(versions.back(), LatestMigration());
  // One row per script, in the same order as the embedded list.
  EXPECT_EQ(queryList(*db, "SELECT version FROM schema_migrations ORDER BY rowid"), joinComma(versions));

  std::string times = queryList(*db, "SELECT applied_at FROM schema_migrations");
  for (const auto& at : text::Split(times, ",")) {
    EXPECT_TRUE(isRFC3339Seconds(at)) << at;
  }
  EXPECT_EQ(queryList(*db, "PRAGMA journal_mode"), "wal");
}

TEST(Migrate, ReopeningAppliesNothingAndIgnoresUnknownVersions) {
  tavi::testing::TempDir dir;
  std::string path = (dir / "tavi.db").string();
  std::string before;
  {
    auto db = openOrDie(path);
    ASSERT_TRUE(db);
    // A version recorded by a newer program is left alone.
    ASSERT_EQ(execWrite(*db, "INSERT INTO schema_migrations VALUES ('0099_masa_depan', '2030-01-01T00:00:00Z')"), "");
    before = schemaDump(*db);
  }
  auto db = openOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(schemaDump(*db), before);
  // 39 built-in versions plus the one inserted above.
  EXPECT_EQ(queryInt(*db, "SELECT count(*) FROM schema_migrations"), 40);
}

TEST(Migrate, DatabaseAtVersion20GetsExactlyTheRest) {
  tavi::testing::TempDir dir;
  std::string path = (dir / "tavi.db").string();
  auto all = tavi_embedded_migrations();
  auto versions = builtInVersions();
  {
    // OpenWith accepts any span of scripts; first(20) builds the database as version 20 left it,
    // so questions.category does not exist yet.
    auto db = DB::OpenWith(path, all.first(20));
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(queryList(**db, "SELECT version FROM schema_migrations ORDER BY rowid"), joinComma(versions, 0, 20));
    EXPECT_EQ(queryInt(**db, "SELECT count(*) FROM pragma_table_info('questions') WHERE name = 'category'"), 0);
  }
  // Re-running any of the first 20 scripts would fail ("table ... already exists"), so success
  // alone shows they were skipped; the bookkeeping shows 21..38 came in order.
  auto db = openOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(queryList(*db, "SELECT version FROM schema_migrations ORDER BY rowid"), joinComma(versions));
  // The category column comes from one of the later scripts.
  EXPECT_EQ(queryInt(*db, "SELECT count(*) FROM pragma_table_info('questions') WHERE name = 'category'"), 1);
}

TEST(Migrate, UpgradeKeepsDataAndOpensRoomsThatHaveATokenAlready) {
  tavi::testing::TempDir dir;
  std::string path = (dir / "tavi.db").string();
  {
    // Only three scripts run, so the rows below use the old layout: rooms.token_rotated_at and
    // attempts.session_version.
    auto db = DB::OpenWith(path, tavi_embedded_migrations().first(3));
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_EQ(execWrite(**db, R"sql(
        INSERT INTO rooms (id, name, token, token_rotated_at) VALUES (1, 'Ruang 1', 'ABCDEF', 1700),
                                                                  (2, 'Ruang 2', NULL, NULL);
        INSERT INTO students (id, participant_no, name, class_name, password_hash, active, created_at)
          VALUES (1, '001', 'Ani', 'IX-1', 'h', 1, 5);
        INSERT INTO exams (id, title, subject, duration_minutes, created_at) VALUES (1, 'UTS', 'IPA', 60, 1);
        INSERT INTO exam_sessions (id, exam_id, name, starts_at, ends_at) VALUES (1, 1, 'Sesi 1', 0, 1);
        INSERT INTO attempts (id, exam_id, session_id, student_id, seed, session_version, started_at, ends_at)
          VALUES (1, 1, 1, 1, 42, 3, 10, 20);
    )sql"),
              "");
  }
  auto db = openOrDie(path);
  ASSERT_TRUE(db);
  // Room 1 had a token, and its opened_at is taken from token_rotated_at (1700). Room 2 had none
  // and stays NULL. Both get an interval of 15.
  EXPECT_EQ(queryList(*db, "SELECT id || ':' || coalesce(opened_at, 'NULL') || ':' || token_interval_minutes "
                           "FROM rooms ORDER BY id"),
            "1:1700:15,2:NULL:15");
  // Dropping attempts.session_version kept the attempt itself.
  EXPECT_EQ(queryList(*db, "SELECT seed || ':' || started_at || ':' || ends_at || ':' || status FROM attempts"),
            "42:10:20:in_progress");
  // The student's session_version reads 1, not the attempt's 3.
  EXPECT_EQ(queryInt(*db, "SELECT session_version FROM students WHERE id = 1"), 1);
}

TEST(Migrate, FailingScriptIsNotRecordedAndLeavesNoTrace) {
  tavi::testing::TempDir dir;
  std::string path = (dir / "tavi.db").string();
  // Script 0002 creates u and then fails on the duplicate column a. README.md is not a .sql file
  // and must be skipped, and 0003 must never run.
  const EmbeddedFile scripts[] = {
      {"migrations/0001_satu.sql", "CREATE TABLE t (a INTEGER);"},
      {"migrations/0002_dua.sql", "-- sebagian berhasil dulu\nCREATE TABLE u (x);\nALTER TABLE t ADD COLUMN a TEXT;"},
      {"migrations/0003_tiga.sql", "CREATE TABLE v (y);"},
      {"migrations/README.md", "bukan skrip"},
  };
  auto db = DB::OpenWith(path, scripts);
  ASSERT_FALSE(db);
  // The error names the failing script, extension included, after the step prefix.
  EXPECT_EQ(db.error().text(), "migrasi: 0002_dua.sql: duplicate column name: a");
  EXPECT_NE(Code(db.error()), 0);

  // A standalone connection opens the half-migrated file without running the migrations again.
  auto c = Conn::OpenStandalone(path);
  ASSERT_TRUE(c) << c.error().text();
  auto versions = (*c)->QueryText("SELECT group_concat(version) FROM schema_migrations");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->value_or(""), "0001_satu");
  auto tables = (*c)->QueryText("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)");
  ASSERT_TRUE(tables);
  // Neither u, from the failed script's first statement, nor v, from the next script, exists. Only
  // 0001's table and the bookkeeping table remain.
  EXPECT_EQ(tables->value_or(""), "schema_migrations,sqlite_autoindex_schema_migrations_1,t");
}

TEST(Migrate, OpenFailuresNameTheirStep) {
  tavi::testing::TempDir dir;
  // This sets up a plain file where a folder is needed and a folder where the database file is
  // expected.
  std::ofstream(dir / "berkas") << "bukan folder";
  fs::create_directory(dir / "folder.db");

  auto underFile = DB::Open((dir / "berkas" / "data" / "tavi.db").string());
  ASSERT_FALSE(underFile);
  // The mkdir error names the component that is a file, not the full folder that was requested.
  EXPECT_EQ(underFile.error().text(), "membuat folder data: mkdir " + (dir / "berkas").string() + ": not a directory");

  std::string folderPath = (dir / "folder.db").string();
  auto onFolder = DB::Open(folderPath);
  ASSERT_FALSE(onFolder);
  // Only the step name and path are fixed; the rest of the text is whatever the open reported.
  EXPECT_TRUE(onFolder.error().text().starts_with("membuka database " + folderPath + ": "))
      << onFolder.error().text();
}

}  // namespace
}  // namespace tavi::db
