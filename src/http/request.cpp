/*
 * Turns a request-line target into a decoded path, a raw query and parsed query pairs, and keeps
 * the per-request lookups and the calls passed on to the connection. Make drops any scheme, host
 * and fragment, then decodes the path with Unescape and parses the query leniently, skipping bad
 * pairs instead of failing. Only a broken escape in the path makes the request fail.
 */
#include "http/request.h"

#include <thread>

#include "base/text.h"

namespace tavi::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parseQuery(std::string_view raw, std::vector<std::pair<std::string, std::string>>& out) {
  for (auto part : text::Split(raw, "&")) {
    if (part.empty()) continue;
    // A ";" separator is refused (as browsers never send it) rather than guessed at.
    if (part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    std::string key, value;
    // A pair with a broken escape is dropped on its own and the rest of the query still counts:
    // "a=1&b=%G&c" yields a=1 and c="".
    if (!Unescape(k, true, key) || !Unescape(v, true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace

bool Unescape(std::string_view s, bool query, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow '%': for a trailing "%4", i+2 equals the size and decoding
      // fails.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Any byte may come out here, including '/' or NUL: "%2F" decodes to '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Taking each byte as unsigned char keeps c >> 4 within 0 to 15 for bytes above 127, so 0xE9
  // becomes "%E9".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<Request> Request::Make(std::string method, std::string_view target) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::string(target);
  std::string_view rest = target;
  if (rest == "*") {
    r.rawPath_ = r.path_ = "*";
    return r;
  }
  if (!rest.starts_with('/')) {
    // Absolute form, as a proxy would send it: keep only the path and query.
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos ||
        !(text::EqualFold(rest.substr(0, scheme), "http") ||
          text::EqualFold(rest.substr(0, scheme), "https"))) {
      return Fail(Errorf("http: invalid request target {}", text::Quote(target)));
    }
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (auto frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery_ = std::string(rest.substr(q + 1));
  r.rawPath_ = rawPath.empty() ? "/" : std::string(rawPath);
  if (!r.rawPath_.starts_with('/')) r.rawPath_.insert(r.rawPath_.begin(), '/');
  // The path is decoded with query set to false, so "+" stays a plus in paths and only the query
  // turns it into a space.
  if (!Unescape(r.rawPath_, false, r.path_)) {
    return Fail(Errorf("http: invalid escape in path {}", text::Quote(r.rawPath_)));
  }
  parseQuery(r.rawQuery_, r.query_);
  return r;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return true;
  }
  return false;
}

std::string Request::PathParam(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// An existing name has its value replaced in place, so each name appears at most once and
// PathParam's first match is its only one.
void Request::SetPathParam(std::string name, std::string value) {
  for (auto& [k, v] : params_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

Result<std::string> Request::ReadBody(int64_t limit) const {
  // A missing body reads as empty whatever the limit. A stored read error is returned before the
  // size check, and a body of exactly limit bytes passes.
  if (limit < 0) limit = 0;
  if (!body_) return std::string();
  if (!*body_) return Fail(body_->error());
  if (static_cast<int64_t>((*body_)->size()) > limit) return Fail(ErrBodyTooLarge);
  return **body_;
}

bool Request::WaitFor(std::chrono::milliseconds d) {
  // Without a connection the whole wait is slept and the request never counts as cancelled.
  if (conn_ == nullptr) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return conn_->WaitFor(d);
}

bool Request::Cancelled() const { return conn_ != nullptr && conn_->Cancelled(); }

void Request::ReleaseWorker() {
  if (conn_ != nullptr) conn_->ReleaseWorker();
}

void Request::LeaveLoginLane() {
  if (conn_ != nullptr) conn_->LeaveLoginLane();
}

}  // namespace tavi::http
