// The size of an uploaded picture, read from the file's own header: PNG (IHDR), JPEG (the frame
// header, turned by the EXIF orientation the way browsers show it) and WebP (VP8, VP8L, VP8X). No
// pixel is decoded. The bytes come from a browser we do not control, so every length field is
// checked against the buffer before it is followed, and a file whose end is missing (no PNG IEND,
// no JPEG end-of-image marker, a WebP shorter than its RIFF header says) counts as broken: such a
// file would show half a picture or none on the students' phones.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavi::question {

// The bytes are no complete PNG, JPEG or WebP file; the error text says what is wrong with them.
inline constexpr Sentinel ErrBrokenImage{"file gambar rusak"};

// Width and height in pixels as a browser shows the picture.
struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};

// The shown size of a file of type `mime` ("image/png", "image/jpeg", "image/webp"); ErrBrokenImage.
Result<ImageSize> ReadImageSize(std::string_view mime, std::string_view data);

}  // namespace tavi::question
