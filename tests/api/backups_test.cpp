// Backups and server health through a live server: the list with its schedule, a manual backup,
// its download (ranges included) and deletion, the schedule's settings, names that are no archive
// names, and the health figures of the last hour. All for administrators only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/backups/handlers.h"
#include "support/api_server.h"

namespace tavi::testing {
namespace {

namespace fs = std::filesystem;

// Fixture with one "admin" and one "guru" staff account, each logged in once; requests go out as
// the admin unless a token is given.
class BackupsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api.AddStaff("kepsek", "rahasia1", "admin");
    api.AddStaff("bu.sari", "rahasia2", "guru");
    admin = api.StaffToken("kepsek", "rahasia1");
    guru = api.StaffToken("bu.sari", "rahasia2");
  }

  // An empty token falls back to the admin's, so this helper cannot send an unauthenticated
  // request. The 401 checks call api.Client() directly instead. Extra headers such as Range are
  // appended after the JSON content type.
  HttpResponse call(std::string_view method, const std::string& path, std::string_view body = {},
                    const std::string& token = "", HeaderList extra = {}) {
    HeaderList h = Bearer(token.empty() ? admin : token);
    h.emplace_back("Content-Type", "application/json");
    h.insert(h.end(), extra.begin(), extra.end());
    return api.Client().Request(method, path, body, h);
  }
  // boost::json::parse throws on a body that is not JSON, which fails the test at that call.
  static boost::json::value json(const HttpResponse& r) { return boost::json::parse(r.body); }
  // Counts audit rows with the given action. It returns -1 when the query fails or yields NULL, so
  // such a case cannot pass as 0.
  int64_t auditRows(std::string_view action) {
    auto n = api.DB().Read([&](db::Conn& c) { return c.QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = ?", action); });
    return n.value_or(std::nullopt).value_or(-1);
  }
  // The backup folder lives under the server's data directory, beside tavi.db.
  fs::path backupDir() const { return api.Dir() / "backup"; }
  static std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  ApiServer api;
  std::string admin, guru;
};

TEST_F(BackupsApi, ManualBackupListedDownloadedAndDeleted) {
  auto empty = call("GET", "/api/panel/admin/backups");
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto list = json(empty);
  EXPECT_TRUE(list.at("backups").as_array().empty());
  // Defaults before any change: the offered intervals, 6 hours and 10 kept, and last_ok_at 0 since
  // no backup has succeeded.
  EXPECT_EQ(boost::json::serialize(list.at("intervals")), "[0,1,3,6,12,24]");
  EXPECT_EQ(boost::json::serialize(list.at("settings")), R"({"interval_hours":6,"keep":10})");
  EXPECT_EQ(list.at("status").at("last_ok_at").as_int64(), 0);
  // The reported folder is absolute and normalized.
  EXPECT_EQ(fs::path(std::string(list.at("dir").as_string())), fs::absolute(backupDir()).lexically_normal());

  auto made = call("POST", "/api/panel/admin/backups");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto info = json(made).at("backup");
  const std::string name(info.at("name").as_string());
  // The name holds an 8-digit date, a 6-digit time and the kind "manual".
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(tavi-backup-\d{8}-\d{6}-manual\.zip)"))) << name;
  EXPECT_EQ(info.at("kind").as_string(), "manual");
  const std::string bytes = readFile(backupDir() / name);
  // The reported size equals the bytes of the file on disk.
  EXPECT_EQ(info.at("size").as_int64(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(auditRows("backup.buat"), 1);

  auto listed = json(call("GET", "/api/panel/admin/backups"));
  ASSERT_EQ(listed.at("backups").as_array().size(), 1u);
  EXPECT_EQ(listed.at("backups").at(0).at("name").as_string(), name);

  auto download = call("GET", "/api/panel/admin/backups/" + name);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("Content-Type"), "application/zip");
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(download.body, bytes);
  // Range bytes=0-3 is inclusive, so 4 bytes come back with 206. They are the zip local file
  // header signature.
  auto range = call("GET", "/api/panel/admin/backups/" + name, {}, "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, std::string("PK\x03\x04", 4));

  // A delete removes the file and writes one audit row. A second download or delete then gets 404,
  // and that failed delete writes no further audit row.
  auto removed = call("DELETE", "/api/panel/admin/backups/" + name);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(fs::exists(backupDir() / name));
  EXPECT_EQ(auditRows("backup.hapus"), 1);
  const std::string gone = "File backup tidak ditemukan. Mungkin sudah terhapus.";
  ExpectApiError(call("GET", "/api/panel/admin/backups/" + name), 404, "backup_tidak_ada", gone, "download");
  ExpectApiError(call("DELETE", "/api/panel/admin/backups/" + name), 404, "backup_tidak_ada", gone, "delete");
  EXPECT_EQ(auditRows("backup.hapus"), 1);
}

TEST_F(BackupsApi, OnlyArchiveNamesOfTheBackupFolderAreServed) {
  // A link under an archive's name that points at the live database is no archive.
  fs::create_directories(backupDir());
  const std::string linked = "tavi-backup-20250101-070000-manual.zip";
  // The relative target resolves from the backup folder to the live database. The link's name fits
  // the archive pattern, so only the check of what the name points at can refuse it.
  fs::create_symlink("../tavi.db", backupDir() / linked);
  const std::string db = readFile(api.Dir() / "tavi.db");

  const std::string invalid = "Nama file backup tidak valid.";
  // Each name breaks the pattern differently: the database's own name, a leading "..", a 7-digit
  // date, a kind other than "manual", a .tmp suffix and an uppercase prefix. Every one gets 400
  // for both GET and DELETE.
  for (const std::string name : {"tavi.db", "..tavi.db", "tavi-backup-2025010-070000-manual.zip", "tavi-backup-20250101-070000-lain.zip",
                                 "tavi-backup-20250101-070000-manual.zip.tmp", "TAVI-backup-20250101-070000-manual.zip"}) {
    for (const char* method : {"GET", "DELETE"}) {
      ExpectApiError(call(method, "/api/panel/admin/backups/" + name), 400, "nama_tidak_valid", invalid,
                     std::string(method) + " " + name);
    }
  }
  // The link has a valid name, so it gets 404 rather than 400.
  for (const char* method : {"GET", "DELETE"}) {
    auto r = call(method, "/api/panel/admin/backups/" + linked);
    EXPECT_EQ(r.status, 404) << method << " " << r.body;
    EXPECT_EQ(ErrorCode(r), "backup_tidak_ada");
  }
  // DELETE left the link in place, and the database's bytes are unchanged.
  EXPECT_TRUE(fs::is_symlink(backupDir() / linked));
  EXPECT_EQ(readFile(api.Dir() / "tavi.db"), db);
}

TEST_F(BackupsApi, ScheduleSettings) {
  // An interval of 0 turns the schedule off, which the list then reports as next_at 0.
  auto saved = call("PUT", "/api/panel/admin/backups/settings", R"({"interval_hours":0,"keep":3})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"settings\":{\"interval_hours\":0,\"keep\":3}}\n");
  EXPECT_EQ(auditRows("backup.pengaturan"), 1);
  auto list = json(call("GET", "/api/panel/admin/backups"));
  EXPECT_EQ(list.at("status").at("next_at").as_int64(), 0);
  EXPECT_EQ(list.at("settings").at("keep").as_int64(), 3);

  const std::string interval = "Pilih jarak backup: mati, 1, 3, 6, 12, atau 24 jam.";
  const std::string keep = "Jumlah backup yang disimpan harus 1 sampai 100.";
  const std::string broken = "Data pengaturan rusak. Muat ulang halaman.";
  // `message` is a reference; the strings it points at outlive the array.
  struct Case {
    const char* body;
    const char* code;
    const std::string& message;
  } cases[] = {
      {R"({"interval_hours":2,"keep":3})", "isian_tidak_valid", interval},
      {R"({"interval_hours":6,"keep":0})", "isian_tidak_valid", keep},
      {R"({"interval_hours":6,"keep":101})", "isian_tidak_valid", keep},
      {R"({"interval_hours":"6","keep":3})", "data_tidak_lengkap", broken},
      {R"([6,3])", "data_tidak_lengkap", broken},
      {R"({"interval_hours":6,)", "data_tidak_lengkap", broken},
  };
  // Refusals cover an interval not in the offered list, keep outside 1 to 100, a string instead of
  // a number, an array body and truncated JSON.
  for (const auto& c : cases) {
    ExpectApiError(call("PUT", "/api/panel/admin/backups/settings", c.body), 400, c.code, c.message, c.body);
  }
  // None of the refused PUTs wrote an audit row or changed the saved keep of 3.
  EXPECT_EQ(auditRows("backup.pengaturan"), 1);
  EXPECT_EQ(json(call("GET", "/api/panel/admin/backups")).at("settings").at("keep").as_int64(), 3);
}

TEST_F(BackupsApi, FailedBackupTellsWhy) {
  // A file where the backup folder belongs: the folder cannot be made.
  std::ofstream(backupDir()) << "bukan folder";
  auto r = call("POST", "/api/panel/admin/backups");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorCode(r), "backup_gagal");
  EXPECT_TRUE(ErrorMessage(r).starts_with("Backup gagal: folder backup tidak bisa dibuat")) << r.body;
  EXPECT_EQ(auditRows("backup.buat"), 0);
}

TEST_F(BackupsApi, OnlyAdministrators) {
  for (const auto& [method, path] : std::vector<std::pair<const char*, std::string>>{
           {"GET", "/api/panel/admin/health"},
           {"GET", "/api/panel/admin/backups"},
           {"POST", "/api/panel/admin/backups"},
           {"PUT", "/api/panel/admin/backups/settings"},
           {"GET", "/api/panel/admin/backups/tavi-backup-20250101-070000-manual.zip"},
           {"DELETE", "/api/panel/admin/backups/tavi-backup-20250101-070000-manual.zip"},
       }) {
    // A "guru" gets 403 on every route, even with a valid settings body. No token at all gives
    // 401.
    EXPECT_EQ(call(method, path, R"({"interval_hours":1,"keep":1})", guru).status, 403) << method << " " << path;
    EXPECT_EQ(api.Client().Request(method, path).status, 401) << method << " " << path;
  }
  // None of the refused requests, the POST included, created the backup folder.
  EXPECT_FALSE(fs::exists(backupDir()));
}

TEST_F(BackupsApi, HealthOfTheLastHour) {
  // A separate clock is used so the heartbeat ages below are exact.
  const int64_t now = 1'750'000'000'000;
  api.SetNow(now);
  auto& presence = api.Server().Presence();
  // Heartbeats 90,000 ms old still count as online, while 91,000 ms old do not, so online is 2.
  presence.Heartbeat(1, 0, now - 90'000);  // online
  presence.Heartbeat(2, 0, now - 91'000);  // gone
  presence.Heartbeat(3, 2, now - 1'000);   // online

  auto first = call("GET", "/api/panel/admin/health");
  ASSERT_EQ(first.status, 200) << first.body;
  auto h = json(first);
  EXPECT_EQ(h.at("online").as_int64(), 2);
  EXPECT_EQ(h.at("every_ms").as_int64(), 5000);
  EXPECT_FALSE(h.at("version").as_string().empty());
  EXPECT_EQ(h.at("saves").at("count").as_int64(), 0);
  const auto& system = h.at("system");
  EXPECT_EQ(system.at("at").as_int64(), now);
  EXPECT_TRUE(system.at("platform").as_string().starts_with("linux/"));
  EXPECT_GT(system.at("db_bytes").as_int64(), 0);
  EXPECT_GT(system.at("disk_free").as_int64(), 0);
  // The first point of a fresh server: no processor shares yet, no saves.
  ASSERT_EQ(h.at("points").as_array().size(), 1u);
  const auto& point = h.at("points").at(0);
  EXPECT_EQ(point.at("at").as_int64(), now);
  EXPECT_EQ(point.at("online").as_int64(), 2);
  EXPECT_EQ(point.at("saves").as_int64(), 0);
  // Missing figures are null, not 0.
  EXPECT_TRUE(point.at("p95_ms").is_null());
  EXPECT_TRUE(point.at("cpu").is_null());
  EXPECT_TRUE(point.at("tavi_cpu").is_null());

  // A save is counted in the next point; "since" leaves out what the page already has.
  api.Server().SaveStatistics().Add(now + 1'000, 12'000);
  api.SetNow(now + 5'000);
  // Records the next health point directly at now + 5'000 instead of waiting for a timer.
  server::backups::RecordHealth(api.Server().Shared(), now + 5'000);
  // since=now leaves out the first point, so only the new one is returned. since=now+5'000 returns
  // none, but system.at still shows the current time. A non-numeric since returns both points.
  auto later = json(call("GET", "/api/panel/admin/health?since=" + std::to_string(now)));
  ASSERT_EQ(later.at("points").as_array().size(), 1u);
  EXPECT_EQ(later.at("points").at(0).at("saves").as_int64(), 1);
  EXPECT_DOUBLE_EQ(later.at("points").at(0).at("p95_ms").to_number<double>(), 12.0);
  EXPECT_EQ(later.at("saves").at("count").as_int64(), 1);
  EXPECT_EQ(later.at("system").at("at").as_int64(), now + 5'000);
  auto none = json(call("GET", "/api/panel/admin/health?since=" + std::to_string(now + 5'000)));
  EXPECT_TRUE(none.at("points").as_array().empty());
  EXPECT_EQ(none.at("system").at("at").as_int64(), now + 5'000);
  auto all = json(call("GET", "/api/panel/admin/health?since=nonsense"));
  EXPECT_EQ(all.at("points").as_array().size(), 2u);
}

}  // namespace
}  // namespace tavi::testing
