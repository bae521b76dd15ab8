// A text as a QR code picture: level M, the smallest version that holds it, 8 pixels per
// module, a 4-module white border, 8-bit grey PNG, answered as standard base64.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services::gateway {

// The PNG bytes; "data too long" when the text does not fit version 40 at level M.
Result<std::string> qr_png(std::string_view text);
Result<std::string> qr_png_base64(std::string_view text);

}  // namespace corvane::services::gateway
