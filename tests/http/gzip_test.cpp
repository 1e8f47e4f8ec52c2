// The gzip wrapper: compressed when the client accepts gzip, plain otherwise.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.h"
#include "http/gzip.h"
#include "http/serve.h"

namespace tavi::http::testing {
namespace {

std::string gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<broken gzip stream>";
}

std::string sampleJSON(size_t rows) {
  std::string s = "[";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) s += ",";
    s += "{\"no\":" + std::to_string(i) + ",\"text\":\"Siapakah penemu bola lampu?\"}";
  }
  return s + "]\n";
}

TEST(Gzip, CompressesOnlyForClientsThatAcceptIt) {
  const std::string small = sampleJSON(3);
  const std::string large = sampleJSON(20000);  // ~1 MB: leaves in several pieces
  TestServer srv(WithGzip([&](Request& r, ResponseWriter& w) {
    const std::string& body = r.Query("size") == "large" ? large : small;
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    // A length set for the plain body must not survive compression.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    w.Write(body.substr(0, 10));
    w.Write(body.substr(10));
  }));
  auto c = srv.Client();
  for (const char* size : {"small", "large"}) {
    SCOPED_TRACE(size);
    const std::string& want = std::string(size) == "large" ? large : small;
    std::string target = std::string("/?size=") + size;

    HttpResponse gz = c.Get(target, {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.Header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(gz.HasHeader("Content-Length"));
    EXPECT_EQ(gunzip(gz.body), want);

    HttpResponse plain = c.Get(target);
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
    EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(plain.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(plain.body, want);
  }
}

// Each worker thread keeps one compressor for all its responses: a body cut off by a failing
// handler, or a second compressed body inside the first, must not leak into the next one.
TEST(Gzip, ReusedCompressorStartsEveryBodyAfresh) {
  const std::string large = sampleJSON(5000);
  ServerOptions one;
  one.workers = 1;
  TestServer srv(WithGzip([&](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    if (r.Query("fail") == "1") {
      w.Write(large.substr(0, large.size() / 2));
      throw std::runtime_error("handler gagal di tengah jawaban");
    }
    if (r.Query("nested") == "1") {
      WithGzip([&](Request&, ResponseWriter& inner) { inner.Write(large); })(r, w);
      return;
    }
    w.Write(large);
  }), one);
  auto c = srv.Client();
  for (const char* query : {"", "fail=1", "", "nested=1", ""}) {
    SCOPED_TRACE(query);
    HttpResponse gz = c.Get(std::string("/?") + query, {{"Accept-Encoding", "gzip"}});
    if (std::string(query) == "fail=1") {
      EXPECT_EQ(gz.status, 500);
      c.Close();
      continue;
    }
    ASSERT_EQ(gz.status, 200);
    std::string body = gunzip(gz.body);
    if (std::string(query) == "nested=1") body = gunzip(body);
    EXPECT_EQ(body, large);
  }
}

TEST(Gzip, HandlerThatSetsItsOwnEncodingIsLeftAlone) {
  TestServer srv(WithGzip([](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Encoding", "identity");
    w.Write("as is");
  }));
  auto c = srv.Client();
  HttpResponse r = c.Get("/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.Header("Content-Encoding"), "identity");
  EXPECT_EQ(r.body, "as is");
}

TEST(Gzip, CompressedFilesAreNeverPartial) {
  const std::string data = sampleJSON(50);
  TestServer srv(WithGzip([&](Request& r, ResponseWriter& w) { ServeContent(r, w, "a.json", data); }));
  auto c = srv.Client();
  HttpResponse gz = c.Get("/", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gunzip(gz.body), data);
  HttpResponse part = c.Get("/", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(0, 10));
  // HEAD: headers only, no gzip stream; the connection stays in step.
  HttpResponse head = c.Request("HEAD", "/", {}, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.Get("/", {{"Accept-Encoding", "gzip"}}).status, 200);
}

// A compressed body waits for its reader on the I/O side: clients that ask for a large answer
// and never read it must not hold the only worker until the write times out.
TEST(Gzip, ReadersThatNeverReadHoldNoWorker) {
  std::string noise(16 << 20, '\0');  // incompressible: more than the socket buffers hold
  std::mt19937 rng(7);
  for (auto& ch : noise) ch = static_cast<char>('a' + rng() % 26);
  ServerOptions o;
  o.workers = 1;
  TestServer srv(WithGzip([&](Request& r, ResponseWriter& w) {
                   if (r.Path() == "/big") {
                     w.Write(noise);
                   } else {
                     w.Write("quick");
                   }
                 }),
                 o);
  std::vector<HttpClient> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(srv.Client());
    ASSERT_TRUE(stalled.back().SendRaw("GET /big HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
  }
  auto c = srv.Client();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gunzip(c.Get("/q", {{"Accept-Encoding", "gzip"}}).body), "quick");
  HttpResponse big = stalled[0].ReadResponse();
  EXPECT_EQ(big.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(gunzip(big.body), noise);
}

}  // namespace
}  // namespace tavi::http::testing
