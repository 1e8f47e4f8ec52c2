// File helpers shared by backup and restore: flushing files and folders to disk, streaming
// SHA-256, moving without replacing.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavi::backup {

// Flushes a folder's entries (a rename or a new file in it) to disk.
Status SyncDir(const std::string& dir);
// The lower-case hex SHA-256 and the size of the file at `path`, read through a fixed buffer.
Result<std::pair<std::string, int64_t>> HashFile(const std::string& path);
// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise, as an error).
Status MoveNoReplace(const std::string& from, const std::string& to);
// Removes a file or folder tree; errors are ignored (cleanup on the way out).
void RemoveQuietly(const std::string& path);

}  // namespace tavi::backup
