#pragma once
// Plain IP addresses as users type them: no prefix length, no port, no zone.
#include <string_view>

namespace hostdeck {

// An IPv4 dotted quad or an IPv6 address.
bool isPlainIP(std::string_view s);
// An IPv4 address, or an IPv6 address that maps one (::ffff:a.b.c.d). False for anything else.
bool isIPv4Address(std::string_view s);

}  // namespace hostdeck
