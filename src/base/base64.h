#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding).
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostdeck {

std::string base64Encode(std::string_view bytes);
// Line breaks are ignored; anything else outside the alphabet, or wrong padding, is an error naming the
// offending input byte.
Result<std::string> base64Decode(std::string_view text);

}  // namespace hostdeck
