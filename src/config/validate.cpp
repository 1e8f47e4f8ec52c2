/*
 * Checks and normalises the two settings and derives values from them. ValidateAddr uses
 * SplitHostPort and isIP to accept only an empty host, localhost or a literal IP with a numeric
 * port. ValidateDataDir makes the folder with mkdirAll, then proves it writable by creating and
 * deleting a probe file. DataDirWarning and URL only inspect a value and return text.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/random.h"
#include "base/text.h"
#include "config/config.h"
#include "config/os_error.h"
#include "platform/platform.h"

namespace tavi::config {

namespace {

constexpr std::string_view kAddrExample = "Contoh yang benar: :80 atau :8080 atau 192.168.1.10:80";

Error addrError(std::string text) { return Error(ErrInvalidAddr, std::move(text)); }
Error dataDirError(std::string text) { return Error(ErrInvalidDataDir, std::move(text)); }

bool isIP(const std::string& host) {
  // Sixteen bytes hold either an IPv4 or an IPv6 address. Host names are not resolved, so only
  // literal addresses pass.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Creates `path` and every missing parent with `mode`; an existing folder is fine. The error names
// the folder that could not be made ("mkdir data/x: not a directory").
std::string mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? "" : detail::osErrorText("mkdir", path, ENOTDIR);
  }
  // Trims trailing slashes and then the last component, so for "a/b/" the parent is "a".
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // j is 1 for "/x" and 0 for a single relative name, so neither the root nor the working folder
  // is created.
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (std::string err = mkdirAll(parent, mode); !err.empty()) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // If mkdir fails but a folder now exists at the path, it appeared in between, and that counts
    // as success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return detail::osErrorText("mkdir", path, e);
  }
  return "";
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // An empty dir yields just the name, which is relative to the working folder.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // The last colon splits host from port. So "[::1]:80" gives host ::1 and port 80, and ":80"
  // gives an empty host.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "[::1]", "[::1]x:80", "[::1]:80:81"
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return false;  // a bare IPv6 address needs brackets
  }
  // With brackets, the searches start after the opening bracket and after the closing one. Without
  // brackets, any bracket at all fails.
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  // An empty port, as in "host:", passes here and is left to the caller.
  port = std::string(hp.substr(i + 1));
  return true;
}

Result<std::string> ValidateAddr(std::string_view raw) {
  const std::string_view addr = text::TrimSpace(raw);
  long long n = 0;
  // A bare number such as "8080" gets its own hint suggesting ":8080".
  if (text::ParseInt(addr, n)) {
    return Fail(addrError(
        fmt::format("alamat {} kurang titik dua. Tulis :{}. {}", text::Quote(addr), addr, kAddrExample)));
  }
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    return Fail(addrError(fmt::format("alamat {} tidak valid. {}", text::Quote(addr), kAddrExample)));
  }
  long long p = 0;
  if (!text::ParseInt(port, p) || p < 1 || p > 65535) {
    return Fail(addrError(
        fmt::format("port {} tidak valid: harus angka 1 sampai 65535. {}", text::Quote(port), kAddrExample)));
  }
  if (!host.empty() && host != "localhost" && !isIP(host)) {
    return Fail(addrError(fmt::format("alamat {} tidak valid: bagian sebelum titik dua harus kosong atau alamat IP. {}",
                                      text::Quote(addr), kAddrExample)));
  }
  // The port is written as the number it means, so "+80" and "080" both listen as ":80".
  const std::string portText = std::to_string(p);
  // SplitHostPort removed the brackets from an IPv6 host, so they are put back and "[::1]:80"
  // comes out unchanged.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + portText;
  return host + ":" + portText;
}

Status ValidateDataDir(const std::string& dir) {
  // A name made only of spaces is refused as empty, but a non-blank name is used untrimmed.
  if (text::TrimSpace(dir).empty()) return Fail(dataDirError("folder data tidak boleh kosong"));
  if (std::string err = mkdirAll(dir, 0755); !err.empty()) {
    return Fail(dataDirError(
        fmt::format("folder data {} tidak bisa dibuat: {}. Pilih folder lain dengan -data", text::Quote(dir), err)));
  }
  // Creating a file is the only proof of writability that holds for every kind of folder
  // (permissions, read-only mounts, access lists).
  for (int attempt = 0;; ++attempt) {
    // A random name makes a clash with an existing file unlikely. O_EXCL refuses to reuse a file,
    // and each EEXIST draws a new name, up to 101 tries in all.
    const std::string probe = joinPath(dir, ".tulis-" + std::to_string(random::Uint64() % 4294967296ULL));
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return {};
    }
    const int e = errno;
    if (e == EEXIST && attempt < 100) continue;
    return Fail(dataDirError(fmt::format(
        "folder data {} tidak bisa ditulisi: {}. Periksa izin folder atau pilih folder lain dengan -data",
        text::Quote(dir), detail::osErrorText("open", probe, e))));
  }
}

std::string DataDirWarning(const std::string& dir) {
  std::error_code ec;
  // Falls back to the given text when the absolute path cannot be formed, so the warning always
  // has a path to show.
  std::string path = std::filesystem::absolute(dir, ec).string();
  if (ec) path = dir;
  switch (platform::DriveKind(path)) {
    case platform::Drive::Network:
      return fmt::format(
          "Folder data {} tampaknya ada di drive jaringan. Database SQLite bisa rusak atau lambat di drive jaringan "
          "(kunci file tidak andal). Pindahkan ke disk lokal komputer ini dan pakai -data.",
          text::Quote(path));
    case platform::Drive::Removable:
      return fmt::format(
          "Folder data {} tampaknya ada di flashdisk/disk lepasan. Jika dicabut atau macet saat ujian, jawaban siswa "
          "bisa hilang. Pindahkan ke disk internal komputer ini dan pakai -data.",
          text::Quote(path));
    case platform::Drive::None:
      break;
  }
  return "";
}

std::string URL(std::string_view addr) {
  std::string host, port;
  // An address that SplitHostPort rejects also yields the portless URL. The port is copied as
  // text, so a normalised address gives a clean URL.
  if (!SplitHostPort(addr, host, port) || port == "80") return "http://localhost";
  return "http://localhost:" + port;
}

}  // namespace tavi::config
