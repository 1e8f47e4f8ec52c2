#include "question/media.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "base/fsfault.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/random.h"
#include "question/image_header.h"
#include "question/question.h"

namespace tavi::question {

namespace {

std::string errnoText(std::string_view what) { return fmt::format("{}: {}", what, OSErrorText(errno)); }

// Writes `data` to a fresh temporary file in `dir`, flushed to disk, and renames it to `name`, so
// that the final name only ever holds complete bytes.
Status writeFileAtomic(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string tmp = dir + "/upload-" + random::SecureHex(8);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error(errnoText("membuat file sementara gambar")));
  std::string failures;
  size_t done = 0;
  if (const int e = fsfault::Injected(fsfault::Op::Write, tmp); e != 0) {
    errno = e;
    failures = errnoText("menulis gambar");
    done = data.size();
  }
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failures = errnoText("menulis gambar");
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) failures += (failures.empty() ? "" : "; ") + errnoText("fsync gambar");
  if (::close(fd) != 0) failures += (failures.empty() ? "" : "; ") + errnoText("menutup gambar");
  if (!failures.empty()) {
    ::unlink(tmp.c_str());
    return Fail(Error(failures));
  }
  const std::string target = dir + "/" + name;
  const int renameFault = fsfault::Injected(fsfault::Op::Rename, target);
  if (renameFault != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    if (renameFault != 0) errno = renameFault;
    Error e(errnoText("menamai gambar"));
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  // The rename itself survives a power cut only once the folder is flushed too.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

bool IsMediaHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string SniffImageType(std::string_view d) {
  using namespace std::string_view_literals;
  if (d.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (d.starts_with("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (d.size() >= 14 && d.starts_with("RIFF"sv) && d.substr(8, 6) == "WEBPVP"sv) return "image/webp";
  return "";
}

Result<UploadedImage> SaveImage(db::DB& db, const std::string& mediaDir, std::string_view data, int64_t width,
                                int64_t height, int64_t now) {
  if (data.empty() || static_cast<int64_t>(data.size()) > MaxImageBytes) {
    return Fail(Error(ErrInvalid, fmt::format("Ukuran gambar maksimal {} KB setelah dikompres.", MaxImageBytes / 1024)));
  }
  const std::string mime = SniffImageType(data);
  const std::string notAnImage = "File ini bukan gambar JPEG, PNG, atau WebP.";
  if (mime.empty()) return Fail(Error(ErrInvalid, notAnImage));
  // A file cut off in transfer or with a broken header would show a half picture or none at all
  // on the students' phones; for the teacher it is as unusable as a file of another type.
  auto real = ReadImageSize(mime, data);
  if (!real) return Fail(Error(ErrInvalid, notAnImage));
  // The limits hold for the pixels the file really has, and the dimensions the browser measured
  // must be those: the paper lays out each picture by the stored size before it has loaded.
  if (real->width > MaxImageSide || real->height > MaxImageSide || width != real->width || height != real->height) {
    return Fail(Error(ErrInvalid, "Ukuran gambar tidak valid."));
  }
  UploadedImage img{Sha256Hex(data), width, height, static_cast<int64_t>(data.size())};

  std::error_code ec;
  if (!std::filesystem::exists(mediaDir, ec)) {
    std::filesystem::create_directories(mediaDir, ec);
    if (ec) return Fail(Errorf("membuat folder gambar: {}", OSErrorText(ec)));
    std::filesystem::permissions(mediaDir, std::filesystem::perms(0755), ec);
  }
  if (!std::filesystem::exists(mediaDir + "/" + img.hash, ec)) {
    if (auto s = writeFileAtomic(mediaDir, img.hash, data); !s) return Fail(s.error());
  }
  auto s = db.Write([&](db::Conn& tx) {
    return tx.Run(R"(INSERT INTO media (hash, mime, size, width, height, created_at) VALUES (?, ?, ?, ?, ?, ?)
                     ON CONFLICT (hash) DO NOTHING)",
                  img.hash, mime, img.size, width, height, now);
  });
  if (!s) return Fail(s.error());
  return img;
}

Result<int> RemoveLeftoverUploads(const std::string& mediaDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(mediaDir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return Fail(Errorf("membaca folder gambar: {}", OSErrorText(ec)));
  }
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Stored images are named by their hash alone, so the prefix cannot catch one; anything else
    // someone put in the folder is not ours to remove either.
    if (!it->path().filename().string().starts_with("upload-") || !it->is_regular_file(ec)) continue;
    const bool gone = fs::remove(it->path(), ec);
    if (ec) return Fail(Errorf("menghapus {}: {}", it->path().string(), OSErrorText(ec)));
    if (gone) ++removed;
  }
  if (ec) return Fail(Errorf("membaca folder gambar: {}", OSErrorText(ec)));
  return removed;
}

Result<Media> FindMedia(db::DB& db, std::string_view hash) {
  return db.Read([&](db::Conn& c) -> Result<Media> {
    auto row = c.QueryRow("SELECT hash, mime, size FROM media WHERE hash = ?", hash);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrMediaNotFound) : row.error());
    return Media{row->Text(0), row->Text(1), row->Int(2)};
  });
}

void WriteUploadedImage(JsonWriter& w, const UploadedImage& img) {
  w.beginObject()
      .field("hash", img.hash)
      .field("width", img.width)
      .field("height", img.height)
      .field("size", img.size)
      .endObject();
}

}  // namespace tavi::question
