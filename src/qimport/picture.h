// Pictures inside imported files: base64 in, a data URI out, checked on the way. Only the types
// the panel can shrink and the media store can keep are accepted (never SVG, which is a document
// that can carry scripts), and each at most MaxPictureBytes decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavi::qimport {

inline constexpr size_t MaxPictureBytes = 10 * 1024 * 1024;

// Decodes standard base64 (white space ignored, padding optional at the end); false when broken.
bool Base64Decode(std::string_view in, std::string& out);
std::string Base64Encode(std::string_view in);

// The picture type of `bytes` by their first bytes ("image/png", "image/jpeg", "image/gif",
// "image/webp", "image/bmp", "image/x-icon", "image/svg+xml"), or "" when they are no picture.
std::string SniffPicture(std::string_view bytes);

enum class PictureError { None, Broken, NotPicture, WrongType, TooLarge };

// The data URI of a base64 picture ("data:image/png;base64,…"), or the reason it is refused.
PictureError DataImage(std::string_view base64, std::string& uri);

}  // namespace tavi::qimport
