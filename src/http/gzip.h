// Response compression for the routes that send large JSON and for the web client's files.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace tavi::http {

// Wraps `h`. Always adds "Vary: Accept-Encoding". When the request's "Accept-Encoding" contains
// "gzip" anywhere: removes the request's "Range" (a compressed response is never partial), sets
// "Content-Encoding: gzip" and compresses the body (default level) unless the handler changed
// "Content-Encoding" before its first write; "Content-Length" is dropped when the status is
// written and at the first write. A compressed body is sent chunked, without a Content-Length,
// after the handler returns (nothing is flushed from the handler's worker unless it flushes).
Handler WithGzip(Handler h);

// `data` as one gzip stream at the best compression (for bytes compressed once and sent often).
std::string GzipBytes(std::string_view data);

// Whether the request's "Accept-Encoding" names gzip (anywhere, as the wrapper reads it).
bool AcceptsGzip(const Request& r);

}  // namespace tavi::http
