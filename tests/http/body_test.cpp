// Request bodies are read by the engine before a worker is taken, up to the limit of the route;
// the handler reads them with its own limit.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "fixture.h"

namespace tavi::http::testing {
namespace {

using namespace std::chrono_literals;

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

// A route whose admission wants the header "Authorization: ok" and leaves the user for the
// handler, which answers with it and the body's size.
ServerOptions admittedUploads() {
  ServerOptions o;
  auto admit = std::make_shared<const Handler>([](Request& r, ResponseWriter& w) {
    if (r.Header().Get("Authorization") != "ok") {
      w.WriteHeader(401);
      w.Write("who are you");
      return;
    }
    r.SetValue(std::string("guru"));
  });
  o.traits = [admit](const Request&) {
    RouteTraits t;
    t.bodyLimit = 20 << 20;
    t.admit = admit;
    return t;
  };
  return o;
}

void userAndSize(Request& r, ResponseWriter& w) {
  const std::string* user = r.Value<std::string>();
  auto body = r.ReadBody(20 << 20);
  w.Write(fmt::format("{} {}", user ? *user : "nobody", body ? body->size() : 0));
}

TEST(Body, OnlyAnAdmittedClientMaySendABodyThatIsStillComing) {
  TestServer srv(userAndSize, admittedUploads());
  // A stranger announcing 16 MiB is answered before a byte of it is read.
  auto stranger = srv.Client();
  ASSERT_TRUE(stranger.SendRaw("POST /batch HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n"));
  HttpResponse refused = stranger.ReadResponse();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "who are you");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(stranger.WaitClosed());

  // The admitted client's body is read, and the handler finds what the admission left.
  auto guru = srv.Client();
  const std::string upload(3 << 20, 'u');
  HttpResponse ok = guru.Post("/batch", upload, {{"Authorization", "ok"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "guru " + std::to_string(upload.size()));

  // A small body that came whole with its header is read as it is: refusing it would save
  // nothing, and the route's own handler decides.
  auto small = srv.Client();
  EXPECT_EQ(small.Post("/batch", "{}").body, "nobody 2");
  EXPECT_EQ(small.Post("/batch", "{}").status, 200) << "and the connection goes on";
}

// Whether the server has read every byte sent on `c`: none waits in the client's send queue, and
// none in the receive queue of the server's end (from the kernel's table of TCP sockets).
bool readByServer(const HttpClient& c) {
  int unsent = 0;
  if (::ioctl(c.fd(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  const std::string client = fmt::format("{:08X}:{:04X}", local.sin_addr.s_addr, ntohs(local.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    char from[64], to[64];
    unsigned state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %x:%x", from, to, &state, &tx, &rx) == 5 && to == client) {
      return rx == 0;
    }
  }
  return false;
}

// Waits until the server has read everything sent on `c`.
bool waitReadByServer(const HttpClient& c) {
  for (int i = 0; i < 1000; ++i) {
    if (readByServer(c)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The body budget counts what has arrived. One address holds at most a third of it, and bodies
// over 64 KiB together at most three quarters, so that small writes always find room.
TEST(Body, TheBudgetIsSharedBetweenAddressesAndKeepsRoomForSmallBodies) {
  ServerOptions o = routeLimitFromQuery();
  o.bodyBudget = 6 << 20;  // a third: 2 MiB; large bodies: 4.5 MiB
  TestServer srv(echoWithLimit, o);
  auto from = [&](const char* source) {
    HttpClient c = srv.Client();
    c.SetSourceAddress(source);
    return c;
  };
  // Uploads of 2 MB that stop after 1.8 MB, from two addresses.
  const std::string head = "POST /?limit=4000000 HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n";
  std::vector<HttpClient> hanging;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    hanging.push_back(from(source));
    ASSERT_TRUE(hanging.back().SendRaw(head + std::string(1'800'000, 'h')));
  }
  for (auto& h : hanging) ASSERT_TRUE(waitReadByServer(h));
  // A whole body that takes an address past its third is refused.
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_EQ(from(source).Post("/?limit=4000000", std::string(400'000, 'm')).status, 503) << source;
  }
  // A third address within its own third would take the large bodies past three quarters.
  hanging.push_back(from("127.0.0.4"));
  ASSERT_TRUE(hanging.back().SendRaw(head + std::string(1'400'000, 'h')));
  EXPECT_EQ(hanging.back().ReadResponse().status, 503);
  // Small bodies still find room, from every address.
  for (const char* source : {"127.0.0.2", "127.0.0.4", "127.0.0.5"}) {
    EXPECT_EQ(from(source).Post("/?limit=100000", "{\"pending\":0}").body, "got:{\"pending\":0}") << source;
  }
  // The hanging uploads end whole.
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(hanging[i].SendRaw(std::string(200'000, 'h')));
    HttpResponse r = hanging[i].ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 4 + 2'000'000u);
  }
}

// A body must be whole within the grace plus its length at the average rate, however steadily
// it trickles above the minimum rate.
TEST(Body, ABodyTrickledAboveTheMinimumRateStillHasADeadline) {
  ServerOptions o = routeLimitFromQuery();
  o.minBodyBytes = 10;
  o.minBodyWindow = 1s;
  o.bodyGrace = 500ms;
  o.bodyAverageRate = 20'000;  // 20,000 bytes: 1.5 s in all
  TestServer srv(echoWithLimit, o);
  auto slow = srv.Client();
  slow.SetTimeout(100ms);
  ASSERT_TRUE(slow.SendRaw("POST /?limit=20000 HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n"));
  // 40 bytes every 100 ms: forty times the minimum rate, and 50 s for the whole body.
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - start < 20s) {
    cut = !slow.SendRaw(std::string(40, 's')) || slow.WaitClosed();
  }
  EXPECT_TRUE(cut) << "closed without an answer well before the body could end";
  // The same body at the average rate is read.
  EXPECT_EQ(srv.Client().Post("/?limit=20000", std::string(20'000, 'f')).status, 200);
}

}  // namespace
}  // namespace tavi::http::testing
