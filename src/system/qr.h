// QR codes of the server's address, for staff to show students on a projector or print.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavi::system {

// The text is no http or https address with a host, or longer than MaxQRTextBytes.
inline constexpr Sentinel ErrInvalidQRText{"teks QR bukan alamat http atau https"};

inline constexpr size_t MaxQRTextBytes = 300;
inline constexpr int QRImageSize = 512;

// Whether `text` may become a QR code: at most 300 bytes, a URL with the scheme http or https
// and a host.
bool ValidQRText(std::string_view text);

// A QR code of `text` exactly as given, at error-correction level M with the standard quiet zone,
// as a 512 x 512 grey-scale PNG. ErrInvalidQRText, or an encoder error.
Result<std::string> QRCodePNG(std::string_view text);

}  // namespace tavi::system
