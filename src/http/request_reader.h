// Request reading (engine-private: only the engine's own files in src/http include this, and it
// is one of the two headers that bring in Beast). The budget of buffered bodies and the parser
// that reads a request's header and body into what a handler sees.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/beast/http/basic_parser.hpp>

#include "http/headers.h"

namespace tavi::http::engine {

// The budget of request bodies buffered at once, counted as they arrive. One client address holds
// at most a third of it, so one hostile machine cannot refuse everybody's writes; bodies over
// kSmallBody hold at most three quarters together, so the small writes of the students (answers,
// heartbeats, logins) always find room, however many uploads hang. A third is still more than the
// largest body a route takes (20 MiB of 64), so an upload never fails on an idle server.
class BodyBudget {
 public:
  explicit BodyBudget(int64_t total)
      : total_(std::max<int64_t>(total, 0)), largeCap_(total_ / 4 * 3), hostCap_(total_ / 3) {}

  // Moves one body of client `host` from `from` to `to` bytes; false (and nothing changes) when
  // the growth does not fit.
  bool Resize(const std::string& host, int64_t from, int64_t to);

 private:
  const int64_t total_;
  const int64_t largeCap_;
  const int64_t hostCap_;
  std::mutex mu_;
  int64_t used_ = 0;
  int64_t large_ = 0;
  std::unordered_map<std::string, int64_t> byHost_;
};

// A request parser that keeps what the engine needs and never throws: a header longer than the
// limit, or a header field or trailer beyond it, is the header-limit error (answered 431), and the
// body is kept up to the route's limit, within the budget of buffered bodies.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(size_t headerLimit, BodyBudget& budget, const std::string& host);
  ~RequestParser() override;

  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  std::string body;
  bool tooLarge = false;   // over the route's limit
  bool overBudget = false; // the budget of buffered bodies had no room

  void SetBodyLimit(int64_t limit) { bodyLimit_ = limit; }
  void ReleaseBudget() {
    (void)budget_.Resize(host_, reserved_, 0);
    reserved_ = 0;
  }

 private:
  using ErrorCode = boost::system::error_code;
  using StringView = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, StringView methodStr, StringView tgt, int ver, ErrorCode& ec) override;
  void on_response_impl(int, StringView, int, ErrorCode& ec) override;
  void on_field_impl(boost::beast::http::field, StringView name, StringView value, ErrorCode& ec) override;
  void on_header_impl(ErrorCode&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override;
  size_t on_body_impl(StringView s, ErrorCode& ec) override;
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override;
  size_t on_chunk_body_impl(std::uint64_t, StringView s, ErrorCode& ec) override;
  void on_finish_impl(ErrorCode&) override;
  size_t take(std::string_view s, ErrorCode& ec);


  const size_t headerLimit_;
  BodyBudget& budget_;
  const std::string& host_;
  int64_t bodyLimit_ = 0;
  int64_t reserved_ = 0;
  bool headerDone_ = false;
};

}  // namespace tavi::http::engine
