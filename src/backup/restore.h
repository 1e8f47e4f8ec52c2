// Restoring a backup archive into a data folder, from the command line while no server runs.
// Everything is checked before the first move: the entry names (a fixed list), the manifest, the
// database's digest and integrity, every picture's digest against its name. Extraction is bounded
// by the manifest's sizes and the media store's limit and checked against the free space first.
// The old database, its write-ahead files and the media folder are set aside in a new folder
// "sebelum-restore-<time>" inside the data folder, never deleted; a failed move is undone.
#pragma once

#include <cstdint>
#include <string>

#include "backup/backup.h"
#include "base/error.h"

namespace tavi::backup {

// The data folder is locked by a running server (system::ErrDataDirInUse is wrapped as this).
inline constexpr Sentinel ErrServerRunning{"server masih berjalan"};

// More entries than any school's archive has: refused before the directory is read whole.
inline constexpr int64_t MaxArchiveEntries = 200'000;
inline constexpr int64_t MaxManifestBytes = 1'048'576;

struct RestoreResult {
  Manifest manifest;
  std::string asideDir;  // where the old data now is
};

// Restores `archive` into `dataDir`, holding the data folder's lock for the whole run.
// ErrServerRunning when a server holds it; every other failure leaves the data folder as it was.
Result<RestoreResult> Restore(const std::string& archive, const std::string& dataDir, int64_t now);

// Reads and checks the archive's entries and manifest without extracting anything.
Result<Manifest> InspectArchive(const std::string& archive);

}  // namespace tavi::backup
