// The file the pages read their limits, error codes and API paths from
// (web/src/shared/contract/api.json) against the server: every limit equals the server's own
// constant, every code is one the server names, every path is a built route. A value changed on
// one side only fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "answer/answers.h"
#include "question/clean.h"
#include "question/media.h"
#include "server/codes.h"
#include "server/server.h"

namespace tavi::testing {
namespace {

boost::json::object contract() {
  std::ifstream in(std::string(TAVI_SOURCE_DIR) + "/web/src/shared/contract/api.json");
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

std::set<std::string> keys(const boost::json::object& o) {
  std::set<std::string> out;
  for (const auto& [k, _] : o) out.insert(std::string(k));
  return out;
}

const server::Route* findRoute(std::string_view method, std::string_view pattern) {
  static const std::vector<server::Route> routes = server::Server::AllRoutes();
  for (const server::Route& r : routes) {
    if (r.method == method && r.pattern == pattern) return &r;
  }
  return nullptr;
}

TEST(Contract, LimitsAreTheServersOwn) {
  const server::Route* answers = findRoute("POST", "/api/student/attempt/{id}/answers");
  ASSERT_NE(answers, nullptr);
  const std::map<std::string, int64_t> server = {
      {"answerValueBytes", static_cast<int64_t>(answer::MaxValueBytes)},
      {"answerBatchItems", static_cast<int64_t>(answer::MaxBatchItems)},
      {"answerBodyBytes", answers->bodyLimit},
      {"imageBytes", question::MaxImageBytes},
      {"imageSide", question::MaxImageSide},
      {"questionOptions", question::MaxOptions},
      {"questionAnswers", question::MaxAnswers},
  };
  const boost::json::object limits = contract().at("limits").as_object();
  std::set<std::string> named;
  for (const auto& [name, _] : server) named.insert(name);
  EXPECT_EQ(keys(limits), named) << "a limit the pages enforce has no server constant to compare with here";
  for (const auto& [name, value] : server) {
    if (!limits.contains(name)) continue;
    EXPECT_EQ(limits.at(name).as_int64(), value) << name;
  }
}

TEST(Contract, CodesAreTheServersOwn) {
  const std::map<std::string, std::string_view> server = {
      {"serverError", server::code::kServerError},   {"sessionMoved", server::code::kSesiDipindah},
      {"examOver", server::code::kUjianSelesai},     {"loginNeeded", server::code::kPerluLogin},
      {"setupDone", server::code::kSetupSelesai},    {"answerChanged", server::code::kJawabanBerubah},
      {"examStarted", server::code::kUjianSudahDimulai},
  };
  const boost::json::object codes = contract().at("codes").as_object();
  std::set<std::string> named;
  for (const auto& [name, _] : server) named.insert(name);
  EXPECT_EQ(keys(codes), named) << "a code the pages act on has no server code to compare with here";
  for (const auto& [name, value] : server) {
    if (!codes.contains(name)) continue;
    EXPECT_EQ(codes.at(name).as_string(), value) << name;
  }
}

TEST(Contract, EveryPathIsABuiltRoute) {
  const boost::json::object paths = contract().at("paths").as_object();
  ASSERT_FALSE(paths.empty());
  const std::vector<server::Route> routes = server::Server::AllRoutes();
  for (const auto& [name, value] : paths) {
    const std::string_view pattern = value.as_string();
    bool built = false;
    for (const server::Route& r : routes) built = built || (r.pattern == pattern && r.handler != nullptr);
    EXPECT_TRUE(built) << std::string(name) << ": " << pattern;
  }
}

}  // namespace
}  // namespace tavi::testing
