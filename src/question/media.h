// The media store: every distinct image once, named by the SHA-256 of its bytes, as a file in the
// media folder and a row of `media`. The browser compresses and measures an image before upload;
// the server never decodes the picture, but it reads the file's own header (image_header.h): a
// file cut short or with a broken header is refused, the real width and height (as a browser
// shows them, EXIF orientation included) must be at most MaxImageSide and must equal the ones the
// browser sent. Nothing here deletes or changes a stored image; only the temporary files an
// interrupted upload left behind are removed, once at start.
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
// message: a broken or cut-off file is "not a JPEG, PNG or WebP", real or given dimensions out of
// range or differing from each other are "invalid size"; file and database failures are plain
// errors). The same bytes again keep the file and the first row.
Result<UploadedImage> SaveImage(db::DB& db, const std::string& mediaDir, std::string_view data, int64_t width,
                                int64_t height, int64_t now);

// Removes the temporary files (named "upload-…") that uploads interrupted by a stopped server left
// in `mediaDir`, and nothing else; answers how many it removed (0 when the folder is missing).
// Run it only while no upload can be under way: at start, with the data folder locked.
Result<int> RemoveLeftoverUploads(const std::string& mediaDir);

// The stored image with `hash`; ErrMediaNotFound.
Result<Media> FindMedia(db::DB& db, std::string_view hash);

// 64 lower-case hexadecimal digits.
bool IsMediaHash(std::string_view s);

// {"hash", "width", "height", "size"}.
void WriteUploadedImage(JsonWriter& w, const UploadedImage& img);

}  // namespace tavi::question
