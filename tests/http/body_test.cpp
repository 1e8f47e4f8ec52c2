// Request bodies are read by the engine before a worker is taken, up to the limit of the route;
// the handler reads them with its own limit.
#include <gtest/gtest.h>

#include <string>

#include <fmt/core.h>

#include "fixture.h"

namespace tavi::http::testing {
namespace {

// Reads the body with the limit from the query ("limit", default 10) and echoes it, or answers
// 400 with the error.
void echoWithLimit(Request& r, ResponseWriter& w) {
  long long limit = 10;
  if (r.HasQuery("limit")) limit = std::stoll(r.Query("limit"));
  auto body = r.ReadBody(limit);
  w.Header().Set("Content-Type", "text/plain");
  if (!body) {
    w.WriteHeader(400);
    w.Write(Is(body.error(), ErrBodyTooLarge) ? "too large" : "read failed");
    return;
  }
  w.Write("got:" + *body);
}

std::string chunkedRequest(std::string_view target, std::initializer_list<std::string_view> parts) {
  std::string req = "POST " + std::string(target) +
                    " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (auto p : parts) {
    req += fmt::format("{:x}\r\n", p.size());
    req.append(p).append("\r\n");
  }
  return req + "0\r\n\r\n";
}

// The route's limit is the query's "limit" too (default 10).
ServerOptions routeLimitFromQuery() {
  ServerOptions o;
  o.traits = [](const Request& r) {
    RouteTraits t;
    t.bodyLimit = r.HasQuery("limit") ? std::stoll(r.Query("limit")) : 10;
    return t;
  };
  return o;
}

TEST(Body, LimitIsTheRoutes) {
  TestServer srv(echoWithLimit, routeLimitFromQuery());
  struct Case {
    const char* target;
    std::string body;
    int status;
    const char* reply;
    bool keptOpen;
  };
  const Case cases[] = {
      {"/", "0123456789", 200, "got:0123456789", true},
      // A small body over the limit is still read whole, so the connection goes on.
      {"/", "0123456789X", 400, "too large", true},
      {"/?limit=-1", "", 200, "got:", true},  // a negative limit counts as 0
      {"/?limit=-1", "x", 400, "too large", true},
      {"/?limit=1000000", std::string(300000, 'b'), 200, nullptr, true},
      // A larger one is never read: the answer comes at once and the connection closes.
      {"/", std::string(5000, 'c'), 400, "too large", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.target) + " with " + std::to_string(tc.body.size()) + " bytes");
    auto c = srv.Client();
    HttpResponse r = c.Post(tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status);
    if (tc.reply) {
      EXPECT_EQ(r.body, tc.reply);
    } else {
      EXPECT_EQ(r.body, "got:" + tc.body);
    }
    if (tc.keptOpen) {
      EXPECT_EQ(c.Post(tc.target, "").status, 200) << "connection should stay usable";
    } else {
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(Body, OversizedBodyStillInFlightGetsTheResponseThenClose) {
  TestServer srv(echoWithLimit, routeLimitFromQuery());
  auto c = srv.Client();
  // The client announces 5 MB but has sent only the first part when the answer comes.
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n";
  ASSERT_TRUE(c.SendRaw(head + std::string(20000, 'a')));
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "too large");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Body, ChunkedBodies) {
  TestServer srv(echoWithLimit, routeLimitFromQuery());
  auto c = srv.Client();
  ASSERT_TRUE(c.SendRaw(chunkedRequest("/", {"abc", "defg"})));
  HttpResponse ok = c.ReadResponse();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "got:abcdefg");
  // Over the limit only in its second chunk.
  const std::string half(3000, 'h');
  ASSERT_TRUE(c.SendRaw(chunkedRequest("/", {half, half})));
  HttpResponse big = c.ReadResponse();
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "too large");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Body, UnreadBodyDoesNotLeakIntoTheNextRequest) {
  TestServer srv([](Request& r, ResponseWriter& w) { w.Write("path " + r.Path()); });
  auto c = srv.Client();
  // Bytes that would parse as a request if the server mistook the body for one.
  std::string sneaky = "GET /evil HTTP/1.1\r\nHost: x\r\n\r\n";
  HttpResponse first = c.Post("/ignore", sneaky);
  EXPECT_EQ(first.body, "path /ignore");
  HttpResponse second = c.Get("/next");
  EXPECT_EQ(second.body, "path /next");
}

TEST(Body, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  TestServer srv(echoWithLimit, routeLimitFromQuery());
  auto c = srv.Client();
  ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  HttpResponse interim = c.ReadHead();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.SendRaw("abcd"));
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got:abcd");
}

}  // namespace
}  // namespace tavi::http::testing
