#pragma once
// Password hashes: bcrypt at cost 10 in the "$2a$" form; verification accepts $2a$, $2b$ and $2y$ hashes.
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostdeck::crypto {

inline constexpr int kBcryptCost = 10;

// Fails for passwords longer than 72 bytes (bcrypt would silently ignore the rest).
Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptCost);
// True when the password matches; false for a mismatch, a malformed hash or a password over 72 bytes.
bool bcryptVerify(std::string_view password, std::string_view hash);

}  // namespace hostdeck::crypto
