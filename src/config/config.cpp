/*
 * Turns command-line arguments, environment variables and an optional "key = value" file into a
 * checked Config. Load defines the flags and picks the file path, then reads the file through
 * ReadFile, which feeds each line to parseLine. Environment and flags then overwrite the values in
 * that order, and Source records where each value came from. Validation runs last so that errors
 * can name the origin of the bad value. FileOrEnv reuses ReadFile for other commands but ignores
 * its errors.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "config/flag.h"
#include "config/os_error.h"

namespace tavi::config {

namespace {

constexpr std::string_view kDefaultAddr = ":80";
constexpr std::string_view kDefaultDataDir = "data";
constexpr std::string_view kDefaultFile = "tavi.conf";
// The longest line the configuration file may have, its line end included.
constexpr size_t kMaxLine = 65536;

// One line of a configuration file; returns false (with the error in `err`) to stop reading.
bool parseLine(const std::string& path, int lineNo, std::string_view raw, std::map<std::string, std::string>& out,
               Error& err) {
  std::string_view line = text::TrimSpace(raw);
  if (lineNo == 1 && text::HasPrefix(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
  if (line.empty() || line[0] == '#' || line[0] == ';') return true;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    err = Errorf("{} baris {}: harus berbentuk `kunci = nilai`, tertulis {}", path, lineNo, text::Quote(line));
    return false;
  }
  // Keys are case-insensitive, so "ADDR" works. An empty key, as in "= x", reaches the unknown-key
  // error below.
  std::string key = text::ToLower(text::TrimSpace(line.substr(0, eq)));
  std::string_view value = text::TrimSpace(line.substr(eq + 1));
  // Strips one matching pair of single or double quotes, so addr = ":8080" gives :8080, while a
  // value like "x' keeps both quotes.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (key != "addr" && key != "data") {
    err = Errorf("{} baris {}: kunci {} tidak dikenal (yang ada: addr, data)", path, lineNo, text::Quote(key));
    return false;
  }
  // A repeated key is an error rather than last-one-wins. An empty value such as "addr =" is still
  // accepted here and left to validation.
  if (out.contains(key)) {
    err = Errorf("{} baris {}: kunci {} ditulis dua kali", path, lineNo, text::Quote(key));
    return false;
  }
  out.emplace(std::move(key), std::string(value));
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error unreadable(const std::string& path, std::string_view why) {
  return Errorf("file konfigurasi {} tidak bisa dibaca: {}", text::Quote(path), why);
}

}  // namespace

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::map<std::string, std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    std::string why = detail::osErrorText("open", path, e);
    // Only ENOENT maps to ErrFileNotFound, so callers can tell a missing file from one that exists
    // but cannot be opened.
    if (e == ENOENT) {
      return Fail(Error(ErrFileNotFound, fmt::format("file konfigurasi {} tidak ditemukan: {}", text::Quote(path), why)));
    }
    return Fail(unreadable(path, why));
  }
  // Read in pieces and parse line by line, so that a wrong file of any size costs no more than
  // its first bad line.
  std::map<std::string, std::string> out;
  std::string pending;
  char buf[16384];
  int lineNo = 0;
  Error err;
  bool failed = false;
  bool eof = false;
  while (!failed && !eof) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried and does not count as a failure.
      if (errno == EINTR) continue;
      err = unreadable(path, detail::osErrorText("read", path, errno));
      failed = true;
      break;
    }
    // The zero-byte read still runs through the rest of the loop body, so an unterminated last
    // line gets parsed below.
    if (n == 0) eof = true;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    while (!failed) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // Example: a 65535-character line plus its newline is exactly kMaxLine and passes. One byte
      // more stops the scan here, the line stays in pending, and the size check below reports it.
      if (nl - start + 1 > kMaxLine) break;  // reported below as too long
      failed = !parseLine(path, ++lineNo, std::string_view(pending).substr(start, nl - start), out, err);
      start = nl + 1;
    }
    pending.erase(0, start);
    if (failed) break;
    // What is left has no line end yet: a line that cannot fit any more is too long; at the end
    // of the file it is the last line.
    if (pending.size() >= kMaxLine) {
      // The line number is lineNo + 1 because the overlong line was never counted.
      err = unreadable(path, fmt::format("baris {} lebih panjang dari {} byte", lineNo + 1, kMaxLine));
      failed = true;
    } else if (eof && !pending.empty()) {
      failed = !parseLine(path, ++lineNo, pending, out, err);
    }
  }
  ::close(fd);
  if (failed) return Fail(std::move(err));
  return out;
}

std::string FileOrEnv(const Getenv& getenv, const std::string& envName, const std::string& key,
                      const std::string& def) {
  // An empty variable counts as unset, the same as an absent one.
  if (std::string v = getenv(envName); !v.empty()) return v;
  std::string path = getenv("TAVI_CONFIG");
  if (path.empty()) path = std::string(kDefaultFile);
  // Any ReadFile failure, a missing file included, falls through to def.
  if (auto values = ReadFile(path)) {
    if (auto it = values->find(key); it != values->end()) return it->second;
  }
  return def;
}

Result<Config> Load(std::span<const std::string> args, const Getenv& getenv, const Writer& help) {
  std::string addrFlag, dataFlag, configFlag;
  flag::FlagSet fs("tavi");
  fs.String("addr", &addrFlag, "", "alamat server");
  fs.String("data", &dataFlag, "", "folder data");
  fs.String("config", &configFlag, "", "file konfigurasi");
  if (auto st = fs.Parse(args); !st) {
    // The help text goes only to "help". The flag set's own Usage text is not used here.
    if (Is(st.error(), flag::ErrHelp)) {
      if (help) help(HelpText());
      return Fail(Error(ErrHelpShown));
    }
    std::string_view msg = st.error().text();
    constexpr std::string_view kUndefined = "flag provided but not defined: ";
    // Drops the parser's English prefix so that only the offending flag, for example "-port", is
    // left for the message.
    if (text::HasPrefix(msg, kUndefined)) msg.remove_prefix(kUndefined.size());
    return Fail(Errorf("opsi tidak dikenal atau salah: {}\nJalankan `tavi --help` untuk melihat semua opsi", msg));
  }
  // Any positional word left after the flags is reported as an unknown command.
  if (!fs.Args().empty()) {
    return Fail(Errorf(
        "perintah {} tidak dikenal. Perintah yang ada: seed, token, backup, restore, service. Jalankan `tavi --help`",
        text::Quote(fs.Args().front())));
  }

  Config cfg;
  std::string addr(kDefaultAddr);
  cfg.DataDir = std::string(kDefaultDataDir);
  cfg.Source["addr"] = "bawaan";
  cfg.Source["data"] = "bawaan";

  std::string path;
  // A path from -config or TAVI_CONFIG makes the file mandatory. Only the implicit tavi.conf is
  // optional, and it is read only when stat finds it.
  bool explicitPath = true;
  if (!configFlag.empty()) {
    path = configFlag;
  } else if (std::string env = getenv("TAVI_CONFIG"); !env.empty()) {
    path = env;
  } else if (fileExists(std::string(kDefaultFile))) {
    path = std::string(kDefaultFile);
    explicitPath = false;
  }
  if (!path.empty()) {
    auto values = ReadFile(path);
    if (!values) {
      // The implicit file may vanish between the check and the read; that is no error.
      if (explicitPath || !Is(values.error(), ErrFileNotFound)) return Fail(values.error());
    } else {
      // FilePath is set only when a file was actually parsed, even if the file holds no keys.
      cfg.FilePath = path;
      const std::string label = "file " + path;
      if (auto it = values->find("addr"); it != values->end()) {
        addr = it->second;
        cfg.Source["addr"] = label;
      }
      if (auto it = values->find("data"); it != values->end()) {
        cfg.DataDir = it->second;
        cfg.Source["data"] = label;
      }
    }
  }

  // These assignments run after the file and before the flags, so each later source overwrites the
  // earlier one and Source always names the winner.
  if (std::string v = getenv("TAVI_ADDR"); !v.empty()) {
    addr = v;
    cfg.Source["addr"] = "variabel TAVI_ADDR";
  }
  if (std::string v = getenv("TAVI_DATA"); !v.empty()) {
    cfg.DataDir = v;
    cfg.Source["data"] = "variabel TAVI_DATA";
  }

  // IsSet, not emptiness, decides here. So -addr "" overrides everything and then fails
  // validation, unlike an empty TAVI_ADDR, which is ignored.
  if (fs.IsSet("addr")) {
    addr = addrFlag;
    cfg.Source["addr"] = "opsi -addr";
  }
  if (fs.IsSet("data")) {
    cfg.DataDir = dataFlag;
    cfg.Source["data"] = "opsi -data";
  }

  // Validation comes last so that the error can cite cfg.Source, for example "(diambil dari
  // variabel TAVI_ADDR)". ValidateDataDir may also create the folder as a side effect.
  auto normalised = ValidateAddr(addr);
  if (!normalised) {
    return Fail(Wrapf(normalised.error(), "{} (diambil dari {})", normalised.error().text(), cfg.Source["addr"]));
  }
  cfg.Addr = *normalised;
  if (auto st = ValidateDataDir(cfg.DataDir); !st) {
    return Fail(Wrapf(st.error(), "{} (diambil dari {})", st.error().text(), cfg.Source["data"]));
  }
  return cfg;
}

}  // namespace tavi::config
