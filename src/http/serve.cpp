/*
 * Serves a body held in memory or in a regular file, with HTTP conditional requests and byte
 * ranges. Each entry point hands serveContent the body size, an optional modification time, a
 * function that sniffs the content type and a function that sends a byte span; serveContent sets
 * Last-Modified, decides preconditions (412, 304), picks a Content-Type, resolves the Range header
 * (206 for one range, 416 when unsatisfiable) and writes the headers before calling the send
 * function. Memory bodies go out through Write or WriteShared, file bodies through WriteFile on a
 * descriptor opened and checked by ServeFile or ServeFileAs. HTTP date formatting and parsing,
 * extension-based types and content sniffing are also provided.
 */
#include "http/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include <fmt/core.h>

#include "base/os_error.h"
#include "base/text.h"

namespace tavi::http {

namespace {

// A range already clamped to the body: start lies inside it and length is at least 1.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// None means the header is absent or does not apply; True and False give the precondition's
// outcome.
enum class Cond { None, True, False };

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the start of `s`: returns the tag ("W/\"x\"" or "\"x\"") and the rest, or an
// empty tag when `s` does not begin with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // For `W/"x", "y"` this returns the tag `W/"x"` and the rest `, "y"`; leading spaces and tabs
  // are skipped first.
  s = trimOWS(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Characters an entity tag may hold (RFC 9110: %x21 / %x23-7E / obs-text).
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {{}, {}};
  }
  return {{}, {}};
}

bool strongMatch(std::string_view a, std::string_view b) {
  // Only identical, non-weak tags match strongly; any tag starting with "W/" fails.
  return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  // Weak comparison ignores the "W/" marker on both sides, so `W/"x"` matches `"x"`.
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

bool getOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// Scans the list of tags, skipping commas; "*" satisfies it even when the response has no Etag,
// and a token that is not a tag ends the scan as False.
Cond checkIfMatch(const Request& r, const std::string& etag) {
  std::string im = r.Header().Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string_view buf = im;
  for (;;) {
    buf = trimOWS(buf);
    if (buf.empty()) break;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return Cond::True;
    auto [tag, rest] = scanETag(buf);
    if (tag.empty()) break;
    if (strongMatch(tag, etag)) return Cond::True;
    buf = rest;
  }
  return Cond::False;
}

// False means a listed tag (or "*") matches, so the request is answered 304 or 412; an empty etag
// never matches a listed tag.
Cond checkIfNoneMatch(const Request& r, const std::string& etag) {
  std::string inm = r.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string_view buf = inm;
  for (;;) {
    buf = trimOWS(buf);
    if (buf.empty()) break;
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return Cond::False;
    auto [tag, rest] = scanETag(buf);
    if (tag.empty()) break;
    if (!etag.empty() && weakMatch(tag, etag)) return Cond::False;
    buf = rest;
  }
  return Cond::True;
}

// Modification times compare in whole seconds, the resolution of HTTP dates.
Cond checkIfUnmodifiedSince(const Request& r, std::optional<int64_t> modSec) {
  std::string ius = r.Header().Get("If-Unmodified-Since");
  if (ius.empty() || !modSec) return Cond::None;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  // With a modification second of 1000 and a header time of 999 the result is False, and the
  // request gets 412.
  return *modSec <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, std::optional<int64_t> modSec) {
  // Only GET and HEAD use If-Modified-Since.
  if (!getOrHead(r)) return Cond::None;
  std::string ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || !modSec) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  // A body modified at or before the given time is unchanged, so False leads to 304.
  return *modSec <= *t ? Cond::False : Cond::True;
}

// Decides whether a Range still applies: a tag must match strongly, a date must equal the
// modification second exactly, and an unreadable value counts as False so the whole body is sent.
Cond checkIfRange(const Request& r, const std::string& etag, std::optional<int64_t> modSec) {
  if (!getOrHead(r)) return Cond::None;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
  if (!modSec) return Cond::False;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::False;
  return *t == *modSec ? Cond::True : Cond::False;
}

// Drops the headers that describe a body; Last-Modified is removed only when an Etag is present to
// identify the version.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers the request and returns true when a precondition decides it (304, 412); otherwise
// returns the Range header still to honour.
bool checkPreconditions(const Request& r, ResponseWriter& w, std::optional<int64_t> modSec,
                        std::string& rangeHeader) {
  std::string etag = w.Header().Get("Etag");
  // If-Unmodified-Since is consulted only when If-Match is absent.
  Cond ch = checkIfMatch(r, etag);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, modSec);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::False:
      // For other methods a matching If-None-Match is a failed precondition, 412.
      if (getOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      // If-Modified-Since is consulted only when If-None-Match is absent.
      if (checkIfModifiedSince(r, modSec) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  rangeHeader = r.Header().Get("Range");
  // A Range survives unless If-Range is present and fails.
  if (!rangeHeader.empty() && checkIfRange(r, etag, modSec) == Cond::False) rangeHeader.clear();
  return false;
}

bool parseNonNegative(std::string_view s, int64_t& out) {
  // Signs are rejected here, so "-5" or "+5" in a range position is invalid.
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  long long v = 0;
  if (!text::ParseInt(s, v) || v < 0) return false;
  out = v;
  return true;
}

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// Parses a Range header against a body of `size` bytes. Returns the error text on failure.
std::string_view parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return {};
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return kInvalidRange;
  bool noOverlap = false;
  for (auto ra : text::Split(s.substr(kPrefix.size()), ",")) {
    ra = trimOWS(ra);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return kInvalidRange;
    std::string_view start = trimOWS(ra.substr(0, dash)), end = trimOWS(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // A suffix: the last `end` bytes. A suffix of zero bytes selects nothing.
      int64_t n = 0;
      if (!parseNonNegative(end, n)) return kInvalidRange;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      // A suffix longer than the body selects all of it: "-500" on 100 bytes gives start 0, length
      // 100.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i = 0;
      if (!parseNonNegative(start, i)) return kInvalidRange;
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e = 0;
        // A range whose start exceeds its end, like "5-3", is invalid rather than empty.
        if (!parseNonNegative(end, e) || r.start > e) return kInvalidRange;
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return kNoOverlap;
  return {};
}

using SendFn = std::function<void(int64_t offset, int64_t length)>;
using SniffFn = std::function<std::string()>;

void serveContent(Request& r, ResponseWriter& w, std::string_view name, int64_t size,
                  std::optional<int64_t> modTimeMillis, const SniffFn& sniff,
                  const SendFn& send) {
  std::optional<int64_t> modSec;
  // A time of zero or less counts as unknown: no Last-Modified is set and the date preconditions
  // return None.
  if (modTimeMillis && *modTimeMillis > 0) {
    // Milliseconds are truncated to whole seconds, e.g. 5999 gives 5.
    modSec = *modTimeMillis / 1000;
    w.Header().Set("Last-Modified", FormatHTTPDate(*modSec));
  }
  std::string rangeHeader;
  if (checkPreconditions(r, w, modSec, rangeHeader)) return;

  // A Content-Type the caller set wins; sniff runs only when the extension gives none, so a file
  // is read for sniffing only then.
  if (!w.Header().Has("Content-Type")) {
    std::string ctype = ContentTypeByExtension(name);
    if (ctype.empty()) ctype = sniff();
    w.Header().Set("Content-Type", ctype);
  }

  int code = 200;
  int64_t sendStart = 0, sendSize = size;
  std::vector<ByteRange> ranges;
  std::string_view err = parseRange(rangeHeader, size, ranges);
  if (!err.empty()) {
    // An empty body with an unsatisfiable Range is answered 200 with no body.
    if (err == kNoOverlap && size == 0) {
      // Some clients send a Range with every request; an empty file simply comes whole.
      ranges.clear();
    } else {
      if (err == kNoOverlap) w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      // The 416 body is error text, so headers describing the real content are removed.
      w.Header().Del("Content-Encoding");
      w.Header().Del("Last-Modified");
      w.Header().Del("Etag");
      Error(w, err, 416);
      return;
    }
  }
  int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // Several ranges come back as the whole body: cheaper than a multipart answer and just as
  // correct for the clients we have (browsers resume downloads with one range).
  if (ranges.size() == 1 && sum <= size) {
    sendStart = ranges[0].start;
    sendSize = ranges[0].length;
    code = 206;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", sendStart,
                                                sendStart + sendSize - 1, size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // When the caller set a Content-Encoding, no Content-Length is set.
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(sendSize));
  }
  w.WriteHeader(code);
  // HEAD gets the headers with the Content-Length of a GET but no body.
  if (r.Method() != "HEAD" && sendSize > 0) send(sendStart, sendSize);
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  // Only the last path component is examined, so a dot in a directory name is ignored;
  // "a/b.tar.GZ" gives "gz". A name with no dot gives an empty type, which makes the caller sniff.
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = text::ToLower(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  return {};
}

std::string DetectContentType(std::string_view head) {
  // At most the first 512 bytes are examined.
  if (head.size() > 512) head = head.substr(0, 512);
  std::string_view s = head;
  // Leading whitespace is skipped only for the markup checks; the prefix checks below use the
  // untrimmed head.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT",
                                               "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
                                               "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR",
                                               "<P", "<!--"};
  for (auto sig : kHTML) {
    // The signature must be followed by a space or ">", so "<Bold" does not count as "<B"; a head
    // that ends right after a signature does not match.
    if (s.size() > sig.size() && text::EqualFold(s.substr(0, sig.size()), sig)) {
      char next = s[sig.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
  };
  for (const auto& m : kMagic) {
    if (head.starts_with(m.prefix)) return std::string(m.type);
  }
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // Any byte in these control ranges marks the content as binary; otherwise it is treated as plain
  // text, which is also the answer for an empty head.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r converts in UTC, and the day and month names come from fixed tables, so the output
  // does not depend on the process's time zone.
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::optional<int64_t> ParseHTTPDate(std::string_view in) {
  std::string s(trimOWS(in));
  // IMF-fixdate, the obsolete RFC 850 form, and the asctime form.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  // Each form must consume the whole trimmed string; timegm reads the fields as UTC.
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

bool RedirectIndexPage(Request& r, ResponseWriter& w) {
  constexpr std::string_view kIndex = "/index.html";
  if (!r.Path().ends_with(kIndex)) return false;
  // The "+ 1" keeps the slash: "/docs/index.html" redirects to "/docs/", with any query appended.
  std::string folder = r.Path().substr(0, r.Path().size() - kIndex.size() + 1);
  std::string url = EscapePath(folder);
  if (!r.RawQuery().empty()) url += "?" + r.RawQuery();
  w.Header().Set("Location", url);
  w.WriteHeader(301);
  return true;
}

void ServeContent(Request& r, ResponseWriter& w, std::string_view name, std::string_view data,
                  std::optional<int64_t> modTimeMillis) {
  serveContent(
      r, w, name, static_cast<int64_t>(data.size()), modTimeMillis,
      [&] { return DetectContentType(data); },
      [&](int64_t offset, int64_t length) {
        // serveContent only asks for spans inside the body, so the substr stays in range.
        w.Write(data.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
      });
}

// No modification time is passed, so no Last-Modified or date preconditions apply; the body is
// passed by view, so it must stay valid until the response is sent.
void ServeShared(Request& r, ResponseWriter& w, std::string_view name, std::string_view data) {
  serveContent(
      r, w, name, static_cast<int64_t>(data.size()), std::nullopt,
      [&] { return DetectContentType(data); },
      [&](int64_t offset, int64_t length) {
        w.WriteShared(data.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
      });
}

namespace {

// Closes the descriptor on every return path of the functions below.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void fileError(ResponseWriter& w, int err) {
  // Errors meaning the path names no regular file map to 404, permission errors to 403, anything
  // else to 500.
  if (err == ENOENT || err == ENOTDIR || err == EISDIR) {
    Error(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

void serveFd(Request& r, ResponseWriter& w, std::string_view name, int fd, int64_t size,
             std::optional<int64_t> modMillis) {
  serveContent(
      r, w, name, size, modMillis,
      [&] {
        char head[512];
        // pread reads at offset 0 without moving the file offset; a failed or empty read sniffs an
        // empty head, which gives plain text.
        ssize_t n = ::pread(fd, head, sizeof(head), 0);
        return DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
      },
      [&](int64_t offset, int64_t length) {
        // A read error or a file that shrank meanwhile ends the body early; the engine sees it
        // fall short of its Content-Length and closes the connection, so the client notices.
        (void)w.WriteFile(fd, offset, length);
      });
}

}  // namespace

void ServeFile(Request& r, ResponseWriter& w, const std::string& path) {
  // Rejects ".." in the decoded request path with 400 before the file system is touched.
  for (auto seg : text::Split(r.Path(), "/")) {
    if (seg == "..") {
      Error(w, "invalid URL path", 400);
      return;
    }
  }
  if (RedirectIndexPage(r, w)) return;
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    fileError(w, errno);
    return;
  }
  struct stat st{};
  // fstat on the descriptor already open describes the same file that is then read, even if the
  // path changes in between.
  if (::fstat(f.get(), &st) != 0) {
    fileError(w, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory or other non-regular file is answered like a missing one, 404.
    fileError(w, EISDIR);
    return;
  }
  int64_t modMillis = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  serveFd(r, w, path, f.get(), static_cast<int64_t>(st.st_size), modMillis);
}

// Unlike ServeFile, failures are returned to the caller instead of answered, no ".." check or
// index redirect is made, `name` picks the Content-Type, and no modification time is used.
Status ServeFileAs(Request& r, ResponseWriter& w, std::string_view name, const std::string& path) {
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return Fail(tavi::Error(OSErrorText("open", path, errno)));
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return Fail(tavi::Error(OSErrorText("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Fail(tavi::Error(OSErrorText("open", path, EISDIR)));
  serveFd(r, w, name, f.get(), static_cast<int64_t>(st.st_size), std::nullopt);
  return {};
}

}  // namespace tavi::http
