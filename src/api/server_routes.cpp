/*
 * Turns the pieces of a path that follow the server part into an operation with its arguments,
 * without running anything. The first piece selects a branch, and the branch compares the number
 * and text of the remaining pieces. Names and devices travel on in args, while a pid or crontab
 * line goes into number. A bad number is answered on the spot; a path that fits nothing is left to
 * the caller.
 */
#include "api/server_routes.h"

#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

// The caller has to look at *answered when it gets nullopt: true means a 400 has already been
// written, false means the request still needs a response.
std::optional<ServerRoute> matchServerRoute(const std::vector<std::string>& p, http::ResponseWriter& w,
                                            bool* answered) {
  using Op = ServerRoute::Op;
  *answered = false;
  // True only when count and text both match, so {"monitor"} does not fit monitor/history.
  // Checking the count first keeps i inside p.
  auto is = [&](std::initializer_list<const char*> want) {
    if (p.size() != want.size()) return false;
    size_t i = 0;
    for (const char* s : want) {
      if (p[i++] != s) return false;
    }
    return true;
  };
  auto route = [](Op op, std::vector<std::string> args = {}) { return ServerRoute{op, std::move(args), 0}; };
  if (p.empty()) return std::nullopt;
  const std::string& head = p[0];

  if (head == "monitor") {
    if (is({"monitor"})) return route(Op::Monitor);
    if (is({"monitor", "history"})) return route(Op::MonitorHistory);
    if (is({"monitor", "install-net-tool"})) return route(Op::InstallNetTool);
    if (is({"monitor", "connections"})) return route(Op::Connections);
    if (is({"monitor", "ssh-login-logs"})) return route(Op::SSHLoginLogs);
    if (is({"monitor", "ssh-login-logs", "archives"})) return route(Op::SSHLogArchives);
    if (is({"monitor", "ssh-login-logs", "ban"})) return route(Op::SSHBanIP);
    if (is({"monitor", "ssh-login-logs", "unban"})) return route(Op::SSHUnbanIP);
    if (is({"monitor", "ssh-login-logs", "banned"})) return route(Op::SSHBannedIPs);
    return std::nullopt;
  }
  if (head == "processes") {
    if (p.size() == 1) return route(Op::Processes);
    // For example, processes/412/kill gives ProcessKill with number 412, and processes/412 gives
    // ProcessDetail; processes/abc is answered with 400.
    if (p.size() == 2 || (p.size() == 3 && p[2] == "kill")) {
      auto pid = parseInt64(p[1]);
      if (!pid) {
        http::writeErr(w, 400, "invalid pid");
        *answered = true;
        return std::nullopt;
      }
      ServerRoute r = route(p.size() == 2 ? Op::ProcessDetail : Op::ProcessKill);
      r.number = *pid;
      return r;
    }
    return std::nullopt;
  }
  if (is({"run-command"})) return route(Op::RunCommand);
  if (head == "services") {
    if (p.size() == 1) return route(Op::Services);
    if (p.size() == 3 && p[2] == "logs") return route(Op::ServiceLogs, {p[1]});
    if (p.size() == 3 && p[2] == "action") return route(Op::ServiceAction, {p[1]});
    if (p.size() == 3 && p[2] == "status") return route(Op::ServiceStatus, {p[1]});
    return std::nullopt;
  }
  if (head == "firewall") {
    if (is({"firewall"}) || is({"firewall", "rules"})) return route(Op::Firewall);
    if (is({"firewall", "install"})) return route(Op::FirewallInstall);
    if (is({"firewall", "start"}) || is({"firewall", "stop"})) return route(Op::FirewallService, {p[1]});
    if (p.size() == 4 && p[1] == "rules") return route(Op::FirewallRule, {p[2], p[3]});
    return std::nullopt;
  }
  if (head == "crontab") {
    if (p.size() == 1) return route(Op::Crontab);
    if (p.size() == 2) {
      auto n = parseInt64(p[1]);
      // Lines count from 1, so crontab/0 is refused like text that is no number.
      if (!n || *n < 1) {
        http::writeErr(w, 400, "invalid line index");
        *answered = true;
        return std::nullopt;
      }
      ServerRoute r = route(Op::CrontabLine);
      r.number = *n;
      return r;
    }
    return std::nullopt;
  }
  // The rest of a docker path is not checked here: docker/a/b passes on {a, b}, and plain docker
  // gives empty args, so this branch always matches.
  if (head == "docker") return route(Op::Docker, std::vector<std::string>(p.begin() + 1, p.end()));
  if (head == "disks") {
    if (is({"disks"})) return route(Op::Disks);
    if (is({"disks", "mount"})) return route(Op::DiskMount);
    if (is({"disks", "unmount"})) return route(Op::DiskUnmount);
    if (is({"disks", "format"})) return route(Op::DiskFormat);
    if (is({"disks", "partition-table"})) return route(Op::DiskPartitionTable);
    // The empty string keeps args[0] present when no device is named, as it is in the next form.
    if (is({"disks", "partitions"})) return route(Op::DiskPartitions, {""});
    if (p.size() == 3 && p[1] == "partitions") return route(Op::DiskPartitions, {p[2]});
    if (p.size() == 4 && p[1] == "partitions" && p[3] == "resize")
      return route(Op::DiskResizePartition, {p[2]});
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace hostdeck::api
