// Backups of the data folder: the database (a consistent copy taken while the server keeps
// writing) and the media folder, as single zip archives in the folder backup/ inside the data
// folder; made on a schedule, from the panel or from the command line (also before an update);
// listed, downloaded and deleted; scheduled ones kept up to a configured number.
//
// An archive holds "manifest.json" (deflated), "tavi.db" (deflated) and "media/<sha-256>" for each
// picture (stored), nothing else. Archives hold password hashes and every student's initial
// password: the backup folder is 0700, archives and every temporary file 0600. Work happens in a
// temporary folder and a ".zip.tmp" file created exclusively; only a complete archive, synced to
// disk with its folder, is renamed to its final name.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::backup {

// A validation failure shown to the user as its text ("Nama file backup tidak valid.", ...).
inline constexpr Sentinel ErrInvalidBackup{"isian backup tidak valid"};
// The named archive is not in the backup folder.
inline constexpr Sentinel ErrBackupNotFound{"file backup tidak ditemukan"};
// The data folder has no tavi.db to back up.
inline constexpr Sentinel ErrNoDatabase{"tidak ada database TAVI"};

inline constexpr std::string_view KindScheduled = "otomatis";
inline constexpr std::string_view KindManual = "manual";
inline constexpr std::string_view KindBeforeUpdate = "sebelumupdate";

// The schedule's choices of hours between backups (0 = off).
inline constexpr int Intervals[] = {0, 1, 3, 6, 12, 24};
inline constexpr int DefaultIntervalHours = 6;
inline constexpr int DefaultKeep = 10;
// A failed scheduled backup is tried again after this long.
inline constexpr int64_t RetryAfterMillis = 10 * 60'000;

inline constexpr int ArchiveFormat = 1;

// The tables counted into the manifest, in this order.
inline constexpr std::string_view CountedTables[] = {"students", "questions", "exams",     "attempts",
                                                     "answers",  "answer_log", "audit_log", "staff"};

struct Manifest {
  int64_t format = ArchiveFormat;
  int64_t createdAt = 0;
  std::string kind;
  std::string schema;  // highest schema_migrations version of the copy, "" if none
  std::string dbSha256;
  int64_t dbBytes = 0;
  int64_t mediaFiles = 0;
  int64_t mediaBytes = 0;
  std::map<std::string, int64_t> counts;  // a table that could not be counted is missing
};

struct BackupInfo {
  std::string name;
  std::string kind;
  int64_t size = 0;
  int64_t createdAt = 0;  // the file's modification time, Unix ms
};

struct BackupSettings {
  int64_t intervalHours = DefaultIntervalHours;
  int64_t keep = DefaultKeep;
};

struct BackupStatus {
  int64_t lastOkAt = 0;
  int64_t lastTryAt = 0;
  std::string lastError;
  int64_t nextAt = 0;  // 0 when the schedule is off
};

// Whether `name` is a backup archive's name; `kind` receives its kind.
bool IsBackupName(std::string_view name, std::string* kind = nullptr);

// The backup folder of a data folder.
std::string BackupDir(const std::string& dataDir);

// Serialises the backups of one process (panel and schedule); a command-line backup runs in its
// own process with its own lock.
std::mutex& BackupLock();

// Makes an archive of the data folder's tavi.db and media. The database is opened through a
// connection of its own and copied with VACUUM INTO; it is never migrated or created (a folder
// without tavi.db fails with ErrNoDatabase, "tidak ada database TAVI di folder %q"). The copy must
// pass PRAGMA integrity_check. A set `cancel` stops the work between steps (and inside the copy).
// Takes no lock: callers hold BackupLock where it applies.
Result<BackupInfo> CreateBackup(const std::string& dataDir, std::string_view kind, int64_t now,
                                const std::atomic<bool>* cancel = nullptr);

// CreateBackup of kind manual under BackupLock, then the audit row "backup.buat" {"ukuran"}.
Result<BackupInfo> CreateManualBackup(db::DB& db, const std::string& dataDir, std::string_view actor, int64_t now);

// The archives of the backup folder, newest first (equal times: name descending). A missing
// folder gives an empty list.
Result<std::vector<BackupInfo>> ListBackups(const std::string& dataDir);

// The path of the archive `name`: ErrInvalidBackup "Nama file backup tidak valid." for a name
// that is no backup name, ErrBackupNotFound when no such regular file exists.
Result<std::string> BackupPath(const std::string& dataDir, std::string_view name);

// Deletes the archive `name` and writes the audit row "backup.hapus" in one transaction that
// commits only after the file is gone. ErrInvalidBackup, ErrBackupNotFound.
Status RemoveBackup(db::DB& db, const std::string& dataDir, std::string_view actor, std::string_view name,
                    int64_t now);

// Deletes every scheduled archive after the newest `keep` ones; others are never counted or
// deleted. Returns how many were deleted.
Result<int> ApplyRetention(const std::string& dataDir, int64_t keep);

// The stored schedule (defaults for missing or unusable values).
Result<BackupSettings> GetBackupSettings(db::DB& db);
// Checks and stores the schedule; one "backup.pengaturan" audit row when a value changed.
// ErrInvalidBackup with the user's message.
Result<BackupSettings> SetBackupSettings(db::DB& db, std::string_view actor, const BackupSettings& s, int64_t now);
// The schedule's outcome and when the next scheduled backup is due.
Result<BackupStatus> GetBackupStatus(db::DB& db, int64_t now);

// The scheduled backup, for the job loop: when one is due (interval set, setup done, and never a
// success, the interval passed, or an error recorded and 10 minutes passed since the attempt)
// makes a backup of kind otomatis, applies retention and records the outcome. Returns nullopt when
// nothing was due or another backup of this process is running.
Result<std::optional<BackupInfo>> RunScheduledBackup(db::DB& db, const std::string& dataDir, int64_t now,
                                                     const std::atomic<bool>* cancel = nullptr);

// What a crash may leave behind: ".tmp-*" folders and "*.zip.tmp" files in the backup folder
// older than an hour (a command-line backup may be running right now), and ".restore-*" folders
// in the data folder. Run with the data folder locked. Returns how many were removed.
Result<int> RemoveLeftovers(const std::string& dataDir, int64_t now);

// ---- JSON ----
void WriteManifest(JsonWriter& w, const Manifest& m);
// The manifest as the archive carries it: indented with two spaces.
std::string ManifestText(const Manifest& m);
void WriteBackupInfo(JsonWriter& w, const BackupInfo& b);
void WriteBackupSettings(JsonWriter& w, const BackupSettings& s);
void WriteBackupStatus(JsonWriter& w, const BackupStatus& s);
// {"interval_hours", "keep"}; nullopt when the body is no object or a member has another type.
std::optional<BackupSettings> ParseBackupSettings(std::string_view body);

}  // namespace tavi::backup
