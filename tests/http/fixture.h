// A real server on 127.0.0.1 with a free port, serving on its own thread for one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "http/server.h"
#include "support/http_client.h"

namespace tavi::http::testing {

using tavi::testing::HeaderList;
using tavi::testing::HttpClient;
using tavi::testing::HttpResponse;

// Gives each test a live server on 127.0.0.1. Construction starts listening and then serving on a
// thread of its own. Shutdown, or the destructor, stops the server and joins that thread.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions options = {}) : server_(std::move(h), options) {
    // Port 0 lets the kernel pick a free port, which Port() and Client() read back. A failed
    // Listen fails the test, but the serving thread is still started.
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().text();
    // The status Serve returns is kept in served_, so Served() reports it after Shutdown has
    // joined the thread.
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~TestServer() { (void)Shutdown(std::chrono::seconds(10)); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The server is told to stop before the join, so Serve can return. After one call the thread is
  // no longer joinable, so a second call, such as the destructor's, returns an empty Status.
  Status Shutdown(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return {};
    auto st = server_.Shutdown(timeout);
    thread_.join();
    return st;
  }

  int Port() const { return server_.Port(); }
  HttpClient Client() const { return HttpClient(server_.Port()); }
  Server& server() { return server_; }
  const Status& Served() const { return served_; }

 private:
  Server server_;
  std::thread thread_;
  Status served_;
};

// A handler that answers with a fixed text.
inline Handler Text(std::string text, int status = 200) {
  // The text is moved into the lambda, so the handler owns it. The header is set before
  // WriteHeader so that it goes out with the status.
  return [text = std::move(text), status](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(text);
  };
}

}  // namespace tavi::http::testing
