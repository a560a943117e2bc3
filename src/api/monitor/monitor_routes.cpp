// Snapshots of a server's resources on request, their history for the charts, the live stream, processes and
// network connections.
#include <algorithm>

#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"
#include "http/websocket.h"
#include "monitor/connections.h"
#include "monitor/pacing.h"
#include "monitor/processes.h"

namespace hostdeck::api {

// Guests are keyed by token because they all share server id 0 and would otherwise share one
// history and feed. The "server:" form must stay the same as in handleServerRecord, which closes
// feeds by that key.
std::string App::monitorKey(http::Request& req, int64_t serverID) {
  std::string token = guestToken(req);
  return !token.empty() ? "guest:" + token : "server:" + std::to_string(serverID);
}

// Splits the comma-separated setting and drops blank names: "nginx, ,sshd" gives nginx and sshd. A
// setting that is unreadable, unset or holds only blanks falls back to the default pair, so the
// list is never empty.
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
  // ssh_ can be null, and the runner below is built from *ssh_, so this check has to come first.
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto ctx = Context::withTimeout(req.context(), std::chrono::seconds(30));
  ssh::runner r(*ssh_, *cred);
  // A failed sample is not an HTTP error: the snapshot says why in its "error".
  auto snap = monitor_.collect(monitorKey(req, serverID), ctx, r, monitorServices());
  http::writeJSON(w, 200, snap.toJSON());
}

// Answers from the samples monitor_ already holds and runs no command on the server, which is why
// ssh_ is not checked here.
void App::handleMonitorHistory(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  // Resolved only to refuse unknown servers and bad tokens.
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  http::writeJSON(w, 200,
                  OrderedJson{{"series", toJSONList(monitor_.history().Series(monitorKey(req, serverID)))}});
}

}  // namespace hostdeck::api

namespace hostdeck::api {

namespace {

struct KillBody {
  std::string signal;
  void readJSON(JsonReader& r) { r.field("signal", signal); }
};

// An empty needle is found in any text, so the caller tests for an empty search before relying on
// this.
bool containsFold(std::string_view hay, std::string_view needle) {
  return toLower(hay).find(toLower(needle)) != std::string::npos;
}

}  // namespace

// Without a search the limit goes to collectProcessList. With one, 0 is passed instead and the
// filtering is done here, so that a match outside the first rows is not lost; the matches are then
// not cut to the limit.
void App::handleProcesses(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  int64_t limit = 100;
  // The value is pulled into range, not refused: 0 becomes 1 and 1000 becomes 500. Text that does
  // not parse keeps 100.
  if (auto l = parseInt64(req.query("limit").value_or(""))) limit = std::clamp<int64_t>(*l, 1, 500);
  std::string search(trimSpace(req.query("search").value_or("")));
  ssh::runner r(*ssh_, *cred);
  auto list = monitor::collectProcessList(Context::withTimeout(req.context(), std::chrono::seconds(20)),
                                          search.empty() ? static_cast<size_t>(limit) : 0, r);
  if (!list) return http::writeErr(w, 502, "进程采集失败: " + list.error().message());
  OrderedJson out = OrderedJson::array();
  for (const auto& p : *list) {
    // A process stays when its pid, user or command matches. The pid is compared as decimal text,
    // so "12" finds 12, 312 and 1200.
    if (!search.empty() && std::to_string(p.pid).find(search) == std::string::npos &&
        !containsFold(p.user, search) && !containsFold(p.command, search))
      continue;
    out.push_back(p.toJSON());
  }
  http::writeJSON(w, 200, OrderedJson{{"processes", std::move(out)}});
}

void App::handleProcessDetail(http::Request& req, http::ResponseWriter& w, int64_t serverID, int64_t pid) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  // The "=" after each column name suppresses the ps header, leaving only the row for
  // ParseProcessDetail. args comes last because it can hold spaces itself, and -ww keeps long
  // command lines from being cut.
  auto res = ssh_->Run(
      Context::withTimeout(req.context(), std::chrono::seconds(20)), *cred,
      "env LANG=C ps -ww -p " + std::to_string(pid) + " -o ppid=,user=,stat=,etime=,time=,vsz=,rss=,args=",
      std::chrono::seconds(15));
  if (!res.status) return http::writeErr(w, 502, "进程详情采集失败: " + res.status.error().message());
  if (trimSpace(res.output).empty()) return http::writeErr(w, 404, "进程不存在");
  auto d = monitor::ParseProcessDetail(res.output, pid);
  if (!d) return http::writeErr(w, 502, "进程详情采集失败: " + d.error().message());
  http::writeJSON(w, 200, d->toJSON());
}

// Settles the signal before any credential is resolved. The body is optional: if it is blank, is
// not a JSON object or cannot be read into KillBody, TERM stays.
void App::handleProcessKill(http::Request& req, http::ResponseWriter& w, int64_t serverID, int64_t pid) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  // kill gives other meanings to such numbers: 0 is the caller's process group and -1 is every
  // process it may signal.
  if (pid <= 0) return http::writeErr(w, 400, "invalid pid");
  std::string signal = "TERM";
  if (auto body = req.readBody(http::kMaxJSONBody); body && !trimSpace(*body).empty()) {
    if (auto j = parseJSON(*body); j && j->is_object()) {
      KillBody b;
      JsonReader r(*j);
      b.readJSON(r);
      // The contains test tells a missing signal, which keeps TERM, from an empty one, which
      // replaces it and is refused below.
      if (r.ok() && j->contains("signal")) {
        std::string s(trimSpace(b.signal));
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative for bytes outside ASCII, hence the cast.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        signal = s;
      }
    }
  }
  // Only these two exact words go on, which matters because signal becomes part of the shell
  // command.
  if (signal != "TERM" && signal != "KILL") return http::writeErr(w, 400, "signal 仅支持 TERM 或 KILL");
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  auto res = ssh_->Run(Context::withTimeout(req.context(), std::chrono::seconds(20)), *cred,
                       "kill -" + signal + " " + std::to_string(pid), std::chrono::seconds(15));
  if (!res.status) {
    // The process may have ended since the list was shown, so this case is a 404. For other
    // failures the command's own output is preferred to the status message.
    if (res.output.find("No such process") != std::string::npos) return http::writeErr(w, 404, "进程不存在");
    std::string out(trimSpace(res.output));
    return http::writeErr(w, 502, "结束进程失败: " + (out.empty() ? res.status.error().message() : out));
  }
  http::writeOK(w);
}

}  // namespace hostdeck::api

namespace hostdeck::api {

void App::handleConnections(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  std::string nic = req.query("nic").value_or("");
  if (nic.empty()) return http::writeErr(w, 400, "nic 参数必填");
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  ssh::runner r(*ssh_, *cred);
  // Every outcome is a 200: the errors travel inside the result.
  auto result =
      monitor::CollectConnections(Context::withTimeout(req.context(), std::chrono::seconds(20)), r, nic);
  http::writeJSON(w, 200, result.toJSON());
}

void App::handleInstallNetTool(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  // Both commands draw on this one deadline as well as their own limits. If detection takes its
  // full 15 seconds, 135 are left for the installation, not 140.
  auto ctx = Context::withTimeout(req.context(), std::chrono::seconds(150));
  auto detected = ssh_->Run(ctx, *cred, monitor::kDetectPackageManager, std::chrono::seconds(15));
  // A failed status alone does not stop here: when there is output, it is still searched for a
  // package manager.
  if (!detected.status && trimSpace(detected.output).empty())
    return http::writeErr(w, 502, "检测包管理器失败: " + detected.status.error().message());
  std::string manager = monitor::detectPackageManager(detected.output);
  if (manager.empty()) return http::writeErr(w, 502, "未识别到包管理器（apt-get / dnf / yum / apk）");
  // With the login user's own rights: nothing is escalated.
  auto res = ssh_->Run(ctx, *cred, monitor::installIftopCommand(manager), std::chrono::seconds(140));
  if (!res.status) {
    std::string why(trimSpace(res.output));
    if (why.empty()) why = res.status.error().message();
    // The cut counts bytes and can split a character. If a three-byte one starts at index 299,
    // only its first byte is kept by substr; toValidUTF8 removes it, leaving 299 bytes before the
    // dots.
    if (why.size() > 300) why = toValidUTF8(why.substr(0, 300), "") + "...";
    return http::writeErr(w, 502, "安装失败: " + why);
  }
  http::writeOK(w);
}

}  // namespace hostdeck::api

namespace hostdeck::api {

namespace {

// A browser watching a feed. Messages queue on the WebSocket; one that has not taken a queued message for
// five seconds is dropped, like a write that missed its deadline.
class wsViewer : public monitorViewer {
 public:
  explicit wsViewer(std::shared_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}

  // Returns false when the viewer is closed or has just been dropped, true when the text was
  // queued. The backlog is judged before sending, so the new message does not count against the
  // viewer.
  bool deliver(const std::string& text) override {
    if (!ws_->isOpen()) return false;
    auto now = std::chrono::steady_clock::now();
    // The clock restarts only when a delivery finds the queue empty. With deliveries every 2
    // seconds and a queue last seen empty at 0, those at 2 and 4 are still queued and the one at 6
    // aborts.
    if (ws_->queued() == 0) {
      drainedAt_ = now;
    } else if (now - drainedAt_ >= kWriteDeadline) {
      ws_->abort();
      return false;
    }
    ws_->sendText(text);
    return true;
  }

  void end() override { ws_->close(); }

 private:
  static constexpr auto kWriteDeadline = std::chrono::seconds(5);
  std::shared_ptr<http::WebSocket> ws_;
  // When the queue was last seen empty; only the feed's delivering thread touches it.
  std::chrono::steady_clock::time_point drainedAt_ = std::chrono::steady_clock::now();
};

}  // namespace

// Checks all that can be refused with an HTTP status before the upgrade, because afterwards the
// connection speaks WebSocket. The viewer then joins the feed under its monitor key and leaves it
// when the socket closes.
void App::handleWSMonitor(http::Request& req, http::ResponseWriter& w) {
  auto id = parseInt64(std::string_view(req.path()).substr(std::string_view("/ws/monitor/").size()));
  if (!id) return http::writeErr(w, 400, "invalid server id");
  auto cred = requestCredential(req, *id);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  monitorViewerOptions opts{monitor::snapshotInterval(req.query("interval").value_or("")),
                            monitor::processInterval(req.query("pinterval").value_or(""))};
  std::string key = monitorKey(req, *id);
  auto ws = http::WebSocket::upgrade(req, w);
  if (!ws) return;
  auto conn = *ws;
  auto viewer = std::make_shared<wsViewer>(conn);
  ssh::SSHService* svc = ssh_;
  // The factory owns a copy of the credential, so it does not depend on this handler's locals
  // after the return. Joining comes before start because the close callback needs viewerID to
  // leave the feed.
  uint64_t viewerID = monitorFeeds_.join(
      key, [svc, c = *cred] { return std::make_unique<ssh::runner>(*svc, c); }, monitorServices(), viewer,
      opts);
  // The client has nothing to say; its messages are read (so pings are answered) and dropped.
  conn->start([](http::WebSocketMessage) {}, [this, key, viewerID] { monitorFeeds_.leave(key, viewerID); });
}

}  // namespace hostdeck::api
