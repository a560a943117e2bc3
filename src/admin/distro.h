#pragma once
// Which distribution a server runs, as the install commands choose by it.
#include <string>
#include <string_view>
#include <vector>

namespace hostdeck::admin {

// Identifiers of /etc/os-release: ID, then each word of ID_LIKE, quotes removed, in file order.
std::vector<std::string> osReleaseIDs(std::string_view osRelease);

}  // namespace hostdeck::admin
