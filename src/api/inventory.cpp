// The server inventory over HTTP: groups, saved servers, proxies, the connection test and the dispatch of
// per-server operations under /api/servers/{id}/. Secrets are accepted, encrypted at once and never returned.
#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"
#include "ssh/refused_logins.h"
#include "ssh/service.h"

namespace hostdeck::api {

namespace {

struct NameBody {
  std::string name;
  void readJSON(JsonReader& r) { r.field("name", name); }
};

// serverPayload
struct ServerPayload {
  std::optional<int64_t> group_id, proxy_id, jump_server_id;
  std::string name, host;
  int64_t port = 0;
  std::string username, auth_type, password, key;
  void readJSON(JsonReader& r) {
    r.field("group_id", group_id).field("proxy_id", proxy_id).field("name", name).field("host", host);
    r.field("port", port).field("username", username).field("auth_type", auth_type);
    r.field("password", password).field("key", key).field("jump_server_id", jump_server_id);
  }
};

// proxyPayload
struct ProxyPayload {
  std::string name, type, host;
  int64_t port = 0;
  std::string username, password;
  void readJSON(JsonReader& r) {
    r.field("name", name).field("type", type).field("host", host).field("port", port);
    r.field("username", username).field("password", password);
  }
};

// proxyValidationError marks a refusal of the request (400) as opposed to an internal failure (500).
constexpr const char* kKindProxyValidation = "api.proxy_validation";

// {"<member>": [...]} of a store listing, or 500 with the store's message.
template <class T>
void writeList(http::ResponseWriter& w, const char* member, const Result<std::vector<T>>& items) {
  if (!items) return http::writeErr(w, 500, items.error().message());
  http::writeJSON(w, 200, OrderedJson{{member, toJSONList(*items)}});
}

// The {"name"} body of a group request; an undecodable body counts as a missing name.
std::optional<std::string> groupName(http::Request& req) {
  Json j;
  if (!http::decodeBodyJSON(req, j)) return std::nullopt;
  NameBody body;
  JsonReader r(j);
  body.readJSON(r);
  if (!r.ok() || body.name.empty()) return std::nullopt;
  return body.name;
}

// The id after `prefix` in the path; nullopt (and 400 "invalid id" answered) when it is not a plain integer.
std::optional<int64_t> idAfter(http::Request& req, std::string_view prefix, http::ResponseWriter& w) {
  return http::parseID(std::string_view(req.path()).substr(prefix.size()), w);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Groups

void App::handleGroups(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    return writeList(w, "groups", store_.ListGroups());
  }
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto name = groupName(req);
  if (!name) return http::writeErr(w, 400, "name is required");
  auto g = store_.CreateGroup(*name);
  if (!g) return http::writeErr(w, 500, g.error().message());
  http::writeJSON(w, 200, g->toJSON());
}

void App::handleGroupByID(http::Request& req, http::ResponseWriter& w) {
  auto id = idAfter(req, "/api/groups/", w);
  if (!id) return;
  if (req.method() == "PUT") {
    auto name = groupName(req);
    if (!name) return http::writeErr(w, 400, "name is required");
    if (!store_.RenameGroup(*id, *name)) return http::writeErr(w, 404, "group not found");
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"DELETE"})) return;
  if (!store_.DeleteGroup(*id)) return http::writeErr(w, 404, "group not found");
  http::writeOK(w);
}

// ---------------------------------------------------------------------------------------------------------------
// Servers

namespace {

// serverFromPayload: only the secret that matches the auth type is kept, encrypted.
Result<store::Server> serverFromPayload(const ServerPayload& p, const crypto::Manager& crypto) {
  store::Server s;
  s.GroupID = p.group_id;
  s.ProxyID = p.proxy_id;
  s.JumpServerID = p.jump_server_id;
  s.Name = p.name;
  s.Host = p.host;
  s.Port = p.port == 0 ? 22 : static_cast<int>(p.port);
  s.Username = p.username;
  s.AuthType = p.auth_type;
  if (p.auth_type == "password" && !p.password.empty()) {
    auto enc = crypto.Encrypt(p.password);
    if (!enc) return enc.error();
    s.PasswordEnc = *enc;
  } else if (p.auth_type == "key" && !p.key.empty()) {
    auto enc = crypto.Encrypt(p.key);
    if (!enc) return enc.error();
    s.KeyEnc = *enc;
  }
  return s;
}

// Why the proxy or jump host the payload names cannot be used: missing, both at once (a proxy reaches the
// first hop only), or a jump host that cannot be (App::jumpProblem). Nothing when they can.
std::optional<std::string> serverLinksProblem(store::Store& store, App& app, const ServerPayload& p,
                                              std::optional<int64_t> self) {
  if (p.proxy_id && !store.GetProxy(*p.proxy_id)) return "代理不存在";
  if (!p.jump_server_id) return std::nullopt;
  if (p.proxy_id) return "使用跳板机的服务器不能再设置代理：代理只用于第一跳";
  return app.jumpProblem(self, *p.jump_server_id);
}

}  // namespace

void App::handleServers(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    return writeList(w, "servers", store_.ListServers());
  }
  if (!http::allowMethods(req, w, {"POST"})) return;
  ServerPayload p;
  if (!http::decodeBody(req, w, p)) return;
  if (p.name.empty() || p.host.empty() || p.username.empty()) {
    return http::writeErr(w, 400, "name/host/username are required");
  }
  if (auto why = serverLinksProblem(store_, *this, p, std::nullopt)) return http::writeErr(w, 400, *why);
  auto s = serverFromPayload(p, crypto_);
  if (!s) return http::writeErr(w, 500, s.error().message());
  auto created = store_.CreateServer(*s);
  if (!created) return http::writeErr(w, 500, created.error().message());
  http::writeJSON(w, 200, created->toJSON());
}

void App::handleServerByID(http::Request& req, http::ResponseWriter& w) {
  auto pieces = http::pathPieces(req.path(), "/api/servers/");
  if (pieces.empty()) return http::writeErr(w, 400, "invalid id");
  auto id = parseInt64(pieces[0]);
  if (!id) return http::writeErr(w, 400, "invalid id");
  pieces.erase(pieces.begin());
  if (pieces.empty()) return handleServerRecord(req, w, *id);
  if (pieces.size() == 1 && pieces[0] == "test") return handleTestConnection(req, w, *id);
  bool answered = false;
  auto route = matchServerRoute(pieces, w, &answered);
  if (answered) return;
  if (!route) return http::writeNotFound(w);
  serveServerRoute(*route, req, w, *id);
}

void App::handleServerRecord(http::Request& req, http::ResponseWriter& w, int64_t id) {
  if (req.method() == "GET") {
    auto s = store_.GetServer(id);
    if (!s) return http::writeErr(w, 404, "server not found");
    return http::writeJSON(w, 200, s->toJSON());
  }
  if (req.method() == "DELETE") {
    // Never deleted from under the servers reached through it.
    if (auto through = store_.ServersJumpingThrough(id); through && !through->empty()) {
      std::string names;
      for (const auto& s : *through) names += (names.empty() ? "" : "、") + s.Name;
      return http::writeErr(w, 409, "该服务器是以下服务器的跳板机，不能删除: " + names);
    }
    if (!store_.DeleteServer(id)) return http::writeErr(w, 404, "server not found");
    // Its persistent terminals and its file sessions end with it.
    terminals_.closePrefix("srv:" + std::to_string(id) + ":");
    sftp_.closePrefix("srv:" + std::to_string(id) + ":");
    monitorFeeds_.close("server:" + std::to_string(id));
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  ServerPayload p;
  if (!http::decodeBody(req, w, p)) return;
  auto old = store_.GetServer(id);
  if (!old) return http::writeErr(w, 404, "server not found");
  if (auto why = serverLinksProblem(store_, *this, p, id)) return http::writeErr(w, 400, *why);
  auto s = serverFromPayload(p, crypto_);
  if (!s) return http::writeErr(w, 500, s.error().message());
  // No new secret keeps both stored ones; a new one replaces the pair.
  if (s->PasswordEnc.empty() && s->KeyEnc.empty()) {
    s->PasswordEnc = old->PasswordEnc;
    s->KeyEnc = old->KeyEnc;
  }
  if (auto st = store_.UpdateServer(id, *s); !st) return http::writeErr(w, 500, st.error().message());
  // Live monitor streams reconnect and reach the server as it is now.
  monitorFeeds_.close("server:" + std::to_string(id));
  http::writeOK(w);
}

void App::handleTestConnection(http::Request&, http::ResponseWriter& w, int64_t id) {
  auto cred = credentialFor(id);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 500, "ssh service unavailable");
  // Testing is the user asking for a try: a login refused before is offered again.
  ssh::refusedLogins().forget(*cred);
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  auto r = ssh_->Run(ctx, *cred, "echo ok", std::chrono::seconds(10));
  if (!r.status) {
    Json answer{{"error", "连接失败: " + r.status.error().message()}, {"ok", false}};
    // A changed host key on any hop: both keys, so the user may trust the new one from here.
    if (r.status.error().is(ssh::kKindHostKeyChanged)) {
      if (auto change = hostKeyChange(*cred)) answer["host_key"] = std::move(*change);
    }
    return http::writeJSON(w, 200, answer);
  }
  http::writeOK(w);
}

// ---------------------------------------------------------------------------------------------------------------
// Proxies

namespace {

// proxyFromPayload: trimmed fields, checked type, default port; an empty password keeps the stored one.
Result<store::Proxy> proxyFromPayload(const ProxyPayload& p, const store::Proxy* stored,
                                      const crypto::Manager& crypto) {
  store::Proxy out;
  out.Name = std::string(trimSpace(p.name));
  out.Host = std::string(trimSpace(p.host));
  out.Username = std::string(trimSpace(p.username));
  out.Type = toLower(trimSpace(p.type));
  if (out.Name.empty() || out.Host.empty()) return Error("名称和主机不能为空", kKindProxyValidation);
  if (out.Type != "socks" && out.Type != "http")
    return Error("类型只能是 socks 或 http", kKindProxyValidation);
  out.Port = p.port == 0 ? 1080 : static_cast<int>(p.port);
  if (!p.password.empty()) {
    auto enc = crypto.Encrypt(p.password);
    if (!enc) return enc.error();
    out.PasswordEnc = *enc;
  } else if (stored != nullptr) {
    out.PasswordEnc = stored->PasswordEnc;
  }
  return out;
}

void writeProxyError(http::ResponseWriter& w, const Error& e) {
  http::writeErr(w, e.is(kKindProxyValidation) ? 400 : 500, e.message());
}

}  // namespace

void App::handleProxies(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    return writeList(w, "proxies", store_.ListProxies());
  }
  if (!http::allowMethods(req, w, {"POST"})) return;
  ProxyPayload p;
  if (!http::decodeBody(req, w, p)) return;
  auto rec = proxyFromPayload(p, nullptr, crypto_);
  if (!rec) return writeProxyError(w, rec.error());
  auto created = store_.CreateProxy(*rec);
  if (!created) return http::writeErr(w, 500, created.error().message());
  http::writeJSON(w, 200, created->toJSON());
}

void App::handleProxyByID(http::Request& req, http::ResponseWriter& w) {
  auto id = idAfter(req, "/api/proxies/", w);
  if (!id) return;
  if (req.method() == "DELETE") {
    if (!store_.DeleteProxy(*id)) return http::writeErr(w, 404, "proxy not found");
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  ProxyPayload p;
  if (!http::decodeBody(req, w, p)) return;
  auto old = store_.GetProxy(*id);
  if (!old) return http::writeErr(w, 404, "proxy not found");
  auto rec = proxyFromPayload(p, &*old, crypto_);
  if (!rec) return writeProxyError(w, rec.error());
  if (auto st = store_.UpdateProxy(*id, *rec); !st) return http::writeErr(w, 500, st.error().message());
  http::writeOK(w);
}

}  // namespace hostdeck::api
