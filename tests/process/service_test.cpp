// `tavi service` on Linux against a stand-in systemctl (and ufw) first on PATH, with the systemd
// folders under a test root: the unit written, systemctl asked in order, the reports a technician
// reads, and the data folder never touched.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The script placed first on PATH as systemctl appends each argument list to FAKE_DIR/calls, so
// tests can check the order of calls. is-active prints the state file, or "inactive" when there is
// none. is-enabled exits 1 without the enabled marker. start copies after-start into state, so a
// test chooses what the service reports after starting by writing after-start.
constexpr const char* FakeSystemctl = R"(#!/bin/sh
echo "$@" >> "$FAKE_DIR/calls"
case "$1" in
  is-active) cat "$FAKE_DIR/state" 2>/dev/null || echo inactive ;;
  is-enabled) if [ -f "$FAKE_DIR/enabled" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  start) cp "$FAKE_DIR/after-start" "$FAKE_DIR/state" ;;
  stop) echo inactive > "$FAKE_DIR/state" ;;
  enable) touch "$FAKE_DIR/enabled" ;;
  disable) rm -f "$FAKE_DIR/enabled" ;;
esac
)";

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ServiceCommand : public ::testing::Test {
 protected:
  // bin holds the scripts, fake holds their state, and kerja is the working directory, so relative
  // -data paths resolve under it. after-start defaults to "active", so a started service stays
  // running unless a test overwrites it.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "fake");
    fs::create_directories(dir_ / "kerja");
    script("systemctl", FakeSystemctl);
    script("ufw", "#!/bin/sh\necho 'Status: active'\n");
    std::ofstream(dir_ / "fake" / "after-start") << "active\n";
  }
  // owner_all makes the script executable; without it the lookup through PATH would not run it.
  void script(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "bin" / name) << text;
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }
  // The command finds its systemd folders under TAVI_SERVICE_ROOT. Creating run/systemd/system
  // there makes systemd count as running, as the two status checks in UsageAndUnknownWords show
  // before and after this call.
  void withSystemd() { fs::create_directories(dir_ / "root/run/systemd/system"); }
  // Prepends "service" and runs the binary with only three environment variables. PATH puts bin
  // first so the scripts win over system tools, TAVI_SERVICE_ROOT holds the systemd folders, and
  // FAKE_DIR holds the script state.
  testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    return testing::RunProcess({TAVI_BINARY,
                                std::move(args),
                                {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                                 "TAVI_SERVICE_ROOT=" + (dir_ / "root").string(),
                                 "FAKE_DIR=" + (dir_ / "fake").string()},
                                (dir_ / "kerja").string(),
                                ""},
                               std::chrono::seconds(60));
  }
  // The path where install is expected to write the unit file, under the test root.
  fs::path unit() const { return dir_ / "root/etc/systemd/system/tavi.service"; }
  testing::TempDir dir_;
};

// With no word, or an unknown one, the command prints usage to stdout and exits 2. status exits 1
// both when systemd is absent and when it is present but no unit is installed.
TEST_F(ServiceCommand, UsageAndUnknownWords) {
  auto none = run({});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_THAT(none.out, HasSubstr("tavi service install [-addr :80] [-data folder] [-config file]"));
  auto unknown = run({"pasang"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_THAT(unknown.out, ::testing::StartsWith("Perintah service \"pasang\" tidak dikenal.\n\nCara pakai:\n"));
  auto status = run({"status"});
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_THAT(status.err, HasSubstr("systemd tidak berjalan di komputer ini"));
  withSystemd();
  status = run({"status"});
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_THAT(status.err, HasSubstr("service belum terpasang. Pasang dengan: sudo tavi service install"));
}

TEST_F(ServiceCommand, InstallStatusUninstall) {
  // Install tests run only as root and are skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
  withSystemd();
  auto help = run({"install", "--help"});
  EXPECT_EQ(help.exitCode, 1);
  EXPECT_THAT(help.err, HasSubstr("opsi --help tidak bisa dipakai saat memasang service"));
  // An address without a colon is refused before anything is written, which the missing unit file
  // confirms.
  auto bad = run({"install", "-addr", "8080"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("opsi salah: alamat \"8080\" kurang titik dua"));
  EXPECT_FALSE(fs::exists(unit()));

  auto ok = run({"install", "-addr", ":8080", "-data", "data sekolah"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("sudo ufw allow 8080/tcp"));
  EXPECT_THAT(ok.out, HasSubstr("TAVI terpasang sebagai service systemd \"tavi\" dan sudah berjalan"));
  // Validating the options made no folder; the data folder is absolute in the unit.
  EXPECT_FALSE(fs::exists(dir_ / "kerja" / "data sekolah"));
  // The relative data folder appears in the unit as an absolute path under kerja. Each argument is
  // quoted, so the space in "data sekolah" stays part of one argument.
  const std::string text = readFile(unit());
  EXPECT_THAT(text, HasSubstr("\"-addr\" \":8080\" \"-data\" \"" + (dir_ / "kerja" / "data sekolah").string() + "\"\n"));
  // The expected calls are daemon-reload, enable and start, then ten is-active queries. So install
  // keeps checking after start, and with state always active here it makes exactly ten checks
  // before reporting success.
  EXPECT_EQ(readFile(dir_ / "fake" / "calls"), "daemon-reload\nenable tavi\nstart tavi\n" + std::string(
                                                   "is-active tavi\n") + "is-active tavi\nis-active tavi\nis-active tavi\n"
                                                   "is-active tavi\nis-active tavi\nis-active tavi\nis-active tavi\n"
                                                   "is-active tavi\nis-active tavi\n");

  // A second install while the unit exists is refused with exit 1.
  auto twice = run({"install"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_THAT(twice.err, HasSubstr("service sudah terpasang. Untuk memasang ulang: sudo tavi service uninstall"));

  auto status = run({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Service TAVI CBT: berjalan\nMenyala: otomatis saat komputer menyala\nPerintah: \""));

  // A database file goes into the data folder before uninstall. Afterwards it must keep the same
  // bytes, the unit must be gone, and the enabled marker must be removed, which shows disable was
  // called.
  fs::create_directories(dir_ / "kerja" / "data sekolah");
  std::ofstream(dir_ / "kerja" / "data sekolah" / "tavi.db") << "data";
  auto gone = run({"uninstall"});
  EXPECT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_EQ(gone.out, "Service dilepas. Data TAVI tidak dihapus.\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(readFile(dir_ / "kerja" / "data sekolah" / "tavi.db"), "data");
  EXPECT_FALSE(fs::exists(dir_ / "fake" / "enabled"));
}

TEST_F(ServiceCommand, AServiceThatDoesNotStayRunningIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
  withSystemd();
  // With after-start set to "activating", is-active never reports active after start, so install
  // exits 1 and points to journalctl.
  std::ofstream(dir_ / "fake" / "after-start") << "activating\n";
  auto r = run({"install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("service terpasang, tetapi TAVI langsung berhenti setelah dinyalakan."));
  EXPECT_THAT(r.err, HasSubstr("journalctl -u tavi"));
}

}  // namespace
}  // namespace tavi
