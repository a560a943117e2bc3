#pragma once
// The busiest connections of one network interface, as iftop measures them, and installing iftop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "ssh/service.h"

namespace hostdeck::monitor {

struct ConnPair {
  std::string sourceIP;
  int64_t sourcePort = 0;
  std::string destIP;
  int64_t destPort = 0;
  double txBps = 0, rxBps = 0;
};

struct ConnectionsResult {
  std::string nic, source;
  std::vector<ConnPair> pairs;
  std::string error;
  OrderedJson toJSON() const;
};

// "[::1]:22" or "10.0.0.1:22" → address and port.
std::optional<std::pair<std::string, int64_t>> splitAddrPort(std::string_view text);
// "1.5KB" → 1536 bytes per second; nothing for anything else.
std::optional<double> parseRate(std::string_view text);
// iftop's text output: each connection is two lines (local side "=>" rates, remote side "<=" rates).
std::vector<ConnPair> parseIFTop(std::string_view text);
// Sorted by traffic, highest first, at most 1000.
std::vector<ConnPair> connPairs(std::vector<ConnPair> pairs);
// 1 to 32 ASCII letters, digits, "_", ".", ":" or "-", starting with a letter or digit.
bool validInterfaceName(std::string_view name);

ConnectionsResult CollectConnections(const Context& ctx, ssh::CommandRunner& runner, const std::string& nic);
// The package manager named by the detection command's output: apt-get, dnf, yum or apk; "" when none.
std::string detectPackageManager(std::string_view output);
// The detection command, and the install command for a package manager.
inline constexpr const char* kDetectPackageManager =
    "for c in apt-get dnf yum apk; do command -v \"$c\" 2>/dev/null && break; done";
std::string installIftopCommand(const std::string& manager);

}  // namespace hostdeck::monitor
