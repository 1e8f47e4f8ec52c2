// `tavi backup` and `tavi restore` as a technician runs them, beside a real server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

testing::ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& workDir,
                           const std::string& input = "") {
  // TZ=UTC fixes the time zone the tool's timestamps, as in the backup name, are written in.
  return testing::Run(program, std::move(args), workDir, input, {"TZ=UTC"});
}

// Runs the statement on data/tavi.db beside the tool. Output comes back as text such as "2\n", and
// any error fails the current test.
std::string sql(const testing::TempDir& dir, const std::string& statement) {
  std::string error;
  std::string out = testing::Sqlite((dir / "data/tavi.db").string(), statement, &error);
  EXPECT_EQ(error, "");
  return out;
}


// Runs the server on `addr` over the "data" folder of the temp dir. The constructor waits up to 60
// s for its startup line; Stop sends SIGTERM and waits as long for the exit.
class Server {
 public:
  Server(const testing::TempDir& dir, const std::string& addr) {
    testing::ProcessOptions o{TAVI_BINARY, {"-addr", addr, "-data", "data"}, {"PATH=/usr/bin:/bin"}, dir.str(), ""};
    std::string error;
    EXPECT_TRUE(p_.Start(o, &error)) << error;
    EXPECT_TRUE(p_.WaitForOutput("TAVI CBT berjalan di", std::chrono::seconds(60))) << p_.Stderr();
  }
  testing::ProcessResult Stop() {
    p_.Signal(SIGTERM);
    return p_.Wait(std::chrono::seconds(60));
  }

 private:
  testing::Process p_;
};

TEST(BackupCommand, RefusesAFolderWithoutDatabaseAndAnUnknownKind) {
  testing::TempDir dir;
  // The folder has no database, so the tool exits 1 without creating one there.
  auto none = run(TAVI_BINARY, {"backup", "-data", "kosong"}, dir.str());
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, HasSubstr("backup gagal: tidak ada database TAVI di folder \"kosong\""));
  EXPECT_THAT(none.out, Not(HasSubstr("Backup selesai")));
  EXPECT_FALSE(fs::exists(dir / "kosong" / "tavi.db"));

  auto kind = run(TAVI_BINARY, {"backup", "-kind", "mingguan"}, dir.str());
  EXPECT_EQ(kind.exitCode, 1);
  EXPECT_THAT(kind.err, HasSubstr("jenis backup harus \"manual\" atau \"sebelumupdate\""));

  // restore without a backup file prints usage and exits 2.
  auto usage = run(TAVI_BINARY, {"restore"}, dir.str());
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err, "Cara pakai: tavi restore [-data folder] [-yes] file-backup.zip\n");
}

TEST(BackupCommand, BackupBesideAServerAndRestoreOnceItStopped) {
  testing::TempDir dir;
  // The token command is used only because it creates the database.
  run(TAVI_BINARY, {"token", "-data", "data"}, dir.str());  // makes the database
  sql(dir, "INSERT INTO students (participant_no, name, class_name, password_hash, created_at) "
           "VALUES ('20260001', 'Ani', 'IX-1', 'h', 1)");
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  // Held by pointer so the server can be stopped and later started again on the same address.
  auto server = std::make_unique<Server>(dir, addr);

  // A backup while the server runs.
  auto made = run(TAVI_BINARY, {"backup", "-data", "data", "-kind", "sebelumupdate"}, dir.str());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_THAT(made.out, MatchesRegex("Backup selesai: data/backup/(tavi-backup-[0-9]{8}-[0-9]{6}-sebelumupdate\\.zip) "
                                     "\\([0-9]+\\.[0-9] MB\\)\nSimpan juga satu salinan di luar komputer ini "
                                     "\\(flashdisk atau komputer lain\\)\\.\n"));
  // "Backup selesai: " is 16 characters. The path runs from there to the next space, and restore
  // is then given just the file name.
  const std::string name = fs::path(made.out.substr(16, made.out.find(' ', 16) - 16)).filename().string();

  // A restore finds the server through its address, through the run file, and through the
  // folder's lock when neither tells.
  auto byAddr = run(TAVI_BINARY, {"restore", "-data", "data", "-addr", addr, "-yes", name}, dir.str());
  EXPECT_EQ(byAddr.exitCode, 1);
  EXPECT_THAT(byAddr.err, HasSubstr("Server masih berjalan di " + addr + ". Hentikan dulu"));
  const std::string elsewhere = "127.0.0.1:" + std::to_string(testing::FreePort());
  // Nothing listens at `elsewhere`, yet the run file still points to the live server and its
  // process.
  auto byRunFile = run(TAVI_BINARY, {"restore", "-data", "data", "-addr", elsewhere, "-yes", name}, dir.str());
  EXPECT_EQ(byRunFile.exitCode, 1);
  EXPECT_THAT(byRunFile.err, HasSubstr("Server masih berjalan di " + addr + " (proses "));
  fs::remove(dir / "data" / "tavi.run");
  // With the run file gone, only the folder's lock shows the server is running.
  auto byLock = run(TAVI_BINARY, {"restore", "-data", "data", "-addr", elsewhere, "-yes", name}, dir.str());
  EXPECT_EQ(byLock.exitCode, 1);
  EXPECT_THAT(byLock.err, HasSubstr("Server masih berjalan di folder data \"data\""));
  // A second student written after the backup makes the restore visible: 2 before, 1 after.
  sql(dir, "INSERT INTO students (participant_no, name, class_name, password_hash, created_at) "
           "VALUES ('20260002', 'Budi', 'IX-1', 'h', 1)");
  EXPECT_EQ(sql(dir, "SELECT count(*) FROM students"), "2\n");
  EXPECT_EQ(server->Stop().exitCode, 0);

  // Any answer but ya cancels with exit 0 and leaves the data untouched.
  auto no = run(TAVI_BINARY, {"restore", "-data", "data", "-addr", addr, name}, dir.str(), "tidak\n");
  EXPECT_EQ(no.exitCode, 0) << no.err;
  EXPECT_THAT(no.out, HasSubstr("Ketik ya untuk melanjutkan: Dibatalkan. Tidak ada yang diubah.\n"));
  EXPECT_EQ(sql(dir, "SELECT count(*) FROM students"), "2\n");

  // Spaces and upper case are accepted as ya.
  auto yes = run(TAVI_BINARY, {"restore", "-data", "data", "-addr", addr, name}, dir.str(), " YA \n");
  ASSERT_EQ(yes.exitCode, 0) << yes.err;
  EXPECT_THAT(yes.out, HasSubstr("Restore selesai.\n  Backup dibuat : "));
  EXPECT_THAT(yes.out, HasSubstr(" (sebelumupdate)\n  Isi           : 1 siswa, 0 soal, 0 attempt, 0 jawaban, 0 gambar\n"));
  EXPECT_THAT(yes.out, HasSubstr("Jalankan TAVI lagi seperti biasa.\n"));
  EXPECT_EQ(sql(dir, "SELECT count(*) FROM students"), "1\n");
  // The replaced data is set aside in a folder whose name starts "sebelum-restore-" and which
  // holds its tavi.db.
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir / "data")) {
    if (e.path().filename().string().starts_with("sebelum-restore-")) aside = fs::exists(e.path() / "tavi.db");
  }
  EXPECT_TRUE(aside);

  // The restored folder serves again.
  server = std::make_unique<Server>(dir, addr);
  EXPECT_EQ(server->Stop().exitCode, 0);
}

}  // namespace
}  // namespace tavi
