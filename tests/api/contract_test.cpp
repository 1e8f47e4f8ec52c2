// The file the pages read their limits, error codes and API paths from
// (web/src/shared/contract/api.json) against the server: every limit equals the server's own
// constant, every code is one the server names, every path is a built route. A value changed on
// one side only fails here. The API paths the pages still write out in their sources are read
// from there and must each be a route of the server too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "answer/answers.h"
#include "question/clean.h"
#include "question/media.h"
#include "server/codes.h"
#include "server/server.h"
#include "support/paths.h"

namespace tavi::testing {
namespace {

// Reads the file from the source tree under TAVI_SOURCE_DIR. If the file is missing or not a JSON
// object, parse or as_object throws and the test fails.
boost::json::object contract() {
  std::ifstream in(std::string(TAVI_SOURCE_DIR) + "/web/src/shared/contract/api.json");
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

// Collects the names as a set, so the comparisons below ignore order.
std::set<std::string> keys(const boost::json::object& o) {
  std::set<std::string> out;
  for (const auto& [k, _] : o) out.insert(std::string(k));
  return out;
}

// The route table is built once per process in a function static and searched for an exact method
// and pattern. The returned pointer stays valid for the program's lifetime, or is nullptr when
// nothing matches.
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
  // answerBodyBytes comes from the answers route's own bodyLimit, not from a named constant.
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
  // The name sets must be equal both ways: a name only in the file fails here, and so does one
  // only in this map.
  EXPECT_EQ(keys(limits), named) << "a limit the pages enforce has no server constant to compare with here";
  for (const auto& [name, value] : server) {
    // Skipped because at() would throw for a name the set check has already reported.
    if (!limits.contains(name)) continue;
    EXPECT_EQ(limits.at(name).as_int64(), value) << name;
  }
}

// Same two-way check as for the limits, applied to error codes.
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
    // A path counts only if it equals a pattern exactly and the route has a handler; the method is
    // not compared.
    for (const server::Route& r : routes) built = built || (r.pattern == pattern && r.handler != nullptr);
    EXPECT_TRUE(built) << std::string(name) << ": " << pattern;
  }
}

// The quoted texts in `source` that start with "/api/", each as its path segments; an
// interpolation (${...}) is a segment that matches any (nullopt), and one at the end of the last
// segment ends the path (it adds a query or a suffix).
std::vector<std::vector<std::optional<std::string>>> apiPathsIn(const std::string& source) {
  std::vector<std::vector<std::optional<std::string>>> out;
  // After a literal is read, `at` is moved to its closing quote, so the next search starts past
  // it.
  for (size_t at = source.find("/api/"); at != std::string::npos; at = source.find("/api/", at + 1)) {
    // Only text that opens right after a quote counts. `path.startsWith('/api/')` is caught here
    // and dropped below.
    const char quote = at > 0 ? source[at - 1] : '\0';
    if (quote != '\'' && quote != '"' && quote != '`') continue;
    std::string text;  // '\x01' marks an interpolation
    size_t k = at;
    for (; k < source.size() && source[k] != quote; ++k) {
      // Only template literals interpolate. The brace count skips nested braces and any quotes
      // inside ${...}, and the whole expression becomes one '\x01'. The outer ++k then steps past
      // the closing '}'.
      if (quote == '`' && source.compare(k, 2, "${") == 0) {
        int depth = 0;
        for (; k < source.size(); ++k) {
          if (source[k] == '{') ++depth;
          if (source[k] == '}' && --depth == 0) break;
        }
        text += '\x01';
        continue;
      }
      text += source[k];
    }
    at = k;
    // The query is dropped. For example, `/api/x/${id}/y?z=${...}` becomes "/api/x/\x01/y".
    text = text.substr(0, text.find('?'));
    if (text == "/api/") continue;  // a prefix test, not a path
    std::vector<std::optional<std::string>> segments;
    std::string_view rest = std::string_view(text).substr(1);
    while (true) {
      const size_t slash = rest.find('/');
      const std::string segment(rest.substr(0, slash));
      const bool last = slash == std::string_view::npos;
      // A plain segment is kept as it is. A last segment with text before an interpolation keeps
      // that text, so "r.xlsx\x01" becomes "r.xlsx". Any other interpolated segment becomes a
      // wildcard.
      if (segment.find('\x01') == std::string::npos) {
        segments.emplace_back(segment);
      } else if (last && segment[0] != '\x01') {
        segments.emplace_back(segment.substr(0, segment.find('\x01')));
      } else {
        segments.emplace_back(std::nullopt);
      }
      if (last) break;
      rest = rest.substr(slash + 1);
    }
    // A path written as a prefix to which a name is added ('/api/student/media/' + hash).
    if (!segments.empty() && segments.back() == "") segments.back() = std::nullopt;
    out.push_back(std::move(segments));
  }
  return out;
}

// The pattern is split the same way. Segment counts must be equal, and a wildcard path segment or
// a {param} pattern segment matches anything. For example, [api, x, *, y] matches "/api/x/{id}/y"
// but not "/api/x/{id}/w".
bool matches(const std::vector<std::optional<std::string>>& path, std::string_view pattern) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = pattern.substr(1);;) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (parts.size() != path.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!path[i] || parts[i].starts_with('{')) continue;
    if (*path[i] != parts[i]) return false;
  }
  return true;
}

// Walks every .ts and .tsx file under web/src and checks that each path found matches some route
// with a handler; the method is not compared.
TEST(Contract, EveryPathThePagesWriteIsARoute) {
  const std::vector<server::Route> routes = server::Server::AllRoutes();
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(TAVI_SOURCE_DIR) + "/web/src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".ts" && ext != ".tsx") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& path : apiPathsIn(text.str())) {
      ++seen;
      bool found = false;
      for (const server::Route& r : routes) found = found || (r.handler != nullptr && matches(path, r.pattern));
      std::string shown;
      // Wildcards print as "*" in the failure message.
      for (const auto& s : path) shown += "/" + s.value_or("*");
      EXPECT_TRUE(found) << entry.path().string() << ": " << shown;
    }
  }
  // More than 50 paths must be found, so a wrong folder or unread files cannot pass silently.
  EXPECT_GT(seen, 50) << "the pages' sources were not found or not read";
}

TEST(Contract, ThePathReaderSeesWhatThePagesWrite) {
  const auto paths = apiPathsIn(
      "a('/api/x/me'); b(`/api/x/${id}/y?z=${q ? 'a' : 'b'}`); c('/api/m/' + h); d(`/api/r.xlsx${g ? '?g=1' : ''}`);"
      " e(path.startsWith('/api/'));");
  // Five quoted texts start with "/api/", but the bare "/api/" prefix test is dropped, leaving 4.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_TRUE(matches(paths[0], "/api/x/me"));
  EXPECT_TRUE(matches(paths[1], "/api/x/{id}/y"));
  EXPECT_FALSE(matches(paths[1], "/api/x/{id}/w"));
  EXPECT_TRUE(matches(paths[2], "/api/m/{hash}"));
  EXPECT_TRUE(matches(paths[3], "/api/r.xlsx"));
}

}  // namespace
}  // namespace tavi::testing
