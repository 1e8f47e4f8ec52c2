// The route table: every built handler is reachable through its own row, behind the right
// authentication, and every row not built yet answers like an unknown API path.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/api_server.h"
#include "support/paths.h"

namespace tavi::testing {
namespace {

// The pattern with every "{name}" segment filled in.
std::string concretePath(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      out += "1";
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

bool isUnknownPathAnswer(const HttpResponse& r) {
  return r.status == 404 && r.body.find("\"tidak_ditemukan\"") != std::string::npos;
}

TEST(Routes, EveryBuiltHandlerIsReachableThroughItsRow) {
  ApiServer srv;
  srv.AddStaff("semua", "rahasia1", "admin,guru,proktor");
  srv.AddStudent("R001", "murid1");
  const std::string staff = srv.StaffToken("semua", "rahasia1");
  const std::string student = srv.StudentToken("R001", "murid1");
  ASSERT_FALSE(staff.empty());
  ASSERT_FALSE(student.empty());

  int built = 0;
  for (const server::Route& route : server::Server::AllRoutes()) {
    const std::string path = concretePath(route.pattern);
    // Logging out ends the session the later rows need; its own tests cover it.
    if (std::string_view(route.pattern).ends_with("/logout")) continue;
    SCOPED_TRACE(std::string(route.method) + " " + path);
    std::string token;
    if (route.access == server::Access::Student || route.access == server::Access::StudentMoved) token = student;
    if (route.access == server::Access::Staff) token = staff;
    HeaderList headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});

    auto c = srv.Client();
    HttpResponse r;
    if (std::string_view(route.pattern).ends_with("/live") && route.handler != nullptr) {
      // An event stream never ends by itself: its head is the answer.
      std::string req = std::string(route.method) + " " + path + " HTTP/1.1\r\nHost: x\r\n";
      for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
      ASSERT_TRUE(c.SendRaw(req + "\r\n"));
      r = c.ReadHead();
    } else {
      r = c.Request(route.method, path, std::string_view(route.method) == "GET" ? "" : "{}", headers);
    }
    EXPECT_NE(r.status, 0) << c.error();
    EXPECT_NE(r.status, 405) << r.body;
    if (route.handler != nullptr) {
      ++built;
      EXPECT_FALSE(isUnknownPathAnswer(r)) << "a built handler answers like an unknown path: " << r.body;
    } else {
      EXPECT_TRUE(isUnknownPathAnswer(r)) << r.status << " " << r.body;
    }
  }
  EXPECT_GT(built, 50);
}

// Each folder under src/server/ is one area; an area whose rows are not gathered would leave its
// handlers unreachable without a word.
TEST(Routes, EveryAreaFolderIsGathered) {
  std::set<std::string> gathered;
  for (const server::Area& area : server::Areas()) {
    EXPECT_TRUE(gathered.insert(std::string(area.name)).second) << "gathered twice: " << area.name;
    EXPECT_FALSE(area.built.empty() && area.notBuilt.empty()) << area.name;
    for (const server::Route& route : area.built) EXPECT_NE(route.handler, nullptr) << route.pattern;
    for (const server::Route& route : area.notBuilt) EXPECT_EQ(route.handler, nullptr) << route.pattern;
  }
  int folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TAVI_SOURCE_DIR + "/src/server")) {
    if (!entry.is_directory()) continue;
    ++folders;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(gathered.contains(name)) << "src/server/" << name << " is not in Areas() (routes.cpp)";
  }
  EXPECT_EQ(folders, static_cast<int>(gathered.size())) << "an area in Areas() has no folder of its name";
}

TEST(Routes, RowsNotBuiltStillNeedTheirLogin) {
  ApiServer srv;
  for (const server::Route& route : server::Server::AllRoutes()) {
    if (route.handler != nullptr || route.access == server::Access::Public) continue;
    SCOPED_TRACE(std::string(route.method) + " " + route.pattern);
    HttpResponse r = srv.Client().Request(route.method, concretePath(route.pattern), "{}", {});
    EXPECT_EQ(r.status, 401) << r.body;
  }
}

}  // namespace
}  // namespace tavi::testing
