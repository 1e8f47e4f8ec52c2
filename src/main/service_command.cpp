// tavi service on Linux: a systemd unit that starts the server with the computer and restarts it
// after a failure. systemctl does the work; this command writes the unit, asks systemctl and
// reports in the technician's words.
//
// TAVI_SERVICE_ROOT, when set, stands in for "/" in the two systemd paths used here
// (/etc/systemd/system and /run/systemd/system), so that the command can be exercised against a
// stand-in systemctl without touching the computer's own service manager.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "base/error.h"
#include "base/text.h"
#include "config/config.h"
#include "config/fatal.h"
#include "config/flag.h"
#include "main/commands.h"
#include "system/service.h"

namespace fs = std::filesystem;

namespace tavi {

namespace {

// Printed with exit code 0 for help, and with exit code 2 when no word is given or the word is not
// known.
constexpr std::string_view Usage =
    "Cara pakai:\n"
    "  tavi service install [-addr :80] [-data folder] [-config file]\n"
    "                         pasang dan jalankan TAVI sebagai service (menyala sendiri setelah restart)\n"
    "  tavi service uninstall hentikan dan lepas service (data tidak dihapus)\n"
    "  tavi service start     jalankan service\n"
    "  tavi service stop      hentikan service\n"
    "  tavi service status    lihat keadaan service\n"
    "\n"
    "Windows: jalankan dari Command Prompt \"Run as administrator\". Linux: pakai sudo.\n"
    "Folder data bawaan: folder \"data\" di sebelah file tavi (bukan folder tempat perintah diketik).\n";

constexpr std::string_view NotInstalled = "service belum terpasang. Pasang dengan: sudo tavi service install";

// An unset variable gives an empty root, so the paths stay plain absolute; with "/tmp/r" the unit
// path becomes "/tmp/r/etc/systemd/system/tavi.service".
std::string root() {
  const char* r = std::getenv("TAVI_SERVICE_ROOT");
  return r ? r : "";
}
std::string unitPath() { return root() + "/etc/systemd/system/tavi.service"; }
// Whether the service is installed is decided only by the unit file existing; systemctl is not
// asked.
bool installed() { return fs::exists(unitPath()); }

// A code of -1 means the pipe or fork failed, or the program did not exit normally; the text holds
// stdout and stderr together.
struct Output {
  int code = -1;
  std::string text;
};

// Runs a program found on PATH with its arguments (no shell), capturing its combined output.
Output runProgram(const std::vector<std::string>& argv) {
  // Both ends are close-on-exec: after dup2 the child's descriptors 1 and 2 stay open across exec,
  // while its copies of the original pipe descriptors close. Once the program exits, no write end
  // is left, so the parent's read reaches end of file.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  // A program that cannot be executed, for example one not found on PATH, exits the child with
  // 127, which callers see as a nonzero code with empty text.
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Output out;
  char buf[4096];
  // Reads until end of file; EINTR retries the read, and any other error stops reading but keeps
  // the text already read.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  // Retrying on EINTR makes sure the child is reaped before its status is read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The arguments are taken by value, so adding the program name never changes the caller's vector.
Output systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return runProgram(args);
}

// A nonzero code becomes the error "what: trimmed output", for example "systemctl start: Unit
// tavi.service not found.".
Status ok(const Output& o, std::string_view what) {
  if (o.code == 0) return {};
  return Fail(Errorf("{}: {}", what, std::string(text::TrimSpace(o.text))));
}

void requireRoot(std::string_view command) {
  if (::geteuid() != 0) Fatalf(1, "butuh hak root. Ulangi dengan sudo: sudo tavi service {}", command);
}

// /run/systemd/system exists only on a system booted with systemd, so its absence means systemctl
// has no manager to talk to.
void requireSystemd() {
  if (!fs::is_directory(root() + "/run/systemd/system")) {
    Fatalf(1, "systemd tidak berjalan di komputer ini, jadi TAVI tidak bisa dipasang sebagai service. Jalankan TAVI "
              "langsung (./tavi), atau pasang lewat pengelola service sistem ini.");
  }
}

// The program's own path with symbolic links resolved.
std::string executable() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the absolute path of the running binary, so the unit runs
  // the same file even if the command was started through a relative path or a link.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Fatalf(1, "lokasi program tidak diketahui: {}", ec.message());
  return p.string();
}

// The options of the installed command, checked without creating anything: the address as
// typed, the data folder and configuration file made absolute against the current folder.
Result<std::vector<std::string>> serviceArgs(std::span<const std::string> args) {
  // The defaults are empty and IsSet tells a typed option from a default one, so only the options
  // actually typed go into the unit; the rest keep the server's own defaults when the service
  // runs.
  std::string addr, data, config;
  flag::FlagSet fs("tavi service install");
  fs.String("addr", &addr, "", "alamat server");
  fs.String("data", &data, "", "folder data");
  fs.String("config", &config, "", "file konfigurasi");
  if (auto s = fs.Parse(args); !s) {
    if (Is(s.error(), flag::ErrHelp)) return Fail(Error("opsi --help tidak bisa dipakai saat memasang service"));
    std::string msg = s.error().text();
    if (msg.starts_with("flag provided but not defined: ")) msg = msg.substr(32);
    return Fail(Errorf("opsi salah: opsi tidak dikenal atau salah: {}", msg));
  }
  // A leftover positional word is refused: "install foo" fails with "opsi salah: "foo" bukan
  // opsi".
  if (!fs.Args().empty()) return Fail(Errorf("opsi salah: {} bukan opsi", text::Quote(fs.Args().front())));
  std::vector<std::string> out;
  // Paths are made absolute against the folder where the command was typed; typed in /home/guru,
  // "-data ./x/../data" becomes /home/guru/data, and an absolute path replaces cwd.
  const fs::path cwd = fs::current_path();
  if (fs.IsSet("addr")) {
    auto a = config::ValidateAddr(addr);
    if (!a) return Fail(Errorf("opsi salah: {}", a.error().text()));
    out.insert(out.end(), {"-addr", addr});
  }
  if (fs.IsSet("data")) {
    if (text::TrimSpace(data).empty()) return Fail(Error("opsi salah: folder data tidak boleh kosong"));
    out.insert(out.end(), {"-data", (cwd / data).lexically_normal().string()});
  }
  if (fs.IsSet("config")) {
    const std::string path = (cwd / config).lexically_normal().string();
    // The configuration file is read now, so a wrong path fails at install time rather than when
    // the service starts.
    if (auto r = config::ReadFile(path); !r) return Fail(Errorf("opsi salah: {}", r.error().text()));
    out.insert(out.end(), {"-config", path});
  }
  return out;
}

// Only the printed word is used and the exit code is ignored, because is-active also exits nonzero
// for states such as "inactive".
std::string activeState() {
  auto o = systemctl({"is-active", std::string(system::ServiceName)});
  return std::string(text::TrimSpace(o.text));
}

// Ten looks, 300 ms apart: a service that stopped (or waits to be restarted) did not stay up.
Status checkStaysRunning() {
  // About three seconds in all; the first look at any state other than "active" fails at once.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (activeState() != "active") {
      return Fail(Error("TAVI langsung berhenti setelah dinyalakan. Penyebab paling sering: port 80 dipakai program "
                        "lain (apache, nginx, dll.). Baca sebabnya dengan: journalctl -u tavi, lalu: sudo tavi "
                        "service start"));
    }
  }
  return {};
}

// Where ufw guards the computer, the command that lets students in; nothing is changed here.
void firewallHint(const std::vector<std::string>& args) {
  // Without ufw, execvp fails and the code is 127, so nothing is printed; an inactive firewall
  // prints nothing either.
  auto status = runProgram({"ufw", "status"});
  if (status.code != 0 || status.text.find("Status: active") == std::string::npos) return;
  std::string port = "80";
  // Scans argument pairs and the last -addr wins: {"-addr", ":8080"} gives 8080, and an address
  // that cannot be split keeps port 80.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    std::string host, p;
    if (args[i] == "-addr" && config::SplitHostPort(args[i + 1], host, p)) port = p;
  }
  fmt::print("Firewall ufw aktif. Agar HP siswa bisa tersambung, buka port-nya dengan: sudo ufw allow {}/tcp\n", port);
}

// The unit is written to a temporary file, flushed to disk and then renamed, so systemd sees
// either no unit or a complete one.
Status writeUnit(const std::string& text) {
  const std::string path = unitPath();
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("menulis {}: {}", tmp, std::strerror(errno)));
  bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close runs even after a failed write, so the descriptor is always released.
  good = ::close(fd) == 0 && good;
  if (!good || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("menulis {}: {}", path, std::strerror(errno)));
  }
  return {};
}

// Order matters: the unit is written before daemon-reload, reload must succeed before enable, and
// the firewall hint is printed before start, so it still appears when start fails.
void install(std::span<const std::string> args) {
  requireRoot("install");
  requireSystemd();
  auto options = serviceArgs(args);
  if (!options) Fatalf(1, "{}", options.error().text());
  if (installed()) {
    Fatalf(1, "service sudah terpasang. Untuk memasang ulang: sudo tavi service uninstall, lalu install lagi");
  }
  const std::string exe = executable();
  auto unit = system::UnitText(exe, *options, fs::path(exe).parent_path().string());
  if (!unit) Fatalf(1, "gagal memasang service: {}", unit.error().text());
  if (auto s = writeUnit(*unit); !s) Fatalf(1, "gagal memasang service: {}", s.error().text());
  Status s = ok(systemctl({"daemon-reload"}), "systemctl daemon-reload");
  // enable runs only when daemon-reload succeeded; the first failure is the one reported.
  if (s) s = ok(systemctl({"enable", std::string(system::ServiceName)}), "systemctl enable");
  if (!s) Fatalf(1, "gagal memasang service: {}", s.error().text());
  firewallHint(*options);
  if (auto st = ok(systemctl({"start", std::string(system::ServiceName)}), "systemctl start"); !st) {
    Fatalf(1, "service terpasang tetapi gagal dijalankan: {}. Lihat sebabnya dengan: journalctl -u tavi",
           st.error().text());
  }
  if (auto st = checkStaysRunning(); !st) Fatalf(1, "service terpasang, tetapi {}", st.error().text());
  fmt::print("TAVI terpasang sebagai service systemd \"tavi\" dan sudah berjalan; menyala sendiri setelah komputer "
             "menyala.\n");
  fmt::print("Program: {}\nLog: journalctl -u tavi. Atur lewat: sudo tavi service stop / start\n", exe);
}

void uninstall() {
  requireRoot("uninstall");
  requireSystemd();
  if (!installed()) Fatalf(1, "{}", NotInstalled);
  // A failed stop ends the command with the unit still in place; the results of disable and of the
  // final daemon-reload are ignored.
  if (auto s = ok(systemctl({"stop", std::string(system::ServiceName)}), "gagal menghentikan service"); !s) {
    Fatalf(1, "{}", s.error().text());
  }
  (void)systemctl({"disable", std::string(system::ServiceName)});
  std::error_code ec;
  fs::remove(unitPath(), ec);
  if (ec) Fatalf(1, "gagal melepas service: {}", ec.message());
  (void)systemctl({"daemon-reload"});
  fmt::print("Service dilepas. Data TAVI tidak dihapus.\n");
}

void start() {
  requireRoot("start");
  requireSystemd();
  if (!installed()) Fatalf(1, "{}", NotInstalled);
  if (auto s = ok(systemctl({"start", std::string(system::ServiceName)}), "systemctl start"); !s) {
    Fatalf(1, "gagal menjalankan service: {}", s.error().text());
  }
  if (auto s = checkStaysRunning(); !s) Fatalf(1, "{}", s.error().text());
  fmt::print("Service berjalan.\n");
}

void stop() {
  requireRoot("stop");
  requireSystemd();
  if (!installed()) Fatalf(1, "{}", NotInstalled);
  if (auto s = ok(systemctl({"stop", std::string(system::ServiceName)}), "systemctl stop"); !s) {
    Fatalf(1, "gagal menghentikan service: {}", s.error().text());
  }
  fmt::print("Service berhenti.\n");
}

void status() {
  // Needs no root, since it only reads the state and the unit file.
  requireSystemd();
  if (!installed()) Fatalf(1, "{}", NotInstalled);
  const std::string state = activeState();
  // Any word not mapped below, such as "inactive" or the empty text of a systemctl that could not
  // run, shows as stopped.
  std::string stateText = "berhenti";
  if (state == "active" || state == "reloading") stateText = "berjalan";
  if (state == "activating") stateText = "sedang menyala";
  if (state == "deactivating") stateText = "sedang berhenti";
  if (state == "failed") stateText = "berhenti karena gagal";
  auto enabled = systemctl({"is-enabled", std::string(system::ServiceName)});
  const std::string startText =
      text::TrimSpace(enabled.text) == "enabled" ? "otomatis saat komputer menyala" : "manual";
  std::string command;
  // An unreadable unit file leaves the command empty; when several lines start with ExecStart=,
  // the last one wins.
  FILE* f = std::fopen(unitPath().c_str(), "r");
  if (f != nullptr) {
    char line[8192];
    while (std::fgets(line, sizeof line, f)) {
      std::string_view l(line);
      // substr(10) drops the ten characters of "ExecStart=".
      if (l.starts_with("ExecStart=")) command = std::string(text::TrimSpace(l.substr(10)));
    }
    std::fclose(f);
  }
  fmt::print("Service TAVI CBT: {}\nMenyala: {}\nPerintah: {}\n", stateText, startText, command);
}

}  // namespace

// Returns 0 after a sub-command succeeds or help is shown, and 2 for a missing or unknown word;
// the sub-commands end the process through Fatalf on failure.
int runService(std::span<const std::string> args) {
  if (args.empty()) {
    std::fwrite(Usage.data(), 1, Usage.size(), stdout);
    return 2;
  }
  const std::string& word = args.front();
  const std::span<const std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    std::fwrite(Usage.data(), 1, Usage.size(), stdout);
    return 0;
  }
  if (word == "install") {
    install(rest);
  } else if (word == "uninstall") {
    uninstall();
  } else if (word == "start") {
    start();
  } else if (word == "stop") {
    stop();
  } else if (word == "status") {
    status();
  } else {
    fmt::print("Perintah service {} tidak dikenal.\n\n{}", text::Quote(word), Usage);
    return 2;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi
