// Reading request bodies as the API promises: the first JSON value counts and bytes after it are
// ignored, keys match case-insensitively (an exact match wins), unknown keys are ignored, null
// leaves a field as it was, and an integer field accepts only an integer literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace tavi::json {

// How deep a value may nest: far deeper than any value the API or an answer has (the answer
// protocol takes any JSON up to its size), and still bounded, so a body of brackets cannot run the
// parser or the destruction of its value out of stack.
inline constexpr size_t MaxDepth = 512;

// The options every reader of JSON from outside uses (MaxDepth).
inline boost::json::parse_options ParseOptions() {
  boost::json::parse_options o;
  o.max_depth = MaxDepth;
  return o;
}

// Parses the first JSON value of `body`.
Result<boost::json::value> Parse(std::string_view body);

// The member named `key`: an exact match first, else the first one equal under case folding.
// Returns nullptr when there is none.
const boost::json::value* Find(const boost::json::object& o, std::string_view key);

// Typed access to the members of one request object. Every getter leaves `out` untouched when
// the member is missing or null, stores the value when it has the right type, and returns false
// only when the member has the wrong type (the caller answers with its route's own 400).
class Fields {
 public:
  explicit Fields(const boost::json::object& o) : o_(o) {}
  bool Str(std::string_view key, std::string& out) const;
  bool Int(std::string_view key, int64_t& out) const;
  bool Bool(std::string_view key, bool& out) const;
  bool Number(std::string_view key, double& out) const;
  bool IntList(std::string_view key, std::vector<int64_t>& out) const;
  bool StrList(std::string_view key, std::vector<std::string>& out) const;
  // The member itself (nullptr when missing or null).
  const boost::json::value* Get(std::string_view key) const;

 private:
  const boost::json::object& o_;
};

// Integer value of a JSON number written as an integer literal within int64 range.
bool AsInt(const boost::json::value& v, int64_t& out);

}  // namespace tavi::json
