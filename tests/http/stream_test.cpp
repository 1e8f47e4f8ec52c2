// Streams handed over to the engine (ResponseWriter::StreamEvery): their parts at their pace, the
// end by the producer, the client or the server, and hundreds of them open without a thread each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "http/gzip.h"
#include "support/threads.h"

namespace tavi::http::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStreamPatience = 10s;

// Polls `cond` until it holds or the patience runs out.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + kStreamPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Counts what the producers of a test did; a stream's producer holds `alive` for as long as the
// engine keeps it.
struct Tally {
  std::atomic<int> parts{0};
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// Serves "/live" as an event stream of numbered events every `every`, ending after `limit` events
// (0: never); anything else answers "ok" at once.
Handler liveEvery(std::shared_ptr<Tally> tally, std::chrono::milliseconds every, int limit = 0) {
  return [tally, every, limit](Request& r, ResponseWriter& w) {
    if (r.Path() != "/live") {
      w.Write("ok");
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.StreamEvery(every, [tally, limit, n = 0, alive = tally->alive](Request&, ResponseWriter& out) mutable {
      out.Write("event: ringkasan\ndata: " + std::to_string(n++) + "\n\n");
      ++tally->parts;
      return limit == 0 || n < limit;
    });
  };
}

TEST(Stream, PartsFollowTheHeadAtTheirPaceUntilTheProducerEnds) {
  auto tally = std::make_shared<Tally>();
  // Through the gzip wrapper, as the panel's routes may be: a stream still leaves uncompressed.
  TestServer srv(WithGzip(liveEvery(tally, 20ms, 3)));
  auto c = srv.Client();
  ASSERT_TRUE(c.SendRaw("GET /live HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
  HttpResponse head = c.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(head.HasHeader("Content-Encoding"));
  EXPECT_FALSE(head.HasHeader("Content-Length"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.ReadChunk(), "event: ringkasan\ndata: " + std::to_string(i) + "\n\n");
  EXPECT_EQ(c.ReadChunk(), std::nullopt) << "the body ends cleanly";
  EXPECT_EQ(c.Get("/again").body, "ok") << "and the connection carries on";

  // A HEAD gets the head alone and no stream.
  HttpResponse h = c.Request("HEAD", "/live");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(c.Get("/again").body, "ok");
}

TEST(Stream, FirstPartComesAtOnceAndTheStreamEndsWhenItsClientLeaves) {
  auto tally = std::make_shared<Tally>();
  std::weak_ptr<int> alive = tally->alive;
  TestServer srv(liveEvery(tally, 30ms));
  {
    auto c = srv.Client();
    c.SetTimeout(5s);
    ASSERT_TRUE(c.SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(c.ReadHead().status, 200);
    EXPECT_EQ(c.ReadChunk(), "event: ringkasan\ndata: 0\n\n");
    EXPECT_EQ(c.ReadChunk(), "event: ringkasan\ndata: 1\n\n");
  }
  tally->alive.reset();
  EXPECT_TRUE(eventually([&] { return alive.expired(); })) << "the engine lets go of the producer";
  const int after = tally->parts.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(tally->parts.load(), after) << "no part is produced for a client that left";
}

TEST(Stream, ShutdownEndsStreamsCleanlyAndAtOnce) {
  auto tally = std::make_shared<Tally>();
  TestServer srv(liveEvery(tally, 1h));  // only the server can end these
  std::vector<HttpClient> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(srv.Client());
    ASSERT_TRUE(live.back().SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(live.back().ReadHead().status, 200);
    ASSERT_EQ(live.back().ReadChunk(), "event: ringkasan\ndata: 0\n\n");
  }
  const auto start = std::chrono::steady_clock::now();
  auto st = srv.Shutdown(5s);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "streams do not wait for their tick";
  for (auto& c : live) {
    EXPECT_EQ(c.ReadChunk(), std::nullopt) << "the body is terminated";
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(Stream, AnHttp10ClientGetsTheStreamUntilTheConnectionCloses) {
  auto tally = std::make_shared<Tally>();
  TestServer srv(liveEvery(tally, 10ms, 2));
  auto c = srv.Client();
  ASSERT_TRUE(c.SendRaw("GET /live HTTP/1.0\r\n\r\n"));
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, "event: ringkasan\ndata: 0\n\nevent: ringkasan\ndata: 1\n\n");
}

// Hundreds of proctors' monitors open while students save answers: the streams add no thread,
// each keeps receiving its events, and the short requests are served beside them.
TEST(Stream, HundredsOfOpenStreamsHoldNoThreadAndEachKeepsReceiving) {
  constexpr int kStreams = 500;
  constexpr int kClients = 200;
  auto tally = std::make_shared<Tally>();
  ServerOptions o;
  o.workers = 4;
  TestServer srv(liveEvery(tally, 200ms), o);
  // Every worker has started: a first request has been served.
  ASSERT_EQ(srv.Client().Get("/warm").body, "ok");
  const int before = tavi::testing::ThreadCount();

  std::vector<HttpClient> streams;
  streams.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(srv.Client());
    streams.back().SetTimeout(kStreamPatience);
    ASSERT_TRUE(streams.back().SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(streams[i].ReadHead().status, 200) << i;
    ASSERT_EQ(streams[i].ReadChunk(), "event: ringkasan\ndata: 0\n\n") << i;
  }
  EXPECT_EQ(tavi::testing::ThreadCount(), before) << "open streams hold no thread";

  // The answer batches of 200 students, from a few client threads, while the streams run.
  std::atomic<int> saved{0};
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        std::vector<HttpClient> clients;
        for (int i = t; i < kClients; i += 4) clients.push_back(srv.Client());
        for (int round = 0; round < 5; ++round) {
          for (auto& c : clients) {
            if (c.Post("/answers", R"({"answers":[{"q":1,"v":"A"}]})").body == "ok") ++saved;
          }
        }
      });
    }
  }
  EXPECT_EQ(saved.load(), kClients * 5);

  // Every stream has gone on: two more events each, in order.
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(streams[i].ReadChunk(), "event: ringkasan\ndata: 1\n\n") << i;
    ASSERT_EQ(streams[i].ReadChunk(), "event: ringkasan\ndata: 2\n\n") << i;
  }
  EXPECT_EQ(tavi::testing::ThreadCount(), before) << "nor did they while they ran";
}

}  // namespace
}  // namespace tavi::http::testing
