/*
 * Exercises the backup module end to end against a real data folder prepared by the DbTest
 * fixture. CreateBackup writes archives under backup/, InspectArchive reads their manifest, and
 * Restore unpacks an archive into the data folder after moving the current data aside. The
 * listing, retention, settings and scheduler functions act on the same folder and on the fixture's
 * database. libzip serves as an independent reader of the archives, while hand-built archives from
 * raw_zip.h and fault injection through fsfault drive the refusal and failure paths. Tests that
 * restore into dir_ close db_ first and reopen the database afterwards to read what was installed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/backup.h"
#include "backup/files.h"
#include "backup/restore.h"
#include "base/clock.h"
#include "base/fsfault.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "config/zone.h"
#include "raw_zip.h"
#include "support/db_test.h"
#include "support/temp_dir.h"
#include "system/datalock.h"

namespace fs = std::filesystem;

namespace tavi::backup {
namespace {

// 2026-03-02 08:15:30 WIB.
constexpr int64_t Now = 1772414130000;

// Returns the file's bytes unchanged in binary mode, so database files and archive members can be
// compared byte for byte or hashed.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Masks the mode to its permission bits so the result compares directly with values such as 0700.
// The stat result is unchecked, so a missing path yields 0.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A picture file named by its digest, as the media store keeps them.
std::string addPicture(const fs::path& dataDir, const std::string& content) {
  fs::create_directories(dataDir / "media");
  // The file name is the SHA-256 hex digest of the content. Restore checks each picture against
  // this name, as the "picture not matching its name" case shows.
  const std::string hash = Sha256Hex(content);
  std::ofstream(dataDir / "media" / hash, std::ios::binary) << content;
  return hash;
}

// Seeds one staff row and one student row, so manifest counts come out as 1 and the scheduler
// finds a staff account. It also fixes the zone to WIB, in which archive and aside names are
// stamped.
class BackupTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    zone::Set("WIB");
    exec("INSERT INTO staff (username, name, roles, password_hash, created_at) VALUES ('admin', 'Admin', 'admin', 'x', 1)");
    exec("INSERT INTO students (participant_no, name, class_name, password_hash, created_at) VALUES ('1', 'Ani', 'IX-1', 'h', 1)");
  }
  // Gives the data folder as a string, the form the backup functions take.
  std::string data() const { return dir_.str(); }
  int64_t students() { return count("SELECT count(*) FROM students"); }
};

TEST_F(BackupTest, ArchiveHoldsManifestDatabaseAndPicturesPrivately) {
  const std::string pic = addPicture(dir_.path(), "gambar satu");
  // A file in media/ whose name is not a digest: the manifest below still counts one media file,
  // so it is left out.
  std::ofstream(dir_ / "media" / "catatan.txt") << "bukan gambar";
  auto made = CreateBackup(data(), KindManual, Now);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // The name is the timestamp Now formatted in the WIB zone, followed by the kind.
  EXPECT_EQ(made->name, "tavi-backup-20260302-081530-manual.zip");
  EXPECT_EQ(made->kind, "manual");
  const fs::path archive = dir_ / "backup" / made->name;
  // Both the backup folder and the archive must be private to the owner.
  EXPECT_EQ(modeOf(dir_ / "backup"), 0700u);
  EXPECT_EQ(modeOf(archive), 0600u);
  EXPECT_EQ(made->size, static_cast<int64_t>(fs::file_size(archive)));
  // Nothing temporary stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "backup")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{made->name});

  auto m = InspectArchive(archive.string());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->kind, "manual");
  EXPECT_EQ(m->createdAt, Now);
  EXPECT_EQ(m->schema, db::LatestMigration());
  EXPECT_EQ(m->mediaFiles, 1);
  // 11 is the byte length of "gambar satu", the only picture.
  EXPECT_EQ(m->mediaBytes, 11);
  EXPECT_EQ(m->counts.at("students"), 1);
  EXPECT_EQ(m->counts.at("staff"), 1);

  // A standard reader sees exactly the three entries, in order, and their content checks out.
  int err = 0;
  // ZIP_CHECKCONS makes libzip cross-check the central directory against the local headers, so a
  // malformed writer would fail here.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 3);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "manifest.json");
  EXPECT_STREQ(zip_get_name(za, 1, 0), "tavi.db");
  EXPECT_EQ(zip_get_name(za, 2, 0), "media/" + pic);
  zip_stat_t st;
  zip_stat_index(za, 2, 0, &st);
  // Pictures are stored uncompressed, while the database entry is deflated.
  EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  zip_stat_index(za, 1, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // st.size is the uncompressed size, which must match the dbBytes the manifest records.
  EXPECT_EQ(static_cast<int64_t>(st.size), m->dbBytes);
  zip_stat_index(za, 0, 0, &st);
  std::string manifest(st.size, '\0');
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  ASSERT_EQ(zip_fread(f, manifest.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_fclose(f);
  zip_discard(za);
  // The manifest is pretty-printed with two-space indentation, and format, created_at and kind
  // come first in that order.
  EXPECT_TRUE(manifest.starts_with("{\n  \"format\": 1,\n  \"created_at\": 1772414130000,\n  \"kind\": \"manual\",\n"))
      << manifest;
}

TEST_F(BackupTest, SameSecondGetsANumberedName) {
  auto a = CreateBackup(data(), KindManual, Now);
  // Same kind and same millisecond: the second archive gets a "-2" suffix instead of overwriting
  // the first.
  auto b = CreateBackup(data(), KindManual, Now);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "tavi-backup-20260302-081530-manual.zip");
  EXPECT_EQ(b->name, "tavi-backup-20260302-081530-manual-2.zip");
}

TEST(BackupFolder, WithoutDatabaseIsRefusedAndNothingCreated) {
  // A plain test without the fixture, run on an empty folder with no database.
  testing::TempDir dir;
  auto made = CreateBackup(dir.str(), KindManual, Now);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(Is(made.error(), ErrNoDatabase));
  EXPECT_EQ(made.error().text(), "tidak ada database TAVI di folder \"" + dir.str() + "\"");
  // Refusing must not create a database file as a side effect of trying to open one.
  EXPECT_FALSE(fs::exists(dir / "tavi.db"));
  EXPECT_FALSE(fs::exists(dir / "backup"));
}

TEST(BackupFolder, DatabaseIsCopiedAsItIsWithoutMigrating) {
  // An older program's database: the backup must not bring it up to date under that program.
  testing::TempDir dir;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "tavi.db").c_str(), &h), SQLITE_OK);
  // Builds a database with WAL journaling and a single recorded migration, and none of the
  // program's other tables.
  ASSERT_EQ(sqlite3_exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, "
                            "applied_at TEXT); INSERT INTO schema_migrations VALUES ('0001_awal', 'x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto made = CreateBackup(dir.str(), KindBeforeUpdate, Now);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->kind, "sebelumupdate");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Still one table after the backup, so CreateBackup ran no migrations on it.
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);  // still only its one table
  sqlite3_finalize(st);
  sqlite3_close(h);
  auto m = InspectArchive((dir / "backup" / made->name).string());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The manifest's schema is the database's own latest migration, and the student count is absent
  // because the table does not exist.
  EXPECT_EQ(m->schema, "0001_awal");
  EXPECT_FALSE(m->counts.contains("students"));
}

TEST_F(BackupTest, RestoreSetsTheOldDataAsideAndInstallsTheArchive) {
  const std::string pic = addPicture(dir_.path(), "gambar lama");
  auto made = CreateBackup(data(), KindManual, Now);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // Copy the archive out of the data folder, then change the data after the backup.
  const fs::path archive = dir_ / "arsip.zip";
  fs::copy_file(dir_ / "backup" / made->name, archive);
  // Data added after the backup must end up in the aside folder, not in the restored data.
  exec("INSERT INTO students (participant_no, name, class_name, password_hash, created_at) VALUES ('2', 'Budi', 'IX-1', 'h', 1)");
  const std::string later = addPicture(dir_.path(), "gambar baru");
  ASSERT_TRUE(db_->Close().has_value());

  // One minute after Now, so the aside folder's stamp is one minute later than the archive's.
  auto r = Restore(archive.string(), data(), Now + 60'000);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->manifest.counts.at("students"), 1);
  EXPECT_EQ(fs::path(r->asideDir).filename(), "sebelum-restore-20260302-081630");
  EXPECT_TRUE(fs::exists(fs::path(r->asideDir) / "tavi.db"));
  EXPECT_TRUE(fs::exists(fs::path(r->asideDir) / "media" / later));
  EXPECT_TRUE(fs::exists(dir_ / "media" / pic));
  EXPECT_FALSE(fs::exists(dir_ / "media" / later));
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // No ".restore-" working folder may remain after a successful restore.
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
  }
  auto reopened = db::DB::Open((dir_ / "tavi.db").string());
  ASSERT_TRUE(reopened.has_value());
  db_ = std::move(*reopened);
  EXPECT_EQ(students(), 1);

  // A second restore in the same second gets a folder of its own and keeps the first aside.
  const std::string firstAside = readFile(fs::path(r->asideDir) / "tavi.db");
  ASSERT_TRUE(db_->Close().has_value());
  // Same archive and same instant: the new aside folder gets a "-2" suffix and the first one is
  // left byte-identical.
  auto again = Restore(archive.string(), data(), Now + 60'000);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(fs::path(again->asideDir).filename(), "sebelum-restore-20260302-081630-2");
  EXPECT_EQ(readFile(fs::path(r->asideDir) / "tavi.db"), firstAside);
}

TEST_F(BackupTest, RestoreIsRefusedWhileTheFolderIsLocked) {
  auto made = CreateBackup(data(), KindManual, Now);
  ASSERT_TRUE(made.has_value());
  // Holding the data folder lock stands in for a running server, and Restore must refuse with
  // ErrServerRunning.
  auto held = system::DataDirLock::Acquire(data());
  ASSERT_TRUE(held.has_value());
  auto r = Restore((dir_ / "backup" / made->name).string(), data(), Now);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrServerRunning));
  // The students table still holds its one row, so nothing was replaced.
  EXPECT_EQ(students(), 1);
}

// Everything in the data folder but the lock file, with each file's content digest.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Maps each relative path to the SHA-256 of its content, or to "dir" for directories, so added,
  // removed or changed entries, including empty folders, all show up in a comparison. The lock
  // file is excluded.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel == "tavi.lock") continue;
    out[rel] = e.is_regular_file() ? Sha256Hex(readFile(e.path())) : "dir";
  }
  return out;
}

TEST_F(BackupTest, AFullDiskOrAFailedRenameLeavesNoArchiveAndRestoreLeavesTheDataAsItWas) {
  addPicture(dir_.path(), "gambar");
  auto archiveFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "backup")) names.push_back(e.path().filename().string());
    return names;
  };
  // Created up front so archiveFiles can list it even when no backup succeeds.
  fs::create_directories(dir_ / "backup");
  struct Case {
    const char* name;
    fsfault::Op op;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {"disk full while writing", fsfault::Op::Write, ENOSPC, "menulis arsip: " + OSErrorText(ENOSPC)},
      {"rename refused", fsfault::Op::Rename, EACCES, "menamai arsip: rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault hook returns the case's errno for the chosen operation and 0 for all others, so
    // only that step fails.
    fsfault::ScopedFault fault([&](fsfault::Op op, std::string_view) { return op == c.op ? c.err : 0; });
    auto r = CreateBackup(data(), KindManual, Now);
    ASSERT_FALSE(r.has_value());
    // Only the prefix is compared, since the rest of the message depends on the paths involved.
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    // An empty listing proves that neither the finished archive nor its temporary file survives
    // the failure.
    EXPECT_EQ(archiveFiles(), std::vector<std::string>{}) << "no archive and no temporary file is left";
  }

  // A restore that meets a full disk while unpacking leaves the data folder as it found it.
  auto made = CreateBackup(data(), KindManual, Now);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const fs::path archive = dir_ / "arsip.zip";
  // The archive moves out of backup/, so the snapshot and the restore work from a path outside
  // that folder.
  fs::rename(dir_ / "backup" / made->name, archive);
  ASSERT_TRUE(db_->Close().has_value());
  const auto before = snapshot(dir_.path());
  {
    // Every write during the restore fails with ENOSPC, so unpacking cannot complete.
    fsfault::ScopedFault full([](fsfault::Op op, std::string_view) { return op == fsfault::Op::Write ? ENOSPC : 0; });
    auto r = Restore(archive.string(), data(), Now);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(OSErrorText(ENOSPC)), std::string::npos) << r.error().text();
  }
  // The data folder, checked file by file by digest, must match the state before the restore.
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(BackupTest, HostileArchivesAreRefusedWithTheDataUntouched) {
  // Material of a sound archive to assemble hostile ones from.
  const std::string pic = addPicture(dir_.path(), "gambar");
  auto made = CreateBackup(data(), KindManual, Now);
  ASSERT_TRUE(made.has_value());
  auto manifest = InspectArchive((dir_ / "backup" / made->name).string());
  ASSERT_TRUE(manifest.has_value());
  std::string dbBytes;
  {
    testing::TempDir x;
    fs::copy_file(dir_ / "backup" / made->name, x / "a.zip");
    // Restores the sound archive into a scratch folder to get the exact database bytes whose
    // checksum the manifest records.
    ASSERT_TRUE(Restore((x / "a.zip").string(), x.str(), Now).has_value());
    dbBytes = readFile(x / "tavi.db");
  }
  const std::string goodManifest = ManifestText(*manifest);
  // Copies the sound manifest, applies one edit, and serialises it again, so each case changes
  // only one field.
  auto withManifest = [&](auto edit) {
    Manifest m = *manifest;
    edit(m);
    return testing::Stored("manifest.json", ManifestText(m));
  };
  const testing::RawEntry db = testing::Stored("tavi.db", dbBytes);
  const testing::RawEntry man = testing::Stored("manifest.json", goodManifest);
  const testing::RawEntry picture = testing::Stored("media/" + pic, "gambar");
  testing::RawEntry link = testing::Stored("media/" + pic, "/etc/passwd");
  // 0120000 is the symlink file type in the Unix mode held in the external attributes.
  link.mode = 0120777;
  std::string changedDb = dbBytes;
  // Flips the lowest bit of the last byte: the size stays the same but the checksum no longer
  // matches.
  changedDb[changedDb.size() - 1] ^= 1;
  // Picture names must be the lower-case digest, so the same digest in upper case is treated as an
  // unknown entry.
  const std::string upper = [&] {
    std::string u = pic;
    for (char& c : u) c = static_cast<char>(std::toupper(c));
    return u;
  }();

  struct Case {
    std::string name;
    std::vector<testing::RawEntry> entries;
    std::string message;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {"extra file", {man, db, testing::Stored("catatan.txt", "x")}, "berisi \"catatan.txt\" yang tidak dikenal"},
      {"second database", {man, db, db}, "muncul dua kali"},
      {"no manifest", {db, picture}, "manifest.json atau tavi.db tidak ada"},
      {"climbing out", {man, db, testing::Stored("../x", "x")}, "berisi \"../x\" yang tidak dikenal"},
      {"media climbing out", {man, db, testing::Stored("media/../../x", "x")}, "yang tidak dikenal"},
      {"folder entry", {man, db, testing::Stored("media/", "")}, "yang tidak dikenal"},
      {"symlink", {man, db, link}, "bukan file biasa"},
      {"upper-case hash", {man, db, testing::Stored("media/" + upper, "gambar")}, "yang tidak dikenal"},
      {"database inflating to 10 GB", {man, testing::ZeroBomb("tavi.db", 10ull << 30), picture},
       "lebih besar dari yang tercatat di manifest"},
      {"changed database", {man, testing::Stored("tavi.db", changedDb), picture}, "checksum database tidak cocok"},
      {"picture not matching its name", {man, db, testing::Stored("media/" + pic, "gambir")},
       "gambar " + pic.substr(0, 12) + " tidak cocok dengan namanya"},
      {"newer schema", {withManifest([](Manifest& m) { m.schema = "9999_masa_depan"; }), db, picture},
       "dibuat oleh versi TAVI yang lebih baru (skema 9999_masa_depan"},
      {"unknown format", {withManifest([](Manifest& m) { m.format = 2; }), db}, "format backup 2 tidak dikenal"},
      {"huge manifest", {testing::Stored("manifest.json", std::string(MaxManifestBytes + 1, ' ')), db},
       "manifest terlalu besar"},
      {"manifest not JSON", {testing::Stored("manifest.json", "{bukan"), db}, "manifest tidak terbaca"},
      {"more space than the disk has", {withManifest([](Manifest& m) { m.dbBytes = 1LL << 50; }), db},
       "ruang disk tidak cukup"},
  };
  const fs::path archive = dir_ / "serang.zip";
  for (const auto& c : cases) {
    // Each case rewrites the same archive file before restoring it.
    testing::WriteRawZip(archive.string(), c.entries);
    const auto before = snapshot(dir_.path());
    auto r = Restore(archive.string(), data(), Now);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << c.name << ": " << r.error().text();
    // Every refusal, including those found late such as a checksum mismatch, must leave the data
    // folder exactly as it was.
    EXPECT_EQ(snapshot(dir_.path()), before) << c.name;
  }
  // Not a zip at all.
  std::ofstream(archive, std::ios::trunc) << "ini bukan zip";
  auto r = Restore(archive.string(), data(), Now);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("file backup tidak bisa dibuka (bukan zip, atau rusak): "));
  // The fixture's student row is still there after the refusal.
  EXPECT_EQ(students(), 1);
}

TEST_F(BackupTest, ListingRetentionAndDelete) {
  fs::create_directories(dir_ / "backup");
  // Creates a one-byte file and sets both its access and modification times to secs.
  auto touch = [&](const std::string& name, int64_t secs) {
    std::ofstream(dir_ / "backup" / name) << "x";
    struct utimbuf t{secs, secs};
    ::utime((dir_ / "backup" / name).c_str(), &t);
  };
  touch("tavi-backup-20260101-000000-otomatis.zip", 100);
  touch("tavi-backup-20260101-010000-otomatis.zip", 200);
  touch("tavi-backup-20260101-020000-otomatis.zip", 300);
  touch("tavi-backup-20260101-030000-otomatis.zip", 400);
  touch("tavi-backup-20260101-000000-manual.zip", 50);
  touch("tavi.db", 500);
  // A file that is not an archive and an archive of an unknown kind, both newer than every other
  // file.
  touch("tavi-backup-20260101-000000-lain.zip", 500);
  auto made = CreateBackup(data(), KindScheduled, Now);
  ASSERT_TRUE(made.has_value());
  // Five scheduled archives exist, the four touched ones plus the new one. Keeping 2 removes the
  // three oldest by time (100, 200 and 300), while the manual archive and the non-matching files
  // are not counted.
  auto removed = ApplyRetention(data(), 2);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3);
  auto list = ListBackups(data());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b.name);
  // The listing leaves out tavi.db and the unknown "lain" kind.
  EXPECT_EQ(names, (std::vector<std::string>{made->name, "tavi-backup-20260101-030000-otomatis.zip",
                                             "tavi-backup-20260101-000000-manual.zip"}));

  // The names rejected are a non-archive, a path climbing out of the folder, an unknown kind, and
  // a valid name followed by "/..". All give the same generic message.
  for (std::string_view bad : {"tavi.db", "../tavi.db", "tavi-backup-20260101-000000-lain.zip",
                               "tavi-backup-20260101-000000-manual.zip/.."}) {
    auto r = RemoveBackup(*db_, data(), "admin", bad, Now);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalidBackup)) << bad;
    EXPECT_EQ(r.error().text(), "Nama file backup tidak valid.");
  }
  // A well-formed name with no file behind it gives a separate error.
  auto missing = RemoveBackup(*db_, data(), "admin", "tavi-backup-20990101-000000-manual.zip", Now);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrBackupNotFound));
  ASSERT_TRUE(RemoveBackup(*db_, data(), "admin", "tavi-backup-20260101-000000-manual.zip", Now).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "backup" / "tavi-backup-20260101-000000-manual.zip"));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'backup.hapus' AND actor = 'admin' AND target = "
                  "'tavi-backup-20260101-000000-manual.zip'"),
            1);
  // Exactly one audit row: the refused and missing deletions, the retention run and CreateBackup
  // wrote none.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 1);
}

TEST_F(BackupTest, ManualBackupIsAudited) {
  auto made = CreateManualBackup(*db_, data(), "admin", Now);
  ASSERT_TRUE(made.has_value());
  // The detail records the archive's size in bytes under "ukuran".
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'backup.buat' AND detail = '{\"ukuran\":" +
                  std::to_string(made->size) + "}'"),
            1);
}

TEST_F(BackupTest, SettingsAreCheckedAndAuditedOnChange) {
  auto def = GetBackupSettings(*db_);
  ASSERT_TRUE(def.has_value());
  // Defaults: a backup every 6 hours, keeping 10.
  EXPECT_EQ(def->intervalHours, 6);
  EXPECT_EQ(def->keep, 10);
  struct Bad {
    BackupSettings s;
    std::string message;
  };
  // Intervals outside the allowed set (off, 1, 3, 6, 12, 24) and keep counts outside 1 to 100 are
  // refused with ErrInvalidBackup.
  for (const auto& b : std::vector<Bad>{{{2, 10}, "Pilih jarak backup: mati, 1, 3, 6, 12, atau 24 jam."},
                                        {{6, 0}, "Jumlah backup yang disimpan harus 1 sampai 100."},
                                        {{6, 101}, "Jumlah backup yang disimpan harus 1 sampai 100."}}) {
    auto r = SetBackupSettings(*db_, "admin", b.s, Now);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalidBackup));
    EXPECT_EQ(r.error().text(), b.message);
  }
  ASSERT_TRUE(SetBackupSettings(*db_, "admin", {6, 10}, Now).has_value());
  // Saving the current values writes no audit row.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);  // nothing changed
  ASSERT_TRUE(SetBackupSettings(*db_, "admin", {0, 3}, Now).has_value());
  // The detail lists each changed setting as "old → new".
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'backup.pengaturan' AND target = 'jadwal' AND "
                  "detail = '{\"disimpan\":\"10 → 3\",\"jarak_jam\":\"6 → 0\"}'"),
            1);
  auto st = GetBackupStatus(*db_, Now);
  ASSERT_TRUE(st.has_value());
  // Interval 0 turns the schedule off: no next time is set, and a run returns an empty optional
  // rather than an error.
  EXPECT_EQ(st->nextAt, 0);
  auto none = RunScheduledBackup(*db_, data(), Now);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(BackupTest, ScheduleRunsWhenDueAndRetriesAFailureAfterTenMinutes) {
  ASSERT_TRUE(SetBackupSettings(*db_, "admin", {1, 10}, Now).has_value());
  // No earlier backup exists, so the first run is due at once.
  auto first = RunScheduledBackup(*db_, data(), Now);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->kind, "otomatis");
  auto st = GetBackupStatus(*db_, Now);
  EXPECT_EQ(st->lastOkAt, Now);
  // The next run is the last success plus the interval, 3,600,000 ms for 1 hour.
  EXPECT_EQ(st->nextAt, Now + 3'600'000);
  auto early = RunScheduledBackup(*db_, data(), Now + 60'000);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());

  // The backup folder cannot be written: the attempt fails and is recorded.
  fs::rename(dir_ / "backup", dir_ / "backup-lama");
  std::ofstream(dir_ / "backup") << "menghalangi";
  const int64_t due = Now + 3'600'000;
  auto failed = RunScheduledBackup(*db_, data(), due);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("folder backup tidak bisa dibuat: ")) << failed.error().text();
  st = GetBackupStatus(*db_, due);
  EXPECT_EQ(st->lastTryAt, due);
  EXPECT_EQ(st->lastOkAt, Now);
  EXPECT_EQ(st->lastError, failed.error().text());
  // A failure moves the next attempt to the failure time plus RetryAfterMillis, not a full
  // interval later.
  EXPECT_EQ(st->nextAt, due + RetryAfterMillis);
  fs::remove(dir_ / "backup");
  // Nine minutes after the failure is still before the retry time, so nothing runs.
  auto wait = RunScheduledBackup(*db_, data(), due + 9 * 60'000);
  ASSERT_TRUE(wait.has_value());
  EXPECT_FALSE(wait->has_value());
  auto retried = RunScheduledBackup(*db_, data(), due + RetryAfterMillis);
  ASSERT_TRUE(retried.has_value()) << retried.error().text();
  ASSERT_TRUE(retried->has_value());
  st = GetBackupStatus(*db_, due + RetryAfterMillis);
  // A successful retry clears the recorded error.
  EXPECT_EQ(st->lastError, "");
  EXPECT_EQ(st->lastOkAt, due + RetryAfterMillis);
}

TEST_F(BackupTest, ScheduleWaitsForSetupAndForARunningBackup) {
  // With no staff account the scheduler does nothing, which is not an error.
  exec("DELETE FROM staff");
  auto r = RunScheduledBackup(*db_, data(), Now);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  exec("INSERT INTO staff (username, name, roles, password_hash, created_at) VALUES ('admin', 'A', 'admin', 'x', 1)");
  {
    // While BackupLock is held, the scheduler skips instead of waiting for it.
    std::lock_guard held(BackupLock());
    auto busy = RunScheduledBackup(*db_, data(), Now);
    ASSERT_TRUE(busy.has_value());
    EXPECT_FALSE(busy->has_value());
  }
  auto made = RunScheduledBackup(*db_, data(), Now);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->has_value());
}

TEST_F(BackupTest, LeftoversOlderThanAnHourAreRemoved) {
  fs::create_directories(dir_ / "backup" / ".tmp-lama");
  fs::create_directories(dir_ / "backup" / ".tmp-baru");
  std::ofstream(dir_ / "backup" / "tavi-backup-20260101-000000-manual.zip.tmp") << "x";
  std::ofstream(dir_ / "backup" / "tavi-backup-20260101-000000-manual.zip") << "x";
  fs::create_directories(dir_ / ".restore-abc");
  const int64_t now = NowMillis();
  auto old = [&](const fs::path& p) {
    // Two hours before now, past the one-hour age limit.
    const time_t t = static_cast<time_t>((now - 2 * 3'600'000) / 1000);
    struct utimbuf u{t, t};
    ::utime(p.c_str(), &u);
  };
  old(dir_ / "backup" / ".tmp-lama");
  old(dir_ / "backup" / "tavi-backup-20260101-000000-manual.zip.tmp");
  // Three removals: the old temporary folder, the old .tmp archive, and the .restore- folder,
  // which is removed without being aged. The new .tmp folder and the finished archive stay.
  auto n = RemoveLeftovers(data(), now);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(fs::exists(dir_ / "backup" / ".tmp-lama"));
  EXPECT_TRUE(fs::exists(dir_ / "backup" / ".tmp-baru"));  // a backup of another process may be writing it
  EXPECT_FALSE(fs::exists(dir_ / "backup" / "tavi-backup-20260101-000000-manual.zip.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "backup" / "tavi-backup-20260101-000000-manual.zip"));
  EXPECT_FALSE(fs::exists(dir_ / ".restore-abc"));
}

TEST_F(BackupTest, BackupWhileStudentsSaveIsConsistentAndRestores) {
  exec("CREATE TABLE saves (student INTEGER, n INTEGER, body TEXT)");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> saved{0};
  std::vector<std::thread> students;
  // 200 writer threads keep inserting 200-byte rows through WriteGrouped until stop is set, each
  // pausing 2 ms between writes.
  for (int s = 0; s < 200; ++s) {
    students.emplace_back([&, s] {
      for (int n = 0; !stop.load(); ++n) {
        auto r = db_->WriteGrouped([&](db::Conn& c) {
          return c.Run("INSERT INTO saves (student, n, body) VALUES (?, ?, ?)", s, n, std::string(200, 'j'));
        });
        if (r) saved.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  while (saved.load() < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto made = CreateBackup(data(), KindManual, Now);
  stop.store(true);
  for (auto& t : students) t.join();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  ASSERT_TRUE(db_->Close().has_value());
  testing::TempDir other;
  fs::copy_file(dir_ / "backup" / made->name, other / "a.zip");
  // Restores into a separate folder and opens it there, so the check depends only on the archive.
  auto r = Restore((other / "a.zip").string(), other.str(), Now);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto reopened = db::DB::Open((other / "tavi.db").string());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  auto n = (*reopened)->Read([](db::Conn& c) { return c.QueryInt("SELECT count(*) FROM saves"); });
  ASSERT_TRUE(n.has_value());
  // Every save counted before the backup started must be in the snapshot, and the restored
  // database must open and answer queries.
  EXPECT_GE(n->value_or(0), 2000);
}

}  // namespace
}  // namespace tavi::backup
