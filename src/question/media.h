// The media store: every distinct image once, named by the SHA-256 of its bytes, as a file in the
// media folder and a row of `media`. The browser compresses and measures an image before upload;
// the server checks size and type (from the first bytes only), trusts the given dimensions and
// never decodes the picture. Nothing here deletes or changes an image once written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::question {

inline constexpr Sentinel ErrMediaNotFound{"gambar tidak ditemukan"};

inline constexpr int64_t MaxImageBytes = 300 * 1024;
inline constexpr int64_t MaxImageSide = 4000;

struct UploadedImage {
  std::string hash;
  int64_t width = 0;
  int64_t height = 0;
  int64_t size = 0;
};

struct Media {
  std::string hash;
  std::string mime;
  int64_t size = 0;
};

// The accepted type of `data` by its first bytes ("image/jpeg", "image/png", "image/webp"), or "".
std::string SniffImageType(std::string_view data);

// Checks and stores an uploaded image (validation failures are ErrInvalid with the teacher's
// message; file and database failures are plain errors). The same bytes again keep the file and
// the first row; the answer echoes the dimensions of this request.
Result<UploadedImage> SaveImage(db::DB& db, const std::string& mediaDir, std::string_view data, int64_t width,
                                int64_t height, int64_t now);

// The stored image with `hash`; ErrMediaNotFound.
Result<Media> FindMedia(db::DB& db, std::string_view hash);

// 64 lower-case hexadecimal digits.
bool IsMediaHash(std::string_view s);

// {"hash", "width", "height", "size"}.
void WriteUploadedImage(JsonWriter& w, const UploadedImage& img);

}  // namespace tavi::question
