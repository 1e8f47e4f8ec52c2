#include "system/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "auth/password.h"
#include "auth/staff_accounts.h"
#include "config/zone.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "system/qr.h"
#include "system/setup.h"

namespace tavi::system {
namespace {

constexpr int64_t T0 = 1'800'000'000'000;

// Sets the process's TZ for one test and puts the old one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

SetupInput validSetup() {
  return SetupInput{" SMP  Negeri 1 ", "lan", "192.168.1.10/", " Admin ", "Pak  Admin", "rahasia123", "WITA"};
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone::Set("");
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = std::move(*opened);
  }
  void TearDown() override { zone::Set(""); }

  int64_t count(std::string_view sql) {
    auto n = db_->Read([&](db::Conn& c) { return c.QueryInt(sql); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }
  std::string setting(std::string_view key) { return GetSetting(*db_, key).value_or("<error>"); }
  std::string auditDetail(std::string_view action) {
    auto v = db_->Read([&](db::Conn& c) { return c.QueryText("SELECT detail FROM audit_log WHERE action = ?", action); });
    return v && *v ? **v : "<none>";
  }
  void setupDone() {
    auto u = CompleteSetup(*db_, T0, validSetup());
    ASSERT_TRUE(u.has_value()) << u.error().text();
  }

  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST(CleanURL, NormalisesTheAddressStudentsUse) {
  struct Case {
    std::string in, out;  // out "" = refused
  } cases[] = {
      {"192.168.1.10", "http://192.168.1.10"},
      {"https://10.0.0.5:8443/", "https://10.0.0.5:8443"},
      {"  HTTP://Sekolah.local:8080// ", "http://Sekolah.local:8080"},
      {"http://user:kata@10.0.0.5/?x=1#bawah", "http://10.0.0.5"},
      {"localhost:8080", "http://localhost:8080"},
      {"http://[fe80::1]:8080", "http://[fe80::1]:8080"},
      {"http://10.0.0.5/cbt", ""},
      {"ftp://10.0.0.5", ""},
      {"", ""},
      {" \t", ""},
      {"http://", ""},
      {"http://:8080", ""},
      {"http://10.0.0.5:abc", ""},
      {"http://sekolah kita", ""},
  };
  for (const auto& c : cases) {
    auto u = cleanURL(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(u.has_value()) << c.in << " -> " << *u;
      EXPECT_TRUE(Is(u.error(), ErrInvalidSetup));
      EXPECT_EQ(u.error().text(), "Alamat server tidak valid. Contoh: http://192.168.1.10");
    } else {
      ASSERT_TRUE(u.has_value()) << c.in;
      EXPECT_EQ(*u, c.out) << c.in;
    }
  }
}

TEST(CleanServerFields, ChecksNameModeAndAddressInOrder) {
  const std::string nameMsg = "Nama sekolah harus diisi (maks. 100 karakter).";
  const std::string modeMsg = "Pilih mode: LAN, online, atau hibrida.";
  std::string name100, name101;
  for (int i = 0; i < 100; ++i) name100 += "ß";
  name101 = name100 + "x";
  struct Case {
    std::string name, mode, url, message;  // message "" = accepted
  } cases[] = {
      {"", "LAN", "", nameMsg},
      {name101, "lan", "x", nameMsg},
      {name100, "LAN", "", modeMsg},
      {"SMA 1", "lokal", "10.0.0.1", modeMsg},
      {"SMA 1", " hibrida ", "", "Alamat server tidak valid. Contoh: http://192.168.1.10"},
      {"SMA 1", "online", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    auto s = cleanServerFields(c.name, c.mode, c.url);
    if (c.message.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.message;
      EXPECT_EQ(s.error().text(), c.message);
    }
  }
  auto ok = cleanServerFields("  SMK\u00a0 Bina   Karya ", " hibrida\t", "https://cbt.sekolah.id/");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->schoolName, "SMK Bina Karya");
  EXPECT_EQ(ok->mode, "hibrida");
  EXPECT_EQ(ok->serverUrl, "https://cbt.sekolah.id");
}

TEST_F(SettingsTest, SetupStoresEverythingOnceAndLogsIn) {
  ASSERT_TRUE(NeedsSetup(*db_).value_or(false));
  auto u = CompleteSetup(*db_, T0, validSetup());
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(*u, "admin");
  EXPECT_FALSE(NeedsSetup(*db_).value_or(true));

  EXPECT_EQ(setting("school_name"), "SMP Negeri 1");
  EXPECT_EQ(setting("mode"), "lan");
  EXPECT_EQ(setting("server_url"), "http://192.168.1.10");
  EXPECT_EQ(setting("school_zone"), "WITA");
  EXPECT_EQ(setting("setup_at"), LocalRFC3339(T0));
  EXPECT_EQ(zone::Name(), "WITA");
  auto login = auth::LoginStaff(*db_, "admin", "rahasia123", T0);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->staff.name, "Pak Admin");
  EXPECT_EQ(login->staff.roles, std::vector<std::string>{"admin"});
  auto audit = db_->Read([](db::Conn& c) -> Result<std::string> {
    auto r = c.QueryRow("SELECT actor || '|' || target || '|' || detail FROM audit_log WHERE action = 'sistem.setup'");
    if (!r) return Fail(r.error());
    return r->Text(0);
  });
  EXPECT_EQ(audit.value_or(""), R"(admin|SMP Negeri 1|{"alamat":"http://192.168.1.10","mode":"lan"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);

  // Once done, always done: also for a wizard that would be valid.
  SetupInput other = validSetup();
  other.adminUsername = "kedua";
  auto again = CompleteSetup(*db_, T0 + 1, other);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrSetupDone));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 1);
}

TEST_F(SettingsTest, InvalidSetupCreatesNothing) {
  struct Case {
    void (*change)(SetupInput&);
    const Sentinel* kind;
    std::string message;
  } cases[] = {
      {[](SetupInput& s) { s.adminPassword = "1234567"; }, &auth::ErrInvalidStaff, "Password minimal 8 karakter."},
      {[](SetupInput& s) { s.adminPassword = "rahasia\x01" "123"; }, &auth::ErrInvalidStaff,
       "Password minimal 8 karakter."},
      {[](SetupInput& s) { s.adminUsername = "a"; }, &auth::ErrInvalidStaff,
       "Username 3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus."},
      {[](SetupInput& s) { s.zone = "wib"; }, &ErrInvalidSetup, "Pilih zona waktu sekolah: WIB, WITA, atau WIT."},
      {[](SetupInput& s) { s.mode = "LAN"; }, &ErrInvalidSetup, "Pilih mode: LAN, online, atau hibrida."},
      {[](SetupInput& s) { s.serverUrl = "http://10.0.0.5/cbt"; }, &ErrInvalidSetup,
       "Alamat server tidak valid. Contoh: http://192.168.1.10"},
  };
  for (const auto& c : cases) {
    SetupInput in = validSetup();
    c.change(in);
    auto u = CompleteSetup(*db_, T0, in);
    ASSERT_FALSE(u.has_value()) << c.message;
    EXPECT_TRUE(Is(u.error(), *c.kind)) << c.message;
    EXPECT_EQ(u.error().text(), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_EQ(zone::Name(), zone::Default());
}

TEST_F(SettingsTest, SetupWithoutZoneTakesTheComputersOffset) {
  {
    ScopedTZ tz("<+08>-8");  // UTC+8
    SetupInput in = validSetup();
    in.zone = "";
    ASSERT_TRUE(CompleteSetup(*db_, T0, in).has_value());
    EXPECT_EQ(setting("school_zone"), "WITA");
    EXPECT_EQ(setting("setup_at"), "2027-01-15T16:00:00+08:00");
  }
  testing::TempDir other;
  auto db2 = db::DB::Open((other / "tavi.db").string());
  ASSERT_TRUE(db2.has_value());
  ScopedTZ tz("UTC0");
  SetupInput in = validSetup();
  in.zone = "";
  ASSERT_TRUE(CompleteSetup(**db2, T0, in).has_value());
  EXPECT_EQ(GetSetting(**db2, "school_zone").value_or(""), "WIB");
  EXPECT_EQ(GetSetting(**db2, "setup_at").value_or(""), "2027-01-15T08:00:00Z");
}

TEST_F(SettingsTest, SimultaneousSetupsMakeExactlyOneAdministrator) {
  constexpr int n = 4;
  std::atomic<bool> go{false};
  std::vector<Result<std::string>> results(n, Fail(Errorf("belum jalan")));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      SetupInput in = validSetup();
      in.adminUsername = "admin" + std::to_string(i);
      while (!go) std::this_thread::yield();
      results[i] = CompleteSetup(*db_, T0, in);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_TRUE(Is(r.error(), ErrSetupDone)) << r.error().text();
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'sistem.setup'"), 1);
}

TEST_F(SettingsTest, SavingSettingsRecordsOnlyWhatChanged) {
  setupDone();
  auto current = GetServerSettings(*db_);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->schoolName, "SMP Negeri 1");
  EXPECT_EQ(current->zone, "WITA");

  // The same values, written the way a form sends them: nothing stored, no audit row.
  auto same = UpdateServerSettings(*db_, "admin", T0 + 1, ServerSettings{"SMP Negeri 1 ", "lan", "192.168.1.10", ""});
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->serverUrl, "http://192.168.1.10");
  EXPECT_EQ(same->zone, "WITA");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'sistem.pengaturan'"), 0);

  auto changed = UpdateServerSettings(*db_, "admin", T0 + 2,
                                      ServerSettings{"SMP Negeri 2", "lan", "https://10.0.0.5:8443/", "WIT"});
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(changed->serverUrl, "https://10.0.0.5:8443");
  EXPECT_EQ(changed->zone, "WIT");
  EXPECT_EQ(zone::Name(), "WIT");
  EXPECT_EQ(setting("school_zone"), "WIT");
  EXPECT_EQ(setting("mode"), "lan");
  EXPECT_EQ(auditDetail("sistem.pengaturan"),
            R"({"alamat":"http://192.168.1.10 → https://10.0.0.5:8443","nama_sekolah":"SMP Negeri 1 → SMP Negeri 2",)"
            R"("zona_waktu":"WITA → WIT"})");

  auto badZone = UpdateServerSettings(*db_, "admin", T0 + 3, ServerSettings{"Lain", "online", "10.0.0.9", "UTC"});
  ASSERT_FALSE(badZone.has_value());
  EXPECT_EQ(badZone.error().text(), "Pilih zona waktu sekolah: WIB, WITA, atau WIT.");
  EXPECT_EQ(setting("school_name"), "SMP Negeri 2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'sistem.pengaturan'"), 1);
}

TEST_F(SettingsTest, LoadZoneTakesOnlyTheThreeNames) {
  auto put = [&](std::string_view v) {
    auto s = db_->Write([&](db::Conn& c) { return PutSetting(c, "school_zone", v); });
    ASSERT_TRUE(s.has_value());
  };
  put("WIT");
  ASSERT_TRUE(LoadZone(*db_).has_value());
  EXPECT_EQ(zone::Name(), "WIT");
  put("Asia/Jakarta");
  ASSERT_TRUE(LoadZone(*db_).has_value());
  EXPECT_EQ(zone::Name(), zone::Default());
}

// A server on a loopback address suggests no address to students and says why.
TEST(ReachableAddresses, FollowTheListenAddress) {
  const std::vector<std::string> local = {"192.168.1.10", "10.0.0.5"};
  struct Case {
    std::string addr;
    std::vector<std::string> want;
    Reach reach;
  } cases[] = {
      {":80", local, Reach::Network},
      {"", local, Reach::Network},
      {"0.0.0.0:8080", local, Reach::Network},
      {"[::]:80", local, Reach::Network},
      {"192.168.1.10:80", {"192.168.1.10"}, Reach::Network},
      {"127.0.0.1:8080", {}, Reach::Loopback},
      {"127.0.1.1:80", {}, Reach::Loopback},
      {"localhost:80", {}, Reach::Loopback},
      {"[::1]:80", {}, Reach::Loopback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReachableAddresses(c.addr, local), c.want) << c.addr;
    EXPECT_EQ(ReachOf(c.addr, local), c.reach) << c.addr;
  }
  // Every interface, but no network cable or Wi-Fi: nobody else reaches it either.
  EXPECT_EQ(ReachOf(":80", {}), Reach::NoNetwork);
  EXPECT_EQ(ReachName(ReachOf(":80", {})), "no_network");
  EXPECT_EQ(ReachName(Reach::Loopback), "loopback");
}

TEST(SuggestedURLs, CarryThePortTheServerWasReachedOn) {
  const std::vector<std::string> addrs = {"192.168.1.10", "10.0.0.5"};
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.10:8080", {"http://192.168.1.10:8080", "http://10.0.0.5:8080"}},
      {"localhost", {"http://192.168.1.10", "http://10.0.0.5"}},
      {"192.168.1.10:80", {"http://192.168.1.10", "http://10.0.0.5"}},
      {"[::1]:8443", {"http://192.168.1.10:8443", "http://10.0.0.5:8443"}},
      {"", {"http://192.168.1.10", "http://10.0.0.5"}},
      {"x:80/jahat", {"http://192.168.1.10", "http://10.0.0.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestedURLs(c.host, addrs), c.want) << c.host;

  for (const auto& a : LocalAddresses()) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_FALSE(a.starts_with("169.254.")) << a;
    EXPECT_EQ(a.find(':'), std::string::npos) << a;
  }
}

// Reads a PNG back with a real decoder, as a phone camera would.
std::string decodeQR(const std::string& png) {
  testing::TempDir dir;
  const std::string file = (dir / "qr.png").string();
  std::ofstream(file, std::ios::binary) << png;
  testing::ProcessOptions opt;
  opt.program = "/usr/bin/zbarimg";
  opt.args = {"--raw", "-q", file};
  auto r = testing::RunProcess(opt);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

uint32_t bigEndian(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST(QRCode, DecodesBackToTheExactText) {
  std::string longest = "https://10.0.0.5:8443/";
  longest += std::string(300 - longest.size(), 'a');
  for (const std::string& text : {std::string("https://10.0.0.5:8443/path?x=1"), std::string("http://192.168.1.10"),
                                  longest}) {
    auto png = QRCodePNG(text);
    ASSERT_TRUE(png.has_value()) << png.error().text();
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(bigEndian(*png, 16), 512u);  // IHDR width
    EXPECT_EQ(bigEndian(*png, 20), 512u);  // IHDR height
    EXPECT_EQ(decodeQR(*png), text);
  }
}

TEST(QRCode, OnlyHttpAddressesWithAHost) {
  std::string tooLong = "http://10.0.0.5/";
  tooLong += std::string(301 - tooLong.size(), 'a');
  for (const std::string& bad : {tooLong, std::string("http://"), std::string("ftp://10.0.0.5"),
                                 std::string("10.0.0.5"), std::string(""), std::string("javascript:alert(1)")}) {
    EXPECT_FALSE(ValidQRText(bad)) << bad;
    auto png = QRCodePNG(bad);
    ASSERT_FALSE(png.has_value());
    EXPECT_TRUE(Is(png.error(), ErrInvalidQRText));
  }
  EXPECT_TRUE(ValidQRText("HTTPS://Sekolah.ID"));
}

}  // namespace
}  // namespace tavi::system
