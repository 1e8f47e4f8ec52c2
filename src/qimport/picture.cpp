/*
 * Turns an embedded base64 picture into a data URI. DataImage estimates the decoded size from the
 * count of non-blank characters and refuses oversized text before decoding anything. It then
 * decodes with Base64Decode, names the format from the leading bytes with SniffPicture, and
 * accepts only PNG, JPEG, GIF and WebP. It re-encodes the decoded bytes with Base64Encode. The
 * decoder's lookup table is built at compile time from the same alphabet the encoder indexes, so
 * both directions share one character order.
 */
#include "qimport/picture.h"

#include <array>

namespace tavi::qimport {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet characters, which map to their 6-bit value; the
// decoder rejects any character whose entry is negative.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto table = decodeTable();

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  // Four characters give at most three bytes, and the extra 3 covers a final partial group.
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (blank(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    // Once an '=' has been seen, any later data character fails the decode, while blanks after the
    // padding are still skipped.
    if (pad) return false;  // data after padding
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    // Only the low pending bits of acc are ever read, so older bits may shift out of the 32-bit
    // word. For example, 'T' (19) then 'W' (22) give 1238 with 12 bits pending; 8 are emitted as
    // (1238 >> 4) & 0xFF = 77 ('M'), leaving 4 bits.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // 6 leftover bits cannot come from whole bytes; more than two pads is no padding.
  if (bits == 6 || pad > 2) return false;
  // The pad count is not matched to the leftover bits, so "TQ", "TQ=" and "TQ==" all decode to the
  // single byte 'M', and the 4 leftover bits are dropped.
  return true;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Writing the test as i + 2 < size avoids the unsigned underflow that size - 2 would give on
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte yields two characters and "==", and two leftover bytes yield three
  // characters and '='. For example, "M" becomes 0x4D0000, giving 'T' (19), 'Q' (16) and "==".
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string SniffPicture(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // The size test keeps substr(8, 6) from throwing on a short buffer that merely starts with
  // "RIFF".
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  // The explicit length 4 is needed because a view built from a literal with embedded zero bytes
  // would otherwise stop at the first zero.
  if (b.starts_with(std::string_view("\x00\x00\x01\x00", 4)) || b.starts_with(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  // A drawing in SVG is an XML document; it is named so the teacher learns why it is refused.
  std::string_view head = b.substr(0, 1024);
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && blank(head.front())) head.remove_prefix(1);
  // Requiring "<svg" inside the head keeps XML that is not SVG out; such input falls through to
  // the empty result.
  if ((head.starts_with("<?xml") || head.starts_with("<svg") || head.starts_with("<!DOCTYPE svg")) &&
      head.find("<svg") != std::string_view::npos) {
    return "image/svg+xml";
  }
  return "";
}

PictureError DataImage(std::string_view base64, std::string& uri) {
  // Four characters of base64 carry three bytes: a text far longer than the largest accepted
  // picture is refused before anything is decoded (white space allowed for generously).
  size_t significant = 0;
  for (char c : base64) significant += blank(c) ? 0 : 1;
  // Padding characters count as significant, so the estimate can run a little high, which the +3
  // absorbs. For example, 13,981,020 characters estimate 10,485,765 bytes, which exceeds
  // 10,485,760 + 3 and is refused.
  if (significant / 4 * 3 > MaxPictureBytes + 3) return PictureError::TooLarge;
  std::string bytes;
  // Empty or blank-only text decodes to no bytes and is reported as Broken.
  if (!Base64Decode(base64, bytes) || bytes.empty()) return PictureError::Broken;
  // This exact check after decoding catches what the rough estimate let through.
  if (bytes.size() > MaxPictureBytes) return PictureError::TooLarge;
  std::string mime = SniffPicture(bytes);
  if (mime.empty()) return PictureError::NotPicture;
  // BMP, icon and SVG are recognised but refused as WrongType, kept apart from NotPicture for
  // unrecognised bytes.
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/gif" && mime != "image/webp") {
    return PictureError::WrongType;
  }
  // Re-encoding the decoded bytes means the URI never carries the input's white space or missing
  // padding.
  uri = "data:" + mime + ";base64," + Base64Encode(bytes);
  return PictureError::None;
}

}  // namespace tavi::qimport
