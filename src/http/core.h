// State the Server shares with its connections (engine-private: only the engine's own files in
// src/http include this).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "http/request_reader.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace tavi::http::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

class Session;

// State shared by the server object and its sessions.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(o),
        bodyBudget(o.bodyBudget),
        pool(poolOptions(o)),
        acceptStrand(asio::make_strand(ioc)) {}

  // Workers first: a finished task may still hold a session or an executor for a moment, and
  // must let go of it while the I/O context exists. Then the context, whose destruction ends the
  // coroutines still suspended and with them their sessions.
  ~ServerCore() {
    pool.Stop();
    acceptor.reset();
  }

  static WorkerPoolOptions poolOptions(const ServerOptions& o) {
    WorkerPoolOptions p;
    p.threads = o.workers > 0 ? o.workers : std::max(16, 4 * static_cast<int>(std::thread::hardware_concurrency()));
    p.queueLimit = o.queueLimit;
    p.loginSlots = o.loginSlots > 0 ? o.loginSlots : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()) + 1);
    p.loginQueueLimit = o.loginQueueLimit;
    p.loginWait = o.loginWait;
    p.startSlots = o.startSlots > 0 ? o.startSlots : std::max(1, p.threads / 4);
    p.startQueueLimit = o.startQueueLimit;
    p.startWait = o.startWait;
    return p;
  }

  bool ShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }
  // False when the session's client address already holds as many connections as it may.
  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  std::vector<std::shared_ptr<Session>> Snapshot();
  asio::awaitable<void> AcceptLoop();
  // Closes up to `want` connections when descriptors run out, always from the client address
  // that holds the most; within it, idle ones first and event streams last.
  size_t Cull(size_t want);
  // Counts owned response bytes waiting to be sent; over the budget, drops stalled readers.
  void AddResponseBytes(int64_t n);
  void SubResponseBytes(int64_t n) { responseBytes.fetch_sub(n, std::memory_order_acq_rel); }

  Handler handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<std::string, size_t> perHost;  // connections by client address
  std::vector<std::function<void()>> onShutdown;
  bool serving = false;
  bool shutdownDone = false;
  std::atomic<bool> shuttingDown{false};

  BodyBudget bodyBudget;
  std::atomic<int64_t> responseBytes{0};
  std::atomic<int64_t> lastSweep{0};
  std::atomic<int64_t> lastAcceptLog{0};
  std::atomic<int64_t> lastCapLog{0};

  WorkerPool pool;
  // Declared after the members above, so it is destroyed before them; the handlers it drops
  // then may hold the last reference to a session, whose destruction needs none of them.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  int port = 0;
};

}  // namespace tavi::http::engine
