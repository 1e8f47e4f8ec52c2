/*
 * Tests the server configuration: Load merges command-line options, environment values from an
 * injected Getenv and a key = value file into an address and a data folder, labels where each
 * value came from, validates both and creates the folder. The file reader, the address and folder
 * checks and the help text are also tested on their own. Load reads tavi.conf and creates folders
 * relative to the working folder, so those tests run inside a fresh temporary folder.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavi::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every address error ends with this sample sentence, placed before any source label.
constexpr std::string_view kExample = "Contoh yang benar: :80 atau :8080 atau 192.168.1.10:80";

void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Names absent from the map read as an empty string, the same as an empty variable, which Load
// treats as no value.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Load reads tavi.conf from the working folder and creates the data folder relative to it, so
// every test runs in a fresh folder of its own.
class InTempDir : public ::testing::Test {
 protected:
  // TearDown runs before the dir_ member is destroyed, so the test leaves the working folder
  // before that folder is removed.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }
  testing::TempDir dir_;
  fs::path old_;
};

using LoadTest = InTempDir;

// Precedence is option over environment over file over the default, which is labelled bawaan; each
// source label names the option, variable or file that won.
TEST_F(LoadTest, PrecedenceSourcesAndErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> conf;  // tavi.conf in the working folder
    std::string addr, addrSource, data, dataSource, filePath;
    std::string err;  // the whole message when the load must fail
  };
  const std::string fileConf = "addr = :8081\ndata = dari-file\n";
  // A non-empty err means Load must fail with exactly that text, and the other fields are unused.
  // A file named by -config or TAVI_CONFIG replaces tavi.conf entirely, so data keeps its default.
  // -addr= with nothing after it still outranks the environment and then fails validation. Option
  // parsing stops at the first positional word, which is then refused as a command.
  const Case cases[] = {
      {"defaults", {}, {}, {}, ":80", "bawaan", "data", "bawaan", "", ""},
      {"implicit file", {}, {}, fileConf, ":8081", "file tavi.conf", "dari-file", "file tavi.conf", "tavi.conf", ""},
      {"environment over file",
       {},
       {{"TAVI_ADDR", ":9000"}, {"TAVI_DATA", "dari-env"}},
       fileConf,
       ":9000",
       "variabel TAVI_ADDR",
       "dari-env",
       "variabel TAVI_DATA",
       "tavi.conf",
       ""},
      {"option over environment",
       {"-addr", ":8080", "--data=dari-opsi"},
       {{"TAVI_ADDR", ":9000"}, {"TAVI_DATA", "dari-env"}},
       fileConf,
       ":8080",
       "opsi -addr",
       "dari-opsi",
       "opsi -data",
       "tavi.conf",
       ""},
      {"empty environment is no value", {}, {{"TAVI_ADDR", ""}}, fileConf, ":8081", "file tavi.conf", "dari-file",
       "file tavi.conf", "tavi.conf", ""},
      {"explicit file by option", {"-config", "lain.conf"}, {}, {}, ":8082", "file lain.conf", "data", "bawaan",
       "lain.conf", ""},
      {"explicit file by environment", {}, {{"TAVI_CONFIG", "lain.conf"}}, fileConf, ":8082", "file lain.conf", "data",
       "bawaan", "lain.conf", ""},
      {"address normalised", {"-addr", " [::1]:80 "}, {}, {}, "[::1]:80", "opsi -addr", "data", "bawaan", "", ""},
      {"bare port is an unknown command",
       {"8080"},
       {},
       {},
       "", "", "", "", "",
       "perintah \"8080\" tidak dikenal. Perintah yang ada: seed, token, backup, restore, service. Jalankan `tavi "
       "--help`"},
      {"flags stop at the first positional argument",
       {"-addr", ":8080", "mulai", "-data", "x"},
       {},
       {},
       "", "", "", "", "",
       "perintah \"mulai\" tidak dikenal. Perintah yang ada: seed, token, backup, restore, service. Jalankan `tavi "
       "--help`"},
      {"port without colon",
       {"-addr", "8080"},
       {},
       {},
       "", "", "", "", "",
       std::string("alamat \"8080\" kurang titik dua. Tulis :8080. ").append(kExample).append(" (diambil dari opsi -addr)")},
      {"explicit empty option still overrides",
       {"-addr="},
       {{"TAVI_ADDR", ":9000"}},
       {},
       "", "", "", "", "",
       std::string("alamat \"\" tidak valid. ").append(kExample).append(" (diambil dari opsi -addr)")},
      {"environment value is labelled",
       {},
       {{"TAVI_ADDR", "localhost:99999"}},
       {},
       "", "", "", "", "",
       std::string("port \"99999\" tidak valid: harus angka 1 sampai 65535. ")
           .append(kExample)
           .append(" (diambil dari variabel TAVI_ADDR)")},
      {"empty data in file", {}, {}, "data = \"\"\n", "", "", "", "", "",
       "folder data tidak boleh kosong (diambil dari file tavi.conf)"},
      {"unknown flag", {"-bogus"}, {}, {}, "", "", "", "", "",
       "opsi tidak dikenal atau salah: -bogus\nJalankan `tavi --help` untuk melihat semua opsi"},
      {"flag without its value", {"-addr"}, {}, {}, "", "", "", "", "",
       "opsi tidak dikenal atau salah: flag needs an argument: -addr\nJalankan `tavi --help` untuk melihat semua opsi"},
      {"missing explicit file", {"-config", "hilang.conf"}, {}, fileConf, "", "", "", "", "",
       "file konfigurasi \"hilang.conf\" tidak ditemukan: open hilang.conf: no such file or directory"},
      {"missing file named by environment", {}, {{"TAVI_CONFIG", "hilang.conf"}}, {}, "", "", "", "", "",
       "file konfigurasi \"hilang.conf\" tidak ditemukan: open hilang.conf: no such file or directory"},
      {"bad implicit file", {}, {}, "# server\nport = 80\n", "", "", "", "", "",
       "tavi.conf baris 2: kunci \"port\" tidak dikenal (yang ada: addr, data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing tavi.conf first keeps a previous case's file from leaking into a case that expects
    // none; lain.conf is rewritten each time.
    fs::remove("tavi.conf");
    if (c.conf) writeFile("tavi.conf", *c.conf);
    writeFile("lain.conf", "addr=:8082\n");
    bool helped = false;
    // The help writer must stay unused, since no case asks for help.
    auto cfg = Load(c.args, envOf(c.env), [&](std::string_view) { helped = true; });
    EXPECT_FALSE(helped);
    if (!c.err.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->Addr, c.addr);
    // Source maps each setting's name to the label of where its value came from.
    EXPECT_EQ(cfg->Source["addr"], c.addrSource);
    EXPECT_EQ(cfg->DataDir, c.data);
    EXPECT_EQ(cfg->Source["data"], c.dataSource);
    EXPECT_EQ(cfg->FilePath, c.filePath);
    // Even the default folder, data, is created relative to the working folder.
    EXPECT_TRUE(fs::is_directory(c.data)) << "the data folder is created";
  }
}

// Is matches an error against its category whatever its text says; a regular file named berkas
// cannot become the data folder, and the message carries the option as its source.
TEST_F(LoadTest, ValidationErrorsKeepTheirIdentity) {
  auto cfg = Load(std::vector<std::string>{"-addr", "server1:80"}, envOf({}), nullptr);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(Is(cfg.error(), ErrInvalidAddr));
  writeFile("berkas", "");
  cfg = Load(std::vector<std::string>{"-data", "berkas"}, envOf({}), nullptr);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(Is(cfg.error(), ErrInvalidDataDir));
  EXPECT_EQ(cfg.error().text(),
            "folder data \"berkas\" tidak bisa dibuat: mkdir berkas: not a directory. Pilih folder lain dengan -data "
            "(diambil dari opsi -data)");
}

// A help request, even after other options, makes Load write HelpText through the callback and
// fail with ErrHelpShown.
TEST_F(LoadTest, HelpIsWrittenAndReported) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-addr", ":80", "-h"}}) {
    SCOPED_TRACE(args.back());
    std::string written;
    auto cfg = Load(args, envOf({}), [&](std::string_view t) { written += t; });
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(Is(cfg.error(), ErrHelpShown));
    EXPECT_EQ(cfg.error().text(), "bantuan ditampilkan");
    EXPECT_EQ(written, HelpText());
  }
  // A discarding writer is allowed (the service installer validates options that way).
  auto cfg = Load(std::vector<std::string>{"--help"}, envOf({}), nullptr);
  EXPECT_TRUE(Is(cfg.error(), ErrHelpShown));
}

// Each section title must stand on its own line and come after the one before it.
TEST(Help, HasEverySectionInOrder) {
  const std::string help(HelpText());
  EXPECT_THAT(help, StartsWith("TAVI CBT: aplikasi ujian berbasis komputer (CBT) untuk sekolah. Satu file, siswa cukup "
                               "memakai browser.\n"));
  size_t at = 0;
  for (std::string_view section : {"CARA PAKAI", "OPSI SERVER", "VARIABEL LINGKUNGAN", "FILE KONFIGURASI (tavi.conf)",
                                   "URUTAN PRIORITAS (yang di atas menang)", "CATATAN", "CONTOH"}) {
    size_t p = help.find("\n" + std::string(section) + "\n", at);
    ASSERT_NE(p, std::string::npos) << section;
    // The next search starts at this title, which enforces the order.
    at = p;
  }
  // Every option, variable and subcommand must be mentioned somewhere in the text.
  for (std::string_view must : {"-addr", "-data", "-config", "-h, --help", "-v, --version", "TAVI_ADDR", "TAVI_DATA",
                                "TAVI_CONFIG", "tavi seed", "tavi token", "tavi backup", "tavi restore",
                                "tavi service install|uninstall|start|stop|status"}) {
    EXPECT_THAT(help, HasSubstr(must));
  }
}

using ReadFileTest = InTempDir;

TEST_F(ReadFileTest, Format) {
  struct Case {
    std::string name, content;
    std::map<std::string, std::string> want;
    std::string err;
  };
  const std::string longComment = "#" + std::string(65534, 'x');  // 65,535 bytes plus the line end
  // The reader drops a byte-order mark only at the very start of the file, accepts CRLF,
  // lower-cases keys, and splits at the first equals sign. It strips quotes only as a matching
  // pair around the whole value, trims Unicode white space, and skips blank lines and lines whose
  // first non-blank character is # or ;. A line may hold at most 65,535 bytes with or without a
  // newline after it; the failing cases hold 65,536. Reading stops at the first bad line. A
  // repeated key is reported on its second line in lower case. A byte-order mark anywhere else
  // stays part of the key and is shown escaped.
  const Case cases[] = {
      {"byte-order mark, CRLF, quotes, upper-case key",
       "\xEF\xBB\xBF# server ujian\r\nAddr = :8080\r\ndata = \"D:\\ujian data\"\r\n",
       {{"addr", ":8080"}, {"data", "D:\\ujian data"}},
       ""},
      {"comments, blank lines, single quotes, last line without line end",
       "; komentar\n\n   \n  # juga komentar\ndata='x y'\naddr=:1",
       {{"addr", ":1"}, {"data", "x y"}},
       ""},
      {"only a matching pair of quotes goes", "data = \"a'\naddr = \"", {{"data", "\"a'"}, {"addr", "\""}}, ""},
      {"value keeps later equals signs", "data = a=b", {{"data", "a=b"}}, ""},
      {"Unicode white space is trimmed", "\xC2\xA0" "data = x\xC2\xA0\n", {{"data", "x"}}, ""},
      {"longest line", longComment + "\ndata=x\n", {{"data", "x"}}, ""},
      {"longest last line", "data=x\n" + longComment, {{"data", "x"}}, ""},
      {"line without equals sign", "# a\naddr :8080\n", {},
       "tavi.conf baris 2: harus berbentuk `kunci = nilai`, tertulis \"addr :8080\""},
      {"unknown key", "port = 80", {}, "tavi.conf baris 1: kunci \"port\" tidak dikenal (yang ada: addr, data)"},
      {"empty key", "= 80", {}, "tavi.conf baris 1: kunci \"\" tidak dikenal (yang ada: addr, data)"},
      {"repeated key, either case", "addr=:1\r\n\r\nADDR=:2\r\n", {},
       "tavi.conf baris 3: kunci \"addr\" ditulis dua kali"},
      {"first error stops reading", "x\nport=1\n", {},
       "tavi.conf baris 1: harus berbentuk `kunci = nilai`, tertulis \"x\""},
      {"byte-order mark only on the first line", "addr=:1\n\xEF\xBB\xBF" "data=x\n", {},
       "tavi.conf baris 2: kunci \"\\ufeffdata\" tidak dikenal (yang ada: addr, data)"},
      {"line over the limit", "data=x\n#" + std::string(65535, 'x') + "\n", {},
       "file konfigurasi \"tavi.conf\" tidak bisa dibaca: baris 2 lebih panjang dari 65536 byte"},
      {"last line over the limit", "#" + std::string(65535, 'x'), {},
       "file konfigurasi \"tavi.conf\" tidak bisa dibaca: baris 1 lebih panjang dari 65536 byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("tavi.conf", c.content);
    auto got = ReadFile("tavi.conf");
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Only a file that does not exist counts as ErrFileNotFound; a folder in its place gives a read
// error of another kind.
TEST_F(ReadFileTest, MissingAndUnreadableFiles) {
  auto got = ReadFile("tidak-ada.conf");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrFileNotFound));
  EXPECT_EQ(got.error().text(), "file konfigurasi \"tidak-ada.conf\" tidak ditemukan: open tidak-ada.conf: no such file "
                                "or directory");

  fs::create_directory("folder.conf");
  got = ReadFile("folder.conf");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(Is(got.error(), ErrFileNotFound));
  EXPECT_EQ(got.error().text(), "file konfigurasi \"folder.conf\" tidak bisa dibaca: read folder.conf: is a directory");

  // A folder named tavi.conf exists, so it is read even when only implied, and fails.
  fs::create_directory("tavi.conf");
  // Load skips an implied tavi.conf only when it is missing, as the defaults case shows, so a
  // folder by that name is an error.
  auto cfg = Load(std::vector<std::string>{}, envOf({}), nullptr);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().text(), HasSubstr("tidak bisa dibaca"));
}

using FileOrEnvTest = InTempDir;

// FileOrEnv takes a non-empty environment value first, then the key from the file that TAVI_CONFIG
// names or else tavi.conf, then the fallback; a file that is missing, broken or lacks the key
// yields the fallback without an error.
TEST_F(FileOrEnvTest, EnvironmentThenFileThenDefault) {
  writeFile("tavi.conf", "data = dari-file\n");
  writeFile("lain.conf", "addr = :1\n");
  writeFile("rusak.conf", "data = x\nrusak\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"TAVI_DATA", "dari-env"}}, "dari-env"},
      {{}, "dari-file"},
      {{{"TAVI_DATA", ""}}, "dari-file"},
      {{{"TAVI_CONFIG", "lain.conf"}}, "bawaan"},     // the named file lacks the key
      {{{"TAVI_CONFIG", "rusak.conf"}}, "bawaan"},    // errors of the file are ignored
      {{{"TAVI_CONFIG", "hilang.conf"}}, "bawaan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileOrEnv(envOf(c.env), "TAVI_DATA", "data", "bawaan"), c.want);
  }
}

// Surrounding white space is trimmed, and leading zeros are dropped from the port, which must be 1
// to 65535 in decimal. The part before the colon must be empty, an IPv4 or bracketed IPv6 literal,
// or localhost; other names and three-part IPv4 forms are refused. Digits alone get a hint to add
// the colon, and every refusal is an ErrInvalidAddr.
TEST(ValidateAddr, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {":80", ":80", ""},
      {" :8080\t", ":8080", ""},
      {"localhost:8080", "localhost:8080", ""},
      {"192.168.1.10:80", "192.168.1.10:80", ""},
      {"0.0.0.0:65535", "0.0.0.0:65535", ""},
      {"[::1]:80", "[::1]:80", ""},
      {"[::]:1", "[::]:1", ""},
      {":080", ":80", ""},
      {"8080", "", std::string("alamat \"8080\" kurang titik dua. Tulis :8080. ").append(kExample)},
      {"server1:80", "",
       std::string("alamat \"server1:80\" tidak valid: bagian sebelum titik dua harus kosong atau alamat IP. ")
           .append(kExample)},
      {"192.168.1:80", "",
       std::string("alamat \"192.168.1:80\" tidak valid: bagian sebelum titik dua harus kosong atau alamat IP. ")
           .append(kExample)},
      {":0", "", std::string("port \"0\" tidak valid: harus angka 1 sampai 65535. ").append(kExample)},
      {":65536", "", std::string("port \"65536\" tidak valid: harus angka 1 sampai 65535. ").append(kExample)},
      {":http", "", std::string("port \"http\" tidak valid: harus angka 1 sampai 65535. ").append(kExample)},
      {":", "", std::string("port \"\" tidak valid: harus angka 1 sampai 65535. ").append(kExample)},
      {"", "", std::string("alamat \"\" tidak valid. ").append(kExample)},
      {"localhost", "", std::string("alamat \"localhost\" tidak valid. ").append(kExample)},
      {"::1:80", "", std::string("alamat \"::1:80\" tidak valid. ").append(kExample)},
      {"[::1]", "", std::string("alamat \"[::1]\" tidak valid. ").append(kExample)},
      {"[::1]x:80", "", std::string("alamat \"[::1]x:80\" tidak valid. ").append(kExample)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ValidateAddr(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      // Streaming *got runs only when this assertion fails, that is when a value was returned, and
      // it shows the address that was accepted.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_TRUE(Is(got.error(), ErrInvalidAddr));
    }
  }
}

// The link always names localhost, whatever host the address gives; it keeps the port unless the
// port is 80, and it has no port when the address carries none.
TEST(URL, LocalAddressOfTheServer) {
  const std::pair<std::string, std::string> cases[] = {
      {":80", "http://localhost"},
      {":8080", "http://localhost:8080"},
      {"192.168.1.10:8080", "http://localhost:8080"},
      {"[::1]:9000", "http://localhost:9000"},
      {"tanpa-port", "http://localhost"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(URL(addr), want) << addr;
}

using ValidateDataDirTest = InTempDir;

// ValidateDataDir creates every missing level and proves the folder writable with a probe file
// that it then deletes. It accepts a trailing slash on an existing folder and refuses names that
// are blank or only white space.
TEST_F(ValidateDataDirTest, CreatesAndProvesWritable) {
  ASSERT_TRUE(ValidateDataDir("a/b/c").has_value());
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_TRUE(fs::is_empty("a/b/c")) << "the probe file is removed";
  // Folders it creates along the way carry no write permission for others.
  EXPECT_EQ(fs::status("a/b").permissions() & fs::perms::others_write, fs::perms::none);
  ASSERT_TRUE(ValidateDataDir("a/b/c/").has_value()) << "an existing folder is fine";

  for (std::string blank : {"", "  \t"}) {
    auto st = ValidateDataDir(blank);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "folder data tidak boleh kosong");
  }
}

// The mkdir message names berkas, the first part of the path that is not a folder.
TEST_F(ValidateDataDirTest, RefusesFoldersItCannotMakeOrWrite) {
  writeFile("berkas", "isi");
  auto st = ValidateDataDir("berkas/data/x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "folder data \"berkas/data/x\" tidak bisa dibuat: mkdir berkas: not a directory. Pilih folder lain dengan "
            "-data");

  // A folder that refuses new files: a read-only one for an ordinary user; root may write
  // everywhere except in the kernel's own folders.
  std::string locked = (dir_.path() / "terkunci").string();
  if (geteuid() == 0) {
    locked = "/sys/kernel";
    if (!fs::is_directory(locked)) GTEST_SKIP() << "no folder refuses root here";
  } else {
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
  }
  st = ValidateDataDir(locked);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(),
              StartsWith("folder data \"" + locked + "\" tidak bisa ditulisi: open " + locked + "/.tulis-"));
  EXPECT_THAT(st.error().text(), HasSubstr(": permission denied. Periksa izin folder atau pilih folder lain dengan -data"));
  ::chmod((dir_.path() / "terkunci").c_str(), 0755);
}

// An empty result means no warning, and local temporary folders give none.
TEST(DataDirWarning, LocalDiskHasNoWarning) {
  testing::TempDir dir;
  EXPECT_EQ(DataDirWarning(dir.str()), "");
  EXPECT_EQ(DataDirWarning((dir.path() / "belum/ada").string()), "") << "a folder not made yet is asked by its parent";
}

}  // namespace
}  // namespace tavi::config
