#include "http/gzip.h"

#include <zlib.h>

#include <string>
#include <utility>

#include "base/log.h"

namespace tavi::http {

namespace {

// One compressor per worker thread, reset between responses. Setting one up allocates about
// 270 KB; freeing that after every response made the allocator give the memory back to the
// system and take it again (each time with the other cores flushing their page tables) many
// times a second under load.
struct ThreadDeflater {
  z_stream zs{};
  bool ready = false;
  bool busy = false;
  ThreadDeflater() = default;
  ThreadDeflater(const ThreadDeflater&) = delete;
  ThreadDeflater& operator=(const ThreadDeflater&) = delete;
  ~ThreadDeflater() {
    if (ready) deflateEnd(&zs);
  }
};
thread_local ThreadDeflater tlsDeflater;

class GzipWriter final : public ResponseWriter {
 public:
  explicit GzipWriter(ResponseWriter& inner) : inner_(inner) {}
  ~GzipWriter() override {
    if (zs_ == &tlsDeflater.zs) {
      tlsDeflater.busy = false;
    } else if (started_) {
      deflateEnd(zs_);
    }
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    inner_.Header().Del("Content-Length");
    inner_.WriteHeader(status);
  }

  void Write(std::string_view data) override {
    if (!decided_) {
      decided_ = true;
      if (inner_.Header().Get("Content-Encoding") == "gzip") {
        inner_.Header().Del("Content-Length");
        if (begin()) {
          started_ = true;
          inner_.SendChunked();
        } else {
          // Out of memory for the compressor: send the body as it is, labelled as such.
          log::Printf("http: gzip unavailable, body sent uncompressed");
          inner_.Header().Del("Content-Encoding");
        }
      }
    }
    if (!started_) {
      inner_.Write(data);
      return;
    }
    deflateSome(data, Z_NO_FLUSH);
  }

  // Only a handler that streams on purpose flushes; the compressed body otherwise waits in the
  // engine's buffer, which sends it from the I/O side after the handler returns.
  void Flush() override {
    if (started_ && !finished_) deflateSome({}, Z_SYNC_FLUSH);
    inner_.Flush();
  }

  void SendChunked() override { inner_.SendChunked(); }

  // A stream's parts leave one by one, long after this writer is gone: they go uncompressed (an
  // event is a few hundred bytes, and a proxy must not hold it back to fill a compressed block).
  void StreamEvery(std::chrono::milliseconds every, StreamProducer next) override {
    if (decided_) return;
    decided_ = true;
    inner_.Header().Del("Content-Encoding");
    inner_.StreamEvery(every, std::move(next));
  }

  bool Closed() const override { return inner_.Closed(); }

  // Writes the gzip trailer. The response leaves chunked, without a Content-Length.
  void Close() {
    if (!started_ || finished_) return;
    deflateSome({}, Z_FINISH);
    finished_ = true;
  }

 private:
  // The thread's compressor, reset, or one of this response's own while the thread's is taken.
  bool begin() {
    ThreadDeflater& t = tlsDeflater;
    if (!t.busy) {
      if (t.ready) {
        if (deflateReset(&t.zs) != Z_OK) {
          deflateEnd(&t.zs);
          t.ready = false;
        }
      }
      if (!t.ready) {
        t.zs = z_stream{};
        t.ready = deflateInit2(&t.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      }
      if (t.ready) {
        t.busy = true;
        zs_ = &t.zs;
        return true;
      }
    }
    own_ = z_stream{};
    if (deflateInit2(&own_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    zs_ = &own_;
    return true;
  }

  void deflateSome(std::string_view data, int mode) {
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_->avail_in = static_cast<uInt>(data.size());
    unsigned char out[16384];
    for (;;) {
      zs_->next_out = out;
      zs_->avail_out = sizeof(out);
      int rc = deflate(zs_, mode);
      size_t n = sizeof(out) - zs_->avail_out;
      if (n > 0) inner_.Write(std::string_view(reinterpret_cast<const char*>(out), n));
      if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
      if (zs_->avail_in == 0 && zs_->avail_out != 0) break;
    }
  }

  ResponseWriter& inner_;
  z_stream* zs_ = nullptr;
  z_stream own_{};
  bool decided_ = false;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

bool AcceptsGzip(const Request& r) {
  for (const auto& v : r.Header().Values("Accept-Encoding")) {
    if (v.find("gzip") != std::string::npos) return true;
  }
  return false;
}

std::string GzipBytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

Handler WithGzip(Handler h) {
  return [h = std::move(h)](Request& r, ResponseWriter& w) {
    w.Header().Add("Vary", "Accept-Encoding");
    if (!AcceptsGzip(r)) {
      h(r, w);
      return;
    }
    r.Header().Del("Range");
    w.Header().Set("Content-Encoding", "gzip");
    GzipWriter gz(w);
    h(r, gz);
    gz.Close();
  };
}

}  // namespace tavi::http
