// Docker on one server: detection and installation, containers, images (with the live pull), networks, the
// daemon and its registry mirrors, and a shell inside a running container over a WebSocket.
#include <mutex>
#include <thread>

#include "admin/command.h"
#include "admin/distro.h"
#include "admin/docker.h"
#include "api/app.h"
#include "api/resize_message.h"
#include "base/strings.h"
#include "http/event_stream.h"
#include "http/respond.h"
#include "http/websocket.h"

namespace hostdeck::api {

using namespace std::chrono_literals;
namespace docker = admin::docker;

namespace {

// Where the CentOS and Fedora families fetch Docker CE from, unless the setting names a mirror of it.
constexpr const char* kDockerRepoSetting = "docker_ce_repo";
constexpr const char* kDockerRepoDefault = "https://download.docker.com";

struct ImageBody {
  std::string image;
  void readJSON(JsonReader& r) { r.field("image", image); }
};

struct NetworkBody {
  std::string name, driver, subnet;
  void readJSON(JsonReader& r) { r.field("name", name).field("driver", driver).field("subnet", subnet); }
};

struct MirrorsBody {
  std::vector<std::string> mirrors;
  void readJSON(JsonReader& r) { r.field("mirrors", mirrors); }
};

// Answers a successful change with ok first and the members of extra after it, for example
// {"ok":true,"action":"stop"}. A member of extra named ok would overwrite the true.
void writeAction(http::ResponseWriter& w, OrderedJson extra = OrderedJson::object()) {
  OrderedJson j{{"ok", true}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  http::writeJSON(w, 200, j);
}

// The request's logs tail: 200 when absent or empty, else an integer from 1 to 10000.
std::optional<int> logsTail(http::Request& req) {
  auto q = req.query("tail").value_or("");
  if (q.empty()) return 200;
  // Text that is no number, 0 and 10001 all give nullopt, which the caller turns into a 400; the
  // range check also makes the narrowing to int below lossless.
  auto n = parseInt64(q);
  if (!n || *n < 1 || *n > 10000) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

// Dispatches on the path segments after the docker prefix: p[0] picks the area, then the segment
// count and the method pick the action. The credential and the SSH service are checked before the
// route, so a missing credential gives 400 even for an unknown path. Within a known area, a
// combination that matches no branch ends in 405.
void App::handleDockerPath(http::Request& req, http::ResponseWriter& w, int64_t serverID,
                           const std::vector<std::string>& p) {
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  ssh::runner r(*ssh_, *cred);
  const std::string& m = req.method();
  // Each call starts a new time limit under the request's context, so a branch gets its full time
  // from the moment it asks.
  auto deadline = [&](std::chrono::seconds d) { return Context::withTimeout(req.context(), d); };
  auto notAllowed = [&] { http::writeErr(w, 405, "method not allowed"); };
  const std::string head = p.empty() ? "" : p[0];

  if (p.empty()) {
    if (m != "GET") return notAllowed();
    auto found = docker::Detect(deadline(10s), r);
    // Docker being absent is a normal answer with status 200, not an error.
    if (!found.installed) return http::writeJSON(w, 200, OrderedJson{{"installed", false}});
    return http::writeJSON(w, 200, OrderedJson{{"installed", true}, {"version", found.version}});
  }

  if (head == "install") {
    if (p.size() != 1 || m != "POST") return notAllowed();
    return handleDockerInstall(req, w, r);
  }

  if (head == "containers") {
    // One 30 s limit is shared by the container branches, and it starts before the body is
    // decoded.
    auto ctx = deadline(30s);
    if (p.size() == 1 && m == "GET") {
      auto list = docker::ListContainers(ctx, r);
      if (!list) return http::writeErr(w, 502, "容器列表获取失败: " + list.error().message());
      return http::writeJSON(w, 200, OrderedJson{{"containers", toJSONListOrNull(*list)}});
    }
    if (p.size() == 1 && m == "POST") {
      docker::CreateRequest body;
      if (!http::decodeBody(req, w, body)) return;
      // The command is built here only to test the request, and the result is dropped. That
      // separates a request that cannot be turned into a command (400) from a container that
      // failed to start on the server (502).
      if (auto cmd = docker::BuildRunCommand(body); !cmd)
        return http::writeErr(w, 400, cmd.error().message());
      if (auto st = docker::CreateContainer(ctx, r, body); !st)
        return http::writeErr(w, 502, "创建容器失败: " + st.error().message());
      return writeAction(w);
    }
    if (p.size() == 2 && m == "DELETE") {
      if (!docker::ValidID(p[1])) return http::writeErr(w, 400, "invalid container id");
      if (auto st = docker::RemoveContainer(ctx, r, p[1]); !st)
        return http::writeErr(w, 502, "删除容器失败: " + st.error().message());
      return writeAction(w);
    }
    if (p.size() == 3 && p[2] == "logs" && m == "GET") {
      if (!docker::ValidID(p[1])) return http::writeErr(w, 400, "invalid container id");
      auto tail = logsTail(req);
      if (!tail) return http::writeErr(w, 400, "tail 必须在 1-10000 之间");
      auto logs = docker::ContainerLogs(ctx, r, p[1], *tail);
      if (!logs) return http::writeErr(w, 502, "容器日志获取失败: " + logs.error().message());
      return http::writeJSON(w, 200, OrderedJson{{"logs", *logs}});
    }
    // This branch takes every three-segment POST, so the action is checked inside it: POST to
    // containers/<id>/logs gets 400 here, while DELETE on the same path falls through to 405.
    if (p.size() == 3 && m == "POST") {
      if (!docker::ValidID(p[1]) || (p[2] != "start" && p[2] != "stop" && p[2] != "restart"))
        return http::writeErr(w, 400, "invalid container id or action");
      if (auto st = docker::ContainerAction(ctx, r, p[1], p[2]); !st)
        return http::writeErr(w, 502, "容器操作失败: " + st.error().message());
      // The id and action are echoed so that the page can tell which of its requests was answered.
      return writeAction(w, {{"id", p[1]}, {"action", p[2]}});
    }
    return notAllowed();
  }

  // Image branches choose their own limits, since a pull gets 300 s where listing and removal get
  // 30 s.
  if (head == "images") {
    if (p.size() == 1 && m == "GET") {
      auto list = docker::ListImages(deadline(30s), r);
      if (!list) return http::writeErr(w, 502, "镜像列表获取失败: " + list.error().message());
      return http::writeJSON(w, 200, OrderedJson{{"images", toJSONListOrNull(*list)}});
    }
    if (p.size() == 2 && p[1] == "pull" && m == "POST") {
      ImageBody body;
      if (!http::decodeBody(req, w, body)) return;
      if (!docker::ValidImageRef(body.image)) return http::writeErr(w, 400, "无效的镜像名");
      if (auto st = docker::PullImage(deadline(300s), r, body.image); !st)
        return http::writeErr(w, 502, "镜像拉取失败: " + st.error().message());
      return writeAction(w);
    }
    // The image name has to be checked before streamPull: it dereferences the built pull command
    // without testing it, and it reports failures as events rather than as an HTTP status.
    if (p.size() == 3 && p[1] == "pull" && p[2] == "stream" && m == "POST") {
      ImageBody body;
      if (!http::decodeBody(req, w, body)) return;
      if (!docker::ValidImageRef(body.image)) return http::writeErr(w, 400, "无效的镜像名");
      return streamPull(req, w, r, body.image);
    }
    if (p.size() == 2 && m == "DELETE") {
      if (!docker::ValidID(p[1])) return http::writeErr(w, 400, "invalid image id");
      if (auto st = docker::RemoveImage(deadline(30s), r, p[1]); !st)
        return http::writeErr(w, 502, "删除镜像失败: " + st.error().message());
      return writeAction(w);
    }
    return notAllowed();
  }

  if (head == "networks") {
    auto ctx = deadline(30s);
    if (p.size() == 1 && m == "GET") {
      auto list = docker::ListNetworks(ctx, r);
      if (!list) return http::writeErr(w, 502, "网络列表获取失败: " + list.error().message());
      return http::writeJSON(w, 200, OrderedJson{{"networks", toJSONList(*list)}});
    }
    if (p.size() == 1 && m == "POST") {
      NetworkBody body;
      if (!http::decodeBody(req, w, body)) return;
      // As with containers, a trial build turns bad arguments into a 400 before the server is
      // asked to do anything.
      if (auto cmd = docker::CreateNetworkCommand(body.name, body.driver, body.subnet); !cmd)
        return http::writeErr(w, 400, cmd.error().message());
      if (auto st = docker::CreateNetwork(ctx, r, body.name, body.driver, body.subnet); !st)
        return http::writeErr(w, 502, "创建网络失败: " + st.error().message());
      return writeAction(w);
    }
    if (p.size() == 2 && m == "DELETE") {
      if (!docker::ValidID(p[1])) return http::writeErr(w, 400, "invalid network id");
      if (auto st = docker::RemoveNetwork(ctx, r, p[1]); !st)
        return http::writeErr(w, 502, "删除网络失败: " + st.error().message());
      return writeAction(w);
    }
    return notAllowed();
  }

  if (head == "daemon") {
    auto ctx = deadline(60s);
    // The daemon's status goes into the answer as it is; this branch has no 502 of its own.
    if (p.size() == 1 && m == "GET")
      return http::writeJSON(w, 200, OrderedJson{{"status", docker::DaemonStatus(ctx, r)}});
    if (p.size() == 2 && m == "POST") {
      // Only these three words may go on to DaemonAction, because p[1] comes straight from the
      // path.
      if (p[1] != "start" && p[1] != "stop" && p[1] != "restart")
        return http::writeErr(w, 400, "action 仅支持 start/stop/restart");
      if (auto st = docker::DaemonAction(ctx, r, p[1]); !st)
        return http::writeErr(w, 502, "Docker 服务操作失败: " + st.error().message());
      return writeAction(w, {{"action", p[1]}});
    }
    return notAllowed();
  }

  if (head == "mirrors") {
    auto ctx = deadline(60s);
    if (p.size() == 1 && m == "GET") {
      auto list = docker::ReadMirrors(ctx, r);
      if (!list) return http::writeErr(w, 502, "读取加速配置失败: " + list.error().message());
      return http::writeJSON(w, 200, OrderedJson{{"mirrors", *list}});
    }
    if (p.size() == 1 && m == "PUT") {
      MirrorsBody body;
      if (!http::decodeBody(req, w, body)) return;
      // The whole list is checked before WriteMirrors is called, so one bad entry refuses the
      // request and leaves the server's configuration as it was.
      for (const auto& url : body.mirrors)
        if (auto bad = docker::ValidateMirrorURL(trimSpace(url))) return http::writeErr(w, 400, *bad);
      if (auto st = docker::WriteMirrors(ctx, r, body.mirrors); !st)
        return http::writeErr(w, 502, "保存加速配置失败: " + st.error().message());
      return writeAction(w);
    }
    return notAllowed();
  }

  // Reached only when the first segment names none of the areas above.
  http::writeNotFound(w);
}

// Installs in two remote steps: the release file tells the distribution, which selects the
// command, and that command is then run. The steps have separate limits, 10 s and 300 s, so a slow
// first step takes nothing from the installation.
void App::handleDockerInstall(http::Request& req, http::ResponseWriter& w, ssh::CommandRunner& r) {
  auto osRelease = r.RunCommand(Context::withTimeout(req.context(), 10s), "cat /etc/os-release", 10s);
  if (!osRelease.status)
    return http::writeErr(w, 502, "无法识别系统发行版: " + osRelease.status.error().message());
  auto repo = store_.GetSetting(kDockerRepoSetting);
  // Three conditions must hold for the setting to be used: the read succeeded, a value exists, and
  // it is not blank. In the other cases the default applies, so clearing the setting to spaces
  // restores the default source.
  std::string repoBase = repo && *repo && !trimSpace(**repo).empty() ? std::string(trimSpace(**repo))
                                                                     : std::string(kDockerRepoDefault);
  auto cmd = docker::installCommandFor(admin::osReleaseIDs(osRelease.output), repoBase);
  // An empty result means there is no install command for this distribution, so nothing has been
  // run on the server yet.
  if (!cmd) return http::writeErr(w, 502, "暂不支持该系统自动安装 Docker");
  auto res = r.RunCommand(Context::withTimeout(req.context(), 300s), *cmd, 300s);
  if (!res.status) return http::writeErr(w, 502, "Docker 安装失败: " + admin::commandDetail(res));
  http::writeJSON(w, 200, OrderedJson{{"installed", true}});
}

// Turns a pull into events: "start" with the image name, one "line" for each output line, then
// "done" or "error". The caller must have validated the image, since the command is dereferenced
// unchecked.
void App::streamPull(http::Request& req, http::ResponseWriter& w, ssh::CommandRunner& r,
                     const std::string& image) {
  auto cmd = docker::PullCommand(image);
  http::eventStream events(w);
  // The output callback runs on the connection's loop while this thread writes the first and last events.
  std::mutex mu;
  // Both threads send through this one function, so the lock keeps two events from being
  // interleaved on the wire.
  auto send = [&](std::string_view event, std::string_view payload) {
    std::lock_guard lk(mu);
    events.send(event, OrderedJson(std::string(payload)));
  };
  send("start", image);
  docker::LineSplitter lines;
  auto emit = [&](std::string_view line) { send("line", line); };
  // The limit is 30 minutes. Output arrives in chunks that may end in the middle of a line, so
  // they go through the splitter before becoming events.
  auto st = r.RunStream(Context::withTimeout(req.context(), 1800s), *cmd, 1800s,
                        [&](std::string_view chunk) { lines.feed(chunk, emit); });
  // Flushing comes before the ending is sent, so leftover output still reaches the page ahead of
  // "done" or "error".
  lines.finish(emit);
  if (req.context().done()) return;  // the browser went away: nobody reads an ending
  // The event stream has already begun, so a failed pull can no longer change the HTTP status and
  // is told as an event.
  if (!st) return send("error", st.error().message());
  send("done", "ok");
}

// Joins a browser's WebSocket to a shell started in a container through an SSH terminal. Checks
// made before the upgrade answer with an HTTP status; after it, problems go out as a JSON text
// message followed by a close. Input travels on the socket's loop while this thread copies output
// until either side ends.
void App::handleWSDockerTerminal(http::Request& req, http::ResponseWriter& w) {
  // The path must start with this prefix, which the router has to ensure: substr throws when the
  // path is shorter. For "/ws/docker/terminal/12/" the rest is "12/", and the next step drops the
  // slash.
  std::string_view rest =
      std::string_view(req.path()).substr(std::string_view("/ws/docker/terminal/").size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto id = parseInt64(rest);
  if (!id) return http::writeErr(w, 400, "invalid server id");
  auto cred = requestCredential(req, *id);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  std::string cid = req.query("cid").value_or("");
  // The container id and the shell name are pasted unquoted into the command line below, so both
  // must pass their checks first.
  if (!docker::ValidID(cid)) return http::writeErr(w, 400, "invalid container id");
  std::string shell = req.query("shell").value_or("");
  if (shell.empty()) shell = "sh";
  if (shell != "sh" && shell != "bash") return http::writeErr(w, 400, "shell 仅支持 sh 或 bash");

  auto ws = http::WebSocket::upgrade(req, w);
  if (!ws) return;
  auto conn = *ws;
  auto fail = [&](const std::string& message) {
    conn->sendText(encodeJSON(OrderedJson{{"error", message}}));
    conn->close();
  };
  // Tested after the upgrade, so the page receives this failure as a socket message and not as a
  // 503.
  if (ssh_ == nullptr) return fail("打开 SSH 终端失败: ssh service unavailable");
  // The limit hangs on the background context, so the end of the request's own context does not
  // cancel the opening.
  auto opened = ssh_->OpenTerminal(Context::withTimeout(Context::background(), 10s), *cred, 10s);
  if (!opened) return fail("打开 SSH 终端失败: " + opened.error().message());
  // Ownership is shared because the socket callbacks and this thread use the session
  // independently; it lives until the last of them lets go.
  std::shared_ptr<ssh::TerminalSession> term = std::move(*opened);
  // 24 rows by 80 columns is a starting size, which lasts until the page sends its real one.
  if (auto st = term->StartCommand("docker exec -it " + cid + " " + shell, "xterm-256color", 24, 80); !st) {
    term->Close();
    return fail("启动容器终端失败: " + st.error().message());
  }

  // Client messages arrive on the socket's loop: a resize request with a real size, or input as it is.
  conn->start(
      [term](http::WebSocketMessage m) {
        // Sizes are capped at 10000 while still 64 bits wide, so a request for 5000000000 rows
        // becomes 10000 and does not overflow the int.
        if (auto size = parseResize(m.data); size && size->rows > 0 && size->cols > 0) {
          (void)term->Resize(static_cast<int>(std::min<int64_t>(size->rows, 10000)),
                             static_cast<int>(std::min<int64_t>(size->cols, 10000)));
          return;
        }
        term->writeNoWait(m.data);
      },
      [term] { term->Close(); });  // the page went away: the shell ends with it

  // This thread carries the shell's output until it ends (exit, the container stopped) or the page leaves.
  char buf[4096];
  while (true) {
    auto n = term->Read(buf, sizeof buf);
    // A read error, an end of output and a departed page all leave the loop the same way, into the
    // shared cleanup below.
    if (!n || *n == 0 || !conn->isOpen()) break;
    // Sent as binary because a read can end in the middle of a UTF-8 character, which a text
    // message may not contain.
    conn->sendBinary(std::string(buf, *n));
    // A page that does not keep up holds back the shell rather than this process's memory.
    while (conn->isOpen() && conn->queued() > 256) std::this_thread::sleep_for(5ms);
  }
  // When the page left first, the close callback may have closed the session already, so Close has
  // to tolerate a second call.
  term->Close();
  conn->close();
}

}  // namespace hostdeck::api
