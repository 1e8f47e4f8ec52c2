// Small image files built byte by byte for the upload tests: a real PNG (zlib-packed rows and
// checksums), a JPEG with its frame header and an optional EXIF orientation, and the three kinds of
// WebP header. No pixels matter to the server, so the JPEG and WebP carry only a token of picture
// data; what they do carry is laid out as the formats require.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavi::testing {

inline void putBE(std::string& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// One PNG chunk: length, type, data and the CRC of type and data.
inline std::string PngChunk(std::string_view type, std::string_view data) {
  std::string c;
  putBE(c, static_cast<uint32_t>(data.size()), 4);
  c.append(type).append(data);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4));
  putBE(c, static_cast<uint32_t>(crc), 4);
  return c;
}

// A black-and-white PNG of `width`×`height` whose rows are all white, packed with zlib. With
// `declaredOnly` the header names the size but the data holds one row, for sizes too large to pack.
// With `totalSize` a text chunk pads the file to exactly that many bytes.
inline std::string PngFile(uint32_t width, uint32_t height, bool declaredOnly = false, size_t totalSize = 0) {
  std::string ihdr;
  putBE(ihdr, width, 4);
  putBE(ihdr, height, 4);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit grey, deflate, adaptive filter, no interlace
  const size_t rowBytes = 1 + (width + 7) / 8;     // the filter byte, then the packed pixels
  const std::string raw((declaredOnly ? 1 : height) * rowBytes, '\0');
  std::vector<Bytef> packed(compressBound(raw.size()));
  uLongf packedSize = packed.size();
  compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) +
                    PngChunk("IDAT", std::string_view(reinterpret_cast<const char*>(packed.data()), packedSize));
  const size_t iend = 12, textOverhead = 12 + 8;  // chunk framing, "Comment\0"
  if (totalSize > png.size() + iend + textOverhead) {
    png += PngChunk("tEXt", "Comment" + std::string(1, '\0') + std::string(totalSize - png.size() - iend - textOverhead, 'x'));
  }
  return png + PngChunk("IEND", "");
}

// One JPEG segment: marker and the length-prefixed payload.
inline std::string JpegSegment(uint8_t marker, std::string_view payload) {
  std::string s{'\xFF', static_cast<char>(marker)};
  putBE(s, static_cast<uint32_t>(payload.size() + 2), 2);
  return s.append(payload);
}

// An APP1 EXIF block holding only the orientation tag (1–8), in big- or little-endian TIFF order.
inline std::string ExifOrientation(uint16_t orientation, bool littleEndian = false) {
  std::string t = "Exif" + std::string(2, '\0');
  auto put = [&](uint32_t v, int bytes) { littleEndian ? putLE(t, v, bytes) : putBE(t, v, bytes); };
  t += littleEndian ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  put(8, 4);                 // the first directory follows the 8-byte TIFF header
  put(1, 2);                 // one entry:
  put(0x0112, 2);            //   orientation
  put(3, 2);                 //   unsigned 16-bit
  put(1, 4);                 //   one value, kept in the first two bytes of the value field
  put(orientation, 2);
  put(0, 2);
  put(0, 4);                 // no next directory
  return JpegSegment(0xE1, t);
}

// A baseline JPEG of `width`×`height` as stored, with an EXIF orientation when given (0: none) and
// comment segments padding it to `totalSize` bytes when given.
inline std::string JpegFile(uint16_t width, uint16_t height, uint16_t orientation = 0, size_t totalSize = 0) {
  std::string frame{'\x08'};  // 8-bit samples
  putBE(frame, height, 2);
  putBE(frame, width, 2);
  frame += std::string("\x01\x01\x11\x00", 4);  // one component: id 1, no subsampling, table 0
  const std::string scanHeader("\x01\x01\x00\x00\x3F\x00", 6);
  const std::string scanData("\xF8\xFF\x00\x3F\xE0", 5);  // with a stuffed FF 00, as in real scans
  std::string head = std::string("\xFF\xD8", 2) + (orientation ? ExifOrientation(orientation) : "");
  const std::string tail = JpegSegment(0xC0, frame) + JpegSegment(0xDA, scanHeader) + scanData + "\xFF\xD9";
  while (totalSize > head.size() + tail.size()) {
    // A comment segment takes 4 to 65537 bytes; a big gap is filled so that no gap under 4 is left.
    const size_t room = totalSize - head.size() - tail.size();
    if (room < 4) break;
    const size_t take = room <= 65537 ? room : std::min<size_t>(65537, room - 4);
    head += JpegSegment(0xFE, std::string(take - 4, 'c'));
  }
  return head + tail;
}

// A WebP file: the RIFF header around the given chunks (each padded to even length).
inline std::string WebpFile(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string body = "WEBP";
  for (const auto& [type, data] : chunks) {
    body += type;
    putLE(body, static_cast<uint32_t>(data.size()), 4);
    body += data;
    if (data.size() % 2) body.push_back('\0');
  }
  std::string riff = "RIFF";
  putLE(riff, static_cast<uint32_t>(body.size()), 4);
  return riff + body;
}

// The start of a lossy key frame of `width`×`height`, then a token of picture data.
inline std::pair<std::string, std::string> Vp8Chunk(uint16_t width, uint16_t height) {
  std::string d("\x50\x02\x00\x9D\x01\x2A", 6);  // key frame tag, start code
  putLE(d, width, 2);
  putLE(d, height, 2);
  return {"VP8 ", d + std::string(8, '\x11')};
}

// A lossless header of `width`×`height`, then a token of picture data.
inline std::pair<std::string, std::string> Vp8lChunk(uint32_t width, uint32_t height) {
  std::string d{'\x2F'};
  putLE(d, (width - 1) | (height - 1) << 14, 4);
  return {"VP8L", d + std::string(6, '\x22')};
}

// The extended header naming a canvas of `width`×`height`.
inline std::pair<std::string, std::string> Vp8xChunk(uint32_t width, uint32_t height) {
  std::string d(4, '\0');  // no flags
  putLE(d, width - 1, 3);
  putLE(d, height - 1, 3);
  return {"VP8X", d};
}

}  // namespace tavi::testing
