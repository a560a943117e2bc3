#include "api/quick_session.h"

#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"
#include "ssh/pool.h"
#include "ssh/refused_logins.h"
#include "ssh/service.h"

namespace hostdeck::api {

namespace {

std::string first(const ConnectionParams& p, const char* name) {
  auto it = p.find(name);
  return it == p.end() || it->second.empty() ? std::string() : it->second.front();
}

struct QuickSessionBody {
  std::string hostname, host, username, password, key, auth_type;
  int64_t port = 0;
  // Try the login before answering (the start form asks; the API's other callers need not).
  bool check = false;
  void readJSON(JsonReader& r) {
    r.field("hostname", hostname).field("host", host).field("username", username).field("password", password);
    r.field("key", key).field("auth_type", auth_type).field("port", port).field("check", check);
  }
};

}  // namespace

Result<ssh::Credential> credentialFromQuery(const ConnectionParams& params) {
  ssh::Credential c;
  c.Host = std::string(trimSpace(first(params, "hostname")));
  if (c.Host.empty()) c.Host = std::string(trimSpace(first(params, "host")));
  c.Username = std::string(trimSpace(first(params, "username")));
  if (c.Host.empty() || c.Username.empty()) return Error("hostname and username are required");
  std::string port = first(params, "port");
  c.Port = 22;
  if (!port.empty()) {
    auto n = parseInt64(port);
    if (!n || *n < 1 || *n > 65535 || port[0] == '+') return Error("invalid port " + quote(port));
    c.Port = static_cast<int>(*n);
  }
  std::string authType = first(params, "auth_type");
  if (authType.empty()) authType = "password";
  if (authType == "password") {
    c.Password = first(params, "password");
  } else if (authType == "key") {
    c.KeyPEM = std::string(trimSpace(first(params, "key")));
    if (c.KeyPEM.empty()) return Error("auth_type key requires key");
  } else {
    return Error("unknown auth_type " + quote(authType));
  }
  return c;
}

void App::handleQuickSession(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  QuickSessionBody b;
  if (!http::decodeBody(req, w, b)) return;
  ConnectionParams params;
  std::string host(trimSpace(b.hostname));
  if (host.empty()) host = std::string(trimSpace(b.host));
  params["hostname"] = {host};
  params["username"] = {std::string(trimSpace(b.username))};
  params["password"] = {b.password};
  if (!b.key.empty()) params["key"] = {b.key};
  if (!b.auth_type.empty()) params["auth_type"] = {b.auth_type};
  if (b.port != 0) params["port"] = {std::to_string(b.port)};
  auto cred = credentialFromQuery(params);
  if (!cred) {
    http::writeErr(w, 400, cred.error().message());
    return;
  }
  // Submitting the form is asking for a try, also with the same login as a refused one.
  ssh::refusedLogins().forget(*cred);
  // The form asks for the login to be tried first, so a wrong password is reported on the form instead of
  // in an empty workspace. The connection goes back to the pool, where the terminal finds it: one login.
  if (b.check && ssh_ != nullptr) {
    auto ctx = Context::withTimeout(req.context(), std::chrono::seconds(15));
    auto client = ssh_->pool().Get(ctx, std::chrono::seconds(10), *cred);
    if (!client) {
      const Error& e = client.error();
      Json answer{{"error", e.message()}};
      if (e.is(ssh::kKindAuthFailed)) answer["auth_failed"] = true;
      if (auto change = hostKeyChange(*cred)) answer["host_key"] = std::move(*change);
      return http::writeJSON(w, e.is(ssh::kKindAuthFailed) ? 400 : 502, answer);
    }
    ssh_->pool().Put(*client);
  }
  auto token = guests_.create(*cred);
  if (!token) {
    http::writeErr(w, 500, "创建游客会话失败");
    return;
  }
  http::writeJSON(w, 200, Json{{"token", *token}});
}

}  // namespace hostdeck::api
