/*
 * Checks a backup zip and restores it into a data folder. Both InspectArchive and Restore first
 * count the entries from the raw end record, then open the zip, check every entry's name, type,
 * encryption and compression, and parse and check the manifest. Restore also takes the data-folder
 * lock and checks free space. It extracts the database and images into a ".restore-XXXXXX" work
 * folder, comparing each SHA-256 as it goes, and runs an integrity check on the copy. Only then
 * does it move the live files into a fresh "sebelum-restore-<time>" folder and move the new ones
 * in. A failed move puts back every move made so far.
 */
#include "backup/restore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "backup/files.h"
#include "base/fsfault.h"
#include "base/json_read.h"
#include "base/os_error.h"
#include "base/text.h"
#include "config/zone.h"
#include "db/db.h"
#include "question/media.h"
#include "system/datalock.h"

namespace fs = std::filesystem;

namespace tavi::backup {

namespace {

// This headroom is added to the manifest's sizes in the space check. A 100 MB database and 20 MB
// of media need 136,777,216 bytes, printed as 136.8 MB.
constexpr int64_t SpaceMargin = 16LL * 1024 * 1024;

Error notValid(std::string what) { return Errorf("file backup tidak sah: {}", what); }

// These read little-endian fields, the byte order ZIP uses.
uint64_t rd16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint64_t rd32(const unsigned char* p) { return rd16(p) | (rd16(p + 2) << 16); }
uint64_t rd64(const unsigned char* p) { return rd32(p) | (rd32(p + 4) << 32); }

// The number of entries the archive's end record announces, read before the archive is opened,
// so that a directory of millions of entries is refused before it is loaded. nullopt when the
// record is not found (the zip library then judges the file).
std::optional<uint64_t> announcedEntries(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  off_t size = ::lseek(fd, 0, SEEK_END);
  // 22 bytes is the smallest possible end record, so a shorter file cannot hold one.
  if (size < 22) return std::nullopt;
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so it always lies within
  // this tail.
  const off_t tail = std::min<off_t>(size, 22 + 65535);
  std::vector<unsigned char> buf(static_cast<size_t>(tail));
  if (::pread(fd, buf.data(), buf.size(), size - tail) != static_cast<ssize_t>(buf.size())) return std::nullopt;
  // The scan runs backwards, so the signature nearest the end of the file wins.
  for (ssize_t i = static_cast<ssize_t>(buf.size()) - 22; i >= 0; --i) {
    const unsigned char* p = buf.data() + i;
    if (rd32(p) != 0x06054b50) continue;
    // Offset 10 of the end record holds the total entry count. 0xFFFF means the real count is in
    // the ZIP64 end record.
    uint64_t n = rd16(p + 10);
    if (n != 0xFFFF) return n;
    // The ZIP64 locator sits 20 bytes before the end record. Without it, the 0xFFFF itself is
    // returned and still compared against the limit.
    if (i < 20 || rd32(p - 20) != 0x07064b50) return n;
    // Offset 8 of the locator holds the file offset of the ZIP64 end record. Offset 32 of that
    // record holds the 64-bit entry count.
    const uint64_t at = rd64(p - 20 + 8);
    unsigned char rec[56];
    if (::pread(fd, rec, sizeof rec, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof rec)) return std::nullopt;
    if (rd32(rec) != 0x06064b50) return std::nullopt;
    return rd64(rec + 32);
  }
  return std::nullopt;
}

// The open archive is closed with zip_discard when this goes out of scope, on every return path.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

// Each entry's index in the archive. Media names are stored without the "media/" prefix, so they
// are the bare hashes.
struct Entries {
  zip_uint64_t manifest = 0;
  zip_uint64_t database = 0;
  std::vector<std::pair<std::string, zip_uint64_t>> media;
};

Result<Entries> checkEntries(zip_t* za) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  // The limit allows MaxArchiveEntries images plus manifest.json and tavi.db.
  if (n < 0 || n > MaxArchiveEntries + 2) return Fail(notValid(fmt::format("terlalu banyak isi ({})", n)));
  Entries e;
  bool haveManifest = false, haveDb = false;
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    // Raw names are compared byte for byte, with no encoding conversion. A null name becomes ""
    // and fails the check below.
    const char* raw = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    const std::string name = raw ? raw : "";
    const bool isMedia = name.starts_with("media/") && question::IsMediaHash(std::string_view(name).substr(6));
    if (name != "manifest.json" && name != "tavi.db" && !isMedia) {
      return Fail(notValid(fmt::format("berisi {} yang tidak dikenal", text::Quote(name))));
    }
    if (!seen.insert(name).second) return Fail(notValid(fmt::format("{} muncul dua kali", name)));
    // Only plain files: a link or a device made on Unix is refused whatever its name.
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // The Unix file type lives in the upper 16 bits of the external attributes. A type of 0
    // carries no type bits and is accepted. Attributes from other systems are not judged.
    if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = (attr >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG) return Fail(notValid(fmt::format("{} bukan file biasa", text::Quote(name))));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, idx, 0, &st) != 0) return Fail(notValid(fmt::format("{} tidak terbaca", name)));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return Fail(notValid(fmt::format("{} terkunci sandi", name)));
    }
    // Only stored and deflated entries are accepted, the two methods the archive format uses.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return Fail(notValid(fmt::format("{} memakai kompresi yang tidak dikenal", name)));
    }
    if (name == "manifest.json") {
      haveManifest = true;
      e.manifest = idx;
    } else if (name == "tavi.db") {
      haveDb = true;
      e.database = idx;
    } else {
      e.media.emplace_back(name.substr(6), idx);
    }
  }
  // An archive with no images passes; manifest.json and tavi.db are required.
  if (!haveManifest || !haveDb) return Fail(notValid("manifest.json atau tavi.db tidak ada"));
  return e;
}

// Streams one entry to `sink` in fixed chunks; fails as soon as more than `limit` bytes come out.
template <class Sink>
Status readEntry(zip_t* za, zip_uint64_t idx, std::string_view name, int64_t limit, std::string_view tooBig,
                 Sink&& sink) {
  zip_file_t* f = zip_fopen_index(za, idx, 0);
  if (f == nullptr) return Fail(Errorf("file backup rusak ({}): {}", name, zip_strerror(za)));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    zip_int64_t r = zip_fread(f, buf, sizeof buf);
    if (r < 0) return Fail(Errorf("file backup rusak ({}): {}", name, zip_file_strerror(f)));
    if (r == 0) break;
    total += r;
    // The limit counts decompressed bytes, so a small entry that inflates past `limit` stops at
    // the first chunk beyond it. A sink error is returned unchanged.
    if (total > limit) return Fail(Errorf("file backup rusak ({}): {}", name, tooBig));
    if (auto s = sink(buf, static_cast<size_t>(r)); !s) return s;
  }
  return {};
}

Result<Manifest> readManifest(zip_t* za, zip_uint64_t idx) {
  zip_stat_t st;
  zip_stat_init(&st);
  // The declared size allows an early refusal. readEntry still enforces the same limit on the
  // bytes actually read.
  if (zip_stat_index(za, idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > MaxManifestBytes) {
    return Fail(notValid("manifest terlalu besar"));
  }
  std::string text;
  auto s = readEntry(za, idx, "manifest.json", MaxManifestBytes, "manifest terlalu besar",
                     [&](const char* p, size_t n) -> Status {
                       text.append(p, n);
                       return {};
                     });
  if (!s) {
    // Only the size failure, recognised by its text, is turned into the "not valid" form; read
    // errors pass through unchanged.
    if (s.error().text().ends_with("manifest terlalu besar")) return Fail(notValid("manifest terlalu besar"));
    return Fail(s.error());
  }
  auto v = json::Parse(text);
  if (!v) return Fail(notValid("manifest tidak terbaca: " + v.error().text()));
  if (!v->is_object()) return Fail(notValid("manifest tidak terbaca: bukan objek JSON"));
  json::Fields f(v->as_object());
  Manifest m;
  // Starting at 0 instead of ArchiveFormat means the format check can pass only on a value read
  // from the manifest.
  m.format = 0;
  bool ok = f.Int("format", m.format) && f.Int("created_at", m.createdAt) && f.Str("kind", m.kind) &&
            f.Str("schema", m.schema) && f.Str("db_sha256", m.dbSha256) && f.Int("db_bytes", m.dbBytes) &&
            f.Int("media_files", m.mediaFiles) && f.Int("media_bytes", m.mediaBytes);
  if (ok) {
    // "counts" is optional, but if present it must be an object. Members that are not integers are
    // skipped.
    if (const auto* counts = f.Get("counts"); counts != nullptr) {
      if (!counts->is_object()) {
        ok = false;
      } else {
        for (const auto& kv : counts->as_object()) {
          int64_t n = 0;
          if (json::AsInt(kv.value(), n)) m.counts[std::string(kv.key())] = n;
        }
      }
    }
  }
  if (!ok) return Fail(notValid("manifest tidak terbaca: isian bertipe salah"));
  if (m.format != ArchiveFormat) return Fail(Errorf("format backup {} tidak dikenal oleh versi TAVI ini", m.format));
  const std::string latest = db::LatestMigration();
  // Versions are compared as strings. An empty schema sorts before every version and passes.
  if (m.schema > latest) {
    return Fail(Errorf("backup ini dibuat oleh versi TAVI yang lebih baru (skema {}, sedang dipakai {}). Pasang "
                       "versi TAVI yang terbaru dulu",
                       m.schema, latest));
  }
  // dbSha256 must have the same form IsMediaHash accepts for image names.
  if (m.dbBytes < 0 || m.mediaBytes < 0 || m.mediaFiles < 0 || !question::IsMediaHash(m.dbSha256)) {
    return Fail(notValid("manifest tidak terbaca: ukuran atau checksum tidak sah"));
  }
  return m;
}

// The same digest and hex output as HashFile, but fed chunk by chunk during extraction.
struct Hasher {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Hasher() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const char* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }
};

// Extracts one entry into a new file (mode `mode`), flushed to disk; returns its SHA-256.
Result<std::string> extract(zip_t* za, zip_uint64_t idx, std::string_view name, const std::string& target,
                            int64_t limit, std::string_view tooBig, mode_t mode) {
  // O_EXCL and O_NOFOLLOW make the call fail if anything already sits at `target`, so an existing
  // file or link is never written through.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Errorf("file backup rusak ({}): {}", name, OSErrorText("open", target, errno)));
  Hasher h;
  auto s = readEntry(za, idx, name, limit, tooBig, [&](const char* p, size_t n) -> Status {
    h.update(p, n);
    if (const int e = fsfault::Injected(fsfault::Op::Write, target); e != 0) {
      return Fail(Errorf("file backup rusak ({}): {}", name, OSErrorText("write", target, e)));
    }
    // Partial writes are continued and EINTR is retried, until the whole chunk is on disk.
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Errorf("file backup rusak ({}): {}", name, OSErrorText("write", target, errno)));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  });
  // The file is flushed only when every chunk was written, but it is closed in every case. The
  // caller compares the returned digest.
  if (s && ::fsync(fd) != 0) s = Fail(Errorf("file backup rusak ({}): {}", name, OSErrorText("fsync", target, errno)));
  ::close(fd);
  if (!s) return Fail(s.error());
  return h.hex();
}

Status checkDatabase(const std::string& path) {
  // The extracted copy is opened on its own connection, apart from any connection to the live
  // database.
  auto opened = db::Conn::OpenStandalone(path);
  if (!opened) return Fail(Wrap(opened.error(), "database di backup tidak bisa diperiksa"));
  auto check = (*opened)->QueryText("PRAGMA integrity_check");
  if (!check) return Fail(Wrap(check.error(), "database di backup tidak bisa diperiksa"));
  // A healthy database gives the single text "ok". Anything else, including no result, fails and
  // reports the first line it returned.
  if (check->value_or("") != "ok") {
    return Fail(Errorf("database di backup tidak lolos pemeriksaan integritas: {}", check->value_or("")));
  }
  // The database's own record counts, not only the manifest's: a newer program's schema stays out.
  auto schema = (*opened)->QueryText("SELECT max(version) FROM schema_migrations");
  const std::string latest = db::LatestMigration();
  if (schema && *schema && **schema > latest) {
    return Fail(Errorf("backup ini dibuat oleh versi TAVI yang lebih baru (skema {}, sedang dipakai {}). Pasang "
                       "versi TAVI yang terbaru dulu",
                       **schema, latest));
  }
  return {};
}

struct Move {
  std::string from, to;
};

// Moves are undone newest first, each with MoveNoReplace so nothing is overwritten. Errors are
// ignored.
void undo(const std::vector<Move>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) (void)MoveNoReplace(it->to, it->from);
}

Status openArchive(const std::string& archive, Archive& a) {
  // A count that cannot be read is left to zip_open to judge.
  if (auto n = announcedEntries(archive); n && *n > static_cast<uint64_t>(MaxArchiveEntries + 2)) {
    return Fail(notValid(fmt::format("terlalu banyak isi ({})", *n)));
  }
  int zerr = 0;
  // ZIP_CHECKCONS asks the library to check the archive's consistency while opening it.
  a.za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (a.za == nullptr) {
    // The zip library refuses a directory that names one entry twice before we see the names.
    if (zerr == ZIP_ER_EXISTS) return Fail(notValid("ada isi yang muncul dua kali"));
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e = Errorf("file backup tidak bisa dibuka (bukan zip, atau rusak): {}", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Fail(e);
  }
  return {};
}

}  // namespace

// Runs the same checks as Restore, without the lock, the space check or any extraction.
Result<Manifest> InspectArchive(const std::string& archive) {
  Archive a;
  if (auto s = openArchive(archive, a); !s) return Fail(s.error());
  auto entries = checkEntries(a.za);
  if (!entries) return Fail(entries.error());
  return readManifest(a.za, entries->manifest);
}

Result<RestoreResult> Restore(const std::string& archive, const std::string& dataDir, int64_t now) {
  std::error_code ec;
  // The folder is created first, so a restore into a fresh folder can take the lock.
  fs::create_directories(dataDir, ec);
  if (ec) return Fail(Errorf("folder data tidak bisa ditulisi: {}", OSErrorText(ec)));
  auto lock = system::DataDirLock::Acquire(dataDir);
  if (!lock) {
    // "In use" means the server holds the folder, reported as ErrServerRunning.
    if (Is(lock.error(), system::ErrDataDirInUse)) return Fail(Error(ErrServerRunning, lock.error().text()));
    return Fail(Wrap(lock.error(), "folder data tidak bisa dikunci"));
  }

  Archive a;
  if (auto s = openArchive(archive, a); !s) return Fail(s.error());
  auto entries = checkEntries(a.za);
  if (!entries) return Fail(entries.error());
  auto manifest = readManifest(a.za, entries->manifest);
  if (!manifest) return Fail(manifest.error());
  const Manifest& m = *manifest;

  // Room for the whole new data beside the old, which stays.
  struct statvfs vfs{};
  // The space check is skipped if statvfs fails. long double avoids overflow in the product and
  // the sums.
  if (::statvfs(dataDir.c_str(), &vfs) == 0) {
    const long double avail = static_cast<long double>(vfs.f_bavail) * vfs.f_frsize;
    const long double need = static_cast<long double>(m.dbBytes) + m.mediaBytes + SpaceMargin;
    if (avail < need) {
      return Fail(Errorf("ruang disk tidak cukup untuk restore: butuh {:.1f} MB, tersedia {:.1f} MB",
                         static_cast<double>(need / 1e6), static_cast<double>(avail / 1e6)));
    }
  }

  // The work folder sits inside the data folder, so the final renames stay on one file system. A
  // crash leaves a ".restore-*" folder for RemoveLeftovers to remove.
  std::string tmpl = (fs::path(dataDir) / ".restore-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("folder data tidak bisa ditulisi: {}", OSErrorText("mkdtemp", tmpl, errno)));
  }
  const std::string work = tmpl;
  // The work folder is removed on every return. After a success only the emptied folder is left to
  // remove.
  struct Cleanup {
    std::string path;
    ~Cleanup() { RemoveQuietly(path); }
  } cleanup{work};

  const std::string newDb = (fs::path(work) / "tavi.db").string();
  // The manifest's dbBytes caps the extraction, so a database larger than recorded fails.
  auto dbDigest = extract(a.za, entries->database, "tavi.db", newDb, m.dbBytes,
                          "lebih besar dari yang tercatat di manifest", 0600);
  if (!dbDigest) return Fail(dbDigest.error());
  if (*dbDigest != m.dbSha256) return Fail(Error("file backup rusak atau diubah: checksum database tidak cocok"));

  const std::string newMedia = (fs::path(work) / "media").string();
  // The folder is made even when there are no images, so the move below always has a media folder
  // to move in.
  if (::mkdir(newMedia.c_str(), 0755) != 0) {
    return Fail(Errorf("folder data tidak bisa ditulisi: {}", OSErrorText("mkdir", newMedia, errno)));
  }
  int64_t mediaLeft = m.mediaBytes;
  for (const auto& [hash, idx] : entries->media) {
    const std::string entryName = "media/" + hash;
    const std::string target = (fs::path(newMedia) / hash).string();
    // Images share the manifest's mediaBytes budget. With 5 MB recorded, a 3 MB first image leaves
    // a 2 MB limit for the rest (or less if MaxImageBytes is smaller).
    const int64_t limit = std::min(question::MaxImageBytes, mediaLeft);
    auto digest = extract(a.za, idx, entryName, target, limit, "gambar lebih besar dari batas", 0644);
    if (!digest) return Fail(digest.error());
    // Each image is named by its SHA-256, so its content must hash to its own name.
    if (*digest != hash) {
      return Fail(Errorf("file backup rusak atau diubah: gambar {} tidak cocok dengan namanya", hash.substr(0, 12)));
    }
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) mediaLeft -= st.st_size;
  }
  // The copy is checked before any live file is touched. A failure here leaves the data folder as
  // it was.
  if (auto s = checkDatabase(newDb); !s) return Fail(s.error());
  (void)SyncDir(newMedia);
  (void)SyncDir(work);

  // The aside folder is ours alone: a second restore in the same second gets "-2", "-3", ...
  const std::string stem = (fs::path(dataDir) / ("sebelum-restore-" + zone::Format(now, "%Y%m%d-%H%M%S"))).string();
  std::string aside;
  for (int n = 1; n <= 1000; ++n) {
    std::string candidate = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    // mkdir claims a name atomically; EEXIST moves on to the next suffix, up to 1000 tries.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      aside = candidate;
      break;
    }
    if (errno != EEXIST) {
      return Fail(Errorf("data lama tidak bisa disisihkan (apakah server masih berjalan?): {}",
                         OSErrorText("mkdir", candidate, errno)));
    }
  }
  if (aside.empty()) return Fail(Error("data lama tidak bisa disisihkan: tidak ada nama folder yang bebas"));

  std::vector<Move> done;
  // The WAL and shared-memory files go aside with the database, so the new database never meets
  // the old log. Entries that are missing are skipped. lstat moves a link itself rather than what
  // it points to.
  for (const char* name : {"tavi.db", "tavi.db-wal", "tavi.db-shm", "media"}) {
    const std::string from = (fs::path(dataDir) / name).string();
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) continue;
    const std::string to = (fs::path(aside) / name).string();
    if (auto s = MoveNoReplace(from, to); !s) {
      undo(done);
      ::rmdir(aside.c_str());
      return Fail(Wrap(s.error(), "data lama tidak bisa disisihkan (apakah server masih berjalan?)"));
    }
    done.push_back({from, to});
  }
  for (const char* name : {"tavi.db", "media"}) {
    const std::string from = (fs::path(work) / name).string();
    const std::string to = (fs::path(dataDir) / name).string();
    // A failure here also undoes any new file already moved in. `done` lists both kinds, so the
    // reverse order puts new files back in the work folder before old files return.
    if (auto s = MoveNoReplace(from, to); !s) {
      undo(done);
      ::rmdir(aside.c_str());
      return Fail(Wrap(s.error(), "data baru tidak bisa dipasang"));
    }
    done.push_back({from, to});
  }
  (void)SyncDir(aside);
  (void)SyncDir(dataDir);
  // The result carries the checked manifest and the aside folder's absolute path.
  return RestoreResult{m, fs::absolute(aside, ec).string()};
}

}  // namespace tavi::backup
