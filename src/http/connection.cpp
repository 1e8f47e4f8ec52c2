// The connection: its life from request to request, the handing of requests to workers, event
// streams, and the watching, cancelling and closing of the socket.
#include "http/connection.h"

// GCC 12 mistakes Asio's coroutine frame allocator (its own operator new and delete) for a
// mismatched pair in some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// And it takes the empty boost::optional the parser returns for a body without a declared length
// for one read uninitialised, once the parser's accessor is inlined into the coroutine.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/text.h"

namespace tavi::http::engine {

namespace {

// Bodies of routes that read none (or with no traits given) are still read up to this much, so a
// client that sends a small body nobody reads keeps its connection.
constexpr int64_t kMinBodyRead = 4096;
constexpr int64_t kDefaultBodyLimit = 1 << 20;
// After the last response of a connection whose client may still be sending (an oversized body),
// the rest is read and dropped this long before closing: closing with unread data would reset
// the connection and could destroy the response before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{500};

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string hostOf(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

}  // namespace

Session::Session(ServerCore& core, tcp::socket socket)
    : core_(core),
      stream_(std::move(socket)),
      buffer_(core.opts.maxHeaderBytes + 64 * 1024),
      tick_(stream_.get_executor()) {
  boost::system::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = formatEndpoint(ep);
  host_ = hostOf(remote_);
  lastProgress_.store(steadyMillis());
  // Responses are written with the socket's own calls (sendfile among them), which must never
  // block the I/O thread.
  stream_.socket().native_non_blocking(true, ec);
}

template <class T>
T Session::blocking(asio::awaitable<T> op, T onFailure) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(stream_.get_executor(), std::move(op), [promise](std::exception_ptr e, T value) {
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
asio::awaitable<void> Session::run() {
  const auto& opts = core_.opts;
  bool first = true;
  bool lingering = false;
  try {
    for (;;) {
      // Wait for the first byte of the next request. Meanwhile the connection is idle: shutdown
      // or a shortage of descriptors may close it, and it holds no thread.
      if (buffer_.size() == 0) {
        stage_.store(Stage::Idle, std::memory_order_release);
        if (core_.ShuttingDown()) break;
        if (first) {
          stream_.expires_after(opts.readHeaderTimeout);
        } else if (opts.idleTimeout.count() > 0) {
          stream_.expires_after(opts.idleTimeout);
        } else {
          stream_.expires_never();
        }
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTok);
        stage_.store(Stage::Reading, std::memory_order_release);
        if (ec) break;
        buffer_.commit(n);
      }
      stage_.store(Stage::Reading, std::memory_order_release);
      stream_.expires_after(opts.readHeaderTimeout);
      first = false;

      if (const HeaderStatus header = co_await readHeader(); header != HeaderStatus::Ok) {
        if (header == HeaderStatus::TooLarge) {
          co_await writeAll(onePiece(simpleResponse(431, "431 Request Header Fields Too Large")));
          lingering = true;
        } else if (header == HeaderStatus::Malformed) {
          co_await writeAll(onePiece(simpleResponse(400, "400 Bad Request")));
          lingering = true;
        }
        break;
      }
      stream_.expires_never();

      auto made = Request::Make(parser_->method, parser_->target);
      if (!made) {
        co_await writeAll(onePiece(simpleResponse(400, "400 Bad Request")));
        lingering = true;
        break;
      }
      auto req = std::make_shared<Request>(std::move(*made));
      req->Header() = std::move(parser_->headers);
      req->SetRemoteAddr(remote_);
      req->SetConnection(this);

      requestKeepAlive_ = parser_->keep_alive() && !core_.ShuttingDown();
      http10_ = parser_->version < 11;
      bodyDone_ = parser_->is_done();
      monitorTried_ = false;
      generation_.fetch_add(1, std::memory_order_acq_rel);
      closed_.store(false, std::memory_order_release);
      streaming_.store(false, std::memory_order_release);
      {
        std::lock_guard lock(cancelMu_);
        cancelled_ = false;
      }

      RouteTraits traits;
      traits.bodyLimit = kDefaultBodyLimit;
      const bool plainRead = bodyDone_ && (req->Method() == "GET" || req->Method() == "HEAD");
      if (opts.traits && !plainRead) traits = opts.traits(*req);
      const int64_t limit = std::max(traits.bodyLimit, kMinBodyRead);

      BodyStatus body = BodyStatus::Ok;
      const auto declared = parser_->content_length();
      if (!bodyDone_ && declared && *declared > static_cast<uint64_t>(limit)) {
        // Never read: the handler answers "too large" and the connection closes after.
        parser_->tooLarge = true;
        body = BodyStatus::TooLarge;
      } else if (!bodyDone_) {
        // A body still on its way costs memory and time: only a client the route admits may send
        // it. One that came whole with its header costs nothing more to read than to refuse.
        if (traits.admit && !bodyBuffered()) {
          Outcome refusal = co_await runHandler(req, Lane::Normal, traits.admit);
          if (!refusal.bytes.empty()) {
            if (co_await writeAll(std::move(refusal.bytes))) lingering = true;
            break;
          }
        }
        bool expectContinue = false;
        for (const auto& v : req->Header().Values("Expect")) {
          if (EqualFoldASCII(v, "100-continue")) expectContinue = true;
        }
        body = co_await readBody(limit, expectContinue);
      }
      // Too slow, broken or gone: no answer, so the client treats it as a lost network.
      if (body == BodyStatus::Cut) break;
      if (body == BodyStatus::HeaderTooLarge) {
        co_await writeAll(onePiece(simpleResponse(431, "431 Request Header Fields Too Large")));
        lingering = true;
        break;
      }
      Outcome out;
      switch (body) {
        case BodyStatus::Cut:
        case BodyStatus::HeaderTooLarge:
          break;
        case BodyStatus::Busy:
          out = cannedOutcome(*req, opts.busy, 503, "503 Service Unavailable");
          break;
        case BodyStatus::TooLarge:
          req->SetBody(Fail(ErrBodyTooLarge));
          stage_.store(Stage::Handling, std::memory_order_release);
          out = co_await runHandler(std::move(req), traits.lane);
          break;
        case BodyStatus::Ok:
          req->SetBody(std::move(parser_->body));
          stage_.store(Stage::Handling, std::memory_order_release);
          out = co_await runHandler(std::move(req), traits.lane);
          break;
      }
      parser_->ReleaseBudget();
      stage_.store(Stage::Writing, std::memory_order_release);

      if (monitoring_ > 0) {
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
      }
      if (closed_.load() && out.bytes.empty()) break;
      if (!out.bytes.empty() && !co_await writeAll(std::move(out.bytes))) break;
      if (out.stream && !co_await runStream(std::move(out.stream))) break;
      if (!out.keepAlive || core_.ShuttingDown() || !bodyDone_) {
        // Linger only when the client may still be sending a body we did not read.
        lingering = !bodyDone_;
        break;
      }
      parser_.reset();
    }
  } catch (const std::exception& e) {
    log::Printf("http: connection {}: {}", remote_, e.what());
  }
  parser_.reset();
  if (lingering) co_await lingeringClose();
  closeSocket();
  core_.Unregister(this);
}


// Hands the request to the worker pool; the returned awaitable completes on the strand with
// the handler's outcome. A plain function on purpose: the initiation object with its shared
// pointer is built outside any coroutine body.
struct Session::HandlerInitiation {
  std::shared_ptr<Session> self;
  template <class H>
  void operator()(H&& handler, std::shared_ptr<Request> req, Lane lane, std::shared_ptr<const Handler> admit) const {
    auto session = self;
    auto done = std::make_shared<std::optional<std::decay_t<H>>>(std::forward<H>(handler));
    auto finish = [done](Outcome out) {
      auto h = std::move(**done);
      done->reset();
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
    };
    if (admit) {
      auto check = [session, req, admit, finish]() mutable { finish(session->admitOnWorker(*req, *admit)); };
      if (!session->core_.pool.TrySubmit(check)) {
        finish(session->cannedOutcome(*req, session->core_.opts.busy, 503, "503 Service Unavailable"));
      }
      return;
    }
    auto run = [session, req, finish]() mutable { finish(session->serveOnWorker(req)); };
    auto refuse = [session, req, finish]() mutable {
      finish(session->cannedOutcome(*req, session->core_.opts.busy, 503, "503 Service Unavailable"));
    };
    auto& pool = session->core_.pool;
    bool queued = lane == Lane::Login   ? pool.TrySubmitLogin(run, refuse, session->Host())
                  : lane == Lane::Start ? pool.TrySubmitStart(run, refuse)
                                        : pool.TrySubmit(run);
    if (!queued) refuse();
  }
};

asio::awaitable<Outcome> Session::runHandler(std::shared_ptr<Request> req, Lane lane,
                                             std::shared_ptr<const Handler> admit) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      HandlerInitiation{shared_from_this()}, asio::use_awaitable, std::move(req), lane, std::move(admit));
}

Outcome Session::admitOnWorker(Request& req, const Handler& admit) {
  ConnWriter w(*this, req);
  try {
    admit(req, w);
  } catch (const std::exception& e) {
    log::Printf("error: admission of {} {} threw: {}", req.Method(), req.Path(), e.what());
    w.Abort(req, core_.opts.internalError);
  } catch (...) {
    log::Printf("error: admission of {} {} threw an unknown exception", req.Method(), req.Path());
    w.Abort(req, core_.opts.internalError);
  }
  if (!w.Answered()) return Outcome{};
  // The body stays unread: the connection cannot carry another request.
  w.ForceClose();
  return w.Finish();
}

Outcome Session::serveOnWorker(const std::shared_ptr<Request>& r) {
  Request& req = *r;
  ConnWriter w(*this, req);
  try {
    core_.handler(req, w);
    // A stream's first part goes out with its head, at once and from this worker.
    if (auto* h = w.PendingStream(); h != nullptr && !h->next(req, w)) w.DropStream();
  } catch (const std::exception& e) {
    log::Printf("error: handler for {} {} threw: {}", req.Method(), req.Path(), e.what());
    w.DropStream();
    w.Abort(req, core_.opts.internalError);
  } catch (...) {
    log::Printf("error: handler for {} {} threw an unknown exception", req.Method(), req.Path());
    w.DropStream();
    w.Abort(req, core_.opts.internalError);
  }
  Outcome out = w.Finish();
  if (out.stream) out.stream->req = r;
  return out;
}

// Like HandlerInitiation, for one part of a stream: completes on the strand with the part, or
// with none when the queue had no room.
struct Session::PartInitiation {
  std::shared_ptr<Session> self;
  template <class H>
  void operator()(H&& handler, std::shared_ptr<StreamHandover> h) const {
    auto session = self;
    auto done = std::make_shared<std::optional<std::decay_t<H>>>(std::forward<H>(handler));
    auto finish = [done](std::optional<StreamPart> part) {
      auto cb = std::move(**done);
      done->reset();
      auto ex = asio::get_associated_executor(cb);
      asio::post(ex, [cb = std::move(cb), part = std::move(part)]() mutable { std::move(cb)(std::move(part)); });
    };
    auto run = [session, h, finish]() mutable { finish(session->partOnWorker(*h)); };
    if (!session->core_.pool.TrySubmit(run)) finish(std::nullopt);
  }
};

asio::awaitable<std::optional<StreamPart>> Session::producePart(std::shared_ptr<StreamHandover> h) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<StreamPart>)>(
      PartInitiation{shared_from_this()}, asio::use_awaitable, std::move(h));
}

StreamPart Session::partOnWorker(StreamHandover& h) {
  StreamPart part;
  PartWriter w(*this);
  try {
    part.goOn = h.next(*h.req, w);
  } catch (const std::exception& e) {
    log::Printf("error: stream for {} {} threw: {}", h.req->Method(), h.req->Path(), e.what());
    part.failed = true;
    return part;
  } catch (...) {
    log::Printf("error: stream for {} {} threw an unknown exception", h.req->Method(), h.req->Path());
    part.failed = true;
    return part;
  }
  Pieces body = w.Take();
  const size_t n = piecesSize(body);
  if (n == 0) return part;
  if (h.chunked) appendOwned(part.bytes, fmt::format("{:x}\r\n", n));
  appendPieces(part.bytes, std::move(body));
  if (h.chunked) appendOwned(part.bytes, "\r\n");
  return part;
}

asio::awaitable<bool> Session::runStream(std::shared_ptr<StreamHandover> h) {
  stage_.store(Stage::Streaming, std::memory_order_release);
  // Between parts only the socket is watched, with no thread: a client that leaves makes it
  // readable with nothing to read.
  monitorTried_ = false;
  startMonitor();
  bool ended = false;  // the producer or the server ended the stream
  for (;;) {
    // The checks and the start of the wait run on the strand without a break, so a departure or
    // a shutdown noticed on the strand either comes before them or cancels the wait.
    if (Closed()) break;
    if (core_.ShuttingDown()) {
      ended = true;
      break;
    }
    tick_.expires_after(h->every);
    (void)co_await tick_.async_wait(kTok);
    if (Closed()) break;
    if (core_.ShuttingDown()) {
      ended = true;
      break;
    }
    auto part = co_await producePart(h);
    // Every worker busy: this part is skipped, the next tick tries again.
    if (!part) continue;
    if (part->failed) {
      abort_ = true;
      break;
    }
    if (!part->bytes.empty() && !co_await writeAll(std::move(part->bytes))) break;
    if (!part->goOn) {
      ended = true;
      break;
    }
  }
  stage_.store(Stage::Writing, std::memory_order_release);
  if (monitoring_ > 0) {
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  }
  // The producer's captures (and the request) go now, not when the connection ends.
  h->next = nullptr;
  if (!ended || Closed() || !h->chunked) co_return false;
  co_return co_await writeAll(onePiece("0\r\n\r\n"));
}

Outcome Session::cannedOutcome(Request& req, const Handler& h, int status, std::string_view text) {
  ConnWriter w(*this, req);
  if (h) {
    try {
      h(req, w);
    } catch (...) {
      w.Abort(req, nullptr);
    }
  } else {
    w.Header().Set("Retry-After", "2");
    Error(w, text, status);
  }
  // The body may still be on its way: the connection cannot carry another request.
  if (!bodyDone_) w.ForceClose();
  return w.Finish();
}

bool Session::Send(Pieces bytes) {
  if (Closed()) return false;
  bool ok = blocking<bool>(writeAll(std::move(bytes)), false);
  if (!ok) cancelRequest(generation_.load(), true);
  return ok;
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
  if (abort_) {
    // A reader that took nothing for the stall timeout, or a connection given up for others:
    // what still waits in the kernel for it is dropped at once (a reset), not kept for a peer that
    // does not read.
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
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
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](boost::system::error_code ec) {
    --self->monitoring_;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      self->cancelRequest(gen, true);
      self->wakeStream();
      return;
    }
    char c;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->cancelRequest(gen, true);
      self->wakeStream();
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
    if (self->Idle()) {
      self->closeSocket();
    } else if (self->streaming_.load()) {
      // A stream runs until its client leaves; at shutdown the server ends it. The connection
      // still works, so the handler's last words and the end of the body are sent.
      self->cancelRequest(self->generation_.load(), false);
      self->wakeStream();
    }
  });
}

void Session::ForceClose() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->cancelRequest(self->generation_.load(), true);
    self->abort_ = true;
    self->closeSocket();
    self->wakeStream();
  });
}

void Session::CloseIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->Idle()) self->closeSocket();
  });
}

}  // namespace tavi::http::engine
