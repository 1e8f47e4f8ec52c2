// The connection engine: timeouts, streaming, shutdown, idle connections, overload, limits per
// client address, listening.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "http/serve.h"
#include "support/temp_dir.h"

namespace tavi::http::testing {
namespace {

using namespace std::chrono_literals;

// Guards against hangs only; a working server is far quicker.
constexpr auto kPatience = 10s;

TEST(Server, DropsClientsThatDoNotFinishTheirHeader) {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  TestServer srv(Text("ok"), o);

  auto silent = srv.Client();
  ASSERT_TRUE(silent.Connect());
  auto slow = srv.Client();
  ASSERT_TRUE(slow.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(slow.WaitClosed());

  // A kept-alive connection may idle longer than the header timeout: the clock starts with
  // the next request's first byte.
  auto kept = srv.Client();
  EXPECT_EQ(kept.Get("/").status, 200);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(kept.Get("/").status, 200);
}

// A GET whose whole header (request line, fields, the empty line) is `size` bytes, with a target
// of `target` bytes.
std::string headerOfSize(size_t size, size_t target = 1) {
  const std::string head = "GET /" + std::string(target - 1, 't') + " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
}

TEST(Server, MalformedAndOversizedHeaders) {
  ServerOptions o;
  o.maxHeaderBytes = 2048;
  TestServer srv(Text("ok"), o);
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       431},
      // The limit is the whole header's, to the byte, however it is split between the request
      // line and the fields.
      {"whole header at the limit", headerOfSize(2048), 200},
      {"one byte over", headerOfSize(2049), 431},
      {"long target, at the limit", headerOfSize(2048, 1500), 200},
      {"long target, one byte over", headerOfSize(2049, 1500), 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = srv.Client();
    ASSERT_TRUE(c.SendRaw(tc.raw));
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(c.Get("/").status, 200) << "the connection goes on";
    } else {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(Server, HandlerExceptionBecomes500) {
  TestServer srv([](Request& r, ResponseWriter& w) {
    if (r.Path() == "/boom") throw std::runtime_error("boom");
    w.Write("fine");
  });
  auto c = srv.Client();
  EXPECT_EQ(c.Get("/boom").status, 500);
  auto again = srv.Client();
  EXPECT_EQ(again.Get("/").body, "fine");
}

TEST(Server, FlushStreamsEventByEvent) {
  std::promise<void> secondMayGo;
  auto gate = secondMayGo.get_future().share();
  TestServer srv([gate](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("event: ringkasan\ndata: 1\n\n");
    w.Flush();
    gate.wait();
    w.Write("event: ringkasan\ndata: 2\n\n");
    w.Flush();
  });
  auto c = srv.Client();
  ASSERT_TRUE(c.SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  HttpResponse head = c.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  // The first event is here while the handler still waits to write the second.
  EXPECT_EQ(c.ReadChunk(), "event: ringkasan\ndata: 1\n\n");
  secondMayGo.set_value();
  EXPECT_EQ(c.ReadChunk(), "event: ringkasan\ndata: 2\n\n");
  EXPECT_EQ(c.ReadChunk(), std::nullopt);
  EXPECT_EQ(c.Get("/again").status, 200) << "keep-alive after a stream";
}

// A live-monitor style stream: on its own thread, one event per tick until the client leaves.
// Several streams may share one probe; the first to end reports.
struct StreamProbe {
  std::promise<int> ended;
  std::atomic<bool> reported{false};
  std::atomic<bool> closedSeen{false};
};

Handler streamUntilGone(std::shared_ptr<StreamProbe> probe, std::chrono::milliseconds tick) {
  return [probe, tick](Request& r, ResponseWriter& w) {
    if (r.Path() != "/live") {
      w.Write("quick");
      return;
    }
    r.ReleaseWorker();
    w.Header().Set("Content-Type", "text/event-stream");
    int events = 0;
    for (;;) {
      w.Write("data: " + std::to_string(events++) + "\n\n");
      w.Flush();
      if (w.Closed() || !r.WaitFor(tick)) break;
    }
    if (probe->reported.exchange(true)) return;
    probe->closedSeen = w.Closed();
    probe->ended.set_value(events);
  };
}

TEST(Server, StreamEndsWhenTheClientLeaves) {
  auto probe = std::make_shared<StreamProbe>();
  auto ended = probe->ended.get_future();
  TestServer srv(streamUntilGone(probe, 1h));  // only a departure can end the wait
  {
    auto c = srv.Client();
    ASSERT_TRUE(c.SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(c.ReadHead().status, 200);
    EXPECT_EQ(c.ReadChunk(), "data: 0\n\n");
  }
  ASSERT_EQ(ended.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(ended.get(), 1);
  EXPECT_TRUE(probe->closedSeen);
}

TEST(Server, ReleasedStreamsDoNotStarveTheWorkers) {
  auto probe = std::make_shared<StreamProbe>();
  ServerOptions o;
  o.workers = 1;
  TestServer srv(streamUntilGone(probe, 1h), o);
  std::vector<HttpClient> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(srv.Client());
    ASSERT_TRUE(streams.back().SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(streams.back().ReadHead().status, 200);
  }
  auto c = srv.Client();
  EXPECT_EQ(c.Get("/quick").body, "quick");
}

TEST(Server, IdleKeepAliveConnectionsHoldNoWorker) {
  ServerOptions o;
  o.workers = 2;
  TestServer srv(Text("pong"), o);
  std::vector<HttpClient> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(srv.Client());
    ASSERT_EQ(idle.back().Get("/ping").status, 200) << i;
  }
  auto c = srv.Client();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Get("/ping").body, "pong");
  // And every idle one is still good for another request.
  for (auto& conn : idle) EXPECT_EQ(conn.Get("/ping").body, "pong");
}

TEST(Server, ShutdownWaitsForRunningRequests) {
  std::promise<void> entered, release;
  auto releaseGate = release.get_future().share();
  TestServer srv([&entered, releaseGate](Request& r, ResponseWriter& w) {
    if (r.Path() == "/slow") {
      entered.set_value();
      releaseGate.wait();
    }
    w.Write("done " + r.Path());
  });
  std::atomic<int> hooks{0};
  srv.server().RegisterOnShutdown([&] { ++hooks; });

  auto idle = srv.Client();
  ASSERT_EQ(idle.Get("/warm").status, 200);
  auto busy = srv.Client();
  ASSERT_TRUE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] { return srv.Shutdown(10s); });
  EXPECT_TRUE(idle.WaitClosed()) << "idle connections close at once";
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout) << "a request still runs";
  release.set_value();
  HttpResponse r = busy.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().has_value());
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_TRUE(Is(srv.Served().error(), ErrServerClosed));
  EXPECT_FALSE(HttpClient(srv.Port()).Connect()) << "no longer accepting";
}

TEST(Server, ShutdownEndsStreamsAndCutsRequestsAtTheDeadline) {
  auto probe = std::make_shared<StreamProbe>();
  auto ended = probe->ended.get_future();
  std::atomic<bool> stuckReturned{false};
  std::promise<void> stuckEntered;
  auto streams = streamUntilGone(probe, 1h);
  TestServer srv([&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/stuck") {
      stuckEntered.set_value();
      r.WaitFor(1h);  // not a stream: it has sent nothing yet
      stuckReturned = true;
      w.Write("late");
      return;
    }
    streams(r, w);
  });
  auto live = srv.Client();
  ASSERT_TRUE(live.SendRaw("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(live.ReadHead().status, 200);
  ASSERT_EQ(live.ReadChunk(), "data: 0\n\n");
  auto stuck = srv.Client();
  ASSERT_TRUE(stuck.SendRaw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  stuckEntered.get_future().wait();

  auto st = srv.Shutdown(300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrShutdownTimeout)) << st.error().text();
  EXPECT_TRUE(stuckReturned) << "Shutdown returns only after the handlers";
  ASSERT_EQ(ended.wait_for(kPatience), std::future_status::ready);
  // The stream was ended by the server, cleanly: the body is terminated.
  EXPECT_EQ(live.ReadChunk(), std::nullopt);
  EXPECT_TRUE(stuck.WaitClosed());
}

// Route traits with `lane` at `path` and bodies up to 1 MiB.
std::function<RouteTraits(const Request&)> laneAt(std::string path, Lane lane) {
  return [path = std::move(path), lane](const Request& r) {
    RouteTraits t;
    t.bodyLimit = 1 << 20;
    if (r.Path() == path) t.lane = lane;
    return t;
  };
}
std::function<RouteTraits(const Request&)> loginLaneAt(std::string path) { return laneAt(std::move(path), Lane::Login); }

// A gate that handlers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Server, OverloadIsAnsweredAtOnceWithRetryAfter) {
  auto gate = std::make_shared<Gate>();
  ServerOptions o;
  o.workers = 2;
  o.queueLimit = 1;
  o.loginSlots = 1;
  o.loginWait = 200ms;
  o.bodyBudget = 1000;
  o.traits = loginLaneAt("/login");
  TestServer srv(
      [gate](Request& r, ResponseWriter& w) {
        if (r.Path() == "/block" || r.Path() == "/login") gate->Wait();
        w.Write("done " + r.Path());
      },
      o);

  // One login holds the only login slot; the next waits in its lane past the login wait and is
  // refused, while ordinary requests still find the other worker.
  // (A login always carries its credentials in a body.)
  const char* login = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  auto login1 = srv.Client();
  ASSERT_TRUE(login1.SendRaw(login));
  ASSERT_TRUE(gate->WaitForWaiting(1));
  auto login2 = srv.Client();
  ASSERT_TRUE(login2.SendRaw(login));
  EXPECT_EQ(srv.Client().Get("/quick").body, "done /quick") << "logins never take every worker";

  // The other worker blocked too, one request queued: the next one finds no room.
  auto block = srv.Client();
  ASSERT_TRUE(block.SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate->WaitForWaiting(2));
  auto queued = srv.Client();
  ASSERT_TRUE(queued.SendRaw("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
  HttpResponse refused;
  for (int i = 0; i < 50 && refused.status != 503; ++i) refused = srv.Client().Get("/refused");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "2");

  // A body larger than the room left in the budget of buffered bodies is refused.
  auto big = srv.Client();
  HttpResponse tooMuch = big.Post("/upload", std::string(2000, 'u'));
  EXPECT_EQ(tooMuch.status, 503);

  std::this_thread::sleep_for(300ms);  // the waiting login is now past its wait
  gate->Open();
  EXPECT_EQ(login1.ReadResponse().status, 200);
  EXPECT_EQ(login2.ReadResponse().status, 503);
  EXPECT_EQ(block.ReadResponse().body, "done /block");
  EXPECT_EQ(queued.ReadResponse().body, "done /queued");
}

// A login that has checked its password hands its slot to the next one while it writes its
// session, within a bound of workers; nothing else can give a slot away.
TEST(Server, ALoginPastItsPasswordCheckHandsItsSlotOn) {
  auto checking = std::make_shared<Gate>();
  auto writing = std::make_shared<Gate>();
  ServerOptions o;
  o.workers = 4;
  o.loginSlots = 1;
  o.traits = loginLaneAt("/login");
  TestServer srv(
      [checking, writing](Request& r, ResponseWriter& w) {
        if (r.Path() == "/other") {
          r.LeaveLoginLane();  // not a login: no slot to give, none taken from the count
        } else if (r.Query("checked") == "1") {
          r.LeaveLoginLane();
          r.LeaveLoginLane();  // a second call gives nothing more
          writing->Wait();
        } else {
          checking->Wait();
        }
        w.Write("done");
      },
      o);
  ASSERT_EQ(srv.Client().Get("/other").body, "done");

  auto send = [&](const char* target) {
    auto c = std::make_unique<HttpClient>(srv.Client());
    EXPECT_TRUE(c->SendRaw(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    return c;
  };
  auto waitingAt = [](Gate& g) {
    std::lock_guard lock(g.mu);
    return g.waiting;
  };
  // Still checking: the second login waits for the only slot.
  auto first = send("/login");
  auto second = send("/login");
  ASSERT_TRUE(checking->WaitForWaiting(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waitingAt(*checking), 1);
  checking->Open();
  EXPECT_EQ(first->ReadResponse().body, "done");
  EXPECT_EQ(second->ReadResponse().body, "done");

  // Past the check: two logins wait for the disk together on the one slot; a third waits until
  // one of them is done, as logins never hold more than half the workers.
  auto a = send("/login?checked=1");
  auto b = send("/login?checked=1");
  auto c = send("/login?checked=1");
  EXPECT_TRUE(writing->WaitForWaiting(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waitingAt(*writing), 2);
  EXPECT_EQ(srv.Client().Get("/other").body, "done") << "the other workers stay free";
  writing->Open();
  for (auto* client : {a.get(), b.get(), c.get()}) EXPECT_EQ(client->ReadResponse().body, "done");
}

// A guesser sending logins on many connections from one address takes every slot while alone,
// but a login from another address gets the next free slot instead of queueing behind it.
TEST(Server, OneAddressHoldsAtMostHalfTheLoginSlotsWhileOthersWait) {
  std::counting_semaphore<64> permits(0);
  std::atomic<int> held{0};
  ServerOptions o;
  o.workers = 6;
  o.loginSlots = 2;
  o.traits = loginLaneAt("/login");
  TestServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.Query("hold") == "1") {
          ++held;
          permits.acquire();
        }
        w.Write("done");
      },
      o);
  auto send = [&](const char* source, const char* target) {
    auto c = std::make_unique<HttpClient>(srv.Client());
    c->SetSourceAddress(source);
    EXPECT_TRUE(c->SendRaw(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    return c;
  };
  std::vector<std::unique_ptr<HttpClient>> guesses;
  for (int i = 0; i < 4; ++i) guesses.push_back(send("127.0.0.2", "/login?hold=1"));
  for (int i = 0; i < 500 && held < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held, 2) << "alone in the lane, one address has every slot";

  auto student = send("127.0.0.3", "/login");
  std::this_thread::sleep_for(100ms);  // the student's login waits in the lane
  permits.release(1);                  // one guess is done: its slot goes to the student
  EXPECT_EQ(student->ReadResponse().body, "done");
  permits.release(4);
  for (auto& g : guesses) EXPECT_EQ(g->ReadResponse().body, "done");
}

// A room starting together: starts hold at most their slots while the rest of the workers serve
// the students already working; a start that waited past its wait is answered busy (the device
// tries again) and the waiting ones run in turn as slots come free.
TEST(Server, StartsWaitInTheirOwnLaneAndLeaveWorkersToTheRest) {
  auto gate = std::make_shared<Gate>();
  ServerOptions o;
  o.workers = 4;
  o.startSlots = 2;
  o.startWait = 300ms;
  o.traits = laneAt("/start", Lane::Start);
  TestServer srv(
      [gate](Request& r, ResponseWriter& w) {
        if (r.Path() == "/start") gate->Wait();
        w.Write("done " + r.Path());
      },
      o);
  const char* start = "POST /start HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<HttpClient> starts;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(srv.Client());
    ASSERT_TRUE(starts.back().SendRaw(start));
  }
  ASSERT_TRUE(gate->WaitForWaiting(2));
  // Two starts hold their slots; the others wait in their lane, and saves still find workers.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(srv.Client().Post("/answers", "{}").body, "done /answers");
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->waiting, 2) << "no more starts than their slots at once";
  }
  std::this_thread::sleep_for(400ms);  // the three waiting starts are past their wait
  gate->Open();
  int done = 0, busy = 0;
  for (auto& c : starts) {
    HttpResponse r = c.ReadResponse();
    if (r.status == 200) ++done;
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(r.Header("Retry-After"), "2");
    }
  }
  EXPECT_EQ(done, 2);
  EXPECT_EQ(busy, 3);
  // Within its wait a start runs as soon as a slot is free.
  EXPECT_EQ(srv.Client().Post("/start", "{}").body, "done /start");
}

TEST(Server, ConnectionsPerAddressAreCapped) {
  ServerOptions o;
  o.maxConnsPerAddress = 3;
  TestServer srv(Text("ok"), o);
  auto from = [&](const char* source) {
    HttpClient c = srv.Client();
    c.SetSourceAddress(source);
    return c;
  };
  std::vector<HttpClient> lab;
  for (int i = 0; i < 3; ++i) {
    lab.push_back(from("127.0.0.2"));
    EXPECT_EQ(lab.back().Get("/").status, 200);
  }
  auto fourth = from("127.0.0.2");
  ASSERT_TRUE(fourth.Connect());
  EXPECT_TRUE(fourth.WaitClosed());
  EXPECT_EQ(from("127.0.0.3").Get("/").status, 200) << "other addresses are not held";

  // One leaves: a new connection from the address is served again.
  lab.pop_back();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(20ms);
    status = from("127.0.0.2").Get("/").status;
  }
  EXPECT_EQ(status, 200);
}

// A response larger than the kernel holds (each socket's send buffer is capped) waits for a
// reader that takes nothing no longer than the stall timeout: the connection is cut.
TEST(Server, AReaderThatTakesNothingMeetsTheStallTimeout) {
  tavi::testing::TempDir dir;
  const std::string path = (dir / "picture.bin").string();
  const std::string bytes(8 << 20, 'p');
  std::ofstream(path, std::ios::binary) << bytes;
  ServerOptions o;
  o.stallTimeout = 1s;
  TestServer srv([&](Request& r, ResponseWriter& w) { (void)ServeFileAs(r, w, "picture.bin", path); }, o);
  auto reader = srv.Client();
  ASSERT_TRUE(reader.SendRaw("GET /picture HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(3s);
  HttpResponse r = reader.ReadResponse();
  EXPECT_EQ(r.status, 0) << "cut, not whole";
  EXPECT_LT(r.body.size(), bytes.size() / 2);
  // Whoever reads gets the whole file.
  HttpResponse whole = srv.Client().Get("/picture");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes);
}

TEST(Server, EveryAnswerForbidsTypeSniffing) {
  TestServer srv(Text("plain"));
  EXPECT_EQ(srv.Client().Get("/").Header("X-Content-Type-Options"), "nosniff");
}

TEST(Server, ListenAddressesAndErrors) {
  Server first(Text("ok"));
  ASSERT_TRUE(first.Listen("127.0.0.1:0").has_value());
  int port = first.Port();
  EXPECT_GT(port, 0);

  Server second(Text("ok"));
  auto taken = second.Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().text().find("address already in use"), std::string::npos)
      << taken.error().text();
  EXPECT_NE(taken.error().text().find("127.0.0.1:" + std::to_string(port)), std::string::npos);

  for (const char* addr : {":0", "localhost:0", "0.0.0.0:0"}) {
    SCOPED_TRACE(addr);
    Server s(Text("served on " + std::string(addr)));
    ASSERT_TRUE(s.Listen(addr).has_value());
    std::thread t([&] { (void)s.Serve(); });
    HttpClient c(s.Port());
    EXPECT_EQ(c.Get("/").body, "served on " + std::string(addr));
    c.Close();
    EXPECT_TRUE(s.Shutdown(5s).has_value());
    t.join();
  }

  // IPv6 loopback, where the machine has it.
  Server v6(Text("v6"));
  if (auto st = v6.Listen("[::1]:0"); st) {
    std::thread t([&] { (void)v6.Serve(); });
    HttpClient c(v6.Port(), "::1");
    EXPECT_EQ(c.Get("/").body, "v6");
    c.Close();
    EXPECT_TRUE(v6.Shutdown(5s).has_value());
    t.join();
  }

  Server bad(Text("x"));
  auto noPort = bad.Listen("localhost");
  ASSERT_FALSE(noPort.has_value());
  EXPECT_NE(noPort.error().text().find("missing port"), std::string::npos);
  EXPECT_FALSE(bad.Serve().has_value());
}

}  // namespace
}  // namespace tavi::http::testing
