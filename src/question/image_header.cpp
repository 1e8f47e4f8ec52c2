#include "question/image_header.h"

#include <zlib.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tavi::question {

namespace {

using namespace std::string_view_literals;

// Read-only view of the file. Every byte read goes through at(), which answers 0 past the end, so a
// slip in the length checks below gives a wrong answer, never a read outside the upload.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  size_t size() const { return d_.size(); }
  // Whether `n` bytes starting at `off` lie inside the file (written so that no sum can overflow).
  bool has(size_t off, size_t n) const { return off <= d_.size() && n <= d_.size() - off; }
  // The byte at `i`, 0 past the end.
  uint32_t at(size_t i) const { return i < d_.size() ? static_cast<unsigned char>(d_[i]) : 0; }
  // The `n` bytes at `off`, cut short at the end of the file.
  std::string_view sub(size_t off, size_t n) const { return off < d_.size() ? d_.substr(off, n) : std::string_view(); }
  // Big-endian 16 and 32-bit numbers at `off`.
  uint32_t be16(size_t off) const { return at(off) << 8 | at(off + 1); }
  uint32_t be32(size_t off) const { return be16(off) << 16 | be16(off + 2); }
  // Little-endian 16, 24 and 32-bit numbers at `off`.
  uint32_t le16(size_t off) const { return at(off) | at(off + 1) << 8; }
  uint32_t le24(size_t off) const { return le16(off) | at(off + 2) << 16; }
  uint32_t le32(size_t off) const { return le24(off) | at(off + 3) << 24; }

 private:
  std::string_view d_;
};

std::unexpected<Error> broken(std::string text) { return Fail(Error(ErrBrokenImage, std::move(text))); }

// --- PNG ---

// Bit depths each PNG colour type allows; the header of a picture no decoder would accept is broken.
bool pngDepthAllowed(uint32_t colorType, uint32_t depth) {
  switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// The size in IHDR of a PNG whose chunks all fit, whose critical chunks carry their right checksum,
// and whose last chunk is IEND at the very end of the file; ErrBrokenImage.
Result<ImageSize> pngSize(Bytes b) {
  constexpr size_t signature = 8;
  constexpr uint32_t maxLength = 0x7FFFFFFF;  // the format's own ceiling for lengths and sides
  ImageSize size;
  bool sawHeader = false, sawData = false;
  size_t pos = signature;
  for (;;) {
    // Length, type and checksum are 12 bytes around the data.
    if (!b.has(pos, 12)) return broken("PNG terpotong: tidak diakhiri IEND");
    const uint32_t length = b.be32(pos);
    if (length > maxLength || !b.has(pos + 12, length)) return broken("PNG terpotong: potongan melewati akhir file");
    const std::string_view type = b.sub(pos + 4, 4);
    for (char c : type) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return broken("PNG rusak: jenis potongan tidak sah");
    }
    if (!sawHeader && type != "IHDR"sv) return broken("PNG rusak: IHDR bukan potongan pertama");
    // A browser gives up on a critical chunk (upper-case first letter) whose checksum is wrong and
    // skips an ancillary one, so only the critical ones are checked.
    if (type[0] >= 'A' && type[0] <= 'Z') {
      const std::string_view covered = b.sub(pos + 4, 4 + length);
      const uLong sum = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(covered.data()),
                              static_cast<uInt>(covered.size()));
      if (sum != b.be32(pos + 8 + length)) return broken(fmt::format("PNG rusak: checksum {} salah", type));
    }
    if (type == "IHDR"sv) {
      if (sawHeader || length != 13) return broken("PNG rusak: IHDR tidak sah");
      const size_t d = pos + 8;
      size.width = b.be32(d);
      size.height = b.be32(d + 4);
      if (size.width < 1 || size.width > maxLength || size.height < 1 || size.height > maxLength) {
        return broken("PNG rusak: ukuran di IHDR tidak sah");
      }
      if (!pngDepthAllowed(b.at(d + 9), b.at(d + 8)) || b.at(d + 10) != 0 || b.at(d + 11) != 0 || b.at(d + 12) > 1) {
        return broken("PNG rusak: format piksel di IHDR tidak sah");
      }
      sawHeader = true;
    } else if (type == "IDAT"sv) {
      sawData = true;
    } else if (type == "IEND"sv) {
      if (!sawData) return broken("PNG rusak: tidak ada IDAT");
      if (pos + 12 + length != b.size()) return broken("PNG rusak: ada data setelah IEND");
      return size;
    }
    pos += 12 + static_cast<size_t>(length);
  }
}

// --- JPEG ---

// The EXIF orientation (1–8) in the TIFF block of an APP1 segment, 1 when it has none. A browser
// shows a picture whose EXIF it cannot read unturned, and so do we: a bad EXIF is not a bad picture.
int exifOrientation(Bytes t) {
  if (!t.has(0, 8)) return 1;
  const bool little = t.sub(0, 4) == "II*\0"sv;
  if (!little && t.sub(0, 4) != "MM\0*"sv) return 1;
  auto u16 = [&](size_t off) { return little ? t.le16(off) : t.be16(off); };
  auto u32 = [&](size_t off) { return little ? t.le32(off) : t.be32(off); };
  const size_t ifd = u32(4);
  if (!t.has(ifd, 2)) return 1;
  const size_t entries = u16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (!t.has(e, 12)) return 1;
    if (u16(e) != 0x0112) continue;
    constexpr uint32_t typeShort = 3;
    if (u16(e + 2) != typeShort || u32(e + 4) < 1) return 1;
    const uint32_t v = u16(e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

// Start-of-frame markers: every SOFn except DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool isFrameMarker(uint32_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The shown size of a JPEG: the frame header's size, turned for EXIF orientations 5–8. The segments
// up to the first scan must all fit, the frame header must come before that scan, and the file
// must end with the end-of-image marker; ErrBrokenImage.
Result<ImageSize> jpegSize(Bytes b) {
  ImageSize size;
  int orientation = 0;  // 0 until the first EXIF block is seen
  size_t pos = 2;       // after the start-of-image marker
  for (;;) {
    if (!b.has(pos, 1)) return broken("JPEG terpotong sebelum data gambar");
    if (b.at(pos) != 0xFF) return broken("JPEG rusak: penanda segmen tidak ditemukan");
    while (b.has(pos, 1) && b.at(pos) == 0xFF) ++pos;  // fill bytes before a marker
    if (!b.has(pos, 1)) return broken("JPEG terpotong sebelum data gambar");
    const uint32_t marker = b.at(pos++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a segment
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) return broken("JPEG rusak: penanda di luar tempatnya");
    if (!b.has(pos, 2)) return broken("JPEG terpotong sebelum data gambar");
    const size_t length = b.be16(pos);
    if (length < 2 || !b.has(pos, length)) return broken("JPEG terpotong: segmen melewati akhir file");
    const Bytes segment(b.sub(pos + 2, length - 2));
    if (isFrameMarker(marker) && size.width == 0) {
      if (!segment.has(0, 6)) return broken("JPEG rusak: header frame terlalu pendek");
      size.height = segment.be16(1);
      size.width = segment.be16(3);
      // A height of 0 is left to a later DNL segment, which browsers do not all read.
      if (size.width == 0 || size.height == 0) return broken("JPEG rusak: ukuran di header frame tidak sah");
    } else if (marker == 0xE1 && orientation == 0 && segment.sub(0, 6) == "Exif\0\0"sv) {
      orientation = exifOrientation(Bytes(segment.sub(6, segment.size())));
    } else if (marker == 0xDA) {
      if (size.width == 0) return broken("JPEG rusak: data gambar sebelum header frame");
      pos += length;
      break;
    }
    pos += length;
  }
  // The scan data itself is not walked: its end is the end-of-image marker, which must close the file.
  if (!b.has(pos, 2) || b.at(b.size() - 2) != 0xFF || b.at(b.size() - 1) != 0xD9) {
    return broken("JPEG terpotong: tidak diakhiri penanda akhir gambar (FFD9)");
  }
  if (orientation >= 5) std::swap(size.width, size.height);
  return size;
}

// --- WebP ---

// The size of a VP8 (lossy) key frame's header; ErrBrokenImage.
Result<ImageSize> vp8Size(Bytes p) {
  if (!p.has(0, 10)) return broken("WebP rusak: header VP8 terlalu pendek");
  if ((p.at(0) & 1) != 0) return broken("WebP rusak: VP8 tidak diawali key frame");
  if (p.sub(3, 3) != "\x9D\x01\x2A"sv) return broken("WebP rusak: kode awal VP8 salah");
  ImageSize s{p.le16(6) & 0x3FFF, p.le16(8) & 0x3FFF};  // the top two bits are a scaling hint
  if (s.width == 0 || s.height == 0) return broken("WebP rusak: ukuran VP8 tidak sah");
  return s;
}

// The size of a VP8L (lossless) header; ErrBrokenImage.
Result<ImageSize> vp8lSize(Bytes p) {
  if (!p.has(0, 5) || p.at(0) != 0x2F) return broken("WebP rusak: header VP8L tidak sah");
  const uint32_t bits = p.le32(1);
  if ((bits >> 29) != 0) return broken("WebP rusak: versi VP8L tidak dikenal");
  return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
}

// The canvas size of a WebP whose RIFF length is exactly the file's, whose chunks all fit, whose
// first chunk is VP8, VP8L or VP8X, and which (when extended) holds a picture chunk; ErrBrokenImage.
Result<ImageSize> webpSize(Bytes b) {
  if (!b.has(0, 12) || b.sub(0, 4) != "RIFF"sv || b.sub(8, 4) != "WEBP"sv) return broken("WebP rusak: header RIFF");
  const size_t declared = b.le32(4);
  if (!b.has(8, declared)) return broken("WebP terpotong: lebih pendek dari panjang di header RIFF");
  const size_t end = 8 + declared;
  if (end != b.size()) return broken("WebP rusak: ada data setelah panjang di header RIFF");
  Result<ImageSize> size = broken("WebP rusak: tidak ada potongan gambar");
  bool extended = false, sawPicture = false;
  size_t pos = 12;
  while (pos < end) {
    if (!b.has(pos, 8)) return broken("WebP terpotong: header potongan melewati akhir file");
    const std::string_view type = b.sub(pos, 4);
    const size_t length = b.le32(pos + 4);
    if (!b.has(pos + 8, length)) return broken("WebP terpotong: potongan melewati akhir file");
    const Bytes payload(b.sub(pos + 8, length));
    const bool picture = type == "VP8 "sv || type == "VP8L"sv;
    if (pos == 12) {
      if (type == "VP8X"sv) {
        if (!payload.has(0, 10)) return broken("WebP rusak: header VP8X terlalu pendek");
        extended = true;
        size = ImageSize{int64_t{payload.le24(4)} + 1, int64_t{payload.le24(7)} + 1};
      } else if (type == "VP8 "sv) {
        size = vp8Size(payload);
      } else if (type == "VP8L"sv) {
        size = vp8lSize(payload);
      } else {
        return broken("WebP rusak: potongan pertama bukan VP8, VP8L, atau VP8X");
      }
      if (!size) return size;
    }
    sawPicture = sawPicture || picture || type == "ANMF"sv;
    // Chunks are padded to an even length; an odd last chunk whose padding byte was left out
    // steps one past the end, which ends the walk as well: no picture data is missing.
    pos += 8 + length + (length & 1);
  }
  if (extended && !sawPicture) return broken("WebP rusak: tidak ada potongan gambar");
  return size;
}

}  // namespace

Result<ImageSize> ReadImageSize(std::string_view mime, std::string_view data) {
  const Bytes b(data);
  if (mime == "image/png"sv && data.starts_with("\x89PNG\r\n\x1A\n"sv)) return pngSize(b);
  if (mime == "image/jpeg"sv && data.starts_with("\xFF\xD8"sv)) return jpegSize(b);
  if (mime == "image/webp"sv) return webpSize(b);
  return broken("bukan file PNG, JPEG, atau WebP");
}

}  // namespace tavi::question
