// The engine's response side (engine-private: only the engine's own files in src/http include
// this). What a response is made of on its way out (pieces of owned bytes, shared bytes and
// spans of open files), what a worker hands back to its connection, and the writers handlers
// write to: ConnWriter for a request, PartWriter for each later part of a handed-over stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace tavi::http::engine {

class Session;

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

Pieces onePiece(std::string bytes);
size_t piecesSize(const Pieces& ps);
// The bytes of the pieces that are the response's own (counted in the response budget).
size_t ownedSize(const Pieces& ps);
void appendOwned(Pieces& ps, std::string_view data);
void appendShared(Pieces& ps, std::string_view data);
void appendFile(Pieces& ps, std::shared_ptr<OpenFile> file, int64_t offset, int64_t length);
void appendPieces(Pieces& to, Pieces&& from);
// Keeps the first `n` bytes.
void truncatePieces(Pieces& ps, size_t n);
// The first `n` bytes in memory, up to the first file span.
std::string headOf(const Pieces& ps, size_t n);

bool bodyAllowedForStatus(int status);
// A whole plain-text response that closes the connection (for requests no handler sees).
std::string simpleResponse(int status, std::string_view text);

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

// The engine's ResponseWriter: buffers the body until the handler returns, or streams it from
// the first Flush on.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Session& s, const Request& r);


  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override { write(data, false); }
  void WriteShared(std::string_view data) override { write(data, true); }
  bool WriteFile(int fd, int64_t offset, int64_t length) override;
  void Flush() override;
  bool Closed() const override;
  void SendChunked() override { chunkedFinal_ = true; }
  void StreamEvery(std::chrono::milliseconds every, StreamProducer next) override;

  // The stream the handler handed over, if any (until DropStream).
  StreamHandover* PendingStream() const { return stream_.get(); }
  void DropStream() { stream_.reset(); }

  // Whether anything was answered (a status or a body).
  bool Answered() const { return status_ != 0 || !buf_.empty() || headerSent_; }

  // After a handler failure: `fallback` answers if nothing was sent, else the connection is cut.
  void Abort(Request& r, const Handler& fallback);

  void ForceClose() { forceClose_ = true; }

  // The response as it leaves once the handler has returned: what is still to be sent, whether
  // the connection may carry another request, and the stream handed over, if any.
  Outcome Finish();

 private:
  enum class Mode { None, Chunked, Identity, CloseDelimited };

  void write(std::string_view data, bool shared);
  // Frames the pending body into `out` for the chosen transfer mode.
  void frameBody(Pieces& out);
  std::string headerBlock(bool final);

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
  bool Closed() const override;
  Pieces Take() { return std::move(buf_); }

 private:
  const Session& s_;
  Headers unused_;
  Pieces buf_;
};

}  // namespace tavi::http::engine
