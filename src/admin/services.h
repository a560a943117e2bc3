#pragma once
// systemd service units of a server: the name rule, the unit listing and its enabled states, and the commands
// that inspect and change one unit. Every command runs with the login user's own rights.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "ssh/service.h"

namespace hostdeck::admin {

struct ServiceEntry {
  std::string name, load, active, sub, enabled, description;
  OrderedJson toJSON() const;
};

// A unit name ending in ".service" made only of letters, digits and "@._-", so it is safe bare in a command.
bool validServiceName(std::string_view name);

inline constexpr std::array<std::string_view, 6> kServiceActions = {"start",  "stop",   "restart",
                                                                    "reload", "enable", "disable"};
bool validServiceAction(std::string_view action);

inline constexpr const char* kListUnitsCommand =
    "systemctl list-units --type=service --all --no-legend --plain";
// The rows of kListUnitsCommand; lines with fewer than four fields are skipped.
std::vector<ServiceEntry> parseSystemctlListUnits(std::string_view output);

// Units listed at most, and names per is-enabled command.
inline constexpr size_t kMaxServices = 200;
inline constexpr size_t kEnabledBatch = 50;

// Fills `enabled` of every entry with `systemctl is-enabled` in batches; a unit without a unit file, or
// one of a batch that failed without an answer per name, is "unknown".
void enabledStates(const Context& ctx, ssh::CommandRunner& run, std::vector<ServiceEntry>& entries,
                   std::chrono::milliseconds timeout);

std::string serviceActionCommand(std::string_view action, std::string_view name);
std::string serviceStatusCommand(std::string_view name);
std::string serviceLogsCommand(std::string_view name, int tail);

}  // namespace hostdeck::admin
