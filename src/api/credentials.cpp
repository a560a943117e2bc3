// The target of a per-server request.
#include "api/app.h"
#include "base/strings.h"

namespace hostdeck::api {

Result<ssh::Credential> App::requestCredential(http::Request& req, int64_t serverID) {
  if (auto guest = guestCredential(req)) return *guest;
  return credentialFor(serverID);
}

Result<ssh::Credential> App::credentialFor(int64_t serverID) {
  auto srv = store_.GetServer(serverID);
  if (!srv) return srv.error();
  ssh::Credential c;
  c.Host = srv->Host;
  c.Port = srv->Port;
  c.Username = srv->Username;
  if (srv->AuthType == "key") {
    auto key = crypto_.Decrypt(srv->KeyEnc);
    if (!key) return key.error();
    c.KeyPEM = *key;
  } else if (srv->AuthType == "password") {
    auto pw = crypto_.Decrypt(srv->PasswordEnc);
    if (!pw) return pw.error();
    c.Password = *pw;
  } else {
    return Error("unknown auth_type " + quote(srv->AuthType));
  }
  if (srv->ProxyID) {
    auto p = store_.GetProxy(*srv->ProxyID);
    if (!p) return Error::wrap("读取代理配置失败: ", p.error());
    ssh::ProxyConfig pc{p->Type, p->Host, p->Port, p->Username, ""};
    if (!p->PasswordEnc.empty()) {
      auto pw = crypto_.Decrypt(p->PasswordEnc);
      if (!pw) return Error::wrap("解密代理密码失败: ", pw.error());
      pc.Password = *pw;
    }
    c.Proxy = pc;
  }
  return c;
}

}  // namespace hostdeck::api
