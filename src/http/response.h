// The response side of a handler, and the handler type itself. Like the request, it is an
// interface so that wrappers can decorate it (the gzip wrapper does).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"

namespace tavi::http {

class ResponseWriter;

// The producer of a stream handed over with ResponseWriter::StreamEvery: writes the stream's next
// part (an event) to `w` and returns whether the stream goes on. It runs on a worker, one call at
// a time, and must not wait: the stream's pace is the engine's timer, not a sleeping thread.
using StreamProducer = std::function<bool(Request& r, ResponseWriter& w)>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the status was sent have no effect. Values are sent
  // with CR and LF removed.
  virtual Headers& Header() = 0;
  // Sets the status (once; later calls are ignored). The first Write sets 200 if none was set.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. The engine keeps the body until the handler returns and sends it with a
  // Content-Length, unless the handler flushed.
  virtual void Write(std::string_view data) = 0;
  // Like Write, for bytes that outlive the response (the compiled-in client, a cache kept for the
  // life of the process): the engine sends them from where they are, never a copy per connection.
  virtual void WriteShared(std::string_view data) { Write(data); }
  // Appends `length` bytes of the open file `fd` from `offset`. The engine keeps its own
  // descriptor (the caller may close `fd` at once) and reads the file on the I/O side as the
  // reader takes it, so a large download costs neither memory nor a worker. This default reads
  // the file here and writes it (for wrappers that transform the body); false when reading failed.
  virtual bool WriteFile(int fd, int64_t offset, int64_t length);
  // Sends the status, the headers and what was written so far, now. From then on the response
  // streams: chunked, or raw when the handler set a Content-Length. Every later Flush sends what
  // was written since.
  virtual void Flush() = 0;
  // Asks for the body to leave chunked, without a Content-Length, even when it is complete when
  // the handler returns (a compressed body: clients must not take its length for the file's).
  // Nothing is sent early: the worker never waits on the reader.
  virtual void SendChunked() {}
  // True once the client is gone (a send failed, or it was noticed closing while the handler
  // waited in Request::WaitFor): a producer stops writing. Shutdown does not close the writer;
  // it cancels the request (Request::WaitFor returns false).
  virtual bool Closed() const = 0;
  // Hands the rest of the response over to the engine as a stream, and returns at once; the
  // handler sets its headers first and returns after this call. Once the handler has returned,
  // the engine calls `next` on the same worker and sends the status, the headers and that first
  // part together; from then on it calls `next` on a worker each time `every` has passed and
  // sends each part as it comes, until `next` returns false, the client goes away or the server
  // shuts down (the body is then ended cleanly). Between parts a stream holds no thread and no
  // worker, so a thousand open monitors cost a thousand idle connections. A part that finds
  // every worker busy is skipped until the next tick. This default, for writers that cannot
  // hand a response over, sends nothing more.
  virtual void StreamEvery(std::chrono::milliseconds every, StreamProducer next) {
    (void)every;
    (void)next;
  }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// "OK", "Not Found", ... ("" for an unknown code).
std::string_view StatusText(int status);

// A plain-text error response: the text and a newline, with the content type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(Request& r, ResponseWriter& w);
// A redirect to `url` with `status` (301, 302, ...). A relative `url` is resolved against the
// request path; for GET and HEAD a short HTML body links to the target.
void Redirect(Request& r, ResponseWriter& w, std::string_view url, int status);

}  // namespace tavi::http
