// One connection (engine-private: only the engine's own files in src/http include this, and it
// is one of the two headers that bring in Beast).
//
// Each connection is a Session: a coroutine on its own strand that reads a request header and
// its whole body, hands the complete request to the worker pool and waits (without a thread)
// until the handler is done, sends the response and goes back to waiting for the next request.
// The coroutine owns its session through a shared pointer it holds for its whole run; the
// server's map of sessions keeps only weak references, so a session is never destroyed while its
// own code runs. While a handler runs, its worker reaches the socket only for flushed parts of a
// streamed response, through blocking calls whose I/O runs on the strand. A response handed over
// as a stream is paced by the session's own timer, and its producer borrows a worker for each
// part only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/core.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/response_writer.h"

namespace tavi::http::engine {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

class Session final : public std::enable_shared_from_this<Session>, public detail::Connection {
 public:
  // What a connection is doing, in the order connections are given up when descriptors run out:
  // an idle one costs its client nothing, a stream is a proctor's live view.
  enum class Stage : int { Idle, Reading, Writing, Handling, Streaming };

  Session(ServerCore& core, tcp::socket socket);

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  // The connection's life. The coroutine holds `self` until it ends: the session lives exactly
  // as long as its own code runs.
  static asio::awaitable<void> Run(std::shared_ptr<Session> self) { co_await self->run(); }

  // --- detail::Connection, called on the handler's thread ---
  bool WaitFor(std::chrono::milliseconds d) override;
  bool Cancelled() const override {
    std::lock_guard lock(cancelMu_);
    return cancelled_;
  }
  void ReleaseWorker() override { core_.pool.ReleaseCurrent(); }
  void LeaveLoginLane() override { core_.pool.LeaveLoginSlot(); }

  // --- for the writer, on the handler's thread ---
  // Sends `bytes` now; false when the connection is gone.
  bool Send(Pieces bytes);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void MarkStreaming() {
    streaming_.store(true, std::memory_order_release);
    stage_.store(Stage::Streaming, std::memory_order_release);
  }
  // Whether the connection can carry another request after this one: only when its body was
  // read to the end.
  bool BodyAllowsKeepAlive() const { return bodyDone_; }
  bool RequestKeepAlive() const { return requestKeepAlive_ && !core_.ShuttingDown(); }
  bool Http10() const { return http10_; }
  const std::string& Remote() const { return remote_; }

  // --- for the server, any thread ---
  bool Idle() const { return stage_.load(std::memory_order_acquire) == Stage::Idle; }
  Stage CurrentStage() const { return stage_.load(std::memory_order_acquire); }
  const std::string& Host() const { return host_; }
  // A response has waited for its reader longer than `age` without a byte moving.
  bool StalledWriter(int64_t nowMs, int64_t age) const {
    return writing_.load(std::memory_order_acquire) && nowMs - lastProgress_.load() > age;
  }
  // These post to the strand.
  void BeginShutdown();
  void ForceClose();
  void CloseIfIdle();

 private:
  struct HandlerInitiation;
  struct PartInitiation;
  enum class HeaderStatus { Ok, TooLarge, Malformed, Gone };
  enum class BodyStatus { Ok, TooLarge, Busy, HeaderTooLarge, Cut };

  asio::awaitable<void> run();
  // Reads the next request's header into a new parser (its first bytes are in the buffer).
  asio::awaitable<HeaderStatus> readHeader();
  // Reads the body up to `limit` (answering "100 Continue" first when the client waits for it).
  asio::awaitable<BodyStatus> readBody(int64_t limit, bool expectContinue);
  // Whether the whole body (of a declared length) is already in the buffer with the header.
  bool bodyBuffered();
  // Runs the handler on a worker (the login lane for logins); with `admit`, runs that check
  // instead and hands back its answer (none: the request may go on).
  asio::awaitable<Outcome> runHandler(std::shared_ptr<Request> req, Lane lane, std::shared_ptr<const Handler> admit = nullptr);
  Outcome serveOnWorker(const std::shared_ptr<Request>& req);
  // Sends the parts of a handed-over stream as its producer writes them; true when the body was
  // ended cleanly and the connection may carry another request.
  asio::awaitable<bool> runStream(std::shared_ptr<StreamHandover> h);
  // Runs the producer once on a worker; none when every worker was busy.
  asio::awaitable<std::optional<StreamPart>> producePart(std::shared_ptr<StreamHandover> h);
  StreamPart partOnWorker(StreamHandover& h);
  // Ends the wait of a stream for its next tick (strand only).
  void wakeStream() { tick_.cancel(); }
  Outcome admitOnWorker(Request& req, const Handler& admit);
  Outcome cannedOutcome(Request& req, const Handler& h, int status, std::string_view text);
  asio::awaitable<bool> writeAll(Pieces data);
  // Waits until the socket takes bytes again; false when none moved for the stall timeout or the
  // connection broke.
  asio::awaitable<bool> waitWritable();
  asio::awaitable<void> lingeringClose();
  void startMonitor();
  void cancelRequest(uint64_t generation, bool closed);
  void closeSocket();

  // Runs `op` on the strand and blocks the calling (worker) thread until it is done.
  template <class T>
  T blocking(asio::awaitable<T> op, T onFailure);

  ServerCore& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The pace of a handed-over stream; cancelled when its client leaves or the server stops.
  asio::steady_timer tick_;
  std::string remote_;
  std::string host_;

  // Per request; written on the strand before the handler starts, read by the handler.
  bool requestKeepAlive_ = false;
  bool http10_ = false;
  bool bodyDone_ = true;

  // Strand only.
  int monitoring_ = 0;  // watches still pending
  bool monitorTried_ = false;
  bool abort_ = false;  // close with a reset, dropping what the kernel still holds for the peer

  std::atomic<Stage> stage_{Stage::Reading};
  std::atomic<bool> writing_{false};
  std::atomic<int64_t> lastProgress_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> streaming_{false};
  mutable std::mutex cancelMu_;
  std::condition_variable cancelCv_;
  bool cancelled_ = false;
};

}  // namespace tavi::http::engine
