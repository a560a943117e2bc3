// Terminal WebSockets: a browser terminal attaches to the persistent terminal of its session key, opening the
// remote shell on first use; keystrokes and resize requests come in, output goes out.
#include "api/app.h"
#include "api/resize_message.h"
#include "base/strings.h"
#include "http/respond.h"
#include "http/websocket.h"
#include "ssh/known_hosts.h"
#include "ssh/refused_logins.h"

namespace hostdeck::api {

namespace {

struct CloseTerminalBody {
  int64_t server_id = 0;
  std::string sid;
  void readJSON(JsonReader& r) { r.field("server_id", server_id).field("sid", sid); }
};

std::string sid(http::Request& req) {
  return sanitizeSessionID(req.query("sid").value_or(""));
}

}  // namespace

void App::handleWSTerminal(http::Request& req, http::ResponseWriter& w) {
  auto id = parseInt64(std::string_view(req.path()).substr(std::string_view("/ws/terminal/").size()));
  if (!id) return http::writeErr(w, 400, "invalid server id");
  auto cred = credentialFor(*id);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  serveTerminal(req, w, "srv:" + std::to_string(*id) + ":" + sid(req), *cred);
}

void App::handleWSQuick(http::Request& req, http::ResponseWriter& w) {
  auto cred = guestCredential(req);
  if (!cred) return http::writeErr(w, 401, "invalid guest token");
  serveTerminal(req, w, "quick:" + sanitizeSessionID(req.query("guest").value_or("")) + ":" + sid(req),
                *cred);
}

void App::serveTerminal(http::Request& req, http::ResponseWriter& w, const std::string& key,
                        const ssh::Credential& cred) {
  // "Reconnect" after a refused login is the user asking for another try with the same login.
  if (req.query("retry").value_or("") == "1") ssh::refusedLogins().forget(cred);
  auto ws = http::WebSocket::upgrade(req, w);
  if (!ws) return;
  auto conn = *ws;
  auto pt = terminals_.getOrCreate(
      key, [&](ssh::Session::Sink sink) -> Result<std::unique_ptr<ssh::TerminalSession>> {
        if (ssh_ == nullptr) return Error("ssh service unavailable");
        auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
        auto t = ssh_->OpenTerminal(ctx, cred, std::chrono::seconds(10), std::move(sink));
        if (!t) return t.error();
        if (auto st = (*t)->Start("xterm-256color", 24, 80); !st) {
          (*t)->Close();
          return st.error();
        }
        return std::move(*t);
      });
  if (!pt) {
    // What the page needs to offer the way out: editing the server after a refused login, trusting the
    // new key after a changed one.
    Json answer{{"error", pt.error().message()}};
    if (pt.error().is(ssh::kKindAuthFailed)) answer["auth_failed"] = true;
    if (auto change = hostKeyChange(cred)) answer["host_key"] = std::move(*change);
    conn->sendText(encodeJSON(answer));
    conn->abortAfterSend();
    return;
  }
  std::shared_ptr<persistentTerm> term = *pt;
  auto client = term->attach(conn);
  if (!client) return;
  // The first connection to a host trusted the key it showed: said once, in the terminal that caused it.
  if (auto trusted = ssh::defaultKnownHosts().takeNewlyTrusted(cred.addr())) {
    conn->sendText(encodeJSON(Json{{"type", "notice"},
                                   {"text", "首次连接 " + cred.addr() + "，已记住它的 " + trusted->type +
                                                " 主机密钥 " + trusted->fingerprint() +
                                                "；以后这把密钥若有变化，连接会被拦下并提示"}}));
  }
  // Input arrives on the WebSocket's own read loop; the terminal outlives this connection.
  conn->start(
      [term](http::WebSocketMessage m) {
        if (!m.binary) {
          if (auto size = parseResize(m.data)) {
            term->resize(static_cast<int>(size->rows), static_cast<int>(size->cols));
            return;
          }
        }
        term->write(m.data);
      },
      [term, client] { term->detach(client); });
}

void App::handleCloseTerminal(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  CloseTerminalBody b;
  if (!http::decodeBody(req, w, b)) return;
  if (b.sid.empty()) return http::writeErr(w, 400, "sid is required");
  std::string guest = req.query("guest").value_or("");
  std::string prefix =
      !guest.empty() ? "quick:" + sanitizeSessionID(guest) : "srv:" + std::to_string(b.server_id);
  terminals_.close(prefix + ":" + sanitizeSessionID(b.sid));
  http::writeOK(w);
}

}  // namespace hostdeck::api
