// The HTTP frame as a browser meets it: authentication, roles by path, fallbacks, body limits,
// compression and the web client's files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/api_server.h"

namespace tavi::testing {
namespace {

// Embedded web client: a hashed asset, the student page, the panel page and the service worker.
// The file-serving tests check routing and caching against these paths.
const EmbeddedFile kWeb[] = {
    {"dist/assets/app-3f2a.js", "console.log('app')"},
    {"dist/index.html", "<!doctype html><title>siswa</title>"},
    {"dist/panel.html", "<!doctype html><title>panel</title>"},
    {"dist/sw.js", "self.addEventListener('fetch', () => {})"},
};

// Decompresses a gzip body for comparison. 16 + MAX_WBITS makes zlib expect a gzip header. The
// loop runs while inflate reports progress. Any end other than Z_STREAM_END, such as a truncated
// or corrupt stream, returns a marker string, so the comparison fails visibly instead of matching
// a partial body.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // sizeof buf minus avail_out is the number of bytes inflate wrote in this round.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<broken gzip>";
}

class Frame : public ::testing::Test {
 protected:
  // Each test gets a fresh server serving the kWeb tree.
  ApiServer api{EmbeddedTree(kWeb)};
};

TEST_F(Frame, HealthAnswersWithoutLogin) {
  auto c = api.Client();
  auto r = c.Get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
}

// Roles are given as comma lists. The admin role does not imply guru or proktor, as the cases
// below check.
TEST_F(Frame, PanelAuthenticationAndRoles) {
  api.AddStaff("admin1", "rahasia1", "admin");
  api.AddStaff("guru1", "rahasia2", "guru,proktor");
  api.AddStudent("1001", "abc123");
  const std::string admin = api.StaffToken("admin1", "rahasia1");
  const std::string guru = api.StaffToken("guru1", "rahasia2");
  const std::string student = api.StudentToken("1001", "abc123");

  struct Case {
    std::string name, path;
    HeaderList headers;
    int status;
    std::string code;
  } cases[] = {
      {"student token on a panel route", "/api/panel/me", Bearer(student), 403, "bukan_staf"},
      {"garbage token", "/api/panel/me", Bearer("sampah"), 401, "perlu_login"},
      {"no token", "/api/panel/me", {}, 401, "perlu_login"},
      {"lower-case scheme is not stripped", "/api/panel/me", {{"Authorization", "bearer " + admin}}, 401, "perlu_login"},
      {"admin alone is no guru", "/api/panel/guru/questions", Bearer(admin), 403, "tidak_berwenang"},
      {"admin alone is no proktor", "/api/panel/proktor/rooms", Bearer(admin), 403, "tidak_berwenang"},
      {"guru is no admin", "/api/panel/admin/audit", Bearer(guru), 403, "tidak_berwenang"},
      {"any staff on /me", "/api/panel/me", Bearer(admin), 200, ""},
      {"admin on the audit log", "/api/panel/admin/audit", Bearer(admin), 200, ""},
      {"unknown panel path after login", "/api/panel/tidak/ada", Bearer(admin), 404, "tidak_ditemukan"},
      {"unknown panel path before login", "/api/panel/tidak/ada", {}, 401, "perlu_login"},
      {"route of a feature not built yet", "/api/panel/guru/instant/1/results.xlsx", Bearer(guru), 404,
       "tidak_ditemukan"},
      {"unknown API path", "/api/tidak-ada", {}, 404, "tidak_ditemukan"},
      {"staff token on a student route", "/api/student/me", Bearer(admin), 401, "perlu_login"},
  };
  // A new client per case keeps one case's connection state from reaching the next. ErrorCode is
  // empty for the 200 cases.
  for (const auto& c : cases) {
    auto client = api.Client();
    auto r = client.Get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
  }

  auto client = api.Client();
  auto me = boost::json::parse(client.Get("/api/panel/me", Bearer(guru)).body);
  EXPECT_EQ(me.at("staff").at("username").as_string(), "guru1");
  // Roles come back in the order they were given.
  EXPECT_EQ(boost::json::serialize(me.at("staff").at("roles")), R"(["guru","proktor"])");
}

TEST_F(Frame, StudentSessionsExpireMoveAndLogOut) {
  // Times here are in milliseconds, as the 24-hour expiry below (24 × 3600 × 1000) shows.
  const int64_t t0 = 1'800'000'000'000;
  api.SetNow(t0);
  const int64_t id = api.AddStudent("2002", "pass22", "Budi", "IX-2");
  const std::string token = api.StudentToken("2002", "pass22");
  auto c = api.Client();

  auto me = c.Get("/api/student/me", Bearer(token));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body, "{\"student\":{\"participant_no\":\"2002\",\"name\":\"Budi\",\"class_name\":\"IX-2\"}}\n");
  // An authenticated request records the student's presence at the current server time.
  EXPECT_EQ(api.Server().Presence().Snapshot().at(id).at, t0);

  // A second login while the first session lives is refused.
  auto second = c.Post("/api/student/login", R"({"participant_no":" 2002 ","password":"pass22"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(ErrorCode(second), "sesi_aktif");

  // A proctor moved the student: answers may still be posted, everything else is refused.
  ASSERT_TRUE(api.DB().Write([&](db::Conn& conn) {
    return conn.Run("UPDATE students SET session_version = session_version + 1 WHERE id = ?", id);
  }).has_value());
  auto get = c.Get("/api/student/attempt/1/answers", Bearer(token));
  EXPECT_EQ(get.status, 409);
  EXPECT_EQ(ErrorCode(get), "sesi_dipindah");
  auto post = c.Post("/api/student/attempt/1/answers", R"({"answers":[]})", Bearer(token));
  EXPECT_NE(ErrorCode(post), "sesi_dipindah");
  EXPECT_NE(post.status, 401);

  // The new device logs in; its session ends exactly at expires_at.
  const std::string fresh = api.StudentToken("2002", "pass22");
  // The fresh session was issued at t0. One millisecond before t0 + 24 h it works, and at exactly
  // t0 + 24 h it is refused.
  api.SetNow(t0 + 24LL * 3600 * 1000 - 1);
  EXPECT_EQ(c.Get("/api/student/me", Bearer(fresh)).status, 200);
  api.SetNow(t0 + 24LL * 3600 * 1000);
  auto expired = c.Get("/api/student/me", Bearer(fresh));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(ErrorCode(expired), "perlu_login");

  // Logging out twice answers 200 both times.
  api.SetNow(t0 + 1000);
  EXPECT_EQ(c.Post("/api/student/logout", "", Bearer(fresh)).status, 200);
  EXPECT_EQ(c.Post("/api/student/logout", "", Bearer(fresh)).status, 200);
  EXPECT_EQ(c.Get("/api/student/me", Bearer(fresh)).status, 401);
}

TEST_F(Frame, StaffLogoutTwiceAndLoginErrors) {
  api.AddStaff("guru2", "rahasia", "guru");
  const std::string token = api.StaffToken("guru2", "rahasia");
  auto c = api.Client();
  // Staff logout is repeatable, and each call answers 200. The token is dead afterwards.
  EXPECT_EQ(c.Post("/api/panel/logout", "", Bearer(token)).status, 200);
  EXPECT_EQ(c.Post("/api/panel/logout", "", Bearer(token)).status, 200);
  EXPECT_EQ(c.Get("/api/panel/me", Bearer(token)).status, 401);

  struct Case {
    std::string path, body;
    int status;
    std::string code;
  } cases[] = {
      {"/api/panel/login", R"({"username":"guru2","password":"salah"})", 401, "login_salah"},
      {"/api/panel/login", R"({"username":"guru2","password":"rahasia "})", 401, "login_salah"},
      {"/api/panel/login", R"({"username":"  ","password":"x"})", 400, "data_tidak_lengkap"},
      {"/api/panel/login", "{rusak", 400, "data_tidak_lengkap"},
      {"/api/student/login", R"({"participant_no":"9999","password":"x"})", 401, "login_salah"},
      {"/api/student/login", R"({"participant_no":"9999"})", 400, "data_tidak_lengkap"},
  };
  for (const auto& k : cases) {
    auto r = c.Post(k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(ErrorCode(r), k.code) << k.body;
  }
}

TEST_F(Frame, BodyOverTheLimitIsTheRoutesOwn400AndClosesTheConnection) {
  auto c = api.Client();
  // The 70 KiB password is over the body limit. The login route answers with its own
  // data_tidak_lengkap 400, not a generic status, and the connection is then closed.
  std::string big = R"({"username":"a","password":")" + std::string(70 * 1024, 'x') + R"("})";
  auto r = c.Post("/api/panel/login", big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorCode(r), "data_tidak_lengkap");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(Frame, MethodFallbacks) {
  auto c = api.Client();
  // An unsupported method on a student route is 405, with an Allow header that lists GET. A POST
  // outside /api is also 405.
  auto r = c.Request("DELETE", "/api/student/me");
  EXPECT_EQ(r.status, 405);
  EXPECT_NE(r.Header("Allow").find("GET"), std::string::npos);
  auto other = c.Request("POST", "/sesuatu", "x");
  EXPECT_EQ(other.status, 405);

  // Behind staff login a method the panel path lacks is an unknown address like any other.
  api.AddStaff("admin1", "rahasia1", "admin");
  const HeaderList admin = Bearer(api.StaffToken("admin1", "rahasia1"));
  // Under /api/panel an unsupported method is a 404 without Allow, the same as an unknown address.
  // Without login the same request gets perlu_login first.
  for (const auto& [method, path] : {std::pair{"DELETE", "/api/panel/me"}, {"PUT", "/api/panel/admin/audit"}}) {
    auto panel = c.Request(method, path, "{}", admin);
    EXPECT_EQ(panel.status, 404) << method << " " << path;
    EXPECT_EQ(ErrorCode(panel), "tidak_ditemukan") << method << " " << path;
    EXPECT_NE(panel.body.find("Alamat API tidak dikenal."), std::string::npos) << panel.body;
    EXPECT_FALSE(panel.HasHeader("Allow"));
  }
  EXPECT_EQ(ErrorCode(c.Request("DELETE", "/api/panel/me", "{}")), "perlu_login");

  // HEAD gets the GET status with an empty body.
  auto head = c.Request("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Frame, AuditListingIsCompressedForClientsThatAcceptGzip) {
  api.AddStaff("admin1", "rahasia1", "admin");
  const std::string admin = api.StaffToken("admin1", "rahasia1");
  auto c = api.Client();
  HeaderList gz = Bearer(admin);
  gz.emplace_back("Accept-Encoding", "gzip, deflate");
  // offset 500 lies past the end of an empty log, so the listing is empty but still well-formed.
  auto zipped = c.Get("/api/panel/admin/audit?offset=500", gz);
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  // The compressed reply is sent without Content-Length, and Vary tells caches that the body
  // depends on Accept-Encoding.
  EXPECT_FALSE(zipped.HasHeader("Content-Length"));
  EXPECT_EQ(zipped.Header("Vary"), "Accept-Encoding");
  auto plain = c.Get("/api/panel/admin/audit?offset=500", Bearer(admin));
  EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
  // Decompressing the gzip reply must give exactly the plain reply's body.
  EXPECT_EQ(gunzip(zipped.body), plain.body);
  auto v = boost::json::parse(plain.body);
  EXPECT_EQ(v.at("total").as_int64(), 0);
  EXPECT_TRUE(v.at("entries").as_array().empty());
  EXPECT_EQ(v.at("page_size").as_int64(), 100);
}

TEST_F(Frame, FirstRunRedirectAndWebFiles) {
  auto c = api.Client();
  // While no staff account exists, / and /index.html redirect to /panel.html. After AddStaff, the
  // same paths serve pages.
  auto root = c.Get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("Location"), "/panel.html");
  EXPECT_EQ(c.Get("/index.html").status, 302);

  api.AddStaff("admin1", "rahasia1", "admin");
  struct Case {
    std::string path;
    int status;
    std::string bodyStart, cache;
  } cases[] = {
      {"/", 200, "<!doctype html><title>siswa", "no-cache"},
      {"/ujian", 200, "<!doctype html><title>siswa", "no-cache"},
      {"/panel/rooms", 200, "<!doctype html><title>panel", "no-cache"},
      {"/panel/", 200, "<!doctype html><title>panel", "no-cache"},
      {"/panel/rooms/", 200, "<!doctype html><title>panel", "no-cache"},
      {"/ujian/", 200, "<!doctype html><title>siswa", "no-cache"},
      {"/assets/", 200, "<!doctype html><title>siswa", "no-cache"},
      {"/assets/app-3f2a.js/", 404, "404 page not found", ""},
      {"/panel.html", 200, "<!doctype html><title>panel", "no-cache"},
      {"/sw.js", 200, "self.addEventListener", "no-cache"},
      {"/assets/app-3f2a.js", 200, "console.log", "public, max-age=31536000, immutable"},
      {"/assets/tidak-ada.js", 404, "404 page not found", ""},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.body.substr(0, k.bodyStart.size()), k.bodyStart) << k.path;
    EXPECT_EQ(r.Header("Cache-Control"), k.cache) << k.path;
  }
  // Static assets are also gzip-encoded when the client asks for it.
  auto zipped = c.Get("/assets/app-3f2a.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(zipped.body), "console.log('app')");
  // Byte range 0–6 is inclusive, so seven bytes come back: "console".
  auto range = c.Get("/assets/app-3f2a.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "console");
}

// A server built without an embedded tree answers 503 for pages while the API still works. A staff
// account is added so that the first-run redirect does not apply.
TEST(FrameWithoutClient, PagesAnswer503UntilTheClientIsBuilt) {
  ApiServer api;
  api.AddStaff("admin1", "rahasia1", "admin");
  auto c = api.Client();
  auto r = c.Get("/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(c.Get("/api/health").status, 200);
}

}  // namespace
}  // namespace tavi::testing
