// Serving files from memory and from disk: types, ranges, conditional requests, redirects.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "http/serve.h"
#include "support/temp_dir.h"

namespace tavi::http::testing {
namespace {

// The whole content is 20 bytes, which is why every Content-Range total in the cases is /20.
const std::string kData = "0123456789abcdefghij";  // 20 bytes
// Its whole seconds equal the seconds given to kModDate. Because "not modified since" with
// kModDate expects 304, the 123 ms part must be ignored when the times are compared.
constexpr int64_t kModMillis = 1'765'000'000'123;     // a time with a millisecond part
const std::string kModDate = FormatHTTPDate(1'765'000'000);
// One hour before the modification time, so conditions that use it see the content as changed.
const std::string kEarlier = FormatHTTPDate(1'765'000'000 - 3600);

// A body of "FULL" stands for the entire content of the file being served. An empty contentRange
// means no Content-Range header is expected.
struct Case {
  const char* name;
  const char* method;
  HeaderList headers;
  int status;
  std::string body;
  const char* contentRange;
};

// Only for 200 and 206 is the length checked. A HEAD answer must announce the full size while its
// body stays empty; any other answer must announce exactly the bytes received.
void runCases(HttpClient& c, const std::vector<Case>& cases, const std::string& full) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResponse r = c.Request(tc.method, "/file", {}, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body == "FULL" ? full : tc.body);
    EXPECT_EQ(r.Header("Content-Range"), tc.contentRange);
    if (r.status == 200 || r.status == 206) {
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Header("Content-Length"),
                std::to_string(tc.method == std::string("HEAD") ? full.size() : r.body.size()));
    }
  }
}

std::vector<Case> rangeAndConditionCases() {
  return {
      {"whole", "GET", {}, 200, "FULL", ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"middle", "GET", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"open end", "GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"end past size", "GET", {{"Range", "bytes=18-100"}}, 206, "ij", "bytes 18-19/20"},
      {"several ranges come whole", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, "FULL", ""},
      {"beyond the end", "GET", {{"Range", "bytes=20-30"}}, 416,
       "invalid range: failed to overlap\n", "bytes */20"},
      {"not bytes", "GET", {{"Range", "items=1-2"}}, 416, "invalid range\n", ""},
      {"reversed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {"not modified since", "GET", {{"If-Modified-Since", kModDate}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", kEarlier}}, 200, "FULL", ""},
      {"garbage date is ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "FULL", ""},
      {"unmodified since", "GET", {{"If-Unmodified-Since", kModDate}}, 200, "FULL", ""},
      {"modified after", "GET", {{"If-Unmodified-Since", kEarlier}}, 412, "", ""},
      {"if-range current", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kModDate}}, 206, "01",
       "bytes 0-1/20"},
      {"if-range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}}, 200, "FULL", ""},
  };
}

TEST(ServeContent, RangesAndConditions) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    // The ".css" extension chooses the Content-Type checked below.
    ServeContent(r, w, "assets/app.css", kData, kModMillis);
  });
  auto c = srv.Client();
  runCases(c, rangeAndConditionCases(), kData);
  HttpResponse r = c.Get("/file");
  EXPECT_EQ(r.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r.Header("Last-Modified"), kModDate);
}

TEST(ServeContent, WithoutModTimeAndWithETag) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    if (r.Query("etag") == "1") w.Header().Set("ETag", "\"abc123\"");
    // "blob" has no extension, so the type is sniffed from the bytes. No modification time is
    // passed, so date conditions are ignored.
    ServeContent(r, w, "blob", kData);
  });
  auto c = srv.Client();
  // No modification time: no Last-Modified and date conditions do not apply.
  HttpResponse plain = c.Get("/?x", {{"If-Modified-Since", kModDate}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.HasHeader("Last-Modified"));
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  // The media route's ETag: a matching If-None-Match gives 304.
  HttpResponse same = c.Get("/?etag=1", {{"If-None-Match", "\"abc123\""}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.Header("ETag"), "\"abc123\"");
  // A weak tag in If-None-Match still matches the strong ETag, so this answer is 304 as well.
  EXPECT_EQ(c.Get("/?etag=1", {{"If-None-Match", "\"other\", W/\"abc123\""}}).status, 304);
  EXPECT_EQ(c.Get("/?etag=1", {{"If-None-Match", "\"other\""}}).status, 200);
  // For POST, "*" matches the existing content, and the answer is 412 rather than 304.
  EXPECT_EQ(c.Request("POST", "/?etag=1", {}, {{"If-None-Match", "*"}}).status, 412);
}

TEST(ServeFile, StreamsFromDiskWithRangesAndConditions) {
  tavi::testing::TempDir dir;
  std::string big;
  // Comma-separated numbers are appended until the file holds at least 300,000 bytes.
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + ",";
  std::string bigPath = (dir / "backup.zip").string();
  std::ofstream(bigPath, std::ios::binary) << big;
  std::string smallPath = (dir / "small.bin").string();
  std::ofstream(smallPath, std::ios::binary) << kData;
  // A whole-second modification time, as HTTP dates carry.
  timespec times[2] = {{1'765'000'000, 0}, {1'765'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, smallPath.c_str(), times, 0), 0);

  TestServer srv([&](Request& r, ResponseWriter& w) {
    std::string which = r.Query("f");
    // Any other value of f is resolved inside dir. So "missing.zip" is absent, and "." is the
    // folder itself.
    ServeFile(r, w, which == "big" ? bigPath : which == "small" ? smallPath : (dir / which).string());
  });
  auto c = srv.Client();

  HttpResponse whole = c.Get("/?f=big");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/zip");
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(big.size()));
  // The file size is known in advance, so the body is sent with Content-Length rather than
  // chunked.
  EXPECT_FALSE(whole.chunked);
  EXPECT_TRUE(whole.body == big);
  HttpResponse part = c.Get("/?f=big", {{"Range", "bytes=100000-200001"}});
  EXPECT_EQ(part.status, 206);
  // The range is inclusive: 200001 - 100000 + 1 = 100002 bytes.
  EXPECT_TRUE(part.body == big.substr(100000, 100002));

  std::vector<Case> cases = rangeAndConditionCases();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The target carries a query here, so runCases, which always asks for "/file", is not used.
    // Only status and body are compared.
    HttpResponse r = c.Request(tc.method, "/?f=small", {}, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body == "FULL" ? kData : tc.body);
  }
  EXPECT_EQ(c.Get("/?f=missing.zip").status, 404);
  EXPECT_EQ(c.Get("/?f=.").status, 404);  // a folder
  EXPECT_EQ(c.Get("/?f=big").status, 200) << "connection still in step";
}

// A large download waits for its reader on the I/O side, read from the file as it goes: readers
// that stop reading hold neither the only worker nor a copy of the file.
TEST(ServeFile, ReadersThatNeverReadHoldNoWorker) {
  tavi::testing::TempDir dir;
  std::string big(16 << 20, '\0');  // more than the socket buffers hold
  // Each byte is 'a' + (i*7 + i/4096) % 26. The i/4096 term shifts the sequence for every
  // 4096-byte block. For example, i=0 gives 'a', i=1 gives 'h', and i=4096 gives (28672+1) % 26 =
  // 21, which is 'v'.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string path = (dir / "backup.zip").string();
  std::ofstream(path, std::ios::binary) << big;
  ServerOptions o;
  // With one worker, the quick requests below can be answered only if the two stalled downloads do
  // not hold it.
  o.workers = 1;
  TestServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/big") {
          ServeFile(r, w, path);
        } else {
          w.Write("quick");
        }
      },
      o);
  std::vector<HttpClient> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(srv.Client());
    ASSERT_TRUE(stalled.back().SendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto c = srv.Client();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Get("/q").body, "quick");
  HttpResponse whole = stalled[0].ReadResponse();
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(whole.body == big);
  // This offset lies deep in the 16 MiB file, past any single socket buffer, so the range has to
  // be read from that position in the file.
  HttpResponse part = c.Get("/big", {{"Range", "bytes=10000000-10000009"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(10000000, 10));
}

TEST(ServeFile, IndexPageRedirectsToItsFolder) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    // RedirectIndexPage returns true once it has answered. The handler must then stop and write
    // nothing more.
    if (RedirectIndexPage(r, w)) return;
    w.Write("page " + r.Path());
  });
  auto c = srv.Client();
  HttpResponse top = c.Get("/index.html");
  EXPECT_EQ(top.status, 301);
  EXPECT_EQ(top.Header("Location"), "/");
  HttpResponse sub = c.Get("/panel/index.html?x=1");
  EXPECT_EQ(sub.status, 301);
  // The folder keeps its trailing slash, and the query is carried over. Only "index.html" is
  // redirected; "index.htm" reaches the handler.
  EXPECT_EQ(sub.Header("Location"), "/panel/?x=1");
  EXPECT_EQ(c.Get("/index.htm").body, "page /index.htm");
}

TEST(ContentTypes, ByExtensionAndByContent) {
  const std::pair<const char*, const char*> byName[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app-1a2b.js", "text/javascript; charset=utf-8"},
      {"sw.mjs", "text/javascript; charset=utf-8"},
      {"x.CSS", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"logo.PNG", "image/png"},
      {"a.jpeg", "image/jpeg"},
      {"inter.woff2", "font/woff2"},
      {"app.webmanifest", "application/manifest+json"},
      {"nilai.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"app.js.map", "application/json"},
      {"README", ""},
  };
  // Extensions match without regard to case, as "x.CSS" and "logo.PNG" show. Only the last
  // extension counts, so "app.js.map" is JSON. A name with no extension gives an empty type.
  for (const auto& [name, type] : byName) EXPECT_EQ(ContentTypeByExtension(name), type) << name;
  EXPECT_EQ(DetectContentType("<!doctype html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  // A NUL byte marks the content as binary, which takes precedence over a text answer.
  EXPECT_EQ(DetectContentType(std::string("ab\0cd", 5)), "application/octet-stream");
  EXPECT_EQ(DetectContentType("Ujian Tengah Semester"), "text/plain; charset=utf-8");
}

TEST(HTTPDate, RoundTripsAndAcceptsTheOldForms) {
  // 784111777 seconds since the epoch is the instant all four lines express.
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // Parsing also accepts the form with a full weekday name and a two-digit year, and the asctime
  // form with a space-padded day. A date without a time of day gives no value.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("06 Nov 1994"), std::nullopt);
}

}  // namespace
}  // namespace tavi::http::testing
