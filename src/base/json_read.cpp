/*
 * Parses request bodies with Boost.JSON under the shared depth limit and reads members through
 * Find, which every Fields getter reaches through Get, so a missing member and a null one are
 * treated alike.
 */
#include "base/json_read.h"

#include <boost/json/parser.hpp>

#include "base/text.h"

namespace tavi::json {

Result<boost::json::value> Parse(std::string_view body) {
  // {} selects the default memory resource; ParseOptions bounds nesting at MaxDepth.
  boost::json::parser p({}, ParseOptions());
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // write_some stops after the first complete value, so trailing bytes are never looked at.
  if (ec) return Fail(Error(ec.message()));
  return p.release();
}

const boost::json::value* Find(const boost::json::object& o, std::string_view key) {
  // The exact lookup runs first so that when both "Name" and "name" exist the exact one wins; the
  // folding scan then takes the first match in member order.
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (text::EqualFold(std::string_view(kv.key().data(), kv.key().size()), key)) return &kv.value();
  }
  return nullptr;
}

bool AsInt(const boost::json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // A literal above INT64_MAX arrives as uint64 and is rejected; a literal with a fraction or
  // exponent, such as 1.0, arrives as a double and is rejected too.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

const boost::json::value* Fields::Get(std::string_view key) const {
  const auto* v = Find(o_, key);
  return (v && !v->is_null()) ? v : nullptr;
}

bool Fields::Str(std::string_view key, std::string& out) const {
  const auto* v = Get(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

bool Fields::Int(std::string_view key, int64_t& out) const {
  const auto* v = Get(key);
  if (!v) return true;
  return AsInt(*v, out);
}

bool Fields::Bool(std::string_view key, bool& out) const {
  const auto* v = Get(key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool Fields::Number(std::string_view key, double& out) const {
  const auto* v = Get(key);
  if (!v) return true;
  if (!v->is_number()) return false;
  out = v->to_number<double>();
  return true;
}

bool Fields::IntList(std::string_view key, std::vector<int64_t>& out) const {
  const auto* v = Get(key);
  if (!v) return true;
  if (!v->is_array()) return false;
  std::vector<int64_t> list;
  for (const auto& e : v->get_array()) {
    int64_t n = 0;
    // A null element becomes 0; any other non-integer element fails the whole list and leaves
    // `out` untouched, since the list is built aside and moved in only at the end.
    if (!e.is_null() && !AsInt(e, n)) return false;
    list.push_back(n);
  }
  out = std::move(list);
  return true;
}

bool Fields::StrList(std::string_view key, std::vector<std::string>& out) const {
  const auto* v = Get(key);
  if (!v) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      // A null element becomes an empty string, keeping the positions of the others.
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return false;
    list.emplace_back(e.get_string().data(), e.get_string().size());
  }
  out = std::move(list);
  return true;
}

}  // namespace tavi::json
