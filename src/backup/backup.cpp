/*
 * Makes, lists, removes and prunes the zip backups of a data folder, and keeps the backup schedule
 * and the last run's outcome in app_settings. CreateBackup snapshots the live database with VACUUM
 * INTO into a private temporary folder, checks and counts the copy, hashes it, then writes a
 * manifest, the copy and the media pictures to a ".zip.tmp" file that is synced and moved to a
 * free archive name. CreateManualBackup holds BackupLock while it runs, and RunScheduledBackup
 * only tries it, so a scheduled run skips rather than waits while another holds it.
 * RunScheduledBackup decides from settings and status whether a run is due, prunes old scheduled
 * archives after a success and records the try time, error text and success time. RemoveLeftovers
 * clears what interrupted runs and restores left behind.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "audit/audit.h"
#include "backup/files.h"
#include "backup/zip_writer.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "config/zone.h"
#include "question/media.h"
#include "system/settings.h"

namespace fs = std::filesystem;

namespace tavi::backup {

namespace {

// Leftovers modified less than an hour ago are kept by RemoveLeftovers, so temporary files a
// backup is still writing are not removed under it.
constexpr int64_t LeftoverAgeMillis = 3'600'000;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error invalid(std::string message) { return Error(ErrInvalidBackup, std::move(message)); }

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Whole seconds times 1000 plus the nanoseconds cut to milliseconds: 12 s and 345678901 ns give
// 12345.
int64_t mtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// A folder of the backup's own: created 0700, and made 0700 when an earlier version left it open.
Status ensurePrivateDir(const std::string& dir) {
  // Only EEXIST goes on to the checks below. lstat does not follow links, so a symlink or file
  // under the folder's name is refused as ENOTDIR.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Fail(Error(OSErrorText("mkdir", dir, errno)));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Error(OSErrorText("mkdir", dir, ENOTDIR)));
    }
    // Only the permission bits are compared, and chmod runs only when they differ from 0700.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
      return Fail(Error(OSErrorText("chmod", dir, errno)));
    }
  }
  return {};
}

// The copy's schema version and table counts, after it passed the integrity check.
Status inspectCopy(const std::string& path, Manifest& m) {
  auto opened = db::Conn::OpenStandalone(path);
  if (!opened) return Fail(Wrap(opened.error(), "integrity_check"));
  db::Conn& c = **opened;
  auto check = c.QueryText("PRAGMA integrity_check");
  if (!check) return Fail(Wrap(check.error(), "integrity_check"));
  // A clean database answers the single text "ok". Otherwise the first answer, or "" for a null,
  // goes into the message and the backup stops.
  if (check->value_or("") != "ok") {
    return Fail(Errorf("salinan database tidak lolos pemeriksaan integritas: {}", check->value_or("")));
  }
  auto schema = c.QueryText("SELECT max(version) FROM schema_migrations");
  // A failing schema query leaves the schema empty instead of failing the backup.
  m.schema = schema ? schema->value_or("") : "";
  for (std::string_view table : CountedTables) {
    // The names are our own fixed list, never outside input.
    auto n = c.QueryInt("SELECT count(*) FROM " + std::string(table));
    // Only tables whose count query succeeded and gave a value get an entry; both manifest writers
    // skip the absent ones.
    if (n && *n) m.counts[std::string(table)] = **n;
  }
  return {};
}

// The pictures of the media folder: regular files named by a lower-case SHA-256, by name.
std::vector<std::pair<std::string, int64_t>> mediaFiles(const std::string& mediaDir) {
  std::vector<std::pair<std::string, int64_t>> out;
  std::error_code ec;
  // Any error, a missing media folder included, just ends the loop, so such a folder counts as
  // zero pictures.
  for (fs::directory_iterator it(mediaDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!question::IsMediaHash(name)) continue;
    struct stat st{};
    // lstat plus S_ISREG skips symlinks and folders that happen to have a hash-like name.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(name, static_cast<int64_t>(st.st_size));
  }
  // Sorted by name, so the archive lists pictures in a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

// SQLite interrupts the running statement when the progress handler returns nonzero; it is
// installed below to be called every 10000 virtual machine steps.
int progressCancel(void* arg) { return static_cast<const std::atomic<bool>*>(arg)->load() ? 1 : 0; }

// Copies the live database with VACUUM INTO: a consistent snapshot while others keep writing.
// The target is created empty with mode 0600 first; SQLite keeps an existing file's mode.
Status copyDatabase(const std::string& dbPath, const std::string& target, const std::atomic<bool>* cancel) {
  // O_EXCL refuses an existing target. The descriptor is closed at once because only the empty
  // 0600 file is needed.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error(OSErrorText("open", target, errno)));
  ::close(fd);
  auto opened = db::Conn::OpenStandalone(dbPath);
  if (!opened) return Fail(opened.error());
  db::Conn& c = **opened;
  if (cancel != nullptr) {
    // The const_cast only fits the void* parameter; progressCancel only loads the flag.
    sqlite3_progress_handler(c.Handle(), 10000, progressCancel, const_cast<std::atomic<bool>*>(cancel));
  }
  auto s = c.Run("VACUUM INTO ?", target);
  // An error while the cancel flag is set is reported as "dibatalkan" instead of SQLite's
  // interrupt error.
  if (!s && cancelled(cancel)) return Fail(Error("dibatalkan"));
  return s;
}

}  // namespace

// Accepts "tavi-backup-" then 8 digits, "-", 6 digits, "-", a kind, optionally "-" plus digits,
// then ".zip". A bare trailing "-" fails because allDigits rejects the empty string.
bool IsBackupName(std::string_view name, std::string* kind) {
  constexpr std::string_view prefix = "tavi-backup-";
  if (!name.starts_with(prefix) || !name.ends_with(".zip")) return false;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // YYYYMMDD-HHMMSS-
  if (rest.size() < 16 || !allDigits(rest.substr(0, 8)) || rest[8] != '-' || !allDigits(rest.substr(9, 6)) ||
      rest[15] != '-') {
    return false;
  }
  rest.remove_prefix(16);
  // A kind matches only when the name ends after it or continues with "-" and at least one digit.
  // `kind` is filled only on a match and may be null.
  for (std::string_view k : {KindScheduled, KindManual, KindBeforeUpdate}) {
    if (!rest.starts_with(k)) continue;
    std::string_view tail = rest.substr(k.size());
    if (tail.empty() || (tail[0] == '-' && allDigits(tail.substr(1)))) {
      if (kind) *kind = std::string(k);
      return true;
    }
  }
  return false;
}

std::string BackupDir(const std::string& dataDir) { return (fs::path(dataDir) / "backup").string(); }

std::mutex& BackupLock() {
  // A function-local static, so every caller in the process shares one mutex, built on first use.
  static std::mutex mu;
  return mu;
}

Result<BackupInfo> CreateBackup(const std::string& dataDir, std::string_view kind, int64_t now,
                                const std::atomic<bool>* cancel) {
  const std::string dbPath = (fs::path(dataDir) / "tavi.db").string();
  struct stat dbStat{};
  // stat follows links; anything but a regular file at the database path is ErrNoDatabase.
  if (::stat(dbPath.c_str(), &dbStat) != 0 || !S_ISREG(dbStat.st_mode)) {
    return Fail(Error(ErrNoDatabase, fmt::format("tidak ada database TAVI di folder {}", text::Quote(dataDir))));
  }
  const std::string dir = BackupDir(dataDir);
  if (auto s = ensurePrivateDir(dir); !s) return Fail(Wrap(s.error(), "folder backup tidak bisa dibuat"));
  std::string tmpl = (fs::path(dir) / ".tmp-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in tmpl itself, so tmpl holds the created folder's path
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("folder backup tidak bisa ditulisi: {}", OSErrorText("mkdtemp", tmpl, errno)));
  }
  const std::string tmpDir = tmpl;
  // Removes the temporary folder, copy included, on every return, success too; the archive itself
  // is written outside it.
  struct Cleanup {
    std::string path;
    ~Cleanup() { RemoveQuietly(path); }
  } cleanup{tmpDir};

  const std::string copy = (fs::path(tmpDir) / "tavi.db").string();
  if (auto s = copyDatabase(dbPath, copy, cancel); !s) return Fail(Wrap(s.error(), "menyalin database"));

  Manifest m;
  m.createdAt = now;
  m.kind = std::string(kind);
  if (auto s = inspectCopy(copy, m); !s) return Fail(s.error());
  // The digest result is used as a pair: the hash goes to dbSha256, the byte count to dbBytes.
  auto digest = HashFile(copy);
  if (!digest) return Fail(Wrap(digest.error(), "menyalin database"));
  m.dbSha256 = digest->first;
  m.dbBytes = digest->second;
  const std::string mediaDir = (fs::path(dataDir) / "media").string();
  const auto pictures = mediaFiles(mediaDir);
  m.mediaFiles = static_cast<int64_t>(pictures.size());
  for (const auto& p : pictures) m.mediaBytes += p.second;
  // Last cancellation check before an archive name is claimed in the backup folder.
  if (cancelled(cancel)) return Fail(Error("dibatalkan"));

  // A free name: taken archives and the temporary files of other processes both count.
  const std::string stem = "tavi-backup-" + zone::Format(now, "%Y%m%d-%H%M%S") + "-" + std::string(kind);
  std::string name, tmpPath;
  int fd = -1;
  // Tries stem.zip, then stem-2.zip up to stem-1000.zip. A name is skipped when its archive exists
  // or its .tmp file does (EEXIST); any other open error aborts.
  for (int n = 1; n <= 1000 && fd < 0; ++n) {
    name = n == 1 ? stem + ".zip" : fmt::format("{}-{}.zip", stem, n);
    const std::string final = (fs::path(dir) / name).string();
    struct stat st{};
    if (::lstat(final.c_str(), &st) == 0) continue;
    tmpPath = final + ".tmp";
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Errorf("membuat arsip: {}", OSErrorText("open", tmpPath, errno)));
  }
  if (fd < 0) return Fail(Errorf("tidak ada nama arsip yang bebas untuk {}", stem));

  Status written = [&]() -> Status {
    ZipWriter zip(fd, tmpPath, zone::Loc().offsetSeconds);
    if (auto s = zip.AddBytes("manifest.json", ManifestText(m), true, now); !s) return s;
    if (auto s = zip.AddFile("tavi.db", copy, true, now); !s) return s;
    for (const auto& [file, size] : pictures) {
      if (cancelled(cancel)) return Fail(Error("dibatalkan"));
      bool missing = false;
      // The `missing` flag is read by nothing here, so only a failing status stops the archive.
      if (auto s = zip.AddFile("media/" + file, (fs::path(mediaDir) / file).string(), false, now, &missing); !s) {
        return s;
      }
    }
    if (auto s = zip.Finish(); !s) return s;
    // The data reaches disk before the file is renamed, so the final name never points at an
    // unsynced archive.
    if (::fsync(fd) != 0) return Fail(Error(OSErrorText("fsync", tmpPath, errno)));
    return {};
  }();
  // A close error replaces only a success; an earlier failure keeps its own error.
  if (::close(fd) != 0 && written) written = Fail(Error(OSErrorText("close", tmpPath, errno)));
  if (!written) {
    ::unlink(tmpPath.c_str());
    return Fail(Wrap(written.error(), "menulis arsip"));
  }
  const std::string final = (fs::path(dir) / name).string();
  // Syncing the folder before the move makes the .tmp entry durable; every failure up to the move
  // unlinks the .tmp file.
  if (auto s = SyncDir(dir); !s) {
    ::unlink(tmpPath.c_str());
    return Fail(s.error());
  }
  if (auto s = MoveNoReplace(tmpPath, final); !s) {
    ::unlink(tmpPath.c_str());
    return Fail(Wrap(s.error(), "menamai arsip"));
  }
  // The second folder sync makes the rename itself durable.
  if (auto s = SyncDir(dir); !s) return Fail(s.error());

  struct stat st{};
  if (::stat(final.c_str(), &st) != 0) return Fail(Error(OSErrorText("stat", final, errno)));
  // createdAt comes from the file's mtime, as in ListBackups, so both report the same value.
  return BackupInfo{name, std::string(kind), static_cast<int64_t>(st.st_size), mtimeMillis(st)};
}

Result<BackupInfo> CreateManualBackup(db::DB& db, const std::string& dataDir, std::string_view actor, int64_t now) {
  std::lock_guard lock(BackupLock());
  // The audit row is written only after the archive exists; if that write fails, the archive stays
  // on disk while an error is returned.
  auto info = CreateBackup(dataDir, KindManual, now);
  if (!info) return info;
  auto logged = db.Write([&](db::Conn& tx) {
    return audit::Log(tx, actor, "backup.buat", info->name, audit::Details{{"ukuran", info->size}}, now);
  });
  if (!logged) return Fail(logged.error());
  return info;
}

Result<std::vector<BackupInfo>> ListBackups(const std::string& dataDir) {
  std::vector<BackupInfo> out;
  const std::string dir = BackupDir(dataDir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A backup folder that does not exist yet is an empty list, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Errorf("membaca folder backup: {}", OSErrorText(ec)));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(Errorf("membaca folder backup: {}", OSErrorText(ec)));
    const std::string name = it->path().filename().string();
    std::string kind;
    if (!IsBackupName(name, &kind)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(BackupInfo{name, kind, static_cast<int64_t>(st.st_size), mtimeMillis(st)});
  }
  // Newest first by mtime; equal times fall back to the name, descending.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.name > b.name;
  });
  return out;
}

Result<std::string> BackupPath(const std::string& dataDir, std::string_view name) {
  // Only names of the backup pattern are joined to the folder.
  if (!IsBackupName(name)) return Fail(invalid("Nama file backup tidak valid."));
  const std::string path = (fs::path(BackupDir(dataDir)) / std::string(name)).string();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ErrBackupNotFound);
  return path;
}

Status RemoveBackup(db::DB& db, const std::string& dataDir, std::string_view actor, std::string_view name,
                    int64_t now) {
  auto path = BackupPath(dataDir, name);
  if (!path) return Fail(path.error());
  // The audit row commits only once the file is gone; a file that cannot be removed leaves none.
  return db.Write([&](db::Conn& tx) -> Status {
    if (auto s = audit::Log(tx, actor, "backup.hapus", name, audit::Details{}, now); !s) return s;
    if (::unlink(path->c_str()) != 0) {
      // Returning a failure here leaves no audit row, since the row commits only with the removed
      // file; ENOENT becomes ErrBackupNotFound.
      if (errno == ENOENT) return Fail(ErrBackupNotFound);
      return Fail(Error(OSErrorText("remove", *path, errno)));
    }
    (void)SyncDir(BackupDir(dataDir));
    return {};
  });
}

// ListBackups returns newest first, so the first `keep` scheduled archives stay: keep 3 with 5
// scheduled removes the 4th and 5th newest. Manual and before-update archives are never counted,
// and an archive already gone still counts as removed.
Result<int> ApplyRetention(const std::string& dataDir, int64_t keep) {
  auto list = ListBackups(dataDir);
  if (!list) return Fail(list.error());
  int seen = 0, removed = 0;
  for (const auto& b : *list) {
    if (b.kind != KindScheduled) continue;
    if (++seen <= keep) continue;
    const std::string path = (fs::path(BackupDir(dataDir)) / b.name).string();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error(OSErrorText("remove", path, errno)));
    }
    ++removed;
  }
  return removed;
}

namespace {

// A missing row, a failed query and an unparsable value all give `def` with present false; the
// value is trimmed before parsing.
int64_t settingInt(db::Conn& c, std::string_view key, int64_t def, bool* present = nullptr) {
  auto v = c.QueryText("SELECT value FROM app_settings WHERE key = ?", key);
  long long n = 0;
  if (v && *v && text::ParseInt(text::TrimSpace(**v), n)) {
    if (present) *present = true;
    return n;
  }
  if (present) *present = false;
  return def;
}

BackupSettings readSettings(db::Conn& c) {
  BackupSettings s;
  s.intervalHours = settingInt(c, "backup_interval_hours", DefaultIntervalHours);
  s.keep = settingInt(c, "backup_keep", DefaultKeep);
  // A stored keep of zero or less falls back to the default; an interval of 0 or less means
  // scheduling is off (checked below and in RunScheduledBackup).
  if (s.keep <= 0) s.keep = DefaultKeep;
  return s;
}

BackupStatus readStatus(db::Conn& c, const BackupSettings& settings, int64_t now) {
  BackupStatus st;
  st.lastOkAt = settingInt(c, "backup_last_ok_at", 0);
  st.lastTryAt = settingInt(c, "backup_last_try_at", 0);
  auto err = c.QueryText("SELECT value FROM app_settings WHERE key = 'backup_last_error'");
  st.lastError = err && *err ? **err : "";
  if (settings.intervalHours > 0) {
    // With interval 6 and lastOkAt 0 this gives 21,600,000 ms. A try after the last success that
    // left an error moves it to lastTryAt + RetryAfterMillis, and it is never earlier than now.
    st.nextAt = st.lastOkAt + settings.intervalHours * 3'600'000;
    if (st.lastTryAt > st.lastOkAt && !st.lastError.empty()) st.nextAt = st.lastTryAt + RetryAfterMillis;
    st.nextAt = std::max(st.nextAt, now);
  }
  return st;
}

}  // namespace

Result<BackupSettings> GetBackupSettings(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<BackupSettings> { return readSettings(c); });
}

Result<BackupSettings> SetBackupSettings(db::DB& db, std::string_view actor, const BackupSettings& in, int64_t now) {
  // The interval must be one of Intervals and keep 1 to 100; both are checked before any
  // transaction opens.
  if (std::find(std::begin(Intervals), std::end(Intervals), in.intervalHours) == std::end(Intervals)) {
    return Fail(invalid("Pilih jarak backup: mati, 1, 3, 6, 12, atau 24 jam."));
  }
  if (in.keep < 1 || in.keep > 100) return Fail(invalid("Jumlah backup yang disimpan harus 1 sampai 100."));
  return db.Write([&](db::Conn& tx) -> Result<BackupSettings> {
    const BackupSettings old = readSettings(tx);
    // Unchanged settings write nothing and log no audit row.
    if (old.intervalHours == in.intervalHours && old.keep == in.keep) return in;
    if (auto s = system::PutSetting(tx, "backup_interval_hours", std::to_string(in.intervalHours)); !s) {
      return Fail(s.error());
    }
    if (auto s = system::PutSetting(tx, "backup_keep", std::to_string(in.keep)); !s) return Fail(s.error());
    audit::Details d{{"jarak_jam", fmt::format("{} → {}", old.intervalHours, in.intervalHours)},
                     {"disimpan", fmt::format("{} → {}", old.keep, in.keep)}};
    if (auto s = audit::Log(tx, actor, "backup.pengaturan", "jadwal", d, now); !s) return Fail(s.error());
    return in;
  });
}

Result<BackupStatus> GetBackupStatus(db::DB& db, int64_t now) {
  return db.Read([&](db::Conn& c) -> Result<BackupStatus> { return readStatus(c, readSettings(c), now); });
}

Result<std::optional<BackupInfo>> RunScheduledBackup(db::DB& db, const std::string& dataDir, int64_t now,
                                                     const std::atomic<bool>* cancel) {
  // When another backup holds the lock, this run returns an empty result at once instead of
  // waiting.
  std::unique_lock lock(BackupLock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<BackupInfo>{};
  auto state = db.Read([&](db::Conn& c) -> Result<std::pair<BackupSettings, BackupStatus>> {
    BackupSettings s = readSettings(c);
    return std::make_pair(s, readStatus(c, s, now));
  });
  if (!state) return Fail(state.error());
  const auto& [settings, status] = *state;
  if (settings.intervalHours <= 0) return std::optional<BackupInfo>{};
  auto needs = system::NeedsSetup(db);
  if (!needs) return Fail(needs.error());
  // No scheduled backups while the server still needs its first setup.
  if (*needs) return std::optional<BackupInfo>{};
  const bool failedLast = !status.lastError.empty();
  // Due when nothing has succeeded yet, the interval has passed since the last success, or the
  // last run failed; after a failure it still waits RetryAfterMillis from the last try.
  bool due = status.lastOkAt == 0 || now >= status.lastOkAt + settings.intervalHours * 3'600'000 || failedLast;
  if (failedLast && now < status.lastTryAt + RetryAfterMillis) due = false;
  if (!due) return std::optional<BackupInfo>{};

  auto made = CreateBackup(dataDir, KindScheduled, now, cancel);
  if (made) {
    // Pruning runs only after a new archive exists; its failure is only logged and does not fail
    // the run.
    if (auto r = ApplyRetention(dataDir, settings.keep); !r) {
      log::Printf("gagal menghapus backup otomatis lama: {}", r.error().text());
    }
  }
  // The outcome is recorded whether the backup succeeded or not; a success clears the stored error
  // and sets the success time.
  auto recorded = db.Write([&](db::Conn& tx) -> Status {
    if (auto s = system::PutSetting(tx, "backup_last_try_at", std::to_string(now)); !s) return s;
    if (auto s = system::PutSetting(tx, "backup_last_error", made ? "" : made.error().text()); !s) return s;
    if (made) return system::PutSetting(tx, "backup_last_ok_at", std::to_string(now));
    return {};
  });
  // The backup's own error wins over a failure to record it.
  if (!made) return Fail(made.error());
  if (!recorded) return Fail(Wrap(recorded.error(), "mencatat hasil backup"));
  return std::optional<BackupInfo>(*made);
}

Result<int> RemoveLeftovers(const std::string& dataDir, int64_t now) {
  int removed = 0;
  std::error_code ec;
  const std::string dir = BackupDir(dataDir);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".tmp-" folders come from mkdtemp, ".zip.tmp" files from unfinished archives.
    if (!name.starts_with(".tmp-") && !name.ends_with(".zip.tmp")) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (now - mtimeMillis(st) < LeftoverAgeMillis) continue;
    std::error_code rec;
    // remove_all handles both the temporary folders and the single .tmp files.
    fs::remove_all(it->path(), rec);
    if (rec) return Fail(Errorf("menghapus {}: {}", it->path().string(), OSErrorText(rec)));
    ++removed;
  }
  // ".restore-" entries in the data folder itself are removed whatever their age; the first
  // removal error stops the function.
  for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".restore-")) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) return Fail(Errorf("menghapus {}: {}", it->path().string(), OSErrorText(rec)));
    ++removed;
  }
  return removed;
}

void WriteManifest(JsonWriter& w, const Manifest& m) {
  w.beginObject();
  w.field("format", m.format).field("created_at", m.createdAt).field("kind", m.kind).field("schema", m.schema);
  w.field("db_sha256", m.dbSha256).field("db_bytes", m.dbBytes);
  w.field("media_files", m.mediaFiles).field("media_bytes", m.mediaBytes);
  w.key("counts").beginObject();
  // Counts are written in CountedTables order; tables without a count are left out.
  for (std::string_view t : CountedTables) {
    if (auto it = m.counts.find(std::string(t)); it != m.counts.end()) w.field(t, it->second);
  }
  w.endObject();
  w.endObject();
}

// Same fields as WriteManifest, but formatted by hand with two-space indentation; strings go
// through AppendJsonString.
std::string ManifestText(const Manifest& m) {
  auto str = [](std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
  };
  std::string t = "{\n";
  t += fmt::format("  \"format\": {},\n  \"created_at\": {},\n  \"kind\": {},\n  \"schema\": {},\n", m.format,
                   m.createdAt, str(m.kind), str(m.schema));
  t += fmt::format("  \"db_sha256\": {},\n  \"db_bytes\": {},\n  \"media_files\": {},\n  \"media_bytes\": {},\n",
                   str(m.dbSha256), m.dbBytes, m.mediaFiles, m.mediaBytes);
  std::vector<std::string> counts;
  for (std::string_view table : CountedTables) {
    if (auto it = m.counts.find(std::string(table)); it != m.counts.end()) {
      counts.push_back(fmt::format("    {}: {}", str(table), it->second));
    }
  }
  // No counts give "counts": {}; otherwise every entry but the last ends with a comma.
  if (counts.empty()) {
    t += "  \"counts\": {}\n";
  } else {
    t += "  \"counts\": {\n";
    for (size_t i = 0; i < counts.size(); ++i) t += counts[i] + (i + 1 < counts.size() ? ",\n" : "\n");
    t += "  }\n";
  }
  t += "}\n";
  return t;
}

void WriteBackupInfo(JsonWriter& w, const BackupInfo& b) {
  w.beginObject().field("name", b.name).field("kind", b.kind).field("size", b.size).field("created_at", b.createdAt);
  w.endObject();
}

void WriteBackupSettings(JsonWriter& w, const BackupSettings& s) {
  w.beginObject().field("interval_hours", s.intervalHours).field("keep", s.keep).endObject();
}

void WriteBackupStatus(JsonWriter& w, const BackupStatus& s) {
  w.beginObject().field("last_ok_at", s.lastOkAt).field("last_try_at", s.lastTryAt);
  w.field("last_error", s.lastError).field("next_at", s.nextAt).endObject();
}

std::optional<BackupSettings> ParseBackupSettings(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  json::Fields f(v->as_object());
  // Both fields are required and must read as integers, else nullopt. Their ranges are checked by
  // SetBackupSettings, not here.
  BackupSettings s{0, 0};
  if (!f.Int("interval_hours", s.intervalHours) || !f.Int("keep", s.keep)) return std::nullopt;
  return s;
}

}  // namespace tavi::backup
