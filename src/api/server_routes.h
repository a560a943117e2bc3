#pragma once
// The per-server operations that both saved servers (/api/servers/{id}/...) and guest connections
// (/api/guest/...) reach, matched from the pieces of the path after the server part.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/response.h"

namespace hostdeck::api {

struct ServerRoute {
  enum class Op {
    Monitor,
    MonitorHistory,
    InstallNetTool,
    Connections,
    SSHLoginLogs,
    SSHLogArchives,
    SSHBanIP,
    SSHUnbanIP,
    SSHBannedIPs,
    Processes,
    ProcessDetail,
    ProcessKill,
    RunCommand,
    Services,
    ServiceLogs,
    ServiceAction,
    ServiceStatus,
    Firewall,
    FirewallInstall,
    FirewallService,
    FirewallRule,
    Crontab,
    CrontabLine,
    Docker,
    Disks,
    DiskMount,
    DiskUnmount,
    DiskFormat,
    DiskPartitionTable,
    DiskPartitions,
    DiskResizePartition,
  };
  Op op;
  std::vector<std::string> args;  // names, devices, rule pieces, "start"/"stop", docker pieces
  int64_t number = 0;             // pid or crontab line
};

// Matches `pieces` against the shared table. A pid or line number that does not parse is answered here
// (400 "invalid pid" / "invalid line index") and gives nullopt with *answered set; no match gives nullopt.
std::optional<ServerRoute> matchServerRoute(const std::vector<std::string>& pieces, http::ResponseWriter& w,
                                            bool* answered);

}  // namespace hostdeck::api
