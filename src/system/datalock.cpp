/*
 * Opens or creates tavi.lock in the data folder and takes an exclusive flock on it without
 * waiting. A DataDirLock owns the descriptor, a move hands it over, and closing it in the
 * destructor or on move-assignment lets the lock go.
 */
#include "system/datalock.h"
#include "base/os_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tavi::system {

Result<DataDirLock> DataDirLock::Acquire(const std::string& dataDir) {
  const std::string path = (std::filesystem::path(dataDir) / "tavi.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("membuka {}: {}", path, OSErrorText(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close, which may overwrite it, so EWOULDBLOCK still selects
    // ErrDataDirInUse.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Fail(ErrDataDirInUse);
    return Fail(Errorf("mengunci {}: {}", path, OSErrorText(e)));
  }
  return DataDirLock(fd);
}

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

}  // namespace tavi::system
