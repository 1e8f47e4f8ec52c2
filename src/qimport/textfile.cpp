// Reading an uploaded text file. Teachers' files come from Notepad, Word and exports of other
// systems: with a byte-order mark, as UTF-16 ("Unicode" in Notepad) or in the Windows code page.
// What is plainly text is converted to UTF-8; anything else is refused before any parsing.
#include <array>

#include "base/text.h"
#include "qimport/qimport.h"

namespace tavi::qimport {
namespace {

// Windows-1252 bytes 0x80-0x9F; 0 marks the five the code page leaves undefined.
constexpr std::array<char32_t, 32> cp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Control characters other than tab, line feed, form feed and carriage return do not occur in a
// text file; they mark a binary file (a .docx or a picture chosen by mistake).
bool binaryByte(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F; }

bool fromCp1252(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size() + s.size() / 8);
  for (unsigned char c : s) {
    if (binaryByte(c)) return false;
    char32_t r = c;
    if (c >= 0x80 && c < 0xA0) {
      r = cp1252High[c - 0x80];
      if (r == 0) return false;
    }
    text::AppendRune(out, r);
  }
  return true;
}

bool fromUtf16(std::string_view s, bool bigEndian, std::string& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  out.reserve(s.size());
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= s.size()) return false;
      char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    if (u < 0x80 && binaryByte(static_cast<unsigned char>(u))) return false;
    text::AppendRune(out, u);
  }
  return true;
}

}  // namespace

Result<std::string> ReadTextFile(std::string_view data, std::string_view notTextMessage) {
  if (data.size() > MaxTextBytes) return Fail(Error(ErrFormat, "Ukuran file maksimal 5 MB."));
  auto notText = [&] { return Fail(Error(ErrFormat, std::string(notTextMessage))); };
  std::string out;
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  else if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) {
    if (!fromUtf16(data.substr(2), data[0] == '\xFE', out)) return notText();
    return out;
  }
  if (text::ValidUTF8(data)) {
    for (unsigned char c : data) {
      if (binaryByte(c)) return notText();
    }
    return std::string(data);
  }
  if (!fromCp1252(data, out)) return notText();
  return out;
}

}  // namespace tavi::qimport
