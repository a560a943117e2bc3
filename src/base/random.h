#pragma once
#include <string>

#include "base/error.h"

namespace hostdeck {

// Bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(size_t n);
// n random bytes written as 2n lowercase hexadecimal digits (tokens, identifiers, master keys).
Result<std::string> randomHex(size_t n);

}  // namespace hostdeck
