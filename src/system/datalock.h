// One server owns a data folder. The owner holds an exclusive lock on tavi.lock in the folder for
// its whole life, so a second server on the same folder (on any port) and a restore into a folder
// in use are refused before they touch the database or the run file. The lock is the kernel's
// (flock): it disappears with the process, even after kill -9, so a crash never leaves the
// folder locked.
#pragma once

#include <string>

#include "base/error.h"

namespace tavi::system {

inline constexpr Sentinel ErrDataDirInUse{"folder data sedang dipakai server lain"};

class DataDirLock {
 public:
  // Takes the lock without waiting. ErrDataDirInUse when another process holds it; other errors
  // when the lock file cannot be opened.
  static Result<DataDirLock> Acquire(const std::string& dataDir);

  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& o) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavi::system
