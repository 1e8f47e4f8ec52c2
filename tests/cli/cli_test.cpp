// The tavi program as a technician meets it: run as a real process in a fresh working folder with
// a clean environment.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ProcessOptions;
using testing::ProcessResult;

// Each test gets a fresh TempDir as the working folder of every tavi process it runs, so checks
// that the folder stays empty see only that test's effects.
class Cli : public ::testing::Test {
 protected:
  // The server test uses these options directly to start a long-running process instead of calling
  // run.
  ProcessOptions options(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return ProcessOptions{TAVI_BINARY, std::move(args), std::move(env), dir_.str(), ""};
  }
  ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return testing::RunProcess(options(std::move(args), std::move(env)));
  }
  // Binary mode writes byte-order marks and CRLF line ends into the file byte for byte.
  void writeFile(const std::string& name, std::string_view content) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << content;
  }
  testing::TempDir dir_;
};

// The text of one log line without its date-and-time prefix ("2026/12/14 05:06:07 "); fails the
// test when the prefix is missing.
std::string logged(const std::string& text) {
  // Each 'd' must be an ASCII digit and every other character must match exactly, so the prefix is
  // 20 characters long.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  // A text shorter than the prefix fails here, so the loop never indexes past its end.
  bool ok = text.size() >= shape.size();
  for (size_t i = 0; ok && i < shape.size(); ++i) {
    ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
  }
  EXPECT_TRUE(ok) << "no log prefix: " << text;
  // On a mismatch the whole text comes back, so the caller's comparison fails too and shows the
  // full line.
  return ok ? text.substr(shape.size()) : text;
}

// Every configuration mistake exits 2, prints nothing on standard output and logs one prefixed
// line: a stray positional word, an address without a colon, an unknown option, --addr with no
// value, and an unknown key in a file named by -config.
TEST_F(Cli, ConfigurationErrorsEndWithCodeTwo) {
  writeFile("lain.conf", "addr = :8080\nport = 80\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"8080"},
       "perintah \"8080\" tidak dikenal. Perintah yang ada: seed, token, backup, restore, service. Jalankan `tavi "
       "--help`"},
      {{"-addr", "8080"},
       "alamat \"8080\" kurang titik dua. Tulis :8080. Contoh yang benar: :80 atau :8080 atau 192.168.1.10:80 "
       "(diambil dari opsi -addr)"},
      {{"-bogus"}, "opsi tidak dikenal atau salah: -bogus\nJalankan `tavi --help` untuk melihat semua opsi"},
      {{"--addr"}, "opsi tidak dikenal atau salah: flag needs an argument: -addr\nJalankan `tavi --help` untuk "
                   "melihat semua opsi"},
      {{"-config", "lain.conf"}, "lain.conf baris 2: kunci \"port\" tidak dikenal (yang ada: addr, data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logged(r.err), "Konfigurasi salah: " + c.message + "\n");
  }
  // The default data folder would appear in the working folder if any case got past validation.
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "nothing is created before the configuration is valid";
}

TEST_F(Cli, BadConfigurationFileInTheWorkingFolder) {
  writeFile("tavi.conf", "\xEF\xBB\xBF# server ujian\r\naddr = :8080\r\ndata :8080\r\n");
  ProcessResult r = run({}, {"TAVI_ADDR=:9000"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(logged(r.err),
            "Konfigurasi salah: tavi.conf baris 3: harus berbentuk `kunci = nilai`, tertulis \"data :8080\"\n");
}

TEST_F(Cli, VersionAndHelp) {
  // All four spellings print the same one-line banner, exit 0 and log nothing.
  for (std::string arg : {"-v", "-version", "--version", "version"}) {
    ProcessResult r = run({arg});
    EXPECT_EQ(r.exitCode, 0) << arg;
    EXPECT_THAT(r.out, StartsWith("TAVI CBT v1.0.0 (commit ")) << arg;
    EXPECT_THAT(r.out, ::testing::MatchesRegex(R"(TAVI CBT v1\.0\.0 \(commit [^,]+, build [^,]+, gcc [0-9.]+, linux/[a-z0-9]+\)
)")) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }

  std::string first;
  // The last form puts the help request after -data x: help still wins, and no folder x is made.
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"-h"}, {"-help"}, {"--help"},
                                        {"-data", "x", "--help"}}) {
    ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << args.back();
    EXPECT_THAT(r.out, StartsWith("TAVI CBT: aplikasi ujian berbasis komputer (CBT) untuk sekolah."));
    EXPECT_THAT(r.out, HasSubstr("\nCARA PAKAI\n"));
    EXPECT_EQ(r.err, "") << "help is printed, not logged";
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first) << "every way of asking gives the same text";
  }
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "help creates no data folder";
}

// Seed's own range checks exit with 1, not the configuration code 2; 39 students is inside the
// range but still too few for -susulan.
TEST_F(Cli, SeedRefusesItsBadOptionsBeforeTouchingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"seed", "-students", "0"}, "-students harus antara 1 dan 9999\n"},
      {{"seed", "-students", "10000"}, "-students harus antara 1 dan 9999\n"},
      {{"seed", "-students", "39", "-susulan"},
       "-susulan butuh minimal 40 siswa (nomor 20260003–20260033 dipakai skenario)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[2];
    EXPECT_EQ(logged(r.err), c.message);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "no data folder for refused options";
}

// Running the same seed twice keeps the existing admin password and still reports three student
// rows.
TEST_F(Cli, SeedFillsTheDataFolder) {
  ProcessResult r = run({"seed", "-students", "3", "-data", "sekolah"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("PERINGATAN: data contoh memakai password yang mudah ditebak."));
  EXPECT_THAT(r.out, HasSubstr("\n  students            3 baris\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  exam_questions     40 baris\n"));
  EXPECT_THAT(r.out, HasSubstr("Login siswa : lihat sekolah/seed-siswa.csv\n"));
  EXPECT_THAT(r.out, HasSubstr("Login staf   : admin / "));
  // Masking with perms::all keeps only the nine permission bits, so the file must allow owner read
  // and write and nothing else.
  EXPECT_EQ(fs::status(dir_ / "sekolah/seed-siswa.csv").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ProcessResult again = run({"seed", "-students", "3", "-data", "sekolah"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("Login staf   : admin / (sudah ada, password lama tetap berlaku) (admin)"));
  EXPECT_THAT(again.out, HasSubstr("\n  students            3 baris\n"));
}

TEST_F(Cli, TokenReadsItsOwnOptions) {
  // The token command reads its own options first: a wrong one is a usage error.
  ProcessResult r = run({"token", "-bogus"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -bogus\nCara pakai tavi token:\n"));
  EXPECT_THAT(r.err, HasSubstr("  -room teks\n    \tnama ruang (bawaan \"Ruang 1\")\n"));
}

TEST_F(Cli, StartLogsWhereTheSettingsCameFrom) {
  // The -addr option must beat both TAVI_ADDR and the file's addr, while data still comes from the
  // file.
  writeFile("tavi.conf", "addr = :1\ndata = dari-file\n");
  testing::Process p;
  std::string error;
  ASSERT_TRUE(p.Start(options({"-addr", "127.0.0.1:38417"}, {"TAVI_ADDR=:9000"}), &error)) << error;
  // Waits up to 30 seconds for the configuration line, then stops the server with SIGTERM.
  EXPECT_TRUE(p.WaitForOutput("konfigurasi: ", std::chrono::seconds(30)));
  p.Signal(SIGTERM);
  ProcessResult r = p.Wait();
  std::vector<std::string> lines;
  // When no newline remains, npos makes substr take the rest and moves at to the end; a trailing
  // newline leaves no empty last element.
  for (size_t at = 0; at < r.err.size();) {
    size_t nl = r.err.find('\n', at);
    lines.push_back(logged(r.err.substr(at, nl - at)));
    at = nl == std::string::npos ? r.err.size() : nl + 1;
  }
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_THAT(lines[0], StartsWith("TAVI CBT v1.0.0 (commit "));
  EXPECT_EQ(lines[1], "konfigurasi: alamat 127.0.0.1:38417 (opsi -addr), folder data dari-file (file tavi.conf)");
  EXPECT_TRUE(fs::is_directory(dir_ / "dari-file"));
}

}  // namespace
}  // namespace tavi
