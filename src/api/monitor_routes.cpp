// Snapshots of a server's resources on request, and their history for the charts.
#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

std::string App::monitorKey(http::Request& req, int64_t serverID) {
  std::string token = guestToken(req);
  return !token.empty() ? "guest:" + token : "server:" + std::to_string(serverID);
}

std::vector<std::string> App::monitorServices() {
  std::vector<std::string> out;
  if (auto v = store_.GetSetting("monitor_services"); v && v->has_value()) {
    for (const auto& name : split(**v, ',')) {
      auto n = trimSpace(name);
      if (!n.empty()) out.emplace_back(n);
    }
  }
  if (out.empty()) out = {"sshd", "docker"};
  return out;
}

void App::handleMonitor(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto ctx = Context::withTimeout(req.context(), std::chrono::seconds(30));
  ssh::runner r(*ssh_, *cred);
  // A failed sample is not an HTTP error: the snapshot says why in its "error".
  auto snap = monitor_.collect(monitorKey(req, serverID), ctx, r, monitorServices());
  http::writeJSON(w, 200, snap.toJSON());
}

void App::handleMonitorHistory(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  // Resolved only to refuse unknown servers and bad tokens.
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  OrderedJson series = OrderedJson::array();
  for (const auto& s : monitor_.history().Series(monitorKey(req, serverID))) series.push_back(s.toJSON());
  http::writeJSON(w, 200, OrderedJson{{"series", std::move(series)}});
}

}  // namespace hostdeck::api
