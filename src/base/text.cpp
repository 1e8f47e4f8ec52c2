/*
 * Implements the UTF-8 helpers on one decoder, DecodeRune, which every scanning function calls to
 * step one code point or one invalid byte at a time. Trimming, splitting and counting rely on
 * IsSpace; ToLower, ToUpper and EqualFold share the arithmetic mappings lowerRune and upperRune;
 * Quote escapes whatever isPrintable rejects.
 */
#include "base/text.h"

#include <charconv>

namespace tavi::text {

char32_t DecodeRune(std::string_view s, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  len = 1;
  // p[0] is read unchecked, so `s` must not be empty.
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only give overlong forms, so they fall through to U+FFFD. Example:
  // C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    len = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // A truncated sequence such as E2 82 yields U+FFFD of length 1; the next call then decodes 82
    // alone as another U+FFFD.
    if (!cont(1) || !cont(2)) return 0xFFFD;
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Values under 0x800 are overlong and D800-DFFF are UTF-16 surrogates; both are rejected.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    len = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xFFFD;
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                 (p[3] & 0x3F);
    // F4 followed by 90 or more exceeds U+10FFFF; F0 with a result under 0x10000 is overlong.
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    len = 4;
    return r;
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, char32_t r) {
  // Values no UTF-8 sequence may carry are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s.substr(i), len);
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += len;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000-U+200A are the typographic spaces; the zero-width space U+200B is not white space
      // here.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool HasControlOrBidi(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    const char32_t r = DecodeRune(s, len);
    // DEL and the C1 range 0x7F-0x9F count as control characters; an invalid byte decodes as
    // U+FFFD and passes.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) ||
        r == 0x200E || r == 0x200F || r == 0x061C) {
      return true;
    }
    s.remove_prefix(len);
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!IsSpace(DecodeRune(s.substr(start), len))) break;
    start += len;
  }
  size_t end = s.size();
  // Walks back over at most three continuation bytes to find a lead byte. Example: "a" followed by
  // C2 A0: b stops at C2, the pair decodes as NBSP of length 2, and end moves before it.
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t r = DecodeRune(s.substr(b, end - b), len);
    if (b + len != end) {  // not one whole sequence: the last byte stands alone
      b = end - 1;
      r = DecodeRune(s.substr(b, 1), len);
    }
    if (!IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, wordStart = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    // An invalid byte is not space, so it joins the word around it.
    bool space = IsSpace(DecodeRune(s.substr(i), len));
    if (space && wordStart != std::string_view::npos) {
      out.push_back(s.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += len;
  }
  // A word reaching the end of `s` has no space after it to close it.
  if (wordStart != std::string_view::npos) out.push_back(s.substr(wordStart));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (auto w : Fields(s)) {
    // Space at either end yields no empty word, so no space is added at the ends.
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    // Each invalid byte counts as one code point.
    DecodeRune(s.substr(i), len);
    i += len;
  }
  return n;
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops at the end of `s`, so an n beyond the count returns all of it.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    DecodeRune(s.substr(i), len);
    i += len;
  }
  return s.substr(0, i);
}

namespace {

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Latin-1 capitals C0-DE map 32 up; D7, the multiplication sign, is skipped.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    if (r == 0x178) return 0xFF;
    if (r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  // 3A2 is an unassigned Greek code point and is left alone.
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  // Cyrillic 400-40F lower to 450-45F, 80 higher.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  // The micro sign uppercases to Greek capital mu, which lowers to 3BC, not back to B5.
  if (r == 0xB5) return 0x39C;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x131) return 'I';
    // Long s uppercases to S and dotless i to I, both plain ASCII.
    if (r == 0x17F) return 'S';
    if (r == 0x130 || r == 0x138 || r == 0x149) return r;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 0) ? r - 1 : r;
    return (r % 2 == 1) ? r - 1 : r;
  }
  if (r >= 0x3B1 && r <= 0x3CB && r != 0x3C2) return r - 32;
  // Final sigma uppercases to the same capital sigma as 3C3.
  if (r == 0x3C2) return 0x3A3;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  return r;
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  // Output can be shorter than the input (the two bytes of 130 lower to one 'i'), so the reserve
  // is only a hint.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s.substr(i), len);
    // Invalid bytes are copied byte for byte rather than turned into U+FFFD.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      AppendRune(out, f(r));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string ToUpper(std::string_view s) { return mapRunes(s, upperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    char32_t ra = DecodeRune(a.substr(i), la), rb = DecodeRune(b.substr(j), lb);
    // Equal code points match without mapping; otherwise both are lowered, so "ÉTÉ" equals "été".
    // Byte lengths may differ, so each side keeps its own index.
    if (ra != rb && lowerRune(ra) != lowerRune(rb)) return false;
    i += la;
    j += lb;
  }
  // Both texts must end together: "ab" and "abc" differ.
  return i == a.size() && j == b.size();
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would be found at `start` without advancing it, so `s` is returned whole.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  // The rest after the last separator is always pushed, so "a,,b" gives "a", "", "b" and an empty
  // `s` gives one empty part.
  out.push_back(s.substr(start));
  return out;
}

// substr clamps when `s` is shorter than the prefix, so the comparison then fails rather than
// reading past the end.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

namespace {
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;  // soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFD) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches U+xFFFE and U+xFFFF in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (IsSpace(r) && r != ' ') return false;      // Go prints other spaces escaped
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s.substr(i), len);
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // An invalid byte prints as \x with its value, such as \xff, and advances one byte.
    if (r == 0xFFFD && len == 1 && b >= 0x80) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool ParseInt(std::string_view s, long long& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars accepts a leading minus but no plus, so a plus is stripped here; "+-5" is refused
  // because from_chars would read it as -5.
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return false;
  }
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, out);
  // Both an out-of-range value and trailing characters, as in "12a", fail.
  return ec == std::errc() && p == e;
}

}  // namespace tavi::text
