// The firewall of one server: its rules and open ports, start, stop and installation.
#include "admin/command.h"
#include "admin/firewall.h"
#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

using namespace std::chrono_literals;

namespace {

// A request names either one port or a ports specification; when ports is not blank it wins and
// port is ignored.
struct AllowBody {
  int64_t port = 0;
  std::string ports, proto, comment;
  void readJSON(JsonReader& r) {
    r.field("port", port).field("ports", ports).field("proto", proto).field("comment", comment);
  }
};

}  // namespace

// Finds the server's firewall and hands it to step. Unlike the disk helper it writes nothing on
// success, so the step must send the answer itself, and it must not keep the backend reference,
// which dies with fw on return.
void App::withFirewall(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                       const FirewallStep& step) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto ctx = Context::withTimeout(req.context(), 30s);
  ssh::runner r(*ssh_, *cred);
  auto fw = admin::Detect(ctx, r);
  if (!fw) return http::writeErr(w, 502, fw.error().message());
  step(ctx, r, **fw);
}

// GET lists and POST opens ports. A POST body is decoded and checked before the server is
// contacted, so bad input costs no SSH command. Other methods are turned away only at the end,
// after detection.
void App::handleFirewall(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  const bool post = req.method() == "POST";
  AllowBody body;
  std::vector<admin::PortRange> ranges;
  if (post) {
    if (!http::decodeBody(req, w, body)) return;
    // With ports blank and port 443, the request becomes the single range 443 to 443, so Allow
    // deals with ranges in both cases.
    if (!trimSpace(body.ports).empty()) {
      auto parsed = admin::ParsePortSpec(body.ports);
      if (!parsed) return http::writeErr(w, 400, parsed.error().message());
      ranges = std::move(*parsed);
    } else {
      // 0 is the default of a field that was not sent, so it gets the message asking for a port
      // rather than the one for an invalid port.
      if (body.port == 0) return http::writeErr(w, 400, "请输入端口或端口范围");
      if (auto bad = admin::ValidatePort(body.port)) return http::writeErr(w, 400, *bad);
      ranges = {{static_cast<int>(body.port), static_cast<int>(body.port)}};
    }
    if (auto bad = admin::ValidateProto(body.proto)) return http::writeErr(w, 400, *bad);
  }
  auto ctx = Context::withTimeout(req.context(), 30s);
  ssh::runner r(*ssh_, *cred);
  auto fw = admin::Detect(ctx, r);
  if (!fw) return http::writeErr(w, 502, fw.error().message());
  auto& backend = **fw;
  if (req.method() == "GET") {
    // The two reads are treated differently: a failed status only leaves that text empty, while
    // failed rules refuse the whole answer.
    auto status = backend.StatusText(ctx, r);
    auto rules = backend.ListRules(ctx, r);
    if (!rules) return http::writeErr(w, 502, "获取防火墙规则失败: " + rules.error().message());
    // The rules are wrapped twice: the outer failure was handled above, and an empty inner value
    // is answered as null, which a client must tell apart from a list.
    http::writeJSON(w, 200,
                    OrderedJson{{"backend", backend.Name()},
                                {"status", status ? *status : ""},
                                {"rules", *rules ? toJSONList(**rules) : OrderedJson(nullptr)}});
    return;
  }
  if (post) {
    if (auto st = backend.Allow(ctx, r, ranges, body.proto, admin::SanitizeComment(body.comment)); !st)
      return http::writeErr(w, 502, "放行端口失败: " + st.error().message());
    return http::writeOK(w);
  }
  http::writeErr(w, 405, "method not allowed");
}

void App::handleFirewallRule(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                             const std::string& ports, const std::string& proto) {
  if (!http::allowMethods(req, w, {"DELETE"})) return;
  auto parsed = admin::ParsePortSpec(ports);
  // One specification can parse into several ranges, but a rule is removed by a single range, so
  // exactly one is required.
  if (!parsed || parsed->size() != 1) return http::writeErr(w, 400, "端口或范围格式无效");
  if (auto bad = admin::ValidateProto(proto)) return http::writeErr(w, 400, *bad);
  // The references to parsed and proto stay valid because the step runs before withFirewall
  // returns.
  withFirewall(req, w, serverID, [&](const Context& ctx, ssh::CommandRunner& r, admin::Backend& fw) {
    if (auto st = fw.Remove(ctx, r, parsed->front(), proto); !st)
      return http::writeErr(w, 502, "删除规则失败: " + st.error().message());
    http::writeOK(w);
  });
}

void App::handleFirewallService(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                                const std::string& which) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  withFirewall(req, w, serverID, [&](const Context& ctx, ssh::CommandRunner& r, admin::Backend& fw) {
    // Every value other than "start" stops the firewall, so callers must pass nothing but the two
    // intended words.
    Status st = which == "start" ? fw.Start(ctx, r) : fw.Stop(ctx, r);
    if (!st) return http::writeErr(w, 502, "防火墙服务操作失败: " + st.error().message());
    http::writeOK(w);
  });
}

// Does not go through withFirewall, because that demands a detected firewall before it runs its
// step.
void App::handleFirewallInstall(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  // One 150 s limit spans both commands, whose own limits of 10 s and 120 s add up to 130 s.
  auto ctx = Context::withTimeout(req.context(), 150s);
  auto osRelease = ssh_->Run(ctx, *cred, "cat /etc/os-release", 10s);
  if (!osRelease.status)
    return http::writeErr(w, 502, "无法识别系统发行版: " + osRelease.status.error().message());
  // The choice pairs the install command with the name of the backend it brings, which the answer
  // reports.
  auto choice = admin::firewallInstallFor(admin::osReleaseIDs(osRelease.output));
  if (!choice) return http::writeErr(w, 502, "暂不支持该系统自动安装防火墙");
  auto res = ssh_->Run(ctx, *cred, choice->command, 120s);
  if (!res.status) return http::writeErr(w, 502, "防火墙安装失败: " + admin::commandDetail(res));
  http::writeJSON(w, 200, OrderedJson{{"backend", choice->backend}, {"installed", true}});
}

}  // namespace hostdeck::api
