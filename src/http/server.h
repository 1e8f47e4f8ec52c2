// The HTTP/1.1 server: asynchronous connections on one or two I/O threads, handlers on a bounded
// worker pool. A connection that waits for its next request holds no thread, so thousands of
// phones may keep their connections open; a slow or hostile client costs memory and a
// descriptor, never a worker.
//
// The life of a request: the header is read (10 s from its first byte); the route's traits give
// its body limit, lane and admission check; a body that is not here yet is admitted first (a
// worker checks the login and the route's access from the header alone), then read on the I/O
// side, at a minimum rate and within an overall deadline, within a process-wide budget of
// buffered bodies; only then does a worker run the handler. The response is sent from the
// worker's buffer or, for shared bytes and files, from where they live.
//
// Timeouts and limits, all per connection unless said otherwise:
//   - read-header timeout (10 s) for a complete header; a header longer than the header limit,
//     or any longer header field or trailer, answers 431 and the connection closes.
//   - body rate: every window of 10 s must bring 1 KiB of body (or its end), and the whole body
//     must be in within 30 s plus its length at 16 KiB/s; a slower body is cut by closing the
//     connection without an answer, so the client retries as after a lost network.
//   - body budget: bodies are counted as they arrive; one client address holds at most a third
//     of the budget and bodies over 64 KiB together at most three quarters, so small writes always
//     find room. A body that does not fit is answered 503.
//   - idle timeout (2 minutes): a kept-alive connection with no request for that long is closed.
//   - connections per client address: capped (high: a school's NAT may put a lab behind one
//     address); beyond it new connections are closed at once. When descriptors run out,
//     connections are closed from the address holding the most of them, idle ones first and event
//     streams last.
//   - stall timeout (60 s): sending a response fails when no byte moves for that long; each
//     socket's kernel send buffer is capped, so a client that never reads meets it; while the
//     responses waiting for slow readers exceed their budget, readers without progress for 30 s
//     are dropped.
// Overload: the ordinary queue and the login lane are bounded; a request that finds no room is
// answered at once with the busy handler (503 and "Retry-After"). In the login lane, a client
// address holds at most half the slots while others wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/response.h"
#include "http/router.h"

namespace tavi::http {

// What Serve returns after Shutdown: the normal end of serving.
inline constexpr Sentinel ErrServerClosed{"http: Server closed"};
// Shutdown's deadline passed before every request had finished.
inline constexpr Sentinel ErrShutdownTimeout{"http: shutdown deadline exceeded"};

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10'000};
  // The whole header (request line, fields and the empty line that ends them); a longer header or
  // any longer header field or trailer answers 431.
  size_t maxHeaderBytes = 64 * 1024;
  std::chrono::milliseconds idleTimeout{2 * 60'000};
  std::chrono::milliseconds stallTimeout{60'000};
  // Body rate: at least minBodyBytes in every minBodyWindow.
  int64_t minBodyBytes = 1024;
  std::chrono::milliseconds minBodyWindow{10'000};
  // A whole body must arrive within bodyGrace plus its length (or, unknown, the route's limit) at
  // bodyAverageRate bytes a second.
  std::chrono::milliseconds bodyGrace{30'000};
  int64_t bodyAverageRate = 16 * 1024;
  // Request bodies buffered at once, all connections together, counted as they arrive; a body
  // that does not fit is answered 503.
  int64_t bodyBudget = 64 << 20;
  // Response bytes waiting for slow readers, all connections together (shared bytes excluded).
  int64_t responseBudget = 64 << 20;
  // Over the response budget, readers without progress for this long are dropped.
  std::chrono::milliseconds stalledReader{30'000};
  // The kernel send buffer of each accepted socket (0: the system's own, which grows to
  // megabytes). A client that never reads holds at most about twice this of the kernel's memory.
  int sendBuffer = 64 * 1024;
  // Connections one client address may hold at once; a new one beyond it is closed at once and
  // the log says so. A school's proxy or NAT may put a whole lab behind one address.
  size_t maxConnsPerAddress = 2000;
  // Handler threads; 0 means max(16, 4 × logical processors). Handlers block on the database, not
  // the CPU: answer batches waiting for the one writer must leave workers for the reads (a
  // heartbeat must not queue behind a disk flush), and the more batches wait together, the more
  // of them one flush commits.
  int workers = 0;
  // Requests waiting for a worker; beyond it the busy answer.
  size_t queueLimit = 4096;
  // Login-lane requests running at once (0: one more than the logical processors, at most
  // workers − 1), those waiting, and how long one may wait before the busy answer. A school
  // logging in at once is a queue of password checks that takes its time whatever we do: a login
  // that waits its turn for half a minute still beats a refusal that sends the student back to
  // press again. A login gives its slot on once its password is checked (the session write
  // waits for the disk, not the CPU); the one slot more than cores lets the password checks of a
  // storm outweigh the papers and pictures of the students already in, as a student who cannot
  // log in can do nothing at all.
  int loginSlots = 0;
  size_t loginQueueLimit = 4096;
  std::chrono::milliseconds loginWait{30'000};
  // Start-lane requests running at once (0: a quarter of the workers, at least one), those
  // waiting, and how long one may wait before the busy answer (the device tries again). A room
  // starting together writes its attempts as fast as the disk flushes them, and the rest of the
  // workers stay with the students already working.
  int startSlots = 0;
  size_t startQueueLimit = 4096;
  std::chrono::milliseconds startWait{30'000};
  // Threads that run the connections' I/O (one is plenty for a school).
  int ioThreads = 1;
  // The traits of the route a request will reach (body limit, lane); unset: bodies up to 1 MiB,
  // no login lane. Not asked for a GET or HEAD without a body: there is nothing to limit, and a
  // login always carries its credentials in a body.
  std::function<RouteTraits(const Request&)> traits;
  // Writes the answer to a request refused for overload (a plain 503 when unset). Runs on an I/O
  // thread: it must not block.
  Handler busy;
  // Writes the answer to a request whose handler threw before sending anything (a plain 500
  // when unset).
  Handler internalError;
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

  // Raises this process's soft limit of open files to its hard limit; returns the new soft limit
  // (or the unchanged one when raising failed).
  static long RaiseOpenFileLimit();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavi::http
