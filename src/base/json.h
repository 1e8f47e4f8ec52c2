// The JSON writer for every response and stored document: numbers in shortest decimal form
// (1.5, 66.67, 1), strings escaped as browsers expect, commas placed by the writer. Lists that the
// API names are written as [] when empty simply by opening and closing them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavi {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(long long v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(unsigned v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(double v);
  JsonWriter& null();
  // Inserts already-encoded JSON as one value (for example an answer stored as the device sent it).
  JsonWriter& raw(std::string_view json);

  // key(k).value(v) in one call.
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// The shortest decimal text that reads back as `v` (1.5, 66.67, 1, 1e+21, 1e-7); NaN and the
// infinities, which JSON cannot carry, as 0.
std::string FormatNumber(double v);

// Appends `s` as a JSON string literal (with quotes) to `out`.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace tavi
