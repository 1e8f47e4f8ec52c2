/*
 * Builds JSON text into one string: each key or value first calls beforeValue, which places the
 * comma from a stack of per-container flags, while FormatNumber and AppendJsonString give the
 * exact text of numbers and strings. Closing a container pops the stack without checking that it
 * matches what was opened.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tavi {

// A value right after its key takes no comma, since key() already placed it; otherwise the
// innermost container gets a comma before every element but its first. Example: {"a":1,"b":2}: key
// a finds the flag false and sets it, key b finds it true and writes the comma.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  AppendJsonString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  beforeValue();
  char buf[24];
  // 24 bytes hold the 20 characters of the most negative int64.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  beforeValue();
  out_ += FormatNumber(v);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

std::string FormatNumber(double v) {
  // Negative zero also compares equal to 0 and prints as "0".
  if (!std::isfinite(v)) return "0";
  if (v == 0) return "0";
  char buf[64];
  const double a = std::fabs(v);
  // Outside [1e-6, 1e21) the text switches to exponent form, the bounds JavaScript uses; to_chars
  // without a precision gives the shortest text that reads back exactly, so 66.67 stays 66.67 and
  // 1e21 prints as 1e+21.
  if (a < 1e-6 || a >= 1e21) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, p);
    // "1e-07" -> "1e-7", as browsers and the original encoder print it.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, p);
}

void AppendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;  // safe inside HTML, as the browsers' pages expect
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t r = text::DecodeRune(s.substr(i), len);
    // A real U+FFFD takes three bytes and is copied as is; only an invalid byte comes back as
    // U+FFFD of length 1.
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";  // invalid UTF-8 becomes the replacement character
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace tavi
