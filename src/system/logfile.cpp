/*
 * Opens the log file in the data folder for appending, first moving an oversized log to tavi.log.1
 * so the log's size stays bounded across restarts.
 */
#include "system/logfile.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

namespace tavi::system {

std::FILE* OpenLogFile(const std::string& dataDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  const fs::path path = fs::path(dataDir) / "tavi.log";
  // When the log does not exist yet, file_size sets ec and rotation is skipped.
  auto size = fs::file_size(path, ec);
  if (!ec && static_cast<long long>(size) > LogRotateBytes) {
    fs::rename(path, fs::path(dataDir) / "tavi.log.1", ec);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return ::fdopen(fd, "a");
}

}  // namespace tavi::system
