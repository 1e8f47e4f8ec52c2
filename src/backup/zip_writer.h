// A small streaming zip writer for the backup archives: entries go straight from their files into
// the archive through one fixed buffer, stored or deflated, with the ZIP64 records where an entry,
// an offset or the count outgrows the classic fields. Every entry is a regular file of mode 0600
// made on Unix, with the time it was written as its modification time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavi::backup {

class ZipWriter {
 public:
  // Writes into `fd` (an empty file opened for writing at `path`; not owned, not closed).
  // `zoneOffsetSeconds` sets the wall clock of the entries' DOS times.
  ZipWriter(int fd, std::string path, int zoneOffsetSeconds)
      : fd_(fd), path_(std::move(path)), zoneOffset_(zoneOffsetSeconds) {}

  // Adds `data` under `name`.
  Status AddBytes(std::string_view name, std::string_view data, bool deflate, int64_t nowMillis);
  // Adds the file at `path` under `name`, streamed. A file that does not exist (any more) is
  // skipped and *missing set when given.
  Status AddFile(std::string_view name, const std::string& path, bool deflate, int64_t nowMillis,
                 bool* missing = nullptr);
  // Writes the central directory and flushes the buffer. The caller syncs and closes the file.
  Status Finish();

  // Bytes written so far.
  uint64_t Offset() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t csize = 0;
    uint64_t usize = 0;
    uint64_t offset = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    bool zip64 = false;
  };
  class Source;

  Status add(std::string_view name, Source& src, uint64_t sizeHint, bool deflate, int64_t nowMillis);
  Status put(const void* p, size_t n);
  Status flush();
  Status patch(uint64_t at, const std::string& bytes);

  int fd_;
  std::string path_;  // for the file-system seam
  int zoneOffset_;
  uint64_t offset_ = 0;  // logical bytes written (buffered included)
  std::string buf_;
  std::vector<Entry> entries_;
};

}  // namespace tavi::backup
