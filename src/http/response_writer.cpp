// Response writing: the writers handlers write to, the framing of a body (a Content-Length,
// chunks, or the connection's end), the header block, and the sending of a response's pieces on
// the connection's strand, with sendfile for file spans and without a thread while a slow reader
// takes its time.
#include "http/response_writer.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/core.h>

#include "base/log.h"
#include "base/text.h"
#include "http/connection.h"
#include "http/core.h"
#include "http/serve.h"

namespace tavi::http::engine {

namespace {

// One send gathers at most this many pieces of memory.
constexpr int kMaxGather = 64;
// Where the kernel cannot send a file itself, it goes out through memory in pieces this large.
constexpr size_t kFileStage = 16 * 1024;

// True for an HTTP token: non-empty, made only of letters, digits and the listed symbols.
// headerBlock skips any field whose name fails, so a name containing a space or colon never
// reaches the wire.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// Drops CR and LF so a value cannot end its header line and start another field. Every other byte
// passes through as it is.
void appendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

std::string httpDateNow() { return FormatHTTPDate(static_cast<int64_t>(std::time(nullptr))); }

}  // namespace

// 1xx, 204 and 304 responses carry no body. The write paths and headerBlock consult this before
// keeping or framing any body bytes.
bool bodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A whole response built outside any handler. It always closes the connection, and its
// Content-Length is the text's byte length with nothing added.
std::string simpleResponse(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
}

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
// Counts only bytes held in owned strings. Shared views and file spans hold no memory of the
// response, so writeAll leaves them out of the response-byte account.
size_t ownedSize(const Pieces& ps) {
  size_t n = 0;
  for (const auto& p : ps) n += p.isShared || p.isFile() ? 0 : p.owned.size();
  return n;
}
// Owned bytes are merged into the last owned piece, so many small writes make one buffer rather
// than one piece each. A shared or file piece at the end forces a new piece, which keeps the
// order.
void appendOwned(Pieces& ps, std::string_view data) {
  if (data.empty()) return;
  if (ps.empty() || ps.back().isShared || ps.back().isFile()) ps.emplace_back();
  ps.back().owned.append(data);
}
// Empty data adds nothing, and neither does a span of zero or negative length below; these helpers
// never add an empty piece.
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
// Moves shared and file pieces as they are and merges owned bytes into `to`, keeping order. `from`
// is left empty.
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
// Cuts the list to its first n bytes. Pieces wholly inside are kept, the one crossing n is
// shortened, and every later piece is dropped. With pieces of 10, 20 and 30 bytes and n = 25, the
// second is cut to 15 and the third removed. When the total is n or less, nothing changes.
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
// Collects up to n leading bytes for content sniffing. It stops at the first file span, since
// those bytes are not in memory.
std::string headOf(const Pieces& ps, size_t n) {
  std::string out;
  for (const auto& p : ps) {
    if (out.size() >= n || p.isFile()) break;
    out.append(p.bytes().substr(0, n - out.size()));
  }
  return out;
}

ConnWriter::ConnWriter(Session& s, const Request& r) : s_(s), head_(r.Method() == "HEAD"), http10_(s.Http10()) {}

// Only the first status counts. One outside 200..999, including any 1xx, is logged and replaced by
// 500.
void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 200 || status > 999) {
    log::Printf("http: invalid status code {} from handler for {}", status, s_.Remote());
    status = 500;
  }
  status_ = status;
}

// Records a span of a private duplicate of `fd` instead of copying the file; writeAll later sends
// it with sendfile or pread. Under a declared Content-Length the span is cut to what still fits
// and overflow_ is set. For example, with 1000 declared, 600 written or buffered and length 500,
// 400 bytes are kept.
bool ConnWriter::WriteFile(int fd, int64_t offset, int64_t length) {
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
    // A new duplicate is made only when the caller passes a different fd or the last duplicate
    // failed. F_DUPFD_CLOEXEC closes it across exec.
    file_ = std::make_shared<OpenFile>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    sourceFd_ = fd;
    // When duplication fails, the copying default reads the file now into the body.
    if (file_->fd < 0) return ResponseWriter::WriteFile(fd, offset, length);
  }
  appendFile(buf_, file_, offset, length);
  return true;
}

// The first Flush sends the non-final header block, which fixes the framing mode from what is
// known at that point. Each call then sends what was buffered since, framed by frameBody. When the
// client is gone, the buffer is discarded instead.
void ConnWriter::Flush() {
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
  // If the session refuses the send, the buffered bytes are dropped so they do not pile up.
  if (!s_.Send(std::move(out))) buf_.clear();
}

bool ConnWriter::Closed() const { return s_.Closed(); }

// Only the first call made before the header went out counts, and an empty producer is ignored. A
// zero interval becomes 1 ms. Finish takes the handover up.
void ConnWriter::StreamEvery(std::chrono::milliseconds every, StreamProducer next) {
  if (stream_ || headerSent_ || !next) return;
  stream_ = std::make_shared<StreamHandover>();
  stream_->every = std::max(every, std::chrono::milliseconds(1));
  stream_->next = std::move(next);
}

// Once the header is out, nothing can be replaced, so the response is only marked aborted. Before
// that, all state is reset and the fallback writes a fresh answer. If the fallback throws or sets
// no status, a plain 500 goes out, and the connection is marked to close afterwards.
void ConnWriter::Abort(Request& r, const Handler& fallback) {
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

// Three cases: a stream handover not yet sent; a response whose header never went out, sent whole
// with the final header block; and a flushed response, which gets its last bytes and, when
// chunked, the zero chunk.
Outcome ConnWriter::Finish() {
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
    // A stream can leave the connection open only when chunked, since a close-delimited body ends
    // only by closing.
    out.keepAlive = keepAlive_ && mode_ == Mode::Chunked && s_.BodyAllowsKeepAlive();
    out.stream = std::move(stream_);
    return out;
  }
  if (!headerSent_) {
    appendOwned(out.bytes, headerBlock(/*final=*/true));
    // mode_ is Chunked here only when chunkedFinal_ was set and the client is not HTTP/1.0. The
    // whole body then goes as one chunk followed by the terminator.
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
  // After an abort or a lost client no terminator is added, so the peer sees a cut body.
  if (aborted_ || s_.Closed()) return out;
  frameBody(out.bytes);
  if (mode_ == Mode::Chunked) appendOwned(out.bytes, "0\r\n\r\n");
  // Keep-alive needs complete framing: a Content-Length response must have sent exactly what it
  // declared. For example, 1000 declared and 900 written closes the connection.
  bool complete = mode_ != Mode::Identity || (written_ == declared_ && !overflow_);
  out.keepAlive = keepAlive_ && complete && mode_ != Mode::CloseDelimited && s_.BodyAllowsKeepAlive();
  return out;
}

void ConnWriter::write(std::string_view data, bool shared) {
  if (status_ == 0) WriteHeader(200);
  if (data.empty() || !bodyAllowedForStatus(status_)) return;
  if (head_) {
    headCount_ += static_cast<int64_t>(data.size());
    return;
  }
  if (mode_ == Mode::Identity) {
    // Room counts both what was already sent and what is still buffered.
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


// Moves the buffer into `out`. In chunked mode it goes as one chunk with its size in hex: 300
// buffered bytes become "12c\r\n", the bytes, then "\r\n". In mode None nothing is appended, but
// written_ still counts the bytes and the buffer is cleared.
void ConnWriter::frameBody(Pieces& out) {
  if (buf_.empty()) return;
  size_t n = piecesSize(buf_);
  // A buffer of empty pieces alone would otherwise make a zero-size chunk, which would end a
  // chunked body early.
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

// Decides keep-alive and the framing, then renders the status line and the fields. A handler's
// Transfer-Encoding is always dropped, as is a Content-Length that is not a non-negative integer.
// `final` means the whole body is already buffered.
std::string ConnWriter::headerBlock(bool final) {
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
  // Framing is chosen in this order: no body allowed, where a 304 keeps the handler's length;
  // HEAD, which reports the counted length unless one was declared; final, which is chunked if
  // asked and otherwise gets the exact buffered length; a flush with a declared length; HTTP/1.0,
  // ended by closing; and otherwise chunked.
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
    // Bytes buffered before the first Flush beyond the declared length are cut off. overflow_ then
    // keeps Finish from reusing the connection.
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

  // A type is sniffed only when the handler set none and body bytes are in memory, from at most
  // their first 512.
  if (bodyAllowed && !header_.Has("Content-Type") && !buf_.empty()) {
    header_.Set("Content-Type", DetectContentType(headOf(buf_, 512)));
  }
  // No browser may guess a type other than the one sent (an uploaded file read as a page).
  header_.Set("X-Content-Type-Options", "nosniff");

  std::string out;
  out.reserve(256);
  std::string_view reason = StatusText(status_);
  // An unknown code gets a generic phrase, e.g. "HTTP/1.1 599 status code 599".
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
  // "Connection: close" is added when the connection will close. "keep-alive" is added only for
  // HTTP/1.0, where it is not the default. A handler's own Connection field suppresses both.
  if (!keepAlive_ && !haveConnection) {
    out.append("Connection: close\r\n");
  } else if (keepAlive_ && http10_ && !haveConnection) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return out;
}

bool PartWriter::Closed() const { return s_.Closed(); }

// Sends every piece in order straight on the socket, and waits for writability only when the
// kernel would block. Owned bytes count in the response budget for the whole call. It returns
// false and marks the session closed when the socket is gone, a file read or sendfile comes up
// short, or a send fails or stalls.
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
  // Moves the cursor (piece, offset) past n sent bytes, crossing pieces as needed. With pieces of
  // 5 and 10 bytes at offset 3, n = 6 ends at piece 1, offset 4.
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
    // sendfile is used only while nothing is staged, at most 1 MiB per call. pos is a local copy,
    // so the descriptor's own offset never moves.
    if (cur.isFile() && staged.empty() && cur.file->sendfile) {
      off_t pos = static_cast<off_t>(cur.fileOffset + static_cast<int64_t>(offset));
      const size_t want = std::min<size_t>(cur.size() - offset, size_t{1} << 20);
      n = ::sendfile(sock, cur.file->fd, &pos, want);
      // When the kernel cannot sendfile from this descriptor, the flag on the shared OpenFile
      // switches it, and every span sharing it, to staged reads.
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
        // The stage holds at most 16 KiB of the span and is refilled only after all of it has gone
        // out.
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
      // MSG_MORE is set while anything still follows, so the kernel may join this send with the
      // next.
      const bool more = piece + 1 < data.size() || offset + staged.size() < cur.size();
      n = ::send(sock, staged.data() + stagedAt, staged.size() - stagedAt, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      fromStage = true;
    } else {
      // Gathers up to 64 memory pieces and stops at the next file span. Empty views are skipped,
      // so no zero-length iovec is passed.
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
      // When the socket would block, it waits for writability within the stall timeout and
      // retries. A failed wait ends the write.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && co_await waitWritable()) continue;
      // Stalled or broken: nothing more goes to this peer.
      abort_ = true;
      ok = false;
      break;
    }
    lastProgress_.store(steadyMillis());
    // A partial send from the stage moves only stagedAt. The cursor advances by the whole stage
    // once all of it is out, and its bytes leave the budget then.
    if (fromStage) {
      stagedAt += static_cast<size_t>(n);
      if (stagedAt < staged.size()) continue;
      n = static_cast<ssize_t>(staged.size());
      core_.SubResponseBytes(static_cast<int64_t>(staged.size()));
      staged.clear();
    }
    advance(static_cast<size_t>(n));
  }
  // A stage left over after a failure still has its bytes counted, so they are taken off here.
  if (!staged.empty()) core_.SubResponseBytes(static_cast<int64_t>(staged.size()));
  writing_.store(false, std::memory_order_release);
  core_.SubResponseBytes(owned);
  if (!ok) closed_.store(true, std::memory_order_release);
  co_return ok;
}

// The stall timeout counts from the write's last progress, not from this call, so repeated waits
// cannot stretch it. With a 30 s timeout and 25 s already quiet, 5 s remain. If the timer fires
// first, it cancels the socket's wait and the result is false.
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
    // Cancelling the socket ends the pending async_wait with an error.
    self->stream_.socket().cancel(ignored);
  });
  auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_write, kTok);
  *waiting = false;
  timer.cancel();
  // Success needs no error, no firing of the timer, and a socket that is still open.
  co_return !ec && !*fired && stream_.socket().is_open();
}


}  // namespace tavi::http::engine
