#pragma once
// Semantic versions written "v" MAJOR[.MINOR[.PATCH]][-PRERELEASE][+BUILD]; a missing part counts as 0,
// numbers have no leading zeros, a pre-release orders before its release and the build is ignored.
#include <string_view>

namespace hostdeck::semver {

bool isValid(std::string_view v);
// -1, 0 or +1. An invalid version orders before every valid one, and two invalid ones are equal.
int compare(std::string_view a, std::string_view b);

}  // namespace hostdeck::semver
