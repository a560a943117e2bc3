// Plugin sessions over the API, and the commands plugins run on them: whole output, or streamed as it comes
// from a pseudo-terminal. A session belongs to the login session or guest token that opened it.
#include <cstdio>

#include "api/app.h"
#include "base/strings.h"
#include "http/event_stream.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

constexpr size_t kMaxExecBody = 128 << 10;
// Half the body limit, which leaves room for the JSON around the command and for escaped
// characters. It is measured on the decoded command, in bytes.
constexpr size_t kMaxCommandBytes = 64 << 10;
constexpr auto kDialTimeout = std::chrono::seconds(15);

struct sessionPayload {
  int64_t server_id = 0;
  void readJSON(JsonReader& r) { r.field("server_id", server_id); }
};

struct sessionClosePayload {
  std::string session_id;
  void readJSON(JsonReader& r) { r.field("session_id", session_id); }
};

struct pluginExecPayload {
  std::string session_id;
  int64_t server_id = 0;  // read and ignored: the session decides the server
  std::string command;
  // Zero or less means the default in checkedExec.
  int64_t timeout_seconds = 0;
  void readJSON(JsonReader& r) {
    r.field("session_id", session_id)
        .field("server_id", server_id)
        .field("command", command)
        .field("timeout_seconds", timeout_seconds);
  }
};

// The checks both execution endpoints make before anything runs; on failure the answer has been written.
struct checkedExec {
  pluginExecPayload p;
  // Shared ownership keeps the client object alive while the command runs.
  std::shared_ptr<pluginSessionClient> client;
  std::chrono::seconds timeout{300};
};

// The checks go from the cheap ones on the request itself to the session lookup. An empty result
// means the caller must return without writing anything more.
std::optional<checkedExec> checkExec(http::Request& req, http::ResponseWriter& w,
                                     pluginSessionManager& sessions) {
  auto p = http::readRecord<pluginExecPayload>(req, kMaxExecBody);
  if (!p) {
    http::writeErr(w, 400, "invalid JSON");
    return std::nullopt;
  }
  // Trimmed for this test only; the command runs exactly as sent.
  if (trimSpace(p->command).empty()) {
    http::writeErr(w, 400, "命令不能为空");
    return std::nullopt;
  }
  if (p->command.size() > kMaxCommandBytes) {
    http::writeErr(w, 400, "命令过长");
    return std::nullopt;
  }
  std::string id(trimSpace(p->session_id));
  if (id.empty()) {
    http::writeErr(w, 400, "缺少插件会话");
    return std::nullopt;
  }
  // The lookup takes the requester as well as the id, so knowing a session id is not enough to run
  // commands on it.
  auto client = sessions.Get(id, App::requestOwner(req));
  if (!client) {
    http::writeErr(w, 404, client.error().message());
    return std::nullopt;
  }
  checkedExec c{std::move(*p), std::move(*client)};
  // 90 stays 90, 7200 becomes 3600, and 0 or a negative number keeps the 300 seconds.
  if (c.p.timeout_seconds > 0) c.timeout = std::chrono::seconds(std::min<int64_t>(c.p.timeout_seconds, 3600));
  return c;
}

}  // namespace

void App::handlePluginSession(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  sessionPayload p;
  if (!http::decodeBody(req, w, p)) return;
  if (p.server_id < 0) return http::writeErr(w, 400, "invalid server id");
  auto cred = requestCredential(req, p.server_id);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  // kDialTimeout limits the setting up of the session; each command later brings its own time
  // limit.
  auto id = pluginSessions_.Create(req.context(), kDialTimeout, *cred, requestOwner(req));
  if (!id) return http::writeErr(w, 502, "创建插件会话失败: " + id.error().message());
  http::writeJSON(w, 200, OrderedJson{{"session_id", *id}});
}

void App::handlePluginSessionClose(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  sessionClosePayload p;
  if (!http::decodeBody(req, w, p)) return;
  // Answers OK whatever the id was, so the page may close a session twice.
  pluginSessions_.Close(p.session_id, requestOwner(req));
  http::writeOK(w);
}

// A command that fails or times out is still answered with 200: the output so far and the error
// text travel together, and an empty error means success.
void App::handlePluginExec(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto c = checkExec(req, w, pluginSessions_);
  if (!c) return;
  auto ctx = Context::withTimeout(req.context(), c->timeout);
  auto res = c->client->RunCommand(ctx, c->p.command, c->timeout);
  std::string error;
  if (!res.status) {
    // The deadline can show up in the command's status or just in the context, so both are asked.
    if (res.status.error().is("deadline") || (ctx.err() && ctx.err()->kind() == "deadline")) {
      // Large enough: the text takes about 50 bytes in UTF-8 with the longest timeout, the four
      // digits of 3600.
      char text[96];
      std::snprintf(text, sizeof text, "执行超时（%lld 秒），已返回部分输出",
                    static_cast<long long>(c->timeout.count()));
      error = text;
    } else {
      error = "执行失败: " + res.status.error().message();
    }
  }
  http::writeJSON(w, 200, OrderedJson{{"output", res.output}, {"error", error}});
}

// Failed checks are answered as ordinary HTTP errors. Once the event stream exists, failures can
// only be reported as events.
void App::handlePluginExecStream(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto c = checkExec(req, w, pluginSessions_);
  if (!c) return;
  // Carries no deadline of its own; the time limit is passed to RunStreamPTY, so an error in this
  // context is taken below as the browser having left.
  const Context& ctx = req.context();
  http::eventStream events(w, "text/event-stream; charset=utf-8");
  events.send("start", OrderedJson(c->p.command));
  // The callback borrows events by reference, which holds because the call returns only when the
  // stream is over. A chunk is whatever the terminal delivered, not necessarily one line.
  auto st = c->client->RunStreamPTY(ctx, c->p.command, c->timeout, [&](std::string_view chunk) {
    events.send("line", OrderedJson(std::string(chunk)));
  });
  if (st) return events.send("done", OrderedJson("ok"));
  if (ctx.err() || events.failed()) return;  // the browser left: nothing more to say
  events.send("error", OrderedJson(st.error().message()));
}

}  // namespace hostdeck::api
