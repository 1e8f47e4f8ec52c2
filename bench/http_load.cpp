// http_load: holds N idle keep-alive connections (phones between heartbeats) while C clients
// send one GET route as fast as it answers, then reports throughput and latency percentiles.
//
//   http_load -url http://127.0.0.1:8080/api/student/me -H "Authorization: Bearer <token>"
//             -idle 1000 -c 16 -d 10
//   http_load -serve 127.0.0.1:8089 [-workers 8]    a server with one trivial route,
//                                                   GET /api/student/me, to measure the engine
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "load_common.h"
#include "http/server.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavi::testing::HeaderList;
using tavi::testing::HttpClient;

struct Options {
  std::string url = "http://127.0.0.1:8080/api/student/me";
  HeaderList headers;
  int idle = 1000;
  int clients = 16;
  int seconds = 10;
  std::string serve;
  int workers = 0;
};

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr,
               "%s\nusage: http_load [-url URL] [-H 'Name: value']... [-idle N] [-c C] [-d SECONDS]\n"
               "       http_load -serve ADDR [-workers N]\n",
               msg);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    std::string value;
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage(("flag needs an argument: " + a).c_str());
    }
    if (a == "-url") {
      o.url = value;
    } else if (a == "-H") {
      auto colon = value.find(':');
      if (colon == std::string::npos) usage("a header is 'Name: value'");
      std::string v = value.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      o.headers.emplace_back(value.substr(0, colon), v);
    } else if (a == "-idle") {
      o.idle = std::stoi(value);
    } else if (a == "-c") {
      o.clients = std::stoi(value);
    } else if (a == "-d") {
      o.seconds = std::stoi(value);
    } else if (a == "-serve") {
      o.serve = value;
    } else if (a == "-workers") {
      o.workers = std::stoi(value);
    } else {
      usage(("flag provided but not defined: " + a).c_str());
    }
  }
  return o;
}

int serve(const Options& o) {
  // SIGINT and SIGTERM are taken by sigwait below, in this thread, not by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tavi::http::Router r;
  r.Handle("GET", "/api/student/me", [](tavi::http::Request&, tavi::http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Write(R"({"id":42,"no_peserta":"2526-001","nama":"Siti Aminah","kelas":"XII IPA 1"})" "\n");
  });
  tavi::http::ServerOptions so;
  so.workers = o.workers;
  tavi::http::Server s(r.AsHandler(), so);
  if (auto st = s.Listen(o.serve); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("serving GET /api/student/me on port %d with %d workers; Ctrl+C stops\n", s.Port(),
              s.Workers());
  std::fflush(stdout);
  std::thread serving([&] { (void)s.Serve(); });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  auto t0 = Clock::now();
  auto st = s.Shutdown(std::chrono::seconds(10));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  serving.join();
  std::printf("stopped in %.1f ms%s%s\n", ms, st ? "" : ": ", st ? "" : st.error().text().c_str());
  return 0;
}

int load(const Options& o) {
  tavi::bench::Target t = tavi::bench::ParseURL(o.url);
  std::printf("target %s:%d %s, %d idle connections, %d clients, %d s\n", t.host.c_str(), t.port,
              t.path.c_str(), o.idle, o.clients, o.seconds);

  // Idle connections: each makes one request (so the server sees a real kept-alive client,
  // past the read-header timeout of a new connection) and then stays silent. On loopback each
  // comes from its own address (127.10.x.y), as the phones of a school do: one address holding
  // them all would meet the server's cap of connections per address.
  std::vector<HttpClient> idle;
  idle.reserve(static_cast<size_t>(o.idle));
  int idleFailed = 0;
  const bool loopback = t.host == "127.0.0.1" || t.host == "localhost";
  for (int i = 0; i < o.idle; ++i) {
    idle.emplace_back(t.port, t.host);
    if (loopback) {
      char ip[32];
      std::snprintf(ip, sizeof ip, "127.%d.%d.%d", 10 + i / 62500, (i / 250) % 250, i % 250 + 1);
      idle.back().SetSourceAddress(ip);
    }
    if (idle.back().Get(t.path, o.headers).status != 200) ++idleFailed;
  }
  if (idleFailed > 0) std::printf("warning: %d idle connections failed their first request\n", idleFailed);

  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(o.clients));
  std::vector<long> errors(static_cast<size_t>(o.clients), 0);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      HttpClient client(t.port, t.host);
      auto& lat = latencies[static_cast<size_t>(c)];
      lat.reserve(1 << 20);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        auto r = client.Get(t.path, o.headers);
        auto t1 = Clock::now();
        if (r.status != 200) {
          ++errors[static_cast<size_t>(c)];
          client.Close();
          continue;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long errs = 0;
  for (size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    errs += errors[i];
  }
  std::sort(all.begin(), all.end());

  // An idle connection still open: a peek finds nothing to read and no end of stream.
  int stillOpen = 0;
  for (auto& conn : idle) {
    char ch;
    if (conn.fd() >= 0 && ::recv(conn.fd(), &ch, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++stillOpen;
    }
  }

  std::printf("requests   %zu ok, %ld errors in %.1f s\n", all.size(), errs, elapsed);
  std::printf("throughput %.0f requests/s\n", static_cast<double>(all.size()) / elapsed);
  std::printf("latency    p50 %.0f us, p90 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
              tavi::bench::Percentile(all, 50), tavi::bench::Percentile(all, 90), tavi::bench::Percentile(all, 99),
              tavi::bench::Percentile(all, 99.9), all.empty() ? 0.0 : all.back());
  std::printf("idle       %d of %d connections still open\n", stillOpen, o.idle);
  return errs == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  tavi::bench::RaiseFileLimit();
  if (!o.serve.empty()) return serve(o);
  return load(o);
}
