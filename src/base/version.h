#pragma once

namespace hostdeck {

// Shown by the self-test and reported by the API.
inline constexpr const char* kVersion = "1.6.1";

}  // namespace hostdeck
