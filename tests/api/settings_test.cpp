// The first-run wizard, the settings page and the QR code through a live server.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/zone.h"
#include "system/settings.h"
#include "support/api_server.h"
#include "support/process.h"

namespace tavi::testing {
namespace {

const std::string kSetup =
    R"({"school_name":"SMP Negeri 1","mode":"lan","server_url":"192.168.1.10","admin_username":"Admin",)"
    R"("admin_name":"Pak Admin","admin_password":"rahasia123","zone":"WIT"})";

// Each test gets its own ApiServer through the api member.
class SettingsApi : public ::testing::Test {
 protected:
  // A successful wizard changes the process-wide zone (WIT afterwards), so it is reset before and
  // after every test. Otherwise it would carry into later tests.
  void SetUp() override { zone::Set(""); }
  void TearDown() override { zone::Set(""); }

  // Each call opens a new client. The headers are taken by value, so appending Content-Type does
  // not alter the caller's list.
  HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {},
                    HeaderList headers = {}) {
    auto c = api.Client();
    headers.emplace_back("Content-Type", "application/json");
    return c.Request(method, path, body, headers);
  }
  // boost::json::parse throws on a body that is not JSON, and at() throws on a missing key. A
  // wrong response shape therefore fails the test through an exception.
  static boost::json::value json(const HttpResponse& r) { return boost::json::parse(r.body); }
  static std::string message(const HttpResponse& r) {
    return std::string(json(r).at("error").at("message").as_string());
  }
  // The outer value_or turns a failed read into an empty optional, and the inner one turns that,
  // or a NULL count, into -1. A broken query therefore never reads as zero rows.
  int64_t auditRows(std::string_view action) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = ?", action); });
    return n.value_or(std::nullopt).value_or(-1);
  }

  ApiServer api;
};

TEST_F(SettingsApi, WizardOnceThenLoggedIn) {
  // The Host carries port 8080, so every suggested URL must end in that port.
  auto before = call("GET", "/api/setup", {}, {{"Host", "tavi.sekolah:8080"}});
  ASSERT_EQ(before.status, 200);
  auto b = json(before);
  EXPECT_TRUE(b.at("needed").as_bool());
  EXPECT_EQ(boost::json::serialize(b.at("modes")), R"(["lan","online","hibrida"])");
  // The reported reach must match what the system computes itself from an empty server URL and the
  // machine's local addresses.
  EXPECT_EQ(b.at("reach").as_string(), system::ReachName(system::ReachOf("", system::LocalAddresses())));
  for (const auto& u : b.at("suggested_urls").as_array()) {
    EXPECT_TRUE(std::string_view(u.as_string()).ends_with(":8080")) << u;
  }
  // Without a port in Host, no suggested URL may carry one. Searching from index 5 skips the colon
  // of "http:" at index 4, so any colon found is a port.
  const auto onPort80 = json(call("GET", "/api/setup", {}, {{"Host", "tavi.sekolah"}}));
  for (const auto& u : onPort80.at("suggested_urls").as_array()) {
    EXPECT_EQ(std::string_view(u.as_string()).find(':', 5), std::string_view::npos) << u;
  }

  auto done = call("POST", "/api/setup", kSetup);
  ASSERT_EQ(done.status, 200) << done.body;
  auto d = json(done);
  // The username comes back lowercased and the only role is admin. The token in the same answer is
  // already a working session.
  EXPECT_EQ(boost::json::serialize(d.at("staff")), R"({"username":"admin","name":"Pak Admin","roles":["admin"]})");
  const std::string token(d.at("token").as_string());
  auto me = call("GET", "/api/panel/me", {}, Bearer(token));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(zone::Name(), "WIT");

  // Once setup is done, the GET answer is exactly needed:false, with no modes, reach or suggested
  // URLs.
  EXPECT_EQ(call("GET", "/api/setup").body, "{\"needed\":false}\n");
  auto again = call("POST", "/api/setup", kSetup);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorCode(again), "setup_selesai");
  EXPECT_EQ(message(again), "Setup awal sudah dilakukan. Masuk dengan akun admin.");
}

// Unparseable JSON or a wrongly typed field gives data_tidak_lengkap. A well-formed body that
// fails a rule gives isian_tidak_valid: a 7-character password, an ftp scheme, or the mode "LAN"
// (mode is case-sensitive).
TEST_F(SettingsApi, WizardErrorsCreateNothing) {
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {"bukan json", 400, "data_tidak_lengkap", "Data wizard rusak. Muat ulang halaman."},
      {R"({"admin_password":12345678})", 400, "data_tidak_lengkap", "Data wizard rusak. Muat ulang halaman."},
      {R"({"school_name":"SMP","mode":"lan","server_url":"10.0.0.1","admin_username":"admin","admin_name":"A",)"
       R"("admin_password":"1234567"})",
       400, "isian_tidak_valid", "Password minimal 8 karakter."},
      {R"({"school_name":"SMP","mode":"lan","server_url":"ftp://10.0.0.1","admin_username":"admin",)"
       R"("admin_name":"A","admin_password":"12345678"})",
       400, "isian_tidak_valid", "Alamat server tidak valid. Contoh: http://192.168.1.10"},
      {R"({"school_name":"SMP","mode":"LAN","server_url":"10.0.0.1","admin_username":"admin","admin_name":"A",)"
       R"("admin_password":"12345678"})",
       400, "isian_tidak_valid", "Pilih mode: LAN, online, atau hibrida."},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/setup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code);
    EXPECT_EQ(message(r), c.message);
  }
  // None of the refused bodies finishes the setup.
  EXPECT_TRUE(json(call("GET", "/api/setup")).at("needed").as_bool());
}

// Four wizards race. Each thread connects first and then spins on go, so the POSTs leave together.
TEST_F(SettingsApi, SimultaneousWizardsMakeOneAdministrator) {
  constexpr int n = 4;
  std::atomic<bool> go{false};
  std::vector<HttpResponse> results(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto c = api.Client();
      c.Connect();
      std::string body = kSetup;
      // The 7 replaced characters are "\"Admin\"", which gives usernames admin0 to admin3. A clash
      // of usernames therefore cannot be what refuses the losers.
      body.replace(body.find("\"Admin\""), 7, "\"admin" + std::to_string(i) + "\"");
      while (!go) std::this_thread::yield();
      results[i] = c.Post("/api/setup", body);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(ErrorCode(r), "setup_selesai");
    }
  }
  // Exactly one request wins; every other one is checked above to be 409 setup_selesai.
  EXPECT_EQ(ok, 1);
  auto staff = api.DB().Read([](db::Conn& c) { return c.QueryInt("SELECT COUNT(*) FROM staff"); });
  EXPECT_EQ(staff.value_or(std::nullopt).value_or(-1), 1);
}

TEST_F(SettingsApi, SettingsPage) {
  ASSERT_EQ(call("POST", "/api/setup", kSetup).status, 200);
  // The wizard stored the username lowercased, so the login uses "admin".
  const HeaderList admin = Bearer(api.StaffToken("admin", "rahasia123"));

  auto page = call("GET", "/api/panel/admin/settings", {}, admin);
  ASSERT_EQ(page.status, 200);
  auto p = json(page);
  // The scheme was added when the wizard saved server_url.
  EXPECT_EQ(boost::json::serialize(p.at("settings")),
            R"({"school_name":"SMP Negeri 1","mode":"lan","server_url":"http://192.168.1.10","zone":"WIT"})");
  EXPECT_TRUE(p.at("suggested_urls").is_array());
  EXPECT_TRUE(p.at("reach").is_string());
  EXPECT_EQ(boost::json::serialize(p.at("modes")), R"(["lan","online","hibrida"])");
  for (const char* key : {"version", "commit", "date", "go", "platform"}) EXPECT_TRUE(p.at("build").as_object().contains(key)) << key;

  // The same values again: an answer with the current values and no audit row.
  auto same = call("PUT", "/api/panel/admin/settings",
                   R"({"school_name":" SMP  Negeri 1","mode":"lan","server_url":"http://192.168.1.10/","zone":""})", admin);
  ASSERT_EQ(same.status, 200) << same.body;
  // The school name's spaces are trimmed and collapsed, the trailing slash is dropped, and an
  // empty zone leaves WIT in place. Together these make the request equal to what is stored.
  EXPECT_EQ(same.body, R"({"settings":{"school_name":"SMP Negeri 1","mode":"lan","server_url":"http://192.168.1.10","zone":"WIT"}})"
                       "\n");
  EXPECT_EQ(auditRows("sistem.pengaturan"), 0);

  auto changed = call("PUT", "/api/panel/admin/settings",
                      R"({"school_name":"SMP Negeri 1","mode":"hibrida","server_url":"https://10.0.0.5:8443/","zone":"WIB"})",
                      admin);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The trailing slash is dropped, while the https scheme and port 8443 are kept.
  EXPECT_EQ(boost::json::serialize(json(changed).at("settings")),
            R"({"school_name":"SMP Negeri 1","mode":"hibrida","server_url":"https://10.0.0.5:8443","zone":"WIB"})");
  EXPECT_EQ(auditRows("sistem.pengaturan"), 1);

  // A zone of the wrong JSON type is refused as a broken body before any field is validated.
  auto broken = call("PUT", "/api/panel/admin/settings", "{\"zone\":7}", admin);
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(ErrorCode(broken), "data_tidak_lengkap");
  EXPECT_EQ(message(broken), "Data pengaturan rusak. Muat ulang halaman.");
  // A server URL with a path (/cbt) is refused, although a bare trailing slash was accepted above.
  auto invalid = call("PUT", "/api/panel/admin/settings",
                      R"({"school_name":"SMP","mode":"lan","server_url":"http://10.0.0.5/cbt"})", admin);
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(ErrorCode(invalid), "isian_tidak_valid");
  EXPECT_EQ(message(invalid), "Alamat server tidak valid. Contoh: http://192.168.1.10");
}

// Percent-encodes every byte except letters, digits and - . _ ~. For example, '?' (0x3F) becomes
// "%3F": the high nibble 3 and the low nibble F index the hex table. Multibyte characters are
// encoded byte by byte.
std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes the PNG into a temporary directory and decodes it with zbarimg. The trailing newline
// zbarimg prints is removed. The file lives only as long as dir.
std::string zbar(const std::string& png) {
  TempDir dir;
  const std::string file = (dir / "qr.png").string();
  std::ofstream(file, std::ios::binary) << png;
  auto r = RunProcess(ProcessOptions{"/usr/bin/zbarimg", {"--raw", "-q", file}, {}, {}, {}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

// The account has only the proktor role, which shows that the QR endpoint needs any staff login
// rather than admin.
TEST_F(SettingsApi, QRCodeForAnyStaffMember) {
  api.AddStaff("proktor1", "rahasia4", "proktor");
  const HeaderList staff = Bearer(api.StaffToken("proktor1", "rahasia4"));
  const std::string text = "https://10.0.0.5:8443/path?x=1";

  auto r = call("GET", "/api/panel/qr.png?text=" + queryEscape(text), {}, staff);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(zbar(r.body), text);

  // The padding brings the text to exactly 301 characters.
  std::string tooLong = "http://10.0.0.5/";
  tooLong += std::string(301 - tooLong.size(), 'a');
  // The text is refused when it is too long, when it is a bare scheme with no host, or when it
  // uses a non-http scheme. All three get the same code and message.
  for (const std::string& bad : {tooLong, std::string("http://"), std::string("ftp://10.0.0.5")}) {
    auto refused = call("GET", "/api/panel/qr.png?text=" + queryEscape(bad), {}, staff);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(ErrorCode(refused), "alamat_tidak_valid");
    EXPECT_EQ(message(refused), "Alamat untuk QR harus berupa http:// atau https://.");
  }
  // Without a token the endpoint answers 401.
  EXPECT_EQ(call("GET", "/api/panel/qr.png").status, 401);
}

}  // namespace
}  // namespace tavi::testing
