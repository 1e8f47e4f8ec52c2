// The HTTP/1.1 server: asynchronous connections on one or two I/O threads, handlers on a bounded
// worker pool. A connection that waits for its next request holds no thread, so thousands of
// phones may keep their connections open.
//
// Timeouts, all per connection:
//   - read-header timeout (10 s): a new connection must deliver a complete request header within
//     it; on a kept-alive connection the clock starts with the first byte of the next request.
//   - idle timeout (10 minutes): a kept-alive connection with no request for that long is closed.
//     Phones stay connected between heartbeats; this only reclaims connections of devices that
//     vanished without closing them. 0 keeps them forever.
//   - stall timeout (60 s): reading a body or sending a response fails when no data moves for
//     that long, so a client that stopped reading cannot hold a worker or an event stream.
// There is no limit on the total duration of a request or a response.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/response.h"

namespace tavi::http {

// What Serve returns after Shutdown: the normal end of serving.
inline constexpr Sentinel ErrServerClosed{"http: Server closed"};
// Shutdown's deadline passed before every request had finished.
inline constexpr Sentinel ErrShutdownTimeout{"http: shutdown deadline exceeded"};

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};
  size_t maxHeaderBytes = 1 << 20;
  std::chrono::milliseconds idleTimeout{10 * 60'000};
  std::chrono::milliseconds stallTimeout{60'000};
  // Handler threads; 0 means max(4, 2 × logical processors).
  int workers = 0;
  // Threads that run the connections' I/O (one is plenty for a school).
  int ioThreads = 1;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down at once if still serving. Serve must have returned (join its thread first).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `addr`: ":8080" (every interface, IPv6 and IPv4), "127.0.0.1:0" (a free port),
  // "[::1]:80", "localhost:8080". The error text carries the operating system's own words
  // ("listen tcp :80: bind: permission denied", "...: address already in use").
  Status Listen(std::string_view addr);
  // The bound port (useful after listening on port 0); 0 before Listen.
  int Port() const;
  // Serves connections until Shutdown; then returns ErrServerClosed.
  Status Serve();
  // Graceful stop: runs the hooks, stops accepting, closes idle connections, cancels event
  // streams, and lets running requests finish until `timeout` has passed; then closes the rest.
  // Returns only when no handler runs any more (so the caller may close what handlers use),
  // with ErrShutdownTimeout when the deadline had to cut requests short.
  Status Shutdown(std::chrono::milliseconds timeout);
  // A function run at the start of Shutdown (before waiting): ends event streams and the like.
  void RegisterOnShutdown(std::function<void()> fn);

  // The number of worker threads handlers run on.
  int Workers() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavi::http
