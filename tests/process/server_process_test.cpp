// The server as a running process: it owns its data folder, announces itself in tavi.run, and
// stops cleanly on Ctrl+C and on the termination signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// A listening socket on a free loopback port, held for as long as the object lives.
class PortHolder {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port; getsockname then reads back which
  // one it chose, because the zeroed sin_port asked for any port.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  // Closing early frees the port while port() still reports it. The destructor calls this too, and
  // setting fd_ to -1 keeps a second call from closing again.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The holder is destroyed on return, so the port is closed and free for the server to bind. A test
// that needs the port kept busy holds a PortHolder instead.
int freePort() {
  PortHolder p;
  return p.port();
}

// Reads the whole file into a string. A missing file gives an empty string, so the substring
// checks that follow fail instead of the test crashing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerProcess : public ::testing::Test {
 protected:
  // The binary runs with the temp dir as its working directory, so a data path is resolved there.
  testing::ProcessOptions options(int port, const std::string& data) {
    testing::ProcessOptions o;
    o.program = TAVI_BINARY;
    o.args = {"-addr", "127.0.0.1:" + std::to_string(port), "-data", data};
    o.workDir = dir_.str();
    return o;
  }
  // Returns true only once the server has printed its startup line within 60 seconds. A failed
  // launch adds a test failure with the error text, and the false result lets ASSERT_TRUE stop the
  // test.
  bool start(testing::Process& p, int port, const std::string& data) {
    std::string error;
    if (!p.Start(options(port, data), &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return p.WaitForOutput("TAVI CBT berjalan di", std::chrono::seconds(60));
  }
  testing::TempDir dir_;
};

TEST_F(ServerProcess, StopsCleanlyOnInterruptAndTermination) {
  // Each signal gets its own data folder, named by the signal number, and a fresh port, so the
  // second round never sees the first round's run file.
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string data = (dir_ / ("data" + std::to_string(sig))).string();
    const int port = freePort();
    testing::Process p;
    ASSERT_TRUE(start(p, port, data)) << p.Stderr();

    // The run file is read right after the startup line, so it must already exist then and hold
    // this address and this process's pid.
    const std::string run = readFile(fs::path(data) / "tavi.run");
    EXPECT_THAT(run, HasSubstr("\"addr\":\"127.0.0.1:" + std::to_string(port) + "\""));
    EXPECT_THAT(run, HasSubstr("\"pid\":" + std::to_string(p.Pid())));
    testing::HttpClient c(port);
    EXPECT_EQ(c.Get("/api/health").status, 200);

    // After the signal the process must exit 0 within 60 seconds. Its stderr must show the
    // shutdown start and end with the end as the last line, and the run file must be gone.
    p.Signal(sig);
    auto r = p.Wait(std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(" mematikan server...\n"));
    EXPECT_THAT(r.err, EndsWith(" server berhenti\n"));
    EXPECT_FALSE(fs::exists(fs::path(data) / "tavi.run"));
  }
}

// taken keeps the port bound for the whole test, so the server cannot listen. It must exit 1 with
// the port hint and leave no run file behind.
TEST_F(ServerProcess, PortInUseGivesTheHint) {
  PortHolder taken;
  testing::Process p;
  ASSERT_TRUE(p.Start(options(taken.port(), (dir_ / "data").string())));
  auto r = p.Wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 1);
  const std::string port = std::to_string(taken.port());
  EXPECT_THAT(r.err, HasSubstr("gagal membuka 127.0.0.1:" + port + ": "));
  EXPECT_THAT(r.err, HasSubstr("Port " + port + " sedang dipakai program lain"));
  EXPECT_THAT(r.err, HasSubstr("tavi -addr :8080"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "tavi.run"));
}

// The first server keeps running while a second one is started on the same data folder with a
// different port. The second must exit 1 and name the first one's address and pid.
TEST_F(ServerProcess, SecondServerOnTheSameDataFolderIsRefused) {
  const std::string data = (dir_ / "data").string();
  const int port = freePort();
  testing::Process first;
  ASSERT_TRUE(start(first, port, data)) << first.Stderr();
  const std::string run = readFile(fs::path(data) / "tavi.run");

  testing::Process second;
  ASSERT_TRUE(second.Start(options(freePort(), data)));
  auto r = second.Wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("sedang dipakai server TAVI CBT lain (di 127.0.0.1:" + std::to_string(port) +
                               ", proses " + std::to_string(first.Pid()) + ")"));
  // The first server and its run file are untouched.
  EXPECT_EQ(readFile(fs::path(data) / "tavi.run"), run);
  testing::HttpClient c(port);
  EXPECT_EQ(c.Get("/api/health").status, 200);

  // SIGTERM stops the first server so no process outlives the test. Exit 0 shows the refused
  // second start did not spoil its shutdown.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(std::chrono::seconds(60)).exitCode, 0);
}

}  // namespace
}  // namespace tavi
