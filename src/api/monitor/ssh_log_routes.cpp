// SSH login records of one server, its rotated log archives, and banning source addresses on its firewall.
#include "admin/firewall.h"
#include "api/app.h"
#include "base/ipaddr.h"
#include "base/strings.h"
#include "http/respond.h"
#include "monitor/ssh_logs.h"

namespace hostdeck::api {

using namespace std::chrono_literals;

namespace {

// Carries the address exactly as sent. Nothing is checked here, so handleSSHBan trims and
// validates it before use.
struct IPBody {
  std::string ip;
  void readJSON(JsonReader& r) { r.field("ip", ip); }
};

// A positive decimal integer, else `fallback`.
int64_t positiveOr(std::string_view text, int64_t fallback) {
  auto n = parseInt64(text);
  // The digit test rejects signs, spaces and empty text whatever parseInt64 would accept, so "+5"
  // gives the fallback. "0" passes this test but fails *n > 0, and gives the fallback as well.
  bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits && n && *n > 0 ? *n : fallback;
}

}  // namespace

void App::handleSSHLoginLogs(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  monitor::LogBounds bounds{monitor::parseLogTimeParam(req.query("from").value_or("")),
                            monitor::parseLogTimeParam(req.query("to").value_or(""))};
  std::string archive = monitor::SanitizeSSHLogArchive(req.query("archive").value_or(""));
  // Bad paging values are corrected rather than refused: page_size=1000 becomes 200, while
  // page_size=0 or "abc" becomes 50.
  monitor::LogPage page{req.query("status").value_or(""), positiveOr(req.query("page").value_or(""), 1),
                        std::min<int64_t>(200, positiveOr(req.query("page_size").value_or(""), 50))};
  auto ctx = Context::withTimeout(req.context(), 360s);
  ssh::runner r(*ssh_, *cred);
  // Status and page stay out of the key because they only select from a collected entry, so
  // turning pages within one range and archive can reuse it. The lambda refers to ctx, r, bounds
  // and archive in this stack frame and must not outlive the call.
  auto entry = sshLogs_.get(monitor::SSHLoginLogStore::key(monitorKey(req, serverID), bounds, archive),
                            req.query("force").value_or("") == "1",
                            [&] { return monitor::collectSSHLoginRecords(ctx, r, bounds, archive); });
  http::writeJSON(w, 200, monitor::pageSSHLoginLogs(entry, bounds, page));
}

void App::handleSSHLogArchives(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  ssh::runner r(*ssh_, *cred);
  http::writeJSON(w, 200,
                  monitor::CollectSSHLogArchives(Context::withTimeout(req.context(), 60s), r).toJSON());
}

// Serves both directions: `ban` picks the firewall call and the error text. A bad address gets 400
// before withFirewall is called; a failed firewall operation gets 502.
void App::handleSSHBan(http::Request& req, http::ResponseWriter& w, int64_t serverID, bool ban) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  IPBody body;
  if (!http::decodeBody(req, w, body)) return;
  std::string ip(trimSpace(body.ip));
  if (!isPlainIP(ip)) return http::writeErr(w, 400, "invalid ip");
  withFirewall(req, w, serverID, [&](const Context& ctx, ssh::CommandRunner& r, admin::Backend& fw) {
    Status st = ban ? fw.Block(ctx, r, ip) : fw.Unblock(ctx, r, ip);
    if (!st) return http::writeErr(w, 502, (ban ? "封禁IP失败: " : "解封IP失败: ") + st.error().message());
    http::writeOK(w);
  });
}

void App::handleSSHBannedIPs(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  withFirewall(req, w, serverID, [&](const Context& ctx, ssh::CommandRunner& r, admin::Backend& fw) {
    // A failed listing gets 502 rather than an empty list, so the caller can tell "none banned"
    // from "could not ask".
    auto ips = fw.ListBlockedIPs(ctx, r);
    if (!ips) return http::writeErr(w, 502, "获取已封禁IP失败: " + ips.error().message());
    http::writeJSON(w, 200, OrderedJson{{"ips", *ips}});
  });
}

}  // namespace hostdeck::api
