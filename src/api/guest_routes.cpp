// The routes of unsaved (guest) connections: "/api/guest/" followed by the same per-server operations as a
// saved server, always with server id 0.
#include "api/app.h"
#include "base/strings.h"
#include "base/version.h"
#include "http/respond.h"

namespace hostdeck::api {

// Drops the prefix and splits the rest into pieces. The three single-piece routes that belong to
// guests are tried first, then matchServerRoute, the same matcher handleServerByID uses, so both
// kinds of connection accept the same operation paths.
void App::handleGuest(http::Request& req, http::ResponseWriter& w) {
  std::string rest = req.path().substr(std::string_view("/api/guest/").size());
  // One trailing slash is forgiven: "settings/" becomes "settings". A second one stays, so
  // "settings//" splits into "settings" and an empty piece and misses the single-piece routes
  // below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Empty pieces count: a doubled slash matches nothing.
  std::vector<std::string> pieces = split(rest, '/');

  if (pieces.size() == 1 && pieces[0] == "settings") {
    // A setting that could not be read and one that was never stored both come out as "", so the
    // reply holds the same members either way and a store error does not fail the request.
    auto setting = [&](const char* key) {
      auto v = store_.GetSetting(key);
      return v && v->has_value() ? **v : std::string();
    };
    http::writeJSON(w, 200,
                    Json{{"current_version", kVersion},
                         {"editor_text_extensions", setting("editor_text_extensions")},
                         {"monitor_interval", setting("monitor_interval")},
                         {"monitor_page_interval", setting("monitor_page_interval")},
                         {"process_interval", setting("process_interval")}});
    return;
  }
  if (pieces.size() == 1 && pieces[0] == "providers") {
    return handleGuestProviders(req, w);
  }
  if (pieces.size() == 1 && pieces[0] == "quick-commands") {
    return handleGuestQuickCommands(req, w);
  }
  // matchServerRoute may write a reply itself and reports that through answered. The flag has to
  // be looked at before the empty route, or a 404 would be written on top of that reply.
  bool answered = false;
  auto route = matchServerRoute(pieces, w, &answered);
  if (answered) return;
  if (!route) {
    http::writeNotFound(w);
    return;
  }
  serveServerRoute(*route, req, w, 0);
}

// Hands a matched route to its handler, for guests with id 0 and for saved servers with the id
// from the path. It relies on the matcher having filled number or args for the operation, since
// they are passed on as they are.
void App::serveServerRoute(const ServerRoute& route, http::Request& req, http::ResponseWriter& w,
                           int64_t serverID) {
  // Each operation is wired in with its feature.
  switch (route.op) {
    case ServerRoute::Op::Monitor:
      return handleMonitor(req, w, serverID);
    case ServerRoute::Op::MonitorHistory:
      return handleMonitorHistory(req, w, serverID);
    case ServerRoute::Op::Connections:
      return handleConnections(req, w, serverID);
    case ServerRoute::Op::InstallNetTool:
      return handleInstallNetTool(req, w, serverID);
    case ServerRoute::Op::Processes:
      return handleProcesses(req, w, serverID);
    case ServerRoute::Op::ProcessDetail:
      return handleProcessDetail(req, w, serverID, route.number);
    case ServerRoute::Op::ProcessKill:
      return handleProcessKill(req, w, serverID, route.number);
    case ServerRoute::Op::RunCommand:
      return handleRunCommand(req, w, serverID);
    case ServerRoute::Op::SSHLoginLogs:
      return handleSSHLoginLogs(req, w, serverID);
    case ServerRoute::Op::SSHLogArchives:
      return handleSSHLogArchives(req, w, serverID);
    // Banning and unbanning share one handler; the last argument is true to ban and false to
    // unban.
    case ServerRoute::Op::SSHBanIP:
      return handleSSHBan(req, w, serverID, true);
    case ServerRoute::Op::SSHUnbanIP:
      return handleSSHBan(req, w, serverID, false);
    case ServerRoute::Op::SSHBannedIPs:
      return handleSSHBannedIPs(req, w, serverID);
    case ServerRoute::Op::Services:
      return handleServices(req, w, serverID);
    // The service operations need a route with at least one argument, because args[0] is read
    // without looking at the size.
    case ServerRoute::Op::ServiceAction:
      return handleServiceAction(req, w, serverID, route.args[0]);
    case ServerRoute::Op::ServiceStatus:
      return handleServiceStatus(req, w, serverID, route.args[0]);
    case ServerRoute::Op::ServiceLogs:
      return handleServiceLogs(req, w, serverID, route.args[0]);
    case ServerRoute::Op::Crontab:
      return handleCrontab(req, w, serverID);
    case ServerRoute::Op::CrontabLine:
      return handleCrontabLine(req, w, serverID, route.number);
    case ServerRoute::Op::Firewall:
      return handleFirewall(req, w, serverID);
    case ServerRoute::Op::FirewallRule:
      return handleFirewallRule(req, w, serverID, route.args[0], route.args[1]);
    case ServerRoute::Op::FirewallService:
      return handleFirewallService(req, w, serverID, route.args[0]);
    case ServerRoute::Op::FirewallInstall:
      return handleFirewallInstall(req, w, serverID);
    case ServerRoute::Op::Docker:
      return handleDockerPath(req, w, serverID, route.args);
    case ServerRoute::Op::Disks:
      return handleDisks(req, w, serverID);
    // The disk changes share one handler, which tells them apart by route.op. The argument is
    // optional here: a route without one passes "".
    case ServerRoute::Op::DiskMount:
    case ServerRoute::Op::DiskUnmount:
    case ServerRoute::Op::DiskFormat:
    case ServerRoute::Op::DiskPartitionTable:
    case ServerRoute::Op::DiskPartitions:
    case ServerRoute::Op::DiskResizePartition:
      return handleDiskOperation(req, w, serverID, route.op, route.args.empty() ? "" : route.args[0]);
    // An operation without a case above still gets an answer.
    default:
      notImplemented(req, w);
  }
}

}  // namespace hostdeck::api
