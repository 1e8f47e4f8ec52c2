// Staff accounts as an administrator's browser meets them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json/parse.hpp>

#include "auth/staff_accounts.h"
#include "auth/throttle.h"
#include "support/api_server.h"

namespace tavi::testing {
namespace {

// Every test starts with one admin, kepsek, whose session token is held in admin.
class StaffApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api.AddStaff("kepsek", "rahasia1", "admin");
    admin = api.StaffToken("kepsek", "rahasia1");
  }

  // An empty token means the admin's token, so call always sends some Bearer token.
  HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {},
                    const std::string& token = "") {
    auto c = api.Client();
    HeaderList h = Bearer(token.empty() ? admin : token);
    h.emplace_back("Content-Type", "application/json");
    return c.Request(method, path, body, h);
  }
  static std::string message(const HttpResponse& r) {
    return std::string(boost::json::parse(r.body).at("error").at("message").as_string());
  }
  // Reads the generated password returned by account creation and by a password reset.
  static std::string passwordOf(const HttpResponse& r) {
    return std::string(boost::json::parse(r.body).at("password").as_string());
  }
  // A token counts as working when /api/panel/me answers 200 with it.
  bool tokenWorks(const std::string& token) { return call("GET", "/api/panel/me", {}, token).status == 200; }

  ApiServer api;
  std::string admin;
};

TEST_F(StaffApi, CreateListChange) {
  // The key "Username" is capitalised, and the values carry stray spaces, a duplicate role and the
  // unknown role "kepala".
  auto created = call("POST", "/api/panel/admin/staff",
                      R"({"Username":" Guru.IPA ","name":"Bu   Sari","roles":["guru","admin","guru","kepala"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string pw = passwordOf(created);
  // The generated staff password is 8 characters long.
  EXPECT_EQ(pw.size(), 8u);
  // The username was trimmed and lowercased to guru.ipa.
  EXPECT_FALSE(api.StaffToken("guru.ipa", pw).empty());

  auto list = call("GET", "/api/panel/admin/staff");
  ASSERT_EQ(list.status, 200);
  // The list is ordered by username. The name's inner spaces are collapsed, and the roles are
  // deduplicated and ordered, with "kepala" gone. "me" names the caller.
  EXPECT_EQ(list.body,
            R"({"staff":[{"username":"guru.ipa","name":"Bu Sari","roles":["admin","guru"],"active":true},)"
            R"({"username":"kepsek","name":"Staf kepsek","roles":["admin"],"active":true}],"me":"kepsek"})"
            "\n");

  // The body asks to rename the account to "lain". The login below with guru.ipa shows the
  // username is not changed by this update; only the roles are.
  auto changed = call("PUT", "/api/panel/admin/staff/guru.ipa", R"({"username":"lain","name":"Bu Sari","roles":["proktor"]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "{\"status\":\"ok\"}\n");
  auto me = call("GET", "/api/panel/me", {}, api.StaffToken("guru.ipa", pw));
  EXPECT_NE(me.body.find(R"("roles":["proktor"])"), std::string::npos) << me.body;
}

// guru1 is a non-admin account, used for the 403 case.
TEST_F(StaffApi, ErrorsAsTheBrowserSeesThem) {
  api.AddStaff("guru1", "rahasia2", "guru");
  const std::string guru = api.StaffToken("guru1", "rahasia2");
  // The name alone is 70 KiB, which is over the 64 KiB limit named in its case.
  const std::string big = R"({"username":"abc","name":")" + std::string(70 * 1024, 'x') + R"(","roles":["guru"]})";
  struct Case {
    std::string name, method, path, body, token;
    int status;
    std::string code, message;
  } cases[] = {
      {"broken body", "POST", "/api/panel/admin/staff", "{", "", 400, "data_tidak_valid", "Data staf rusak."},
      {"roles of the wrong type", "POST", "/api/panel/admin/staff", R"({"username":"abc","name":"A","roles":"guru"})",
       "", 400, "data_tidak_valid", "Data staf rusak."},
      {"body over 64 KiB", "POST", "/api/panel/admin/staff", big, "", 400, "data_tidak_valid", "Data staf rusak."},
      {"short username", "POST", "/api/panel/admin/staff", R"({"username":"ab","name":"A","roles":["guru"]})", "", 400,
       "data_tidak_valid", "Username 3–30 karakter: huruf kecil, angka, titik, garis bawah, atau minus."},
      {"no role", "POST", "/api/panel/admin/staff", R"({"username":"abc","name":"A","roles":[]})", "", 400,
       "data_tidak_valid", "Pilih minimal satu peran: admin, guru, atau proktor."},
      {"taken username", "POST", "/api/panel/admin/staff", R"({"username":"GURU1","name":"A","roles":["guru"]})", "",
       409, "username_dipakai", "Username ini sudah dipakai."},
      {"update of nobody", "PUT", "/api/panel/admin/staff/hantu", R"({"name":"A","roles":["guru"]})", "", 404,
       "staf_tidak_ditemukan", "Akun staf tidak ditemukan."},
      {"broken update", "PUT", "/api/panel/admin/staff/guru1", "[]", "", 400, "data_tidak_valid", "Data staf rusak."},
      {"last admin loses the role", "PUT", "/api/panel/admin/staff/kepsek", R"({"name":"A","roles":["guru"]})", "", 409,
       "admin_terakhir", "Harus tetap ada minimal satu admin aktif. Jadikan staf lain admin dulu."},
      {"switching oneself off", "POST", "/api/panel/admin/staff/kepsek/active", R"({"active":false})", "", 409,
       "akun_sendiri", "Kamu tidak bisa menonaktifkan akunmu sendiri."},
      {"active missing", "POST", "/api/panel/admin/staff/guru1/active", "{}", "", 400, "data_tidak_valid",
       "Pilih aktif atau nonaktif."},
      {"active null", "POST", "/api/panel/admin/staff/guru1/active", R"({"active":null})", "", 400, "data_tidak_valid",
       "Pilih aktif atau nonaktif."},
      {"active as text", "POST", "/api/panel/admin/staff/guru1/active", R"({"active":"false"})", "", 400,
       "data_tidak_valid", "Pilih aktif atau nonaktif."},
      {"reset of nobody", "POST", "/api/panel/admin/staff/hantu/password", "", "", 404, "staf_tidak_ditemukan",
       "Akun staf tidak ditemukan."},
      {"no admin role", "GET", "/api/panel/admin/staff", "", guru, 403, "tidak_berwenang",
       "Akunmu tidak punya izin untuk tindakan ini."},
      {"account sheet of a broken body", "POST", "/api/panel/admin/staff/export", R"({"usernames":"guru1"})", "", 400,
       "data_tidak_valid", "Pilih akun yang mau diekspor."},
      {"account sheet with oneself", "POST", "/api/panel/admin/staff/export", R"({"usernames":["guru1","KEPSEK"]})", "",
       409, "akun_sendiri_reset",
       "Akunmu sendiri tidak ikut di-reset. Hapus centang pada akunmu, atau ganti passwordmu lewat tombol Reset password di barisnya."},
  };
  // An empty token in a case falls back to the admin's token inside call. The "taken username" and
  // "account sheet with oneself" cases show that usernames are matched without regard to case.
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
    EXPECT_EQ(message(r), c.message) << c.name;
  }
  // Nothing above changed anything.
  auto audit = api.DB().Read([](db::Conn& conn) { return conn.QueryInt("SELECT COUNT(*) FROM audit_log"); });
  // None of the refused requests wrote an audit row.
  EXPECT_EQ(audit.value_or(std::nullopt).value_or(-1), 0);
  // The refusals did not end guru1's session.
  EXPECT_TRUE(tokenWorks(guru));
}

TEST_F(StaffApi, ResetAndDeactivationEndSessions) {
  api.AddStaff("guru1", "rahasia2", "guru");
  // Two separate sessions of the same account stand for two devices.
  const std::string phone = api.StaffToken("guru1", "rahasia2"), laptop = api.StaffToken("guru1", "rahasia2");

  // A reset takes no body.
  auto reset = call("POST", "/api/panel/admin/staff/guru1/password");
  ASSERT_EQ(reset.status, 200) << reset.body;
  // A reset ends every session of the account, while the admin's own session stays open.
  EXPECT_FALSE(tokenWorks(phone));
  EXPECT_FALSE(tokenWorks(laptop));
  EXPECT_TRUE(tokenWorks(admin));
  const std::string fresh = api.StaffToken("guru1", passwordOf(reset));
  ASSERT_TRUE(tokenWorks(fresh));

  auto off = call("POST", "/api/panel/admin/staff/guru1/active", R"({"active":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  // Deactivation ends the session; the answer is perlu_login rather than a role error.
  EXPECT_EQ(ErrorCode(call("GET", "/api/panel/me", {}, fresh)), "perlu_login");
  // The upper-case key "ACTIVE" is still read as active.
  auto on = call("POST", "/api/panel/admin/staff/guru1/active", R"({"ACTIVE":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  // Turning the account back on does not revive a session that deactivation ended.
  EXPECT_FALSE(tokenWorks(fresh));

  // Resetting one's own password ends one's own session too.
  auto own = call("POST", "/api/panel/admin/staff/kepsek/password");
  ASSERT_EQ(own.status, 200);
  EXPECT_FALSE(tokenWorks(admin));
}

// A proctor changes her own password: the current one is asked again, the new one follows the
// rules, the other devices of the account are signed out and this one stays; wrong guesses of the
// current password are throttled like failed logins.
TEST_F(StaffApi, OwnPassword) {
  api.AddStaff("proktor1", "lama-rahasia", "proktor");
  const std::string phone = api.StaffToken("proktor1", "lama-rahasia");
  const std::string laptop = api.StaffToken("proktor1", "lama-rahasia");
  struct Case {
    std::string name, body;
    int status;
    std::string code, message;
  } refused[] = {
      {"broken body", "{", 400, "data_tidak_valid", "Isi password lama dan password baru."},
      {"new password of the wrong type", R"({"current_password":"lama-rahasia","new_password":12345678})", 400,
       "data_tidak_valid", "Isi password lama dan password baru."},
      {"too short", R"({"current_password":"lama-rahasia","new_password":"pendek"})", 400, "data_tidak_valid",
       "Password minimal 8 karakter."},
      {"wrong current password", R"({"current_password":"salah-tebak","new_password":"baru-rahasia"})", 400,
       "password_salah", "Password lama salah."},
  };
  // Every refusal is sent from the phone session.
  for (const auto& c : refused) {
    auto r = call("POST", "/api/panel/password", c.body, phone);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
    EXPECT_EQ(message(r), c.message) << c.name;
  }
  // The refused attempts did not sign out the laptop session.
  EXPECT_TRUE(tokenWorks(laptop));
  // Logs in directly, without any session token, and returns only the status.
  auto loginStatus = [&](const char* password) {
    return api.Client()
        .Request("POST", "/api/panel/login",
                 std::string(R"({"username":"proktor1","password":")") + password + R"("})",
                 {{"Content-Type", "application/json"}})
        .status;
  };
  // None of the refusals changed the password.
  EXPECT_EQ(loginStatus("lama-rahasia"), 200);

  auto ok = call("POST", "/api/panel/password", R"({"current_password":"lama-rahasia","new_password":"baru-rahasia"})",
                 phone);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The session that made the change survives, and the account's other session ends.
  EXPECT_TRUE(tokenWorks(phone));
  EXPECT_FALSE(tokenWorks(laptop));
  EXPECT_EQ(loginStatus("lama-rahasia"), 401);
  EXPECT_EQ(loginStatus("baru-rahasia"), 200);
  auto audit = api.DB().Read([](db::Conn& conn) {
    return conn.QueryText("SELECT actor || ' ' || target FROM audit_log WHERE action = 'staf.ganti_password'");
  });
  // The actor and the target of the audit row are both the proktor.
  EXPECT_EQ(audit.value_or(std::nullopt).value_or(""), "proktor1 proktor1");

  // An administrator's reset ends the session, so the old password changes nothing afterwards.
  ASSERT_EQ(call("POST", "/api/panel/admin/staff/proktor1/password").status, 200);
  auto late = call("POST", "/api/panel/password", R"({"current_password":"baru-rahasia","new_password":"lagi-rahasia"})",
                   phone);
  // The reset ended the phone session, so the change is refused as perlu_login before the password
  // is ever checked.
  EXPECT_EQ(ErrorCode(late), "perlu_login") << late.body;

  // Guessing the current password from an open session waits like guessing it at the login.
  for (int i = 0; i < auth::LoginFailuresBeforeWait; ++i) {
    // The guesses are made through the admin's own session, against kepsek's password.
    auto r = call("POST", "/api/panel/password", R"({"current_password":"tebakan","new_password":"baru-rahasia"})",
                  admin);
    EXPECT_EQ(ErrorCode(r), "password_salah") << r.body;
  }
  auto waiting = call("POST", "/api/panel/password", R"({"current_password":"rahasia1","new_password":"baru-rahasia"})",
                      admin);
  // Once the wrong guesses reach LoginFailuresBeforeWait, even the correct current password is
  // held back with 429 and a Retry-After header.
  EXPECT_EQ(waiting.status, 429) << waiting.body;
  EXPECT_EQ(ErrorCode(waiting), "terlalu_sering");
  EXPECT_FALSE(waiting.Header("Retry-After").empty());
}

// Two admins try to deactivate each other at the same moment. Each thread connects first and waits
// on go, so the requests race.
TEST_F(StaffApi, TwoAdminsSwitchingEachOtherOffLeaveOne) {
  api.AddStaff("admin2", "rahasia3", "admin,guru");
  const std::string second = api.StaffToken("admin2", "rahasia3");
  std::atomic<bool> go{false};
  HttpResponse r1, r2;
  std::thread t1([&] {
    auto c = api.Client();
    c.Connect();
    while (!go) std::this_thread::yield();
    r1 = c.Request("POST", "/api/panel/admin/staff/admin2/active", R"({"active":false})", Bearer(admin));
  });
  std::thread t2([&] {
    auto c = api.Client();
    c.Connect();
    while (!go) std::this_thread::yield();
    r2 = c.Request("POST", "/api/panel/admin/staff/kepsek/active", R"({"active":false})", Bearer(second));
  });
  go = true;
  t1.join();
  t2.join();
  // One wins. The other is refused as the last admin, or, when the winner committed before the
  // loser's request was authenticated, no longer logged in at all.
  const int wins = (r1.status == 200) + (r2.status == 200);
  EXPECT_EQ(wins, 1) << r1.body << r2.body;
  // The loser is whichever request did not get 200.
  const HttpResponse& lost = r1.status == 200 ? r2 : r1;
  EXPECT_TRUE(ErrorCode(lost) == "admin_terakhir" || ErrorCode(lost) == "perlu_login") << lost.body;
  auto active = api.DB().Read([](db::Conn& conn) {
    // The count is of active accounts whose role text contains "admin".
    return conn.QueryInt("SELECT COUNT(*) FROM staff WHERE active = 1 AND roles LIKE '%admin%'");
  });
  EXPECT_EQ(active.value_or(std::nullopt).value_or(-1), 1);
}

}  // namespace
}  // namespace tavi::testing
