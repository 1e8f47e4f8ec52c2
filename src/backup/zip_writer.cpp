/*
 * Streams entries into a zip file. For each entry, add() writes the local header with a zero crc
 * and placeholder sizes, then pushes the data through put() into one fixed 4096-byte buffer. When
 * the data is done, patch() overwrites the crc and sizes in place. Each finished entry is kept in
 * entries_ so that Finish() can write the central directory and the end records after the last
 * entry. offset_ counts bytes still in the buffer as well, so add() reads it before putting bytes
 * to learn where a header or its data begins.
 */
#include "backup/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/fsfault.h"
#include "base/os_error.h"
#include "config/zone.h"

namespace tavi::backup {

namespace {

constexpr size_t BufferBytes = 4096;
// In the zip format this all-ones value in a 32-bit field tells readers to take the real value
// from the ZIP64 extra field.
constexpr uint32_t Max32 = 0xFFFFFFFFu;
// Entries this large get the ZIP64 sizes from the start: deflate may grow incompressible data a
// little, so the decision keeps a margin below the classic limit.
constexpr uint64_t Zip64Threshold = 0xF0000000ull;

// Little-endian appends, as every zip field is stored.
void le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Where an entry's bytes come from: a block of memory or an open file.
class ZipWriter::Source {
 public:
  explicit Source(std::string_view data) : data_(data) {}
  explicit Source(int fd) : fd_(fd) {}
  // Up to n bytes into p; 0 at the end; -1 with errno on failure.
  ssize_t read(char* p, size_t n) {
    // The memory source never lets pos_ pass data_.size(), so k becomes 0 at the end, which add()
    // takes as the end of the data.
    if (fd_ < 0) {
      size_t k = std::min(n, data_.size() - pos_);
      std::memcpy(p, data_.data() + pos_, k);
      pos_ += k;
      return static_cast<ssize_t>(k);
    }
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  int fd_ = -1;
};

// offset_ grows by the whole n before any byte reaches the file. A part-filled buffer stays in
// buf_ until it fills or flush() is called.
Status ZipWriter::put(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  offset_ += n;
  while (n > 0) {
    size_t k = std::min(n, BufferBytes - buf_.size());
    buf_.append(c, k);
    c += k;
    n -= k;
    if (buf_.size() == BufferBytes) {
      if (auto s = flush(); !s) return s;
    }
  }
  return {};
}

Status ZipWriter::flush() {
  // The injected fault only fails a flush that has bytes to write; an empty flush still succeeds.
  if (const int e = fsfault::Injected(fsfault::Op::Write, path_); e != 0 && !buf_.empty()) {
    return Fail(Error(OSErrorText(e)));
  }
  size_t done = 0;
  // Short writes are retried until the whole buffer is written.
  while (done < buf_.size()) {
    ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(OSErrorText(errno)));
    }
    done += static_cast<size_t>(w);
  }
  buf_.clear();
  return {};
}

Status ZipWriter::patch(uint64_t at, const std::string& bytes) {
  // The bytes to patch lie before offset_ and may still be in buf_. Flushing first puts them in
  // the file, so a later flush cannot write the old placeholders over the patch.
  if (auto s = flush(); !s) return s;
  if (const int e = fsfault::Injected(fsfault::Op::Write, path_); e != 0) {
    return Fail(Error(OSErrorText(e)));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(OSErrorText(errno)));
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

Status ZipWriter::AddBytes(std::string_view name, std::string_view data, bool deflate, int64_t nowMillis) {
  Source src(data);
  return add(name, src, data.size(), deflate, nowMillis);
}

Status ZipWriter::AddFile(std::string_view name, const std::string& path, bool deflate, int64_t nowMillis,
                          bool* missing) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT && missing) {
      *missing = true;
      return {};
    }
    return Fail(Errorf("{}", OSErrorText("open", path, errno)));
  }
  // The size from lseek is only a hint for the ZIP64 choice; add() counts the real size while it
  // reads, and a failed lseek counts as 0.
  off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  Source src(fd);
  Status s = add(name, src, size < 0 ? 0 : static_cast<uint64_t>(size), deflate, nowMillis);
  ::close(fd);
  return s;
}

Status ZipWriter::add(std::string_view name, Source& src, uint64_t sizeHint, bool deflate, int64_t nowMillis) {
  Entry e;
  e.name = std::string(name);
  e.offset = offset_;
  e.method = deflate ? 8 : 0;
  // For example, a hint of 0xF0000000 bytes (3.75 GiB) or more gets the ZIP64 layout; anything
  // smaller gets the classic one.
  e.zip64 = sizeHint >= Zip64Threshold;
  const zone::Civil t = zone::InLoc(zone::Location{"", zoneOffset_}, nowMillis);
  // DOS time packs the hour into bits 11-15, the minute into 5-10 and seconds/2 into 0-4, so
  // 13:00:52 becomes 13<<11 | 0<<5 | 26 = 26650. The date packs year-1980 into bits 9-15.
  e.dosTime = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  e.dosDate = static_cast<uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);

  std::string h;
  le32(h, 0x04034b50);
  le16(h, e.zip64 ? 45 : 20);
  le16(h, 0);  // flags: sizes are in this header (patched after the data)
  le16(h, e.method);
  le16(h, e.dosTime);
  le16(h, e.dosDate);
  le32(h, 0);  // crc, patched
  // For ZIP64 both sizes read all-ones here, and the 20-byte extra field below (id, length, two
  // 8-byte sizes) is patched with the real ones.
  le32(h, e.zip64 ? Max32 : 0);
  le32(h, e.zip64 ? Max32 : 0);
  le16(h, static_cast<uint16_t>(e.name.size()));
  le16(h, e.zip64 ? 20 : 0);
  h += e.name;
  if (e.zip64) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, 0);
    le64(h, 0);
  }
  if (auto s = put(h.data(), h.size()); !s) return s;
  // csize is later taken as offset_ minus this, so it counts only the data and not the header.
  const uint64_t dataStart = offset_;

  char in[BufferBytes];
  char out[BufferBytes];
  uLong crc = crc32(0, nullptr, 0);
  z_stream z{};
  // Negative window bits give raw deflate with no zlib wrapper, which is the form zip method 8
  // stores.
  if (deflate && deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error("menyiapkan kompresi gagal"));
  }
  Status status;
  // The last pass reads 0 bytes and still runs deflate with Z_FINISH, so the stream's tail is
  // written.
  for (bool end = false; !end && status;) {
    ssize_t r = src.read(in, sizeof in);
    if (r < 0) {
      status = Fail(Errorf("membaca {}: {}", e.name, OSErrorText(errno)));
      break;
    }
    end = r == 0;
    e.usize += static_cast<uint64_t>(r);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in), static_cast<uInt>(r));
    if (!deflate) {
      status = put(in, static_cast<size_t>(r));
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(r);
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      int zr = ::deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (zr == Z_STREAM_ERROR) {
        status = Fail(Error("kompresi gagal"));
        break;
      }
      status = put(out, sizeof out - z.avail_out);
    } while (status && (z.avail_out == 0 || (end && z.avail_in > 0)));
  }
  if (deflate) deflateEnd(&z);
  if (!status) return status;
  // The hint was small but more bytes were read; the classic header has no room for the size, so
  // the entry is refused.
  if (!e.zip64 && e.usize >= Zip64Threshold) {
    // The file grew while it was read; its header cannot hold the size any more.
    return Fail(Errorf("{} berubah ukuran saat dibaca", e.name));
  }
  e.crc = static_cast<uint32_t>(crc);
  e.csize = offset_ - dataStart;
  if (!e.zip64 && e.csize >= Max32) return Fail(Errorf("{} terlalu besar setelah dikompresi", e.name));

  std::string fix;
  le32(fix, e.crc);
  if (!e.zip64) {
    le32(fix, static_cast<uint32_t>(e.csize));
    le32(fix, static_cast<uint32_t>(e.usize));
    // Offset 14 is the crc field: signature 4, version 2, flags 2, method 2, time 2 and date 2
    // bytes. In the classic header the crc and both sizes are 12 contiguous bytes.
    if (auto s = patch(e.offset + 14, fix); !s) return s;
  } else {
    if (auto s = patch(e.offset + 14, fix); !s) return s;
    std::string sizes;
    le64(sizes, e.usize);
    le64(sizes, e.csize);
    // The extra field begins after the 30-byte fixed header and the name; +4 skips its id and
    // length, and the sizes go uncompressed first.
    if (auto s = patch(e.offset + 30 + e.name.size() + 4, sizes); !s) return s;
  }
  // Only entries that completed are listed in the central directory.
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::Finish() {
  const uint64_t cdStart = offset_;
  for (const Entry& e : entries_) {
    // The central extra field holds, in this order, the sizes (ZIP64 entries) and then the offset,
    // each only when its classic field is all-ones.
    const bool bigOffset = e.offset >= Max32;
    std::string extra;
    if (e.zip64 || bigOffset) {
      std::string fields;
      if (e.zip64) {
        le64(fields, e.usize);
        le64(fields, e.csize);
      }
      if (bigOffset) le64(fields, e.offset);
      le16(extra, 0x0001);
      le16(extra, static_cast<uint16_t>(fields.size()));
      extra += fields;
    }
    std::string c;
    le32(c, 0x02014b50);
    le16(c, (3 << 8) | 45);  // made on Unix, by a ZIP64-aware writer
    le16(c, (e.zip64 || bigOffset) ? 45 : 20);
    le16(c, 0);
    le16(c, e.method);
    le16(c, e.dosTime);
    le16(c, e.dosDate);
    le32(c, e.crc);
    le32(c, e.zip64 ? Max32 : static_cast<uint32_t>(e.csize));
    le32(c, e.zip64 ? Max32 : static_cast<uint32_t>(e.usize));
    le16(c, static_cast<uint16_t>(e.name.size()));
    le16(c, static_cast<uint16_t>(extra.size()));
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    // The upper 16 bits are the Unix mode: octal 0100600 is a regular file with mode 0600.
    le32(c, 0100600u << 16);  // a regular file, rw for its owner
    le32(c, bigOffset ? Max32 : static_cast<uint32_t>(e.offset));
    c += e.name;
    c += extra;
    if (auto s = put(c.data(), c.size()); !s) return s;
  }
  const uint64_t cdSize = offset_ - cdStart;
  const uint64_t count = entries_.size();
  // The ZIP64 end records are needed once the count reaches 0xFFFF or the directory's start or
  // size reaches Max32.
  const bool zip64 = count >= 0xFFFF || cdStart >= Max32 || cdSize >= Max32;
  std::string end;
  if (zip64) {
    const uint64_t recordAt = offset_;
    le32(end, 0x06064b50);
    // 44 is the size of the rest of the record after its signature and this size field:
    // 2+2+4+4+8+8+8+8 bytes.
    le64(end, 44);
    le16(end, (3 << 8) | 45);
    le16(end, 45);
    le32(end, 0);
    le32(end, 0);
    le64(end, count);
    le64(end, count);
    le64(end, cdSize);
    le64(end, cdStart);
    // The locator: the ZIP64 record is on disk 0 at recordAt, with 1 disk in total.
    le32(end, 0x07064b50);
    le32(end, 0);
    le64(end, recordAt);
    le32(end, 1);
  }
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
  le16(end, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
  le32(end, zip64 ? Max32 : static_cast<uint32_t>(cdSize));
  le32(end, zip64 ? Max32 : static_cast<uint32_t>(cdStart));
  le16(end, 0);
  if (auto s = put(end.data(), end.size()); !s) return s;
  // This flush writes the last, part-filled buffer.
  return flush();
}

}  // namespace tavi::backup
