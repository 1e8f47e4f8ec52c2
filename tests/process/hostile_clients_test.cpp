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

#include <boost/json/parse.hpp>

#include "question/image_files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;


// A plain connected socket, closed with the object; from `source` when given (all of 127/8 is
// this machine, so one test plays several client addresses).
class RawConn {
 public:
  explicit RawConn(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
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
    port_ = testing::FreePort();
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

  testing::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                             const std::string& token = {}, const char* source = nullptr) {
    testing::HttpClient c(port_);
    c.SetTimeout(20s);
    if (source != nullptr) c.SetSourceAddress(source);
    testing::HeaderList h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return c.Request(method, target, body, h);
  }
  static std::string field(const testing::HttpResponse& r, const char* key) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains(key) || !v.as_object().at(key).is_string()) return {};
    return std::string(v.as_object().at(key).as_string());
  }

  // The school the normal clients belong to: the administrator of the first setup, a teacher and
  // a student, each logged in.
  bool enrol() {
    auto setup = call("POST", "/api/setup",
                      R"({"school_name":"SMP Negeri 1","mode":"lan","server_url":"127.0.0.1","admin_username":"admin",)"
                      R"("admin_name":"Pak Admin","admin_password":"rahasia123","zone":"WIB"})");
    admin_ = field(call("POST", "/api/panel/login", R"({"username":"admin","password":"rahasia123"})"), "token");
    guruPassword_ = field(call("POST", "/api/panel/admin/staff", R"({"username":"guru1","name":"Bu Guru","roles":["guru"]})",
                               admin_),
                          "password");
    guru_ = field(call("POST", "/api/panel/login", R"({"username":"guru1","password":")" + guruPassword_ + "\"}"), "token");
    auto created = call("POST", "/api/panel/admin/students",
                        R"({"participant_no":"1001","name":"Siti","class_name":"9A","password":"kunci1"})", admin_);
    student_ = field(call("POST", "/api/student/login", R"({"participant_no":"1001","password":"kunci1"})"), "token");
    EXPECT_EQ(setup.status, 200) << setup.body;
    EXPECT_EQ(created.status, 200) << created.body;
    return !admin_.empty() && !guru_.empty() && !student_.empty();
  }

  // What the rest of the school meets meanwhile: a new client is served, and a student's write
  // (the heartbeat that carries the exam's state) succeeds.
  void expectNormalClientsServed() {
    EXPECT_EQ(health(20s), 200);
    auto beat = call("POST", "/api/student/heartbeat", R"({"pending":0,"attempt_id":0})", student_);
    EXPECT_EQ(beat.status, 200) << beat.body;
  }

  std::string admin_, guru_, guruPassword_, student_;

  testing::TempDir dir_;
  testing::Process proc_;
  int port_ = 0;
};

// A health check whose whole header (request line, fields, the empty line) is `size` bytes.
std::string healthOfSize(size_t size) {
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
  return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
}

TEST_F(HostileClients, OversizedHeaderFieldsAndTrailersAnswer431AndTheServerGoesOn) {
  ASSERT_TRUE(start()) << proc_.Stderr();
  const std::string big(65534, 'v');
  const std::string huge(70000, 'n');
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"header value", "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "431"},
      {"header name", "GET /api/health HTTP/1.1\r\nHost: x\r\n" + huge + ": v\r\n\r\n", "431"},
      {"trailer", "POST /api/student/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "2\r\n{}\r\n0\r\nX-Trailer: " + huge + "\r\n\r\n", "431"},
      // The whole header's limit is 64 KiB to the byte.
      {"whole header of 64 KiB", healthOfSize(65536), "200"},
      {"whole header one byte over", healthOfSize(65537), "431"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.ok());
    c.Send(tc.request);
    bool closed = false;
    std::string answer = c.ReadUntilClosed(10s, &closed);
    EXPECT_THAT(answer, HasSubstr(std::string("HTTP/1.1 ") + tc.status + " "));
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

// Strangers announcing 16 MiB uploads on the largest route are answered from their header: none
// of their bodies is read or counted. A teacher's machine trickling four such uploads holds what
// it sent, within its address's share, and a deadline that follows the body's size. Meanwhile
// every write of the students goes through.
TEST_F(HostileClients, HugeUploadsThatTrickleCannotRefuseTheWritesOfOthers) {
  ASSERT_TRUE(start()) << proc_.Stderr();
  ASSERT_TRUE(enrol());
  const long before = residentKB();
  const std::string batch =
      "POST /api/panel/guru/questions/batch HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 16777216\r\n";
  for (int i = 0; i < 4; ++i) {
    RawConn stranger(port_);
    ASSERT_TRUE(stranger.ok());
    stranger.Send(batch + "\r\n" + std::string(1100, '['));
    bool closed = false;
    std::string answer = stranger.ReadUntilClosed(20s, &closed);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 401 "));
    EXPECT_THAT(answer, HasSubstr("perlu_login"));
    EXPECT_TRUE(closed);
  }
  std::vector<RawConn> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.emplace_back(port_, "127.0.0.2");
    ASSERT_TRUE(uploads.back().ok());
    uploads.back().Send(batch + "Authorization: Bearer " + guru_ + "\r\n\r\n" + std::string(1100, '['));
  }
  for (int round = 0; round < 4; ++round) {
    expectNormalClientsServed();
    for (auto& u : uploads) EXPECT_TRUE(u.Send(std::string(1100, '[')));
    std::this_thread::sleep_for(1s);
  }
  const long during = residentKB();
  EXPECT_LT(during - before, 64 * 1024) << "resident KB before " << before << ", during " << during;
  expectNoSanitizerReport();
}

// With the open-file limit at 1,024, one machine opens 1,100 connections that send login bodies
// just above the minimum rate: none is idle, yet new clients are served, because the connections
// of the address holding the most are closed whatever they are doing.
TEST_F(HostileClients, SlowSendersHoldingEveryDescriptorGiveWayToNewClients) {
  raiseOwnFileLimit();
  ASSERT_TRUE(start(1024)) << proc_.Stderr();
  ASSERT_TRUE(enrol());
  const long before = residentKB();
  const std::string login =
      "POST /api/student/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 60000\r\n\r\n{\"participant_no\":\"";
  std::vector<RawConn> slow;
  slow.reserve(1100);
  for (int i = 0; i < 1100; ++i) {
    slow.emplace_back(port_, "127.0.0.2");
    if (!slow.back().ok()) {
      slow.pop_back();
      break;
    }
    slow.back().Send(login + std::string(1030, '1'));
  }
  EXPECT_GT(slow.size(), 1024u);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c.Send(std::string(1030, '1'));
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 6; ++i) expectNormalClientsServed();
  EXPECT_TRUE(proc_.WaitForOutput("connections closed from the addresses holding the most", 10s));
  const long during = residentKB();
  stop = true;
  trickle.join();
  EXPECT_LT(during - before, 64 * 1024) << "resident KB before " << before << ", during " << during;
  expectNoSanitizerReport();
}

// 1,500 clients ask for an uploaded picture of 297 KB and never read: the server keeps no buffer
// per reader (the kernel sends the file from its cache, into a capped send buffer), and the rest
// of the school is served.
TEST_F(HostileClients, ClientsThatNeverReadAPictureDoNotGrowMemory) {
  raiseOwnFileLimit();
  ASSERT_TRUE(start()) << proc_.Stderr();
  ASSERT_TRUE(enrol());
  const std::string picture = testing::JpegFile(640, 480, 0, 297 * 1024);
  auto uploaded = call("POST", "/api/panel/guru/media?width=640&height=480", picture, guru_);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string hash = field(uploaded, "hash");
  ASSERT_FALSE(hash.empty()) << uploaded.body;

  const long before = residentKB();
  std::vector<RawConn> readers;
  for (int i = 0; i < 1500; ++i) {
    readers.emplace_back(port_, "127.0.0.2");
    if (!readers.back().ok()) break;
    readers.back().Send("GET /api/panel/guru/media/" + hash + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + guru_ +
                        "\r\n\r\n");
  }
  std::this_thread::sleep_for(3s);
  expectNormalClientsServed();
  const long during = residentKB();
  // A read buffer of the file per reader would be 1,500 x 256 KiB; a copy of it, 1,500 x 297 KB.
  EXPECT_LT(during - before, 64 * 1024) << "resident KB before " << before << ", during " << during;
  readers.clear();
  expectNormalClientsServed();
  expectNoSanitizerReport();
}

// One machine tries made-up staff names on 32 connections at once. After a few different names
// the address waits, for every name: the password checks it gets are few, a student logs in as
// usual meanwhile, and the answers for a real name and a made-up one stay the same.
TEST_F(HostileClients, GuessingStaffNamesIsThrottledWithoutTellingWhichNamesExist) {
  ASSERT_TRUE(start()) << proc_.Stderr();
  ASSERT_TRUE(enrol());
  // Before any wait: a real name with a wrong password and a made-up name read the same.
  auto real = call("POST", "/api/panel/login", R"({"username":"guru1","password":"salah"})", {}, "127.0.0.3");
  auto madeUp = call("POST", "/api/panel/login", R"({"username":"guru9","password":"salah"})", {}, "127.0.0.3");
  EXPECT_EQ(real.status, 401);
  EXPECT_EQ(real.body, madeUp.body);

  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, waited{0}, other{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 32; ++t) {
    guessers.emplace_back([&, t] {
      testing::HttpClient c(port_);
      c.SetTimeout(30s);
      c.SetSourceAddress("127.0.0.2");
      for (int i = 0; !stop; ++i) {
        auto r = c.Post("/api/panel/login",
                        R"({"username":"tebak)" + std::to_string(t) + "x" + std::to_string(i) + R"(","password":"x"})");
        (r.status == 401 ? checked : r.status == 429 ? waited : other)++;
        if (r.status == 0) c.Close();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call("POST", "/api/student/logout", "", student_).status, 200);
    auto in = call("POST", "/api/student/login", R"({"participant_no":"1001","password":"kunci1"})");
    EXPECT_EQ(in.status, 200) << in.body;
    student_ = field(in, "token");
    expectNormalClientsServed();
    std::this_thread::sleep_for(500ms);
  }
  // Now waiting: the right password of a real name and a made-up name get the same answer.
  auto realWaits = call("POST", "/api/panel/login", R"({"username":"guru1","password":")" + guruPassword_ + "\"}",
                        {}, "127.0.0.2");
  auto madeUpWaits = call("POST", "/api/panel/login", R"({"username":"guru9","password":"x"})", {}, "127.0.0.2");
  stop = true;
  for (auto& g : guessers) g.join();
  EXPECT_EQ(realWaits.status, 429);
  EXPECT_EQ(madeUpWaits.status, 429);
  // The same words; only the seconds left may have ticked between the two.
  auto words = [](std::string body) {
    std::erase_if(body, [](char c) { return c >= '0' && c <= '9'; });
    return body;
  };
  EXPECT_EQ(words(realWaits.body), words(madeUpWaits.body));
  EXPECT_THAT(realWaits.body, HasSubstr("terlalu_sering"));
  // Ten different names, then one at a time: the guesses checked stay few.
  EXPECT_LE(checked.load(), 10) << waited << " refused";
  EXPECT_GT(waited.load(), 0);
  EXPECT_EQ(other.load(), 0);
  expectNoSanitizerReport();
}

}  // namespace
}  // namespace tavi
