// The connection engine. This is the one file that includes Boost.Beast and Boost.Asio.
//
// Each connection is a Session: a coroutine on its own strand that reads a request header and
// its whole body, hands the complete request to the worker pool and waits (without a thread)
// until the handler is done, sends the response and goes back to waiting for the next request.
// The coroutine owns its session through a shared pointer it holds for its whole run; the
// server's map of sessions keeps only weak references, so a session is never destroyed while its
// own code runs. While a handler runs, its worker reaches the socket only for flushed parts of a
// streamed response, through blocking calls whose I/O runs on the strand.
#include "http/server.h"

// GCC 12 mistakes Asio's coroutine frame allocator (its own operator new and delete) for a
// mismatched pair in some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <memory>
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
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "http/serve.h"
#include "http/worker_pool.h"

namespace tavi::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Bodies of routes that read none (or with no traits given) are still read up to this much, so a
// client that sends a small body nobody reads keeps its connection.
constexpr int64_t kMinBodyRead = 4096;
constexpr int64_t kDefaultBodyLimit = 1 << 20;
// Bodies up to this size are small: the writes of the student app (answers, heartbeats, logins).
// Larger ones (uploads, imports) share at most three quarters of the body budget, so the small
// ones always find room however many large uploads hang.
constexpr int64_t kSmallBody = 64 * 1024;
// One send gathers at most this many pieces of memory.
constexpr int kMaxGather = 64;
// Where the kernel cannot send a file itself, it goes out through memory in pieces this large.
constexpr size_t kFileStage = 16 * 1024;
// After the last response of a connection whose client may still be sending (an oversized body),
// the rest is read and dropped this long before closing: closing with unread data would reset
// the connection and could destroy the response before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{500};
// Connections closed at once when descriptors run out.
constexpr size_t kCullBatch = 64;

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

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

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

void appendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

bool bodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string httpDateNow() { return FormatHTTPDate(static_cast<int64_t>(std::time(nullptr))); }

std::string simpleResponse(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
}

// An open file the engine owns while a response that reads from it waits for its reader.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
  // False once the kernel refused to send this file itself: it goes through memory from then on.
  // Only the connection's strand touches it.
  bool sendfile = true;
};

// A piece of a response: bytes of its own, a view of bytes that outlive the response, or a span
// of an open file read on the I/O side as the reader takes it.
struct Piece {
  std::string owned;
  std::string_view shared;
  bool isShared = false;
  std::shared_ptr<OpenFile> file;
  int64_t fileOffset = 0;
  int64_t fileLength = 0;
  bool isFile() const { return file != nullptr; }
  // The bytes in memory (none for a file span).
  std::string_view bytes() const { return isShared ? shared : std::string_view(owned); }
  size_t size() const { return isFile() ? static_cast<size_t>(fileLength) : bytes().size(); }
};
using Pieces = std::vector<Piece>;

Pieces onePiece(std::string bytes) {
  Pieces ps;
  ps.emplace_back();
  ps.back().owned = std::move(bytes);
  return ps;
}

size_t piecesSize(const Pieces& ps) {
  size_t n = 0;
  for (const auto& p : ps) n += p.size();
  return n;
}
size_t ownedSize(const Pieces& ps) {
  size_t n = 0;
  for (const auto& p : ps) n += p.isShared || p.isFile() ? 0 : p.owned.size();
  return n;
}
void appendOwned(Pieces& ps, std::string_view data) {
  if (data.empty()) return;
  if (ps.empty() || ps.back().isShared || ps.back().isFile()) ps.emplace_back();
  ps.back().owned.append(data);
}
void appendShared(Pieces& ps, std::string_view data) {
  if (data.empty()) return;
  Piece p;
  p.shared = data;
  p.isShared = true;
  ps.push_back(std::move(p));
}
void appendFile(Pieces& ps, std::shared_ptr<OpenFile> file, int64_t offset, int64_t length) {
  if (length <= 0) return;
  Piece p;
  p.file = std::move(file);
  p.fileOffset = offset;
  p.fileLength = length;
  ps.push_back(std::move(p));
}
void appendPieces(Pieces& to, Pieces&& from) {
  for (auto& p : from) {
    if (p.isShared || p.isFile()) {
      to.push_back(std::move(p));
    } else {
      appendOwned(to, p.owned);
    }
  }
  from.clear();
}
// Keeps the first `n` bytes.
void truncatePieces(Pieces& ps, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    size_t len = ps[i].size();
    if (seen + len <= n) {
      seen += len;
      continue;
    }
    size_t keep = n - seen;
    if (ps[i].isFile()) {
      ps[i].fileLength = static_cast<int64_t>(keep);
    } else if (ps[i].isShared) {
      ps[i].shared = ps[i].shared.substr(0, keep);
    } else {
      ps[i].owned.resize(keep);
    }
    ps.resize(i + 1);
    return;
  }
}
std::string headOf(const Pieces& ps, size_t n) {
  std::string out;
  for (const auto& p : ps) {
    if (out.size() >= n || p.isFile()) break;
    out.append(p.bytes().substr(0, n - out.size()));
  }
  return out;
}

// The budget of request bodies buffered at once, counted as they arrive. One client address holds
// at most a third of it, so one hostile machine cannot refuse everybody's writes; bodies over
// kSmallBody hold at most three quarters together, so the small writes of the students (answers,
// heartbeats, logins) always find room, however many uploads hang. A third is still more than the
// largest body a route takes (20 MiB of 64), so an upload never fails on an idle server.
class BodyBudget {
 public:
  explicit BodyBudget(int64_t total)
      : total_(std::max<int64_t>(total, 0)), largeCap_(total_ / 4 * 3), hostCap_(total_ / 3) {}

  // Moves one body of client `host` from `from` to `to` bytes; false (and nothing changes) when
  // the growth does not fit.
  bool Resize(const std::string& host, int64_t from, int64_t to) {
    if (from == to) return true;
    const int64_t delta = to - from;
    const int64_t largeDelta = (to > kSmallBody ? to : 0) - (from > kSmallBody ? from : 0);
    std::lock_guard lock(mu_);
    auto it = byHost_.find(host);
    const int64_t held = it == byHost_.end() ? 0 : it->second;
    if (delta > 0 && (used_ + delta > total_ || large_ + largeDelta > largeCap_ || held + delta > hostCap_)) {
      return false;
    }
    used_ += delta;
    large_ += largeDelta;
    if (held + delta <= 0) {
      if (it != byHost_.end()) byHost_.erase(it);
    } else if (it == byHost_.end()) {
      byHost_.emplace(host, delta);
    } else {
      it->second += delta;
    }
    return true;
  }

 private:
  const int64_t total_;
  const int64_t largeCap_;
  const int64_t hostCap_;
  std::mutex mu_;
  int64_t used_ = 0;
  int64_t large_ = 0;
  std::unordered_map<std::string, int64_t> byHost_;
};

// A request parser that keeps what the engine needs and never throws: a header longer than the
// limit, or a header field or trailer beyond it, is the header-limit error (answered 431), and the
// body is kept up to the route's limit, within the budget of buffered bodies.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(size_t headerLimit, BodyBudget& budget, const std::string& host)
      : headerLimit_(headerLimit), budget_(budget), host_(host) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())));
  }
  ~RequestParser() override { ReleaseBudget(); }

  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  std::string body;
  bool tooLarge = false;   // over the route's limit
  bool overBudget = false; // the budget of buffered bodies had no room

  void SetBodyLimit(int64_t limit) { bodyLimit_ = limit; }
  void ReleaseBudget() {
    (void)budget_.Resize(host_, reserved_, 0);
    reserved_ = 0;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view tgt, int ver,
                       boost::system::error_code& ec) override {
    method.assign(methodStr.data(), methodStr.size());
    target.assign(tgt.data(), tgt.size());
    version = ver;
    // The parser limits the request line and the fields each on their own; what the fields may
    // take is what the request line left of the whole header ("GET", " ", target, " HTTP/1.1\r\n"),
    // so a header over the limit is refused before all of it has come.
    const size_t line = method.size() + target.size() + 12;
    if (line >= headerLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit_ - line, std::numeric_limits<std::uint32_t>::max())));
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name.size() + value.size() > headerLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    // Trailers (after the header) carry nothing this server uses.
    if (!headerDone_) headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  size_t on_body_impl(beast::string_view s, boost::system::error_code& ec) override {
    return take(std::string_view(s.data(), s.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, boost::system::error_code& ec) override {
    return take(std::string_view(s.data(), s.size()), ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  size_t take(std::string_view s, boost::system::error_code& ec) {
    const int64_t after = static_cast<int64_t>(body.size() + s.size());
    if (after > bodyLimit_) {
      tooLarge = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (after > reserved_) {
      if (!budget_.Resize(host_, reserved_, after)) {
        overBudget = true;
        ec = bhttp::error::body_limit;
        return 0;
      }
      reserved_ = after;
    }
    body.append(s);
    return s.size();
  }

  const size_t headerLimit_;
  BodyBudget& budget_;
  const std::string& host_;
  int64_t bodyLimit_ = 0;
  int64_t reserved_ = 0;
  bool headerDone_ = false;
};

}  // namespace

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

class Server::Impl : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

// A response handed over as a stream: its producer, its pace and the request it answers, which
// the session keeps for as long as the stream runs.
struct StreamHandover {
  std::chrono::milliseconds every;
  StreamProducer next;
  bool chunked = true;  // else close-delimited (an HTTP/1.0 client)
  std::shared_ptr<Request> req;
};

// What the worker hands back to the session when the handler is done.
struct Outcome {
  Pieces bytes;
  bool keepAlive = false;
  // Set when the handler handed its response over as a stream: `bytes` are its head and first part.
  std::shared_ptr<StreamHandover> stream;
};

// One later part of a stream, framed, as a worker hands it back.
struct StreamPart {
  Pieces bytes;
  bool goOn = false;
  bool failed = false;  // the producer threw: the connection is cut, as after a failed handler
};

class ConnWriter;

class Session final : public std::enable_shared_from_this<Session>, public detail::Connection {
 public:
  // What a connection is doing, in the order connections are given up when descriptors run out:
  // an idle one costs its client nothing, a stream is a proctor's live view.
  enum class Stage : int { Idle, Reading, Writing, Handling, Streaming };

  Session(ServerCore& core, tcp::socket socket)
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
  enum class BodyStatus { Ok, TooLarge, Busy, HeaderTooLarge, Cut };

  asio::awaitable<void> run();
  // Reads the body up to `limit` (answering "100 Continue" first when the client waits for it).
  asio::awaitable<BodyStatus> readBody(int64_t limit, bool expectContinue);
  // Whether the whole body (of a declared length) is already in the buffer with the header.
  bool bodyBuffered();
  // Runs the handler on a worker (the login lane for logins); with `admit`, runs that check
  // instead and hands back its answer (none: the request may go on).
  asio::awaitable<Outcome> runHandler(std::shared_ptr<Request> req, bool login, std::shared_ptr<const Handler> admit = nullptr);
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

// The engine's ResponseWriter: buffers the body until the handler returns, or streams it from
// the first Flush on.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Session& s, const Request& r) : s_(s), head_(r.Method() == "HEAD"), http10_(s.Http10()) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) {
      log::Printf("http: invalid status code {} from handler for {}", status, s_.Remote());
      status = 500;
    }
    status_ = status;
  }

  void Write(std::string_view data) override { write(data, false); }
  void WriteShared(std::string_view data) override { write(data, true); }

  bool WriteFile(int fd, int64_t offset, int64_t length) override {
    if (status_ == 0) WriteHeader(200);
    if (length <= 0 || !bodyAllowedForStatus(status_)) return true;
    if (head_) {
      headCount_ += length;
      return true;
    }
    if (mode_ == Mode::Identity) {
      int64_t room = declared_ - written_ - static_cast<int64_t>(piecesSize(buf_));
      if (room < length) {
        overflow_ = true;
        length = std::max<int64_t>(room, 0);
      }
    }
    // One descriptor of our own per response, shared by its spans (a multi-range answer has
    // several).
    if (!file_ || file_->fd < 0 || sourceFd_ != fd) {
      file_ = std::make_shared<OpenFile>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      sourceFd_ = fd;
      if (file_->fd < 0) return ResponseWriter::WriteFile(fd, offset, length);
    }
    appendFile(buf_, file_, offset, length);
    return true;
  }

  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (s_.Closed()) {
      buf_.clear();
      return;
    }
    Pieces out;
    if (!headerSent_) {
      appendOwned(out, headerBlock(/*final=*/false));
      headerSent_ = true;
      s_.MarkStreaming();
    }
    frameBody(out);
    if (out.empty()) return;
    if (!s_.Send(std::move(out))) buf_.clear();
  }

  bool Closed() const override { return s_.Closed(); }

  void SendChunked() override { chunkedFinal_ = true; }

  void StreamEvery(std::chrono::milliseconds every, StreamProducer next) override {
    if (stream_ || headerSent_ || !next) return;
    stream_ = std::make_shared<StreamHandover>();
    stream_->every = std::max(every, std::chrono::milliseconds(1));
    stream_->next = std::move(next);
  }
  // The stream the handler handed over, if any (until DropStream).
  StreamHandover* PendingStream() const { return stream_.get(); }
  void DropStream() { stream_.reset(); }

  // Whether anything was answered (a status or a body).
  bool Answered() const { return status_ != 0 || !buf_.empty() || headerSent_; }

  // After a handler failure: `fallback` answers if nothing was sent, else the connection is cut.
  void Abort(Request& r, const Handler& fallback) {
    if (headerSent_) {
      aborted_ = true;
      return;
    }
    header_ = Headers();
    status_ = 0;
    buf_.clear();
    headCount_ = 0;
    chunkedFinal_ = false;
    if (fallback) {
      try {
        fallback(r, *this);
      } catch (...) {
        header_ = Headers();
        status_ = 0;
        buf_.clear();
      }
    }
    if (status_ == 0) Error(*this, "500 Internal Server Error", 500);
    forceClose_ = true;
  }

  void ForceClose() { forceClose_ = true; }

  Outcome Finish() {
    if (status_ == 0) WriteHeader(200);
    Outcome out;
    if (stream_ && !headerSent_ && !head_ && bodyAllowedForStatus(status_)) {
      // A stream has no length: it goes chunked (close-delimited to an HTTP/1.0 client).
      header_.Del("Content-Length");
      appendOwned(out.bytes, headerBlock(/*final=*/false));
      headerSent_ = true;
      s_.MarkStreaming();
      frameBody(out.bytes);
      stream_->chunked = mode_ == Mode::Chunked;
      out.keepAlive = keepAlive_ && mode_ == Mode::Chunked && s_.BodyAllowsKeepAlive();
      out.stream = std::move(stream_);
      return out;
    }
    if (!headerSent_) {
      appendOwned(out.bytes, headerBlock(/*final=*/true));
      if (mode_ == Mode::Chunked) {
        frameBody(out.bytes);
        appendOwned(out.bytes, "0\r\n\r\n");
      } else if (!head_ && bodyAllowedForStatus(status_)) {
        appendPieces(out.bytes, std::move(buf_));
      }
      buf_.clear();
      out.keepAlive = keepAlive_;
      return out;
    }
    if (aborted_ || s_.Closed()) return out;
    frameBody(out.bytes);
    if (mode_ == Mode::Chunked) appendOwned(out.bytes, "0\r\n\r\n");
    bool complete = mode_ != Mode::Identity || (written_ == declared_ && !overflow_);
    out.keepAlive = keepAlive_ && complete && mode_ != Mode::CloseDelimited && s_.BodyAllowsKeepAlive();
    return out;
  }

 private:
  enum class Mode { None, Chunked, Identity, CloseDelimited };

  void write(std::string_view data, bool shared) {
    if (status_ == 0) WriteHeader(200);
    if (data.empty() || !bodyAllowedForStatus(status_)) return;
    if (head_) {
      headCount_ += static_cast<int64_t>(data.size());
      return;
    }
    if (mode_ == Mode::Identity) {
      int64_t room = declared_ - written_ - static_cast<int64_t>(piecesSize(buf_));
      if (room < static_cast<int64_t>(data.size())) {
        // More than the Content-Length the handler promised: the excess is dropped and the
        // connection closes after the response.
        overflow_ = true;
        data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      }
    }
    if (shared) {
      appendShared(buf_, data);
    } else {
      appendOwned(buf_, data);
    }
  }

  // Frames the pending body into `out` for the chosen transfer mode.
  void frameBody(Pieces& out) {
    if (buf_.empty()) return;
    size_t n = piecesSize(buf_);
    if (n == 0) {
      buf_.clear();
      return;
    }
    if (mode_ == Mode::Chunked) {
      appendOwned(out, fmt::format("{:x}\r\n", n));
      appendPieces(out, std::move(buf_));
      appendOwned(out, "\r\n");
    } else if (mode_ == Mode::Identity || mode_ == Mode::CloseDelimited) {
      appendPieces(out, std::move(buf_));
    }
    written_ += static_cast<int64_t>(n);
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
      if (declared < 0 && headCount_ > 0) framing = fmt::format("Content-Length: {}\r\n", headCount_);
    } else if (final && chunkedFinal_ && !http10_) {
      mode_ = Mode::Chunked;
      header_.Del("Content-Length");
      framing = "Transfer-Encoding: chunked\r\n";
    } else if (final) {
      mode_ = Mode::None;
      header_.Del("Content-Length");
      framing = fmt::format("Content-Length: {}\r\n", piecesSize(buf_));
    } else if (declared >= 0) {
      mode_ = Mode::Identity;
      declared_ = declared;
      if (static_cast<int64_t>(piecesSize(buf_)) > declared_) {
        truncatePieces(buf_, static_cast<size_t>(declared_));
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
      header_.Set("Content-Type", DetectContentType(headOf(buf_, 512)));
    }
    // No browser may guess a type other than the one sent (an uploaded file read as a page).
    header_.Set("X-Content-Type-Options", "nosniff");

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
  Pieces buf_;
  int64_t headCount_ = 0;
  bool headerSent_ = false;
  bool keepAlive_ = false;
  bool forceClose_ = false;
  bool aborted_ = false;
  bool overflow_ = false;
  bool chunkedFinal_ = false;
  std::shared_ptr<OpenFile> file_;
  int sourceFd_ = -1;
  std::shared_ptr<StreamHandover> stream_;
  Mode mode_ = Mode::None;
  int64_t declared_ = -1;
  int64_t written_ = 0;
};

// The writer a stream's producer gets for each later part: the status and the headers went out
// with the first part, so only the body counts; the engine frames and sends it once the producer
// returns.
class PartWriter final : public ResponseWriter {
 public:
  explicit PartWriter(const Session& s) : s_(s) {}
  Headers& Header() override { return unused_; }
  void WriteHeader(int) override {}
  void Write(std::string_view data) override { appendOwned(buf_, data); }
  void WriteShared(std::string_view data) override { appendShared(buf_, data); }
  void Flush() override {}
  bool Closed() const override { return s_.Closed(); }
  Pieces Take() { return std::move(buf_); }

 private:
  const Session& s_;
  Headers unused_;
  Pieces buf_;
};

// ---------------------------------------------------------------------------------------------
// Session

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

      parser_.emplace(opts.maxHeaderBytes, core_.bodyBudget, host_);
      parser_->body_limit(boost::none);  // the route's own limit is checked as the body arrives
      auto [readError, headerBytes] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kTok);
      auto hec = readError;
      // The parser limits what it parses in each pass over the buffer, and a header that came in
      // pieces passes several times: the whole header's limit is checked on what it consumed.
      if (!hec && headerBytes > opts.maxHeaderBytes) hec = bhttp::error::header_limit;
      if (hec) {
        if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
          co_await writeAll(onePiece(simpleResponse(431, "431 Request Header Fields Too Large")));
          lingering = true;
        } else if (hec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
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
          Outcome refusal = co_await runHandler(req, false, traits.admit);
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
          out = co_await runHandler(std::move(req), traits.login);
          break;
        case BodyStatus::Ok:
          req->SetBody(std::move(parser_->body));
          stage_.store(Stage::Handling, std::memory_order_release);
          out = co_await runHandler(std::move(req), traits.login);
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

asio::awaitable<Session::BodyStatus> Session::readBody(int64_t limit, bool expectContinue) {
  const auto& opts = core_.opts;
  parser_->SetBodyLimit(limit);
  if (expectContinue && parser_->version >= 11) {
    if (!co_await writeAll(onePiece("HTTP/1.1 100 Continue\r\n\r\n"))) co_return BodyStatus::Cut;
  }
  // The minimum rate: every window must bring its bytes, or the end of the body. And the whole
  // body has its deadline, so that a body trickled just above that rate ends in minutes: its
  // buffer and its share of the budget are not held for a day.
  const auto start = SteadyClock::now();
  const int64_t length = parser_->content_length() ? static_cast<int64_t>(*parser_->content_length()) : limit;
  const auto deadline = start + opts.bodyGrace +
                        std::chrono::milliseconds(length * 1000 / std::max<int64_t>(opts.bodyAverageRate, 1));
  auto windowEnd = start + opts.minBodyWindow;
  int64_t windowBytes = 0;
  while (!parser_->is_done()) {
    stream_.expires_at(std::min(windowEnd, deadline));
    const size_t before = parser_->body.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kTok);
    (void)n;
    if (ec) {
      stream_.expires_never();
      if (parser_->tooLarge) co_return BodyStatus::TooLarge;
      if (parser_->overBudget) co_return BodyStatus::Busy;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_return BodyStatus::HeaderTooLarge;
      }
      co_return BodyStatus::Cut;
    }
    windowBytes += static_cast<int64_t>(parser_->body.size() - before);
    if (windowBytes >= opts.minBodyBytes) {
      windowEnd = SteadyClock::now() + opts.minBodyWindow;
      windowBytes = 0;
    }
  }
  stream_.expires_never();
  bodyDone_ = true;
  co_return BodyStatus::Ok;
}

// Hands the request to the worker pool; the returned awaitable completes on the strand with
// the handler's outcome. A plain function on purpose: the initiation object with its shared
// pointer is built outside any coroutine body.
struct Session::HandlerInitiation {
  std::shared_ptr<Session> self;
  template <class H>
  void operator()(H&& handler, std::shared_ptr<Request> req, bool login, std::shared_ptr<const Handler> admit) const {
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
    bool queued = login ? session->core_.pool.TrySubmitLogin(run, refuse, session->Host()) : session->core_.pool.TrySubmit(run);
    if (!queued) refuse();
  }
};

asio::awaitable<Outcome> Session::runHandler(std::shared_ptr<Request> req, bool login,
                                             std::shared_ptr<const Handler> admit) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      HandlerInitiation{shared_from_this()}, asio::use_awaitable, std::move(req), login, std::move(admit));
}

bool Session::bodyBuffered() {
  auto cl = parser_->content_length();
  return cl && *cl <= buffer_.size();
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

asio::awaitable<bool> Session::writeAll(Pieces data) {
  const int64_t owned = static_cast<int64_t>(ownedSize(data));
  core_.AddResponseBytes(owned);
  writing_.store(true, std::memory_order_release);
  lastProgress_.store(steadyMillis());
  // Bytes in memory go out with one gathered send up to the next file span; a file span goes out
  // with sendfile, from the page cache, so a reader that takes nothing costs no buffer of ours.
  // The headers before a picture are sent with MSG_MORE and leave in the same packet as its
  // first bytes. Where the kernel cannot send a file itself, it goes through a small buffer that
  // counts in the response budget.
  std::string staged;
  size_t stagedAt = 0;
  bool ok = true;
  size_t piece = 0, offset = 0;
  auto advance = [&](size_t n) {
    while (n > 0 && piece < data.size()) {
      const size_t left = data[piece].size() - offset;
      if (n < left) {
        offset += n;
        return;
      }
      n -= left;
      ++piece;
      offset = 0;
    }
  };
  while (piece < data.size()) {
    // Asked again after every wait: a socket closed meanwhile (culled, shut down) has no number,
    // and its old one may already be another client's.
    const int sock = stream_.socket().is_open() ? stream_.socket().native_handle() : -1;
    if (sock < 0) {
      ok = false;
      break;
    }
    const Piece& cur = data[piece];
    if (cur.size() == offset) {
      ++piece;
      offset = 0;
      continue;
    }
    ssize_t n = 0;
    bool fromStage = false;
    if (cur.isFile() && staged.empty() && cur.file->sendfile) {
      off_t pos = static_cast<off_t>(cur.fileOffset + static_cast<int64_t>(offset));
      const size_t want = std::min<size_t>(cur.size() - offset, size_t{1} << 20);
      n = ::sendfile(sock, cur.file->fd, &pos, want);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        cur.file->sendfile = false;
        continue;
      }
      if (n == 0) {
        // Shorter than promised: what came before went out, and the client must see a cut, not
        // a whole answer.
        ok = false;
        break;
      }
    } else if (cur.isFile()) {
      if (staged.empty()) {
        staged.resize(std::min(kFileStage, cur.size() - offset));
        ssize_t r = 0;
        do {
          r = ::pread(cur.file->fd, staged.data(), staged.size(), cur.fileOffset + static_cast<int64_t>(offset));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
          ok = false;
          break;
        }
        staged.resize(static_cast<size_t>(r));
        stagedAt = 0;
        core_.AddResponseBytes(static_cast<int64_t>(staged.size()));
      }
      const bool more = piece + 1 < data.size() || offset + staged.size() < cur.size();
      n = ::send(sock, staged.data() + stagedAt, staged.size() - stagedAt, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      fromStage = true;
    } else {
      iovec iov[kMaxGather];
      int count = 0;
      size_t p = piece, o = offset;
      while (p < data.size() && !data[p].isFile() && count < kMaxGather) {
        std::string_view b = data[p].bytes().substr(o);
        if (!b.empty()) iov[count++] = iovec{const_cast<char*>(b.data()), b.size()};
        ++p;
        o = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | (p < data.size() ? MSG_MORE : 0));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && co_await waitWritable()) continue;
      // Stalled or broken: nothing more goes to this peer.
      abort_ = true;
      ok = false;
      break;
    }
    lastProgress_.store(steadyMillis());
    if (fromStage) {
      stagedAt += static_cast<size_t>(n);
      if (stagedAt < staged.size()) continue;
      n = static_cast<ssize_t>(staged.size());
      core_.SubResponseBytes(static_cast<int64_t>(staged.size()));
      staged.clear();
    }
    advance(static_cast<size_t>(n));
  }
  if (!staged.empty()) core_.SubResponseBytes(static_cast<int64_t>(staged.size()));
  writing_.store(false, std::memory_order_release);
  core_.SubResponseBytes(owned);
  if (!ok) closed_.store(true, std::memory_order_release);
  co_return ok;
}

asio::awaitable<bool> Session::waitWritable() {
  const int64_t quiet = steadyMillis() - lastProgress_.load();
  const int64_t left = core_.opts.stallTimeout.count() - quiet;
  if (left <= 0) co_return false;
  // The timer and the wait share the strand; `waiting` tells a timer that fires late that the
  // wait is over.
  auto waiting = std::make_shared<bool>(true);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(stream_.get_executor(), std::chrono::milliseconds(left));
  timer.async_wait([self = shared_from_this(), waiting, fired](boost::system::error_code ec) {
    if (ec || !*waiting) return;
    *fired = true;
    boost::system::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_write, kTok);
  *waiting = false;
  timer.cancel();
  co_return !ec && !*fired && stream_.socket().is_open();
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

// ---------------------------------------------------------------------------------------------
// Server

bool ServerCore::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  size_t& held = perHost[s->Host()];
  if (opts.maxConnsPerAddress > 0 && held >= opts.maxConnsPerAddress) {
    if (held == 0) perHost.erase(s->Host());
    return false;
  }
  ++held;
  sessions.emplace(s.get(), s);
  return true;
}

void ServerCore::Unregister(Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) > 0) {
    auto it = perHost.find(s->Host());
    if (it != perHost.end() && --it->second == 0) perHost.erase(it);
  }
  cv.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::Snapshot() {
  std::vector<std::shared_ptr<Session>> list;
  std::lock_guard lock(mu);
  list.reserve(sessions.size());
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) list.push_back(std::move(s));
  }
  return list;
}

size_t ServerCore::Cull(size_t want) {
  // The address holding the most connections gives first, whatever they are doing: senders that
  // trickle just above the minimum rate are as able to take every descriptor as idle ones, and
  // one flooding client must not starve the others. Each connection taken lowers its address's
  // count, so a flood is cut down to the size of the next address before anyone else loses one.
  // Within an address, idle connections go first, then those reading or writing, requests in a
  // handler, and event streams last.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Session>>> byHost;
  for (auto& s : Snapshot()) byHost[s->Host()].push_back(std::move(s));
  std::vector<std::vector<std::shared_ptr<Session>>*> hosts;
  for (auto& [host, list] : byHost) {
    // The last one of the list goes first.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return static_cast<int>(a->CurrentStage()) > static_cast<int>(b->CurrentStage());
    });
    hosts.push_back(&list);
  }
  auto more = [](auto* a, auto* b) { return a->size() < b->size(); };
  std::make_heap(hosts.begin(), hosts.end(), more);
  size_t closed = 0;
  while (closed < want && !hosts.empty()) {
    std::pop_heap(hosts.begin(), hosts.end(), more);
    auto* list = hosts.back();
    auto s = std::move(list->back());
    list->pop_back();
    if (s->Idle()) {
      s->CloseIfIdle();
    } else {
      s->ForceClose();
    }
    ++closed;
    if (list->empty()) {
      hosts.pop_back();
    } else {
      std::push_heap(hosts.begin(), hosts.end(), more);
    }
  }
  return closed;
}

void ServerCore::AddResponseBytes(int64_t n) {
  const int64_t total = responseBytes.fetch_add(n, std::memory_order_acq_rel) + n;
  if (total <= opts.responseBudget) return;
  // Over the budget: readers that took nothing for a while go first. At most one sweep a second.
  const int64_t now = steadyMillis();
  int64_t last = lastSweep.load();
  if (now - last < 1000 || !lastSweep.compare_exchange_strong(last, now)) return;
  size_t dropped = 0;
  for (auto& s : Snapshot()) {
    if (s->StalledWriter(now, opts.stalledReader.count())) {
      s->ForceClose();
      ++dropped;
    }
  }
  if (dropped > 0) {
    log::Printf("http: {} MB of answers wait for slow readers; {} readers without progress dropped",
                total >> 20, dropped);
  }
}

asio::awaitable<void> ServerCore::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ioc), kTok);
    if (ec) {
      if (ShuttingDown() || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      const bool noDescriptors = ec == asio::error::no_descriptors ||
                                 ec == boost::system::errc::too_many_files_open_in_system ||
                                 ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
      size_t culled = noDescriptors ? Cull(kCullBatch) : 0;
      // Once every few seconds is enough to tell the operator; the loop itself never spins.
      const int64_t now = steadyMillis();
      if (now - lastAcceptLog.load() > 5000) {
        lastAcceptLog.store(now);
        log::Printf("http: Accept error: {}; {} connections closed from the addresses holding the most",
                    OSErrorText(ec), culled);
      }
      asio::steady_timer timer(acceptStrand, std::chrono::milliseconds(culled > 0 ? 10 : 100));
      co_await timer.async_wait(kTok);
      continue;
    }
    if (ShuttingDown()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (opts.sendBuffer > 0) socket.set_option(asio::socket_base::send_buffer_size(opts.sendBuffer), ignored);
    auto session = std::make_shared<Session>(*this, tcp::socket(std::move(socket)));
    if (!Register(session)) {
      const int64_t now = steadyMillis();
      if (now - lastCapLog.load() > 5000) {
        lastCapLog.store(now);
        log::Printf("http: {} already holds {} connections, the most one address may; new ones are closed",
                    session->Host(), opts.maxConnsPerAddress);
      }
      continue;  // the session closes its socket as it goes
    }
    asio::co_spawn(session->Executor(), Session::Run(session), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Printf("http: connection ended by an exception: {}", ex.what());
      } catch (...) {
        log::Printf("http: connection ended by an exception");
      }
    });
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

long Server::RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<long>::max() : static_cast<long>(rl.rlim_cur);
}

Status Server::Listen(std::string_view addr) {
  // Writing to a connection the client has closed must be an error, not a signal that ends the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, op, OSErrorText(ec)));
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
    if (ec) return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host, OSErrorText(ec)));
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
    if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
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
  // Nothing a client sends may end the process: an exception that escapes a completion handler
  // is logged and the loop goes on.
  auto runLoop = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Printf("http: I/O loop: {}", e.what());
      } catch (...) {
        log::Printf("http: I/O loop: unknown exception");
      }
    }
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->opts.ioThreads; ++i) extra.emplace_back(runLoop);
  runLoop();
  for (auto& t : extra) t.join();
  return Fail(ErrServerClosed);
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onShutdown.push_back(std::move(fn));
}

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  ServerCore& im = *impl_;
  std::vector<std::function<void()>> hooks;
  bool serving;
  {
    std::lock_guard lock(im.mu);
    if (!im.shuttingDown.exchange(true)) hooks = im.onShutdown;
    // A second call waits for the first one's work to end.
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

  for (auto& s : im.Snapshot()) s->BeginShutdown();

  bool timedOut = false;
  {
    std::unique_lock lock(im.mu);
    timedOut = !im.cv.wait_until(lock, deadline, [&] { return im.sessions.empty(); });
  }
  size_t cut = 0;
  if (timedOut) {
    auto rest = im.Snapshot();
    cut = rest.size();
    for (auto& s : rest) s->ForceClose();
    rest.clear();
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
    return Fail(tavi::Error(ErrShutdownTimeout, fmt::format("{}: {} connections cut", ErrShutdownTimeout.text, cut)));
  }
  return {};
}

}  // namespace tavi::http
