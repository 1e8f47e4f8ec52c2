// The connection engine. This is the one file that includes Boost.Beast and Boost.Asio.
//
// Each connection is a Session: a coroutine on its own strand that reads a request header,
// hands the request to the worker pool and waits (without a thread) until the handler is done,
// sends the response and goes back to waiting for the next request. While a handler runs, the
// worker thread reaches the socket only through blocking calls that run their I/O on the strand
// (reading the body, sending a flushed part), so all socket work stays on the I/O threads.
#include "http/server.h"

// GCC 12 mistakes Asio's coroutine frame allocator (its own operator new and delete) for a
// mismatched pair in some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/text.h"
#include "http/serve.h"
#include "http/worker_pool.h"

namespace tavi::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Unread body left by a handler is read and dropped up to this much, to keep the connection;
// beyond it the connection is closed instead.
constexpr int64_t kMaxDrain = 256 * 1024;
// Responses leave in slices so the stall timeout measures progress, not the whole transfer.
constexpr size_t kWriteSlice = 256 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;
// After the last response of a connection whose client may still be sending (an oversized body),
// the rest is read and dropped this long before closing: closing with unread data would reset
// the connection and could destroy the response before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{500};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string osText(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

void appendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string httpDateNow() { return FormatHTTPDate(static_cast<int64_t>(std::time(nullptr))); }

std::string simpleResponse(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), text);
}

}  // namespace

class Session;

// State shared by the server object and its sessions.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(o),
        pool(o.workers > 0 ? o.workers
                           : std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()))),
        acceptStrand(asio::make_strand(ioc)) {}

  // Workers first: a finished task may still hold a session or an executor for a moment, and
  // must let go of it while the I/O context exists. Then the sessions, then the context.
  ~ServerCore() {
    pool.Stop();
    sessions.clear();
    acceptor.reset();
  }

  bool ShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  asio::awaitable<void> AcceptLoop();

  Handler handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  // Owns every open connection: a session leaves the map (and dies) when its Run ends.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  std::vector<std::function<void()>> onShutdown;
  bool serving = false;
  bool shutdownDone = false;
  std::atomic<bool> shuttingDown{false};

  WorkerPool pool;
  // Declared after the members above, so it is destroyed before them; the handlers it drops
  // then may hold the last reference to a session, whose destruction needs none of them.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  int port = 0;
};

class Server::Impl : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

// What the worker hands back to the session when the handler is done.
struct Outcome {
  std::string bytes;
  bool keepAlive = false;
};

struct BodyOutcome {
  enum Kind { Ok, TooLarge, Failed } kind = Ok;
  std::string data;
  std::string text;
};

class ConnWriter;

class Session final : public std::enable_shared_from_this<Session>, public detail::Connection {
 public:
  Session(ServerCore& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
  }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  // The connection's life. The server's session map keeps the session alive until it ends.
  asio::awaitable<void> Run();

  // --- detail::Connection, called on the handler's thread ---
  Result<std::string> ReadBody(int64_t limit) override;
  bool WaitFor(std::chrono::milliseconds d) override;
  bool Cancelled() const override {
    std::lock_guard lock(cancelMu_);
    return cancelled_;
  }
  void ReleaseWorker() override { core_.pool.ReleaseCurrent(); }

  // --- for the writer, on the handler's thread ---
  // Sends `bytes` now; false when the connection is gone.
  bool Send(std::string bytes);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void MarkStreaming() { streaming_.store(true, std::memory_order_release); }
  // Whether the connection can carry another request after this one, judged by the body.
  bool BodyAllowsKeepAlive() const;
  bool RequestKeepAlive() const { return requestKeepAlive_ && !core_.ShuttingDown(); }
  bool Http10() const { return http10_; }
  const std::string& Remote() const { return remote_; }

  // --- shutdown, from the server's thread (they post to the strand) ---
  void BeginShutdown();
  void ForceClose();

 private:
  struct HandlerInitiation;
  asio::awaitable<Outcome> runHandler(Request req);
  Outcome serveOnWorker(Request& req);
  asio::awaitable<bool> writeAll(std::string data);
  asio::awaitable<BodyOutcome> readBodyOp(int64_t limit);
  asio::awaitable<bool> drainBody();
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
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string remote_;

  // Per request; written on the strand before the handler starts or in blocking calls the
  // handler waits for, read by the handler afterwards.
  bool requestKeepAlive_ = false;
  bool http10_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyDone_ = true;
  bool bodyBroken_ = false;  // too large or failed: the rest is never read
  int64_t bodyRead_ = 0;
  std::optional<uint64_t> bodyLength_;

  // Strand only.
  bool idle_ = false;
  int monitoring_ = 0;  // watches still pending
  bool monitorTried_ = false;

  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> streaming_{false};
  mutable std::mutex cancelMu_;
  std::condition_variable cancelCv_;
  bool cancelled_ = false;
};

// The engine's ResponseWriter: buffers the body until the handler returns, or streams it from
// the first Flush on.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Session& s, const Request& r)
      : s_(s), head_(r.Method() == "HEAD"), http10_(s.Http10()) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) {
      log::Printf("http: invalid status code {} from handler for {}", status, s_.Remote());
      status = 500;
    }
    status_ = status;
  }

  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (data.empty() || !bodyAllowedForStatus(status_)) return;
    if (head_) {
      headCount_ += static_cast<int64_t>(data.size());
      return;
    }
    if (mode_ == Mode::Identity) {
      int64_t room = declared_ - written_ - static_cast<int64_t>(buf_.size());
      if (room < static_cast<int64_t>(data.size())) {
        // More than the Content-Length the handler promised: the excess is dropped and the
        // connection closes after the response.
        overflow_ = true;
        data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      }
    }
    buf_.append(data);
  }

  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (s_.Closed()) {
      buf_.clear();
      return;
    }
    std::string out;
    if (!headerSent_) {
      out = headerBlock(/*final=*/false);
      headerSent_ = true;
      s_.MarkStreaming();
    }
    frameBody(out);
    if (out.empty()) return;
    if (!s_.Send(std::move(out))) buf_.clear();
  }

  bool Closed() const override { return s_.Closed(); }

  // After a handler failure: a plain 500 if nothing was sent, else the connection is cut.
  void Abort() {
    if (headerSent_) {
      aborted_ = true;
      return;
    }
    header_ = Headers();
    status_ = 0;
    buf_.clear();
    headCount_ = 0;
    Error(*this, "500 Internal Server Error", 500);
    forceClose_ = true;
  }

  Outcome Finish() {
    if (status_ == 0) WriteHeader(200);
    Outcome out;
    if (!headerSent_) {
      out.bytes = headerBlock(/*final=*/true);
      if (!head_ && bodyAllowedForStatus(status_)) out.bytes.append(buf_);
      buf_.clear();
      out.keepAlive = keepAlive_;
      return out;
    }
    if (aborted_ || s_.Closed()) return out;
    frameBody(out.bytes);
    if (mode_ == Mode::Chunked) out.bytes.append("0\r\n\r\n");
    bool complete = mode_ != Mode::Identity || (written_ == declared_ && !overflow_);
    out.keepAlive = keepAlive_ && complete && mode_ != Mode::CloseDelimited &&
                    s_.BodyAllowsKeepAlive();
    return out;
  }

 private:
  enum class Mode { None, Chunked, Identity, CloseDelimited };

  // Frames the pending body into `out` for the chosen transfer mode.
  void frameBody(std::string& out) {
    if (buf_.empty()) return;
    if (mode_ == Mode::Chunked) {
      out.append(fmt::format("{:x}\r\n", buf_.size()));
      out.append(buf_);
      out.append("\r\n");
    } else if (mode_ == Mode::Identity || mode_ == Mode::CloseDelimited) {
      out.append(buf_);
    }
    written_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
  }

  std::string headerBlock(bool final) {
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    keepAlive_ = !forceClose_ && s_.RequestKeepAlive() && s_.BodyAllowsKeepAlive();
    for (const auto& v : header_.Values("Connection")) {
      if (EqualFoldASCII(v, "close")) keepAlive_ = false;
    }
    header_.Del("Transfer-Encoding");

    long long declared = -1;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty() && (!text::ParseInt(cl, declared) || declared < 0)) {
      header_.Del("Content-Length");
      declared = -1;
    }

    std::string framing;
    if (!bodyAllowed) {
      mode_ = Mode::None;
      if (status_ != 304) header_.Del("Content-Length");
    } else if (head_) {
      mode_ = Mode::None;
      if (declared < 0 && headCount_ > 0) {
        framing = fmt::format("Content-Length: {}\r\n", headCount_);
      }
    } else if (final) {
      mode_ = Mode::None;
      header_.Del("Content-Length");
      framing = fmt::format("Content-Length: {}\r\n", buf_.size());
    } else if (declared >= 0) {
      mode_ = Mode::Identity;
      declared_ = declared;
      if (static_cast<int64_t>(buf_.size()) > declared_) {
        buf_.resize(static_cast<size_t>(declared_));
        overflow_ = true;
      }
    } else if (http10_) {
      mode_ = Mode::CloseDelimited;
      keepAlive_ = false;
    } else {
      mode_ = Mode::Chunked;
      framing = "Transfer-Encoding: chunked\r\n";
    }

    if (bodyAllowed && !header_.Has("Content-Type") && !buf_.empty()) {
      header_.Set("Content-Type", DetectContentType(buf_));
    }

    std::string out;
    out.reserve(256);
    std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      out.append(fmt::format("HTTP/1.1 {:03d} status code {}\r\n", status_, status_));
    } else {
      out.append(fmt::format("HTTP/1.1 {} {}\r\n", status_, reason));
    }
    bool haveDate = false, haveConnection = false;
    for (const auto& f : header_) {
      if (!validHeaderName(f.name)) continue;
      if (EqualFoldASCII(f.name, "Date")) haveDate = true;
      if (EqualFoldASCII(f.name, "Connection")) haveConnection = true;
      out.append(f.name);
      out.append(": ");
      appendHeaderValue(out, f.value);
      out.append("\r\n");
    }
    if (!haveDate) out.append("Date: ").append(httpDateNow()).append("\r\n");
    out.append(framing);
    if (!keepAlive_ && !haveConnection) {
      out.append("Connection: close\r\n");
    } else if (keepAlive_ && http10_ && !haveConnection) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    return out;
  }

  Session& s_;
  Headers header_;
  const bool head_;
  const bool http10_;
  int status_ = 0;
  std::string buf_;
  int64_t headCount_ = 0;
  bool headerSent_ = false;
  bool keepAlive_ = false;
  bool forceClose_ = false;
  bool aborted_ = false;
  bool overflow_ = false;
  Mode mode_ = Mode::None;
  int64_t declared_ = -1;
  int64_t written_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Session

template <class T>
T Session::blocking(asio::awaitable<T> op, T onFailure) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(stream_.get_executor(), std::move(op),
                 [promise](std::exception_ptr e, T value) {
                   if (e) {
                     promise->set_exception(e);
                   } else {
                     promise->set_value(std::move(value));
                   }
                 });
  try {
    return future.get();
  } catch (...) {
    // The I/O was abandoned (the server stopped under it) or threw: treat as a dead connection.
    return onFailure;
  }
}

asio::awaitable<void> Session::Run() {
  const auto& opts = core_.opts;
  bool first = true;
  bool lingering = false;
  try {
    for (;;) {
      // Wait for the first byte of the next request. Meanwhile the connection is idle: shutdown
      // may close it, and it holds no thread.
      if (buffer_.size() == 0) {
        idle_ = true;
        if (core_.ShuttingDown()) break;
        if (first) {
          stream_.expires_after(opts.readHeaderTimeout);
        } else if (opts.idleTimeout.count() > 0) {
          stream_.expires_after(opts.idleTimeout);
        } else {
          stream_.expires_never();
        }
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTok);
        idle_ = false;
        if (ec) break;
        buffer_.commit(n);
      }
      if (!first) stream_.expires_after(opts.readHeaderTimeout);
      first = false;

      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(
          std::min<size_t>(opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
      parser_->body_limit(boost::none);  // the handler gives its own limit
      auto [hec, hn] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kTok);
      (void)hn;
      if (hec) {
        if (hec == bhttp::error::header_limit) {
          co_await writeAll(simpleResponse(431, "431 Request Header Fields Too Large"));
          lingering = true;
        } else if (hec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
          co_await writeAll(simpleResponse(400, "400 Bad Request"));
          lingering = true;
        }
        break;
      }
      stream_.expires_never();

      auto& msg = parser_->get();
      auto made = Request::Make(std::string(msg.method_string()), msg.target());
      if (!made) {
        co_await writeAll(simpleResponse(400, "400 Bad Request"));
        lingering = true;
        break;
      }
      Request req = std::move(*made);
      for (const auto& f : msg) req.Header().Add(f.name_string(), f.value());
      req.SetRemoteAddr(remote_);
      req.SetConnection(this);

      requestKeepAlive_ = msg.keep_alive() && !core_.ShuttingDown();
      http10_ = msg.version() < 11;
      expectContinue_ = false;
      for (const auto& v : req.Header().Values("Expect")) {
        if (EqualFoldASCII(v, "100-continue")) expectContinue_ = true;
      }
      continueSent_ = false;
      bodyDone_ = parser_->is_done();
      bodyBroken_ = false;
      bodyRead_ = 0;
      bodyLength_.reset();
      if (auto cl = parser_->content_length()) bodyLength_ = *cl;
      monitorTried_ = false;
      generation_.fetch_add(1, std::memory_order_acq_rel);
      closed_.store(false, std::memory_order_release);
      streaming_.store(false, std::memory_order_release);
      {
        std::lock_guard lock(cancelMu_);
        cancelled_ = false;
      }

      Outcome out = co_await runHandler(std::move(req));
      if (monitoring_ > 0) {
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
      }
      if (closed_.load() && out.bytes.empty()) break;
      if (!out.bytes.empty() && !co_await writeAll(std::move(out.bytes))) break;
      if (!out.keepAlive || core_.ShuttingDown()) {
        // Linger only when the client may still be sending a body we did not read.
        lingering = !bodyDone_;
        break;
      }
      if (!bodyDone_ && !co_await drainBody()) break;
      parser_.reset();
    }
  } catch (const std::exception& e) {
    log::Printf("http: connection {}: {}", remote_, e.what());
  }
  if (lingering) co_await lingeringClose();
  closeSocket();
  core_.Unregister(this);  // the last thing: it may destroy this session
}

// Hands the request to the worker pool; the returned awaitable completes on the strand with
// the handler's outcome. A plain function on purpose: the initiation object with its shared
// pointer is built outside any coroutine body.
struct Session::HandlerInitiation {
  std::shared_ptr<Session> self;
  template <class Handler>
  void operator()(Handler&& handler, Request r) const {
    auto session = self;
    session->core_.pool.Submit(
        [session, r = std::move(r), h = std::forward<Handler>(handler)]() mutable {
          Outcome out = session->serveOnWorker(r);
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), out = std::move(out)]() mutable {
            std::move(h)(std::move(out));
          });
        });
  }
};

asio::awaitable<Outcome> Session::runHandler(Request req) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      HandlerInitiation{shared_from_this()}, asio::use_awaitable, std::move(req));
}

Outcome Session::serveOnWorker(Request& req) {
  ConnWriter w(*this, req);
  try {
    core_.handler(req, w);
  } catch (const std::exception& e) {
    log::Printf("http: panic serving {}: {}", remote_, e.what());
    w.Abort();
  } catch (...) {
    log::Printf("http: panic serving {}: unknown exception", remote_);
    w.Abort();
  }
  return w.Finish();
}

bool Session::BodyAllowsKeepAlive() const {
  if (bodyBroken_) return false;
  if (bodyDone_) return true;
  // The client waits for our "100 Continue" before sending: it will send nothing to drain.
  if (expectContinue_ && !continueSent_) return false;
  if (!bodyLength_) return false;  // chunked and unread: how much is left is unknown
  return static_cast<int64_t>(*bodyLength_) - bodyRead_ <= kMaxDrain;
}

asio::awaitable<bool> Session::writeAll(std::string data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), kWriteSlice);
    stream_.expires_after(core_.opts.stallTimeout);
    auto [ec, written] =
        co_await asio::async_write(stream_, asio::buffer(rest.data(), n), kTok);
    (void)written;
    if (ec) {
      stream_.expires_never();
      closed_.store(true, std::memory_order_release);
      co_return false;
    }
    rest.remove_prefix(n);
  }
  stream_.expires_never();
  co_return true;
}

bool Session::Send(std::string bytes) {
  if (Closed()) return false;
  bool ok = blocking<bool>(writeAll(std::move(bytes)), false);
  if (!ok) cancelRequest(generation_.load(), true);
  return ok;
}

asio::awaitable<BodyOutcome> Session::readBodyOp(int64_t limit) {
  BodyOutcome out;
  if (bodyDone_) co_return out;
  if (bodyBroken_) {
    out.kind = BodyOutcome::Failed;
    out.text = "body no longer readable";
    co_return out;
  }
  if (bodyLength_ && *bodyLength_ > static_cast<uint64_t>(limit)) {
    bodyBroken_ = true;
    out.kind = BodyOutcome::TooLarge;
    co_return out;
  }
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      bodyBroken_ = true;
      out.kind = BodyOutcome::Failed;
      out.text = "connection closed";
      co_return out;
    }
  }
  std::string piece(kBodyPiece, '\0');
  while (!parser_->is_done()) {
    auto& b = parser_->get().body();
    b.data = piece.data();
    b.size = piece.size();
    stream_.expires_after(core_.opts.stallTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, *parser_, kTok);
    (void)n;
    size_t got = piece.size() - parser_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      stream_.expires_never();
      bodyBroken_ = true;
      out.kind = BodyOutcome::Failed;
      out.text = lowerFirst(ec.message());
      co_return out;
    }
    bodyRead_ += static_cast<int64_t>(got);
    if (bodyRead_ > limit) {
      stream_.expires_never();
      bodyBroken_ = true;
      out.kind = BodyOutcome::TooLarge;
      co_return out;
    }
    out.data.append(piece.data(), got);
  }
  stream_.expires_never();
  bodyDone_ = true;
  co_return out;
}

Result<std::string> Session::ReadBody(int64_t limit) {
  BodyOutcome failed;
  failed.kind = BodyOutcome::Failed;
  failed.text = "connection closed";
  BodyOutcome out = blocking<BodyOutcome>(readBodyOp(limit), failed);
  switch (out.kind) {
    case BodyOutcome::Ok:
      return std::move(out.data);
    case BodyOutcome::TooLarge:
      return Fail(ErrBodyTooLarge);
    case BodyOutcome::Failed:
      break;
  }
  return Fail(tavi::Error(ErrBodyRead, fmt::format("{}: {}", ErrBodyRead.text, out.text)));
}

asio::awaitable<bool> Session::drainBody() {
  std::string piece(kBodyPiece, '\0');
  int64_t dropped = 0;
  while (!parser_->is_done()) {
    auto& b = parser_->get().body();
    b.data = piece.data();
    b.size = piece.size();
    stream_.expires_after(core_.opts.stallTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, *parser_, kTok);
    (void)n;
    dropped += static_cast<int64_t>(piece.size() - parser_->get().body().size);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || dropped > kMaxDrain) {
      stream_.expires_never();
      co_return false;
    }
  }
  stream_.expires_never();
  bodyDone_ = true;
  co_return true;
}

asio::awaitable<void> Session::lingeringClose() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(kLingerTime);
  std::string sink(16 * 1024, '\0');
  for (;;) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTok);
    (void)n;
    if (rec) break;
  }
}

void Session::closeSocket() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void Session::cancelRequest(uint64_t generation, bool closed) {
  if (generation != generation_.load(std::memory_order_acquire)) return;
  if (closed) closed_.store(true, std::memory_order_release);
  std::lock_guard lock(cancelMu_);
  cancelled_ = true;
  cancelCv_.notify_all();
}

// Watches the socket, without reading from it, while a long handler waits: a client that goes
// away makes the socket readable with nothing to read.
void Session::startMonitor() {
  if (monitorTried_ || !bodyDone_ || Closed()) return;
  monitorTried_ = true;
  ++monitoring_;
  uint64_t gen = generation_.load();
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), gen](boost::system::error_code ec) {
        --self->monitoring_;
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          self->cancelRequest(gen, true);
          return;
        }
        char c;
        ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1,
                           MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          self->cancelRequest(gen, true);
        }
        // Otherwise the client sent its next request early; it waits in the socket.
      });
}

bool Session::WaitFor(std::chrono::milliseconds d) {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->startMonitor(); });
  std::unique_lock lock(cancelMu_);
  return !cancelCv_.wait_for(lock, d, [&] { return cancelled_; });
}

void Session::BeginShutdown() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) {
      self->closeSocket();
    } else if (self->streaming_.load()) {
      // A stream runs until its client leaves; at shutdown the server ends it. The connection
      // still works, so the handler's last words and the end of the body are sent.
      self->cancelRequest(self->generation_.load(), false);
    }
  });
}

void Session::ForceClose() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->cancelRequest(self->generation_.load(), true);
    self->closeSocket();
  });
}

// ---------------------------------------------------------------------------------------------
// Server

void ServerCore::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

void ServerCore::Unregister(Session* s) {
  std::shared_ptr<Session> last;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(s);
    if (it != sessions.end()) {
      last = std::move(it->second);
      sessions.erase(it);
    }
    cv.notify_all();
  }
  // `last` may be the final reference: the session goes here, outside the lock.
}

asio::awaitable<void> ServerCore::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc), kTok);
    if (ec) {
      if (ShuttingDown() || ec == asio::error::operation_aborted || !acceptor->is_open()) {
        co_return;
      }
      // Out of file descriptors and the like: wait a little and go on accepting.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      log::Printf("http: Accept error: {}; retrying in {}ms", osText(ec), backoff.count());
      asio::steady_timer timer(acceptStrand, backoff);
      co_await timer.async_wait(kTok);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (ShuttingDown()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, tcp::socket(std::move(socket)));
    Register(session);
    asio::co_spawn(session->Executor(), session->Run(), [](std::exception_ptr) {});
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  bool needShutdown = false;
  {
    std::lock_guard lock(impl_->mu);
    needShutdown = impl_->acceptor.has_value() && !impl_->shutdownDone;
  }
  if (needShutdown) (void)Shutdown(std::chrono::milliseconds(0));
}

int Server::Workers() const { return impl_->pool.Size(); }

Status Server::Listen(std::string_view addr) {
  // Writing to a connection the client has closed must be an error, not a signal that ends the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, op, osText(ec)));
  };
  std::string host, port;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
    }
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
    }
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    if (host.find(':') != std::string::npos) {
      return Fail(Errorf("listen tcp {}: address {}: too many colons in address", addr, addr));
    }
  }
  if (port.empty()) port = "0";

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive, ec);
    if (ec) return fail("lookup", ec);
    candidates.push_back(results.begin()->endpoint());
    candidates.emplace_back(tcp::v4(), candidates.front().port());
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host, osText(ec)));
    // Like other servers, "localhost" means its IPv4 address when it has one.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.size() > 1) candidates.resize(1);
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    tcp::acceptor acc(impl_->acceptStrand);
    acc.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: the IPv4 wildcard is next.
      if (i + 1 < candidates.size()) continue;
      return fail("socket", ec);
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    acc.bind(ep, ec);
    if (ec) return fail("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    std::lock_guard lock(impl_->mu);
    impl_->port = acc.local_endpoint(ec).port();
    impl_->acceptor.emplace(std::move(acc));
    return {};
  }
  return Fail(Errorf("listen tcp {}: no address to listen on", addr));
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->acceptor) return Fail(tavi::Error("http: Serve called before Listen"));
    if (impl_->ShuttingDown() || impl_->serving) return Fail(ErrServerClosed);
    impl_->serving = true;
  }
  asio::co_spawn(impl_->acceptStrand, impl_->AcceptLoop(), [](std::exception_ptr e) {
    if (e) log::Printf("http: accept loop ended by an exception");
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->opts.ioThreads; ++i) {
    extra.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& t : extra) t.join();
  return Fail(ErrServerClosed);
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onShutdown.push_back(std::move(fn));
}

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ServerCore& im = *impl_;
  std::vector<std::function<void()>> hooks;
  bool serving;
  {
    std::lock_guard lock(im.mu);
    if (im.shuttingDown.exchange(true)) {
      // A second call waits for the first one's work to end.
    } else {
      hooks = im.onShutdown;
    }
    serving = im.serving;
  }
  for (auto& fn : hooks) fn();

  if (!serving) {
    std::lock_guard lock(im.mu);
    if (im.acceptor) {
      boost::system::error_code ec;
      im.acceptor->close(ec);
    }
    im.shutdownDone = true;
    return {};
  }

  asio::post(im.acceptStrand, [&im] {
    boost::system::error_code ec;
    if (im.acceptor) im.acceptor->close(ec);
  });

  auto snapshot = [&im] {
    std::vector<std::shared_ptr<Session>> list;
    std::lock_guard lock(im.mu);
    for (auto& [ptr, session] : im.sessions) {
      list.push_back(session);
    }
    return list;
  };
  for (auto& s : snapshot()) s->BeginShutdown();

  bool timedOut = false;
  {
    std::unique_lock lock(im.mu);
    timedOut = !im.cv.wait_until(lock, deadline, [&] { return im.sessions.empty(); });
  }
  size_t cut = 0;
  if (timedOut) {
    auto rest = snapshot();
    cut = rest.size();
    for (auto& s : rest) s->ForceClose();
    // Handlers still running see their connection fail or their wait cancelled and return; only
    // then may the caller close what they use.
    std::unique_lock lock(im.mu);
    im.cv.wait(lock, [&] { return im.sessions.empty(); });
  }
  im.ioc.stop();
  {
    std::lock_guard lock(im.mu);
    im.shutdownDone = true;
  }
  if (timedOut) {
    return Fail(tavi::Error(ErrShutdownTimeout,
                      fmt::format("{}: {} connections cut", ErrShutdownTimeout.text, cut)));
  }
  return {};
}

}  // namespace tavi::http
