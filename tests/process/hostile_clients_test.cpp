// The server as a process under clients that are slow, broken or hostile, as an attacker on the
// school network would be and as honest phones on bad Wi-Fi sometimes are: nothing they send ends
// the process, stalls other clients, exhausts its descriptors or its memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A plain connected socket, closed with the object.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawConn(const RawConn&) = delete;
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes or `timeout` passes.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        if (closed) *closed = true;
        return out;
      }
      if (n < 0) {
        if (closed) *closed = errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

void raiseOwnFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

class HostileClients : public ::testing::Test {
 protected:
  // Starts the server; with `nofile` > 0 under that hard limit of open files, as on a machine
  // whose administrator never raised it.
  bool start(int nofile = 0) {
    port_ = freePort();
    testing::ProcessOptions o;
    std::vector<std::string> args = {"-addr", "127.0.0.1:" + std::to_string(port_), "-data", dir_.str() + "/data"};
    if (nofile > 0) {
      o.program = "/usr/bin/prlimit";
      o.args = {"--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), TAVI_BINARY};
      o.args.insert(o.args.end(), args.begin(), args.end());
    } else {
      o.program = TAVI_BINARY;
      o.args = args;
    }
    o.workDir = dir_.str();
    std::string error;
    if (!proc_.Start(o, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return proc_.WaitForOutput("TAVI CBT berjalan di", 60s);
  }

  // A fresh client's health check, answered within a generous time.
  int health(std::chrono::milliseconds timeout = 10s) {
    testing::HttpClient c(port_);
    c.SetTimeout(timeout);
    return c.Get("/api/health").status;
  }

  long residentKB() {
    std::ifstream in("/proc/" + std::to_string(proc_.Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  void expectNoSanitizerReport() {
    EXPECT_THAT(proc_.Stderr(), Not(HasSubstr("runtime error")));
    EXPECT_THAT(proc_.Stderr(), Not(HasSubstr("AddressSanitizer")));
  }

  testing::TempDir dir_;
  testing::Process proc_;
  int port_ = 0;
};

TEST_F(HostileClients, OversizedHeaderFieldsAndTrailersAnswer431AndTheServerGoesOn) {
  ASSERT_TRUE(start()) << proc_.Stderr();
  const std::string big(65534, 'v');
  const std::string huge(70000, 'n');
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"header value", "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"header name", "GET /api/health HTTP/1.1\r\nHost: x\r\n" + huge + ": v\r\n\r\n"},
      {"trailer", "POST /api/student/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "2\r\n{}\r\n0\r\nX-Trailer: " + huge + "\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.ok());
    c.Send(tc.request);
    bool closed = false;
    std::string answer = c.ReadUntilClosed(10s, &closed);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 431 "));
    EXPECT_TRUE(closed);
    EXPECT_EQ(health(), 200);
  }
  expectNoSanitizerReport();
}

TEST_F(HostileClients, SlowBodySendersCostNoWorkerAndAreCutWithoutAnAnswer) {
  ASSERT_TRUE(start()) << proc_.Stderr();
  // Eight senders, twice the workers of a small machine, each far below the minimum body rate.
  std::vector<RawConn> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(port_);
    ASSERT_TRUE(slow.back().ok());
    slow.back().Send("POST /api/student/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 1000\r\n\r\n{\"no");
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    while (!stop) {
      for (auto& c : slow) c.Send("x");
      for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile everybody else is served as usual.
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(health(5s), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    std::this_thread::sleep_for(200ms);
  }
  // A body that moves slower than the minimum rate is cut by closing, without an answer: the
  // student app treats that as a lost network and retries.
  for (auto& c : slow) {
    bool closed = false;
    std::string answer = c.ReadUntilClosed(20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
  }
  stop = true;
  dribble.join();
  EXPECT_EQ(health(), 200);
  expectNoSanitizerReport();
}

TEST_F(HostileClients, TwoThousandIdleConnectionsUnderALowDescriptorLimitLeaveRoomForNewClients) {
  raiseOwnFileLimit();
  ASSERT_TRUE(start(256)) << proc_.Stderr();
  std::vector<RawConn> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(port_);
    if (!idle.back().ok()) break;
  }
  EXPECT_GT(idle.size(), 1000u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(health(15s), 200);
  EXPECT_TRUE(proc_.WaitForOutput("Accept error", 5s));
  expectNoSanitizerReport();
}

// Keep-alive clients that read their answers and leave at once, while the server runs short of
// descriptors: connections end from every side while others are culled. This once destroyed a
// session inside its own code.
TEST_F(HostileClients, KeepAliveClientsLeavingTogetherUnderALowDescriptorLimit) {
  raiseOwnFileLimit();
  ASSERT_TRUE(start(256)) << proc_.Stderr();
  for (int round = 0; round < 3; ++round) {
    std::vector<testing::HttpClient> clients;
    std::vector<std::thread> threads;
    clients.reserve(400);
    for (int i = 0; i < 400; ++i) {
      clients.emplace_back(port_);
      clients.back().SetTimeout(5s);
    }
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < clients.size(); i += 8) (void)clients[i].Get("/api/health");
      });
    }
    for (auto& th : threads) th.join();
    clients.clear();  // every connection closes at once
  }
  EXPECT_EQ(health(), 200);
  expectNoSanitizerReport();
}

TEST_F(HostileClients, ClientsThatNeverReadALargeFileDoNotGrowMemory) {
  raiseOwnFileLimit();
  ASSERT_TRUE(start()) << proc_.Stderr();
  // The largest script of the staff panel (the first page of a fresh server).
  testing::HttpClient page(port_);
  auto index = page.Get("/panel.html");
  ASSERT_EQ(index.status, 200);
  std::string path = "/panel.html";
  size_t best = 0;
  const std::string& body = index.body;
  for (size_t at = body.find("/assets/"); at != std::string::npos; at = body.find("/assets/", at + 1)) {
    size_t end = body.find_first_of("\"' >", at);
    std::string candidate = body.substr(at, end - at);
    if (!candidate.ends_with(".js")) continue;
    auto r = page.Get(candidate);
    if (r.status == 200 && r.body.size() > best) {
      best = r.body.size();
      path = candidate;
    }
  }
  ASSERT_GT(best, 50'000u) << "no script of some size in the built client";

  const long before = residentKB();
  std::vector<RawConn> readers;
  for (int i = 0; i < 1500; ++i) {
    readers.emplace_back(port_);
    if (!readers.back().ok()) break;
    // Uncompressed, so each answer is the whole file, and never read.
    readers.back().Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(health(), 200);
  const long during = residentKB();
  // One copy per connection would be 1,500 × the file (hundreds of megabytes); the shared bytes
  // cost nothing per reader but the connection itself.
  EXPECT_LT(during - before, 64 * 1024) << "resident KB before " << before << ", during " << during;
  readers.clear();
  EXPECT_EQ(health(), 200);
  expectNoSanitizerReport();
}

}  // namespace
}  // namespace tavi
