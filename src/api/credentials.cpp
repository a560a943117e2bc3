// The target of a per-server request.
#include "api/app.h"
#include "base/strings.h"

namespace hostdeck::api {

// A guest credential found for the request wins; serverID is looked up only without one.
Result<ssh::Credential> App::requestCredential(http::Request& req, int64_t serverID) {
  if (auto guest = guestCredential(req)) return *guest;
  return credentialFor(serverID);
}

namespace {

// "A → B → A": the names along a chain of servers.
std::string chainText(const std::vector<store::Server>& chain) {
  std::string out;
  for (const auto& s : chain) out += (out.empty() ? "" : " → ") + s.Name;
  return out;
}

}  // namespace

// The server's own login: secrets decrypted, its proxy attached.
Result<ssh::Credential> App::ownCredential(const store::Server& srv) {
  ssh::Credential c;
  c.Host = srv.Host;
  c.Port = srv.Port;
  c.Username = srv.Username;
  c.Label = srv.Name;
  // Only the secret AuthType names is decrypted, so an unreadable value in the other field does
  // not block the login.
  if (srv.AuthType == "key") {
    auto key = crypto_.Decrypt(srv.KeyEnc);
    if (!key) return key.error();
    c.KeyPEM = *key;
  } else if (srv.AuthType == "password") {
    auto pw = crypto_.Decrypt(srv.PasswordEnc);
    if (!pw) return pw.error();
    c.Password = *pw;
  } else {
    return Error("unknown auth_type " + quote(srv.AuthType));
  }
  if (srv.ProxyID) {
    auto p = store_.GetProxy(*srv.ProxyID);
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

// Collects the chain target first, then builds it backwards, because each credential points at the
// finished one before it. If A jumps through B and B through C, the chain is A, B, C: C is built
// first and keeps its proxy, B gets C as Jump, A gets B as Jump and is returned.
Result<ssh::Credential> App::credentialFor(int64_t serverID) {
  auto srv = store_.GetServer(serverID);
  if (!srv) return srv.error();
  // The target, then each jump host towards the first hop.
  std::vector<store::Server> chain{*srv};
  while (chain.back().JumpServerID) {
    int64_t next = *chain.back().JumpServerID;
    auto jump = store_.GetServer(next);
    if (!jump) return Error("跳板机不存在: " + chain.back().Name + " 的跳板机已被删除");
    // Compared with the whole chain, not just the target, so A → B → C → B is caught too; the
    // repeated server is appended to show where the loop closes.
    for (const auto& s : chain) {
      if (s.ID == next) {
        chain.push_back(*jump);
        return Error("跳板机形成循环: " + chainText(chain));
      }
    }
    chain.push_back(*jump);
    // The target counts in size() but is no jump, so exactly kMaxJumps jump hosts still pass.
    if (static_cast<int>(chain.size()) - 1 > ssh::kMaxJumps)
      return Error("跳板机链过长：最多 " + std::to_string(ssh::kMaxJumps) + " 级跳板机");
  }
  std::shared_ptr<const ssh::Credential> via;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto c = ownCredential(*it);
    if (!c) return it->ID == serverID ? c.error() : Error::wrap("跳板机 " + it->Name + ": ", c.error());
    if (via) {
      c->Proxy.reset();  // a proxy reaches the first hop only
      c->Jump = via;
    }
    if (it->ID == serverID) return *c;
    via = std::make_shared<const ssh::Credential>(std::move(*c));
  }
  return Error("unreachable");
}

// Walks from the proposed jumpID, not from the link self has stored. If B already jumps through A,
// proposing B as A's jump host visits A, B, A and reports the loop.
std::optional<std::string> App::jumpProblem(std::optional<int64_t> self, int64_t jumpID) {
  if (self && *self == jumpID) return "跳板机不能是服务器自己";
  std::vector<store::Server> chain;
  if (self) {
    if (auto s = store_.GetServer(*self)) chain.push_back(*s);
  }
  std::optional<int64_t> next = jumpID;
  int jumps = 0;
  while (next) {
    auto s = store_.GetServer(*next);
    // After the first round chain is never empty, so back() names the server with the dangling
    // link.
    if (!s) return jumps == 0 ? "跳板机不存在" : "跳板机 " + chain.back().Name + " 的跳板机不存在";
    for (const auto& seen : chain) {
      if (seen.ID == s->ID) {
        chain.push_back(*s);
        return "跳板机形成循环: " + chainText(chain);
      }
    }
    chain.push_back(*s);
    if (++jumps > ssh::kMaxJumps) return "跳板机链过长：最多 " + std::to_string(ssh::kMaxJumps) + " 级跳板机";
    next = s->JumpServerID;
  }
  return std::nullopt;
}

}  // namespace hostdeck::api
