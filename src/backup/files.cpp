/*
 * Filesystem helpers used by backup and restore, built on POSIX calls and OpenSSL's EVP digest.
 * Every failure returns an error naming the operation and path instead of throwing.
 */
#include "backup/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/fsfault.h"
#include "base/os_error.h"

namespace tavi::backup {

Status SyncDir(const std::string& dir) {
  // Opening with O_DIRECTORY makes the call fail on a path that is not a folder; fsync on the
  // folder's descriptor is what flushes its entries.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error(OSErrorText("open", dir, errno)));
  int r = ::fsync(fd);
  // errno is saved before close, because close may overwrite it.
  int e = errno;
  ::close(fd);
  if (r != 0) return Fail(Error(OSErrorText("fsync", dir, e)));
  return {};
}

Result<std::pair<std::string, int64_t>> HashFile(const std::string& path) {
  // O_NOFOLLOW makes a symlink at `path` fail to open instead of being followed and hashed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error(OSErrorText("open", path, errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[65536];
  int64_t size = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other read error closes the file and fails.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error(OSErrorText("read", path, e)));
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(r));
    size += r;
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // Each digest byte becomes two lower-case hex digits, high nibble first: a byte of 171 gives
  // hex[10] and hex[11], "ab". SHA-256 gives 64 characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return std::make_pair(out, size);
}

Status MoveNoReplace(const std::string& from, const std::string& to) {
  // An injected fault for this target is reported exactly like a failed rename with that errno.
  if (const int e = fsfault::Injected(fsfault::Op::Rename, to); e != 0) {
    return Fail(Errorf("rename {} {}: {}", from, to, OSErrorText(e)));
  }
  // RENAME_NOREPLACE makes the existence check and the rename one atomic step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the flag: check, then rename (nothing else writes here meanwhile:
    // the caller holds the folder).
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
      return Fail(Error(OSErrorText("rename", to, EEXIST)));
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    e = errno;
  }
  // This covers every failure: a refused rename, an existing target (EEXIST), or a failed fallback
  // rename.
  return Fail(Errorf("rename {} {}: {}", from, to, OSErrorText(e)));
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  // The error_code overload never throws; a path that is already missing counts as done.
  std::filesystem::remove_all(path, ec);
}

}  // namespace tavi::backup
