// Serving whole files: from memory (the web client compiled into the program, workbooks) and
// from disk (backup archives, streamed, never loaded whole). Content type from the extension,
// single byte ranges, conditional requests on the modification time and on an "ETag" the
// handler set before the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/response.h"

namespace tavi::http {

// Serves `data` as the file `name` (whose extension chooses the content type when the handler
// set none; unknown ones are sniffed). `modTimeMillis`, when given, becomes "Last-Modified" and
// drives If-Modified-Since, If-Unmodified-Since and If-Range. Answers 200, 206, 304, 412 or 416.
void ServeContent(Request& r, ResponseWriter& w, std::string_view name, std::string_view data,
                  std::optional<int64_t> modTimeMillis = std::nullopt);

// ServeContent for bytes that live as long as the process (the compiled-in client): they are
// sent without a copy per response.
void ServeShared(Request& r, ResponseWriter& w, std::string_view name, std::string_view data);

// Serves the file at `path` on disk with its modification time, streaming it in pieces. A
// request path ending in "/index.html" is redirected to its folder first. Missing files and
// folders: 404; unreadable: 403.
void ServeFile(Request& r, ResponseWriter& w, const std::string& path);

// Serves the regular file at `path` as the file `name` (content type as for ServeContent; no
// "Last-Modified", conditional requests on the handler's "ETag"), sent from the I/O side without
// a copy in memory. A file that cannot be opened or is no regular file is answered nothing: the
// error comes back for the handler's own answer.
Status ServeFileAs(Request& r, ResponseWriter& w, std::string_view name, const std::string& path);

// When the request path ends in "/index.html", answers 301 to the folder ("/a/index.html" →
// "/a/") and returns true.
bool RedirectIndexPage(Request& r, ResponseWriter& w);

// The content type for a file name by its extension ("" when unknown).
std::string ContentTypeByExtension(std::string_view name);
// A content type guessed from the first bytes (HTML, images, archives, fonts, plain text).
std::string DetectContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT" for a Unix time in seconds.
std::string FormatHTTPDate(int64_t unixSeconds);
// Parses the three date forms HTTP allows; nullopt when the text is none of them.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace tavi::http
