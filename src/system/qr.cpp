/*
 * Checks that text is an http or https URL and turns it into a PNG of its QR code. libqrencode
 * produces the module grid, each dark module is painted as a square block into a white grey-scale
 * buffer, and libpng's simplified API encodes that buffer in memory. QRCodePNG checks ValidQRText
 * first, so it never encodes other text.
 */
#include "system/qr.h"
#include "base/os_error.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace tavi::system {

namespace {

constexpr int quietZoneModules = 4;

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

bool ValidQRText(std::string_view text) {
  if (text.size() > MaxQRTextBytes) return false;
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  const std::string scheme = text::ToLower(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty();
}

Result<std::string> QRCodePNG(std::string_view text) {
  if (!ValidQRText(text)) return Fail(ErrInvalidQRText);
  // Byte mode over the exact bytes: the code must read back as the very text that was asked for.
  errno = 0;
  // Version 0 lets the encoder pick the smallest version that holds the data; on failure it
  // returns null and leaves the reason in errno, hence the reset above.
  std::unique_ptr<QRcode, QRFree> qr(QRcode_encodeData(static_cast<int>(text.size()),
                                                       reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                       QR_ECLEVEL_M));
  if (!qr) return Fail(Errorf("membuat kode QR: {}", OSErrorText(errno)));

  // Whole pixels per module, the code with its quiet zone centred in the square.
  const int modules = qr->width + 2 * quietZoneModules;
  const int scale = QRImageSize / modules;
  if (scale < 1) return Fail(Errorf("kode QR {} modul tidak muat di {} piksel", modules, QRImageSize));
  // Example: a 25-module code gives modules 33 and scale 15, filling 495 pixels; the 17 left over
  // put 8 above and left, the quiet zone adds 60, so the code starts at pixel 68.
  const int origin = (QRImageSize - modules * scale) / 2 + quietZoneModules * scale;
  std::vector<unsigned char> pixels(static_cast<size_t>(QRImageSize) * QRImageSize, 0xFF);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;  // bit 0 set = dark module
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<size_t>(origin + y * scale + dy) * QRImageSize];
        std::memset(row + origin + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = QRImageSize;
  image.height = QRImageSize;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call, with no buffer, only reports the needed size; the second writes into a string
  // of that size, and the resize keeps exactly the bytes written.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return Fail(Errorf("menulis PNG: {}", msg));
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return Fail(Errorf("menulis PNG: {}", msg));
  }
  png_image_free(&image);
  png.resize(size);
  return png;
}

}  // namespace tavi::system
