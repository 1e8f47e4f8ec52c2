// Response compression for the routes that send large JSON and for the web client's files.
#pragma once

#include "http/response.h"

namespace tavi::http {

// Wraps `h`. Always adds "Vary: Accept-Encoding". When the request's "Accept-Encoding" contains
// "gzip" anywhere: removes the request's "Range" (a compressed response is never partial), sets
// "Content-Encoding: gzip" and compresses the body (default level) unless the handler changed
// "Content-Encoding" before its first write; "Content-Length" is dropped when the status is
// written and at the first write. A compressed body is sent chunked: its length is known only
// when the handler is done, and large ones leave in pieces as they are compressed.
Handler WithGzip(Handler h);

}  // namespace tavi::http
