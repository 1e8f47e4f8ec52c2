// Request reading: the budget of buffered bodies, the parser, and the reading of a request's
// header and body from the connection, with the header's limit and the body's minimum rate.
#include "http/request_reader.h"

// GCC 12 mistakes Asio's coroutine frame allocator (its own operator new and delete) for a
// mismatched pair in some coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection.h"
#include "http/core.h"

namespace tavi::http::engine {

namespace {

// Bodies up to this size are small: the writes of the student app (answers, heartbeats, logins).
// Larger ones (uploads, imports) share at most three quarters of the body budget, so the small
// ones always find room however many large uploads hang.
constexpr int64_t kSmallBody = 64 * 1024;

}  // namespace

bool BodyBudget::Resize(const std::string& host, int64_t from, int64_t to) {
  if (from == to) return true;
  const int64_t delta = to - from;
  const int64_t largeDelta = (to > kSmallBody ? to : 0) - (from > kSmallBody ? from : 0);
  std::lock_guard lock(mu_);
  auto it = byHost_.find(host);
  const int64_t held = it == byHost_.end() ? 0 : it->second;
  if (delta > 0 && (used_ + delta > total_ || large_ + largeDelta > largeCap_ || held + delta > hostCap_)) {
    return false;
  }
  used_ += delta;
  large_ += largeDelta;
  if (held + delta <= 0) {
    if (it != byHost_.end()) byHost_.erase(it);
  } else if (it == byHost_.end()) {
    byHost_.emplace(host, delta);
  } else {
    it->second += delta;
  }
  return true;
}

RequestParser::RequestParser(size_t headerLimit, BodyBudget& budget, const std::string& host)
    : headerLimit_(headerLimit), budget_(budget), host_(host) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())));
}

RequestParser::~RequestParser() { ReleaseBudget(); }

void RequestParser::on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view tgt, int ver,
                                    boost::system::error_code& ec) {
  method.assign(methodStr.data(), methodStr.size());
  target.assign(tgt.data(), tgt.size());
  version = ver;
  // The parser limits the request line and the fields each on their own; what the fields may
  // take is what the request line left of the whole header ("GET", " ", target, " HTTP/1.1\r\n"),
  // so a header over the limit is refused before all of it has come.
  const size_t line = method.size() + target.size() + 12;
  if (line >= headerLimit_) {
    ec = bhttp::error::header_limit;
    return;
  }
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit_ - line, std::numeric_limits<std::uint32_t>::max())));
}

void RequestParser::on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  boost::system::error_code& ec) {
  if (name.size() + value.size() > headerLimit_) {
    ec = bhttp::error::header_limit;
    return;
  }
  // Trailers (after the header) carry nothing this server uses.
  if (!headerDone_) headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::system::error_code&) { headerDone_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) {}

size_t RequestParser::on_body_impl(beast::string_view s, boost::system::error_code& ec) {
  return take(std::string_view(s.data(), s.size()), ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view s, boost::system::error_code& ec) {
  return take(std::string_view(s.data(), s.size()), ec);
}

void RequestParser::on_finish_impl(boost::system::error_code&) {}

size_t RequestParser::take(std::string_view s, boost::system::error_code& ec) {
  const int64_t after = static_cast<int64_t>(body.size() + s.size());
  if (after > bodyLimit_) {
    tooLarge = true;
    ec = bhttp::error::body_limit;
    return 0;
  }
  if (after > reserved_) {
    if (!budget_.Resize(host_, reserved_, after)) {
      overBudget = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    reserved_ = after;
  }
  body.append(s);
  return s.size();
}

asio::awaitable<Session::HeaderStatus> Session::readHeader() {
  const auto& opts = core_.opts;
  parser_.emplace(opts.maxHeaderBytes, core_.bodyBudget, host_);
  parser_->body_limit(boost::none);  // the route's own limit is checked as the body arrives
  auto [readError, headerBytes] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kTok);
  auto hec = readError;
  // The parser limits what it parses in each pass over the buffer, and a header that came in
  // pieces passes several times: the whole header's limit is checked on what it consumed.
  if (!hec && headerBytes > opts.maxHeaderBytes) hec = bhttp::error::header_limit;
  if (!hec) co_return HeaderStatus::Ok;
  if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) co_return HeaderStatus::TooLarge;
  if (hec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
    co_return HeaderStatus::Malformed;
  }
  co_return HeaderStatus::Gone;
}

asio::awaitable<Session::BodyStatus> Session::readBody(int64_t limit, bool expectContinue) {
  const auto& opts = core_.opts;
  parser_->SetBodyLimit(limit);
  if (expectContinue && parser_->version >= 11) {
    if (!co_await writeAll(onePiece("HTTP/1.1 100 Continue\r\n\r\n"))) co_return BodyStatus::Cut;
  }
  // The minimum rate: every window must bring its bytes, or the end of the body. And the whole
  // body has its deadline, so that a body trickled just above that rate ends in minutes: its
  // buffer and its share of the budget are not held for a day.
  const auto start = SteadyClock::now();
  const int64_t length = parser_->content_length() ? static_cast<int64_t>(*parser_->content_length()) : limit;
  const auto deadline = start + opts.bodyGrace +
                        std::chrono::milliseconds(length * 1000 / std::max<int64_t>(opts.bodyAverageRate, 1));
  auto windowEnd = start + opts.minBodyWindow;
  int64_t windowBytes = 0;
  while (!parser_->is_done()) {
    stream_.expires_at(std::min(windowEnd, deadline));
    const size_t before = parser_->body.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kTok);
    (void)n;
    if (ec) {
      stream_.expires_never();
      if (parser_->tooLarge) co_return BodyStatus::TooLarge;
      if (parser_->overBudget) co_return BodyStatus::Busy;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_return BodyStatus::HeaderTooLarge;
      }
      co_return BodyStatus::Cut;
    }
    windowBytes += static_cast<int64_t>(parser_->body.size() - before);
    if (windowBytes >= opts.minBodyBytes) {
      windowEnd = SteadyClock::now() + opts.minBodyWindow;
      windowBytes = 0;
    }
  }
  stream_.expires_never();
  bodyDone_ = true;
  co_return BodyStatus::Ok;
}

bool Session::bodyBuffered() {
  auto cl = parser_->content_length();
  return cl && *cl <= buffer_.size();
}

}  // namespace tavi::http::engine
