/*
 * Default and helper responses for handlers: copying a file through memory for writers that cannot
 * take a descriptor, the reason phrase of a status, plain-text errors and 404s, and redirects.
 * Error and Redirect use only the ResponseWriter interface (Header, WriteHeader, Write), so they
 * behave the same on the engine's writer and on any wrapper around it. Redirect turns a relative
 * target into an absolute path against the request's folder before it sets Location, then escapes
 * that path into its short HTML body.
 */
#include "http/response.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace tavi::http {

// Copies in 64 KiB pieces with pread, so the descriptor's own offset never moves. If the writer
// closes, it stops early and still returns true. It returns false when pread fails or reaches end
// of file before `length` bytes. For example, length 100000 from a 70000-byte file at offset 0
// reads 65536, then 4464, then 0, and returns false.
bool ResponseWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  std::vector<char> buf(64 * 1024);
  while (length > 0 && !Closed()) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    const ssize_t n = ::pread(fd, buf.data(), want, offset);
    // A read interrupted by a signal is retried with the same offset and length.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    offset += n;
    length -= n;
  }
  return true;
}

// Unknown codes give the empty string. headerBlock then writes a generic reason phrase instead,
// and Redirect's link text comes out empty.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  // A Content-Length the handler set earlier would not match this body, so it is removed before
  // the status goes out.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  // The body is the text plus one newline, so Error(w, "404 page not found", 404) writes 19 bytes.
  body.push_back('\n');
  w.Write(body);
}

void NotFound(Request&, ResponseWriter& w) { Error(w, "404 page not found", 404); }

namespace {

// Escapes the five characters that matter in HTML text and in quoted attributes, so a Location
// cannot close the href quote or open a tag in the redirect body.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The folder part of a path, with its trailing slash ("/a/b" → "/a/").
std::string_view folderOf(std::string_view path) {
  auto slash = path.rfind('/');
  // A path with no slash at all counts as being in the root folder.
  return slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
}

}  // namespace

void Redirect(Request& r, ResponseWriter& w, std::string_view url, int status) {
  std::string location(url);
  bool hasScheme = url.find("://") != std::string_view::npos &&
                   url.find("://") < url.find_first_of("/?#");
  // Absolute paths and URLs with a scheme go out as given. Anything else, such as "../b?x=1", is
  // resolved here.
  if (!hasScheme && !url.starts_with('/')) {
    // Relative to the request's folder, as a browser would resolve it.
    std::string base(folderOf(EscapePath(r.Path())));
    std::string joined = base + std::string(url);
    // Resolve "./" and "../" so the header carries a clean absolute path.
    std::string query;
    // The query is split off before resolving, so slashes and dots inside it are never taken as
    // path segments. It is added back unchanged at the end.
    if (auto q = joined.find('?'); q != std::string::npos) {
      query = joined.substr(q);
      joined.resize(q);
    }
    // A target that ends in a folder keeps its trailing slash after resolving, e.g. "x/." in
    // folder "/f/" gives "/f/x/".
    bool trailing = joined.ends_with('/') || joined.ends_with("/.") || joined.ends_with("/..");
    std::vector<std::string> parts;
    // Scanning starts past the first character, which is taken as the root slash. It runs until
    // start passes the end, so a final segment with no slash after it is still read.
    size_t start = 1;
    while (start <= joined.size()) {
      size_t end = joined.find('/', start);
      if (end == std::string::npos) end = joined.size();
      std::string seg = joined.substr(start, end - start);
      // ".." drops the previous segment but never climbs above the root. With request path "/a/b"
      // and url "../../x", joined is "/a/../../x", and parts go [a], then [], then [], then [x],
      // which gives "/x".
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(seg);
      }
      start = end + 1;
    }
    location = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) location += "/";
      location += parts[i];
    }
    // The root is already "/", so it never gets a second slash.
    if (trailing && location != "/") location += "/";
    location += query;
  }
  auto& h = w.Header();
  h.Set("Location", location);
  // Only GET and HEAD get a Content-Type and a body. For HEAD, the engine's writer only counts the
  // body bytes.
  bool body = r.Method() == "GET" || r.Method() == "HEAD";
  if (body) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (body) {
    // For 302 to "/x" this writes <a href="/x">Found</a>. followed by a blank line.
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), StatusText(status)));
  }
}

}  // namespace tavi::http
