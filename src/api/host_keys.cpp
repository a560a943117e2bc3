// Remembered server host keys over HTTP: the list (with a key a server presented instead, waiting for the
// user), forgetting one, and trusting exactly the presented key the user was shown.
#include "api/app.h"
#include "http/respond.h"
#include "ssh/known_hosts.h"

namespace hostdeck::api {

namespace {

OrderedJson keyJSON(const ssh::HostKey& k) {
  return OrderedJson{{"type", k.type}, {"fingerprint", k.fingerprint()}};
}

struct TrustBody {
  std::string addr, fingerprint;
  void readJSON(JsonReader& r) { r.field("addr", addr).field("fingerprint", fingerprint); }
};

}  // namespace

// Follows the Jump links from the target and returns the first address whose remembered and
// presented keys differ. When the target and its jump host have both changed, the target is
// reported and the jump host only shows up in a later call.
std::optional<Json> hostKeyChange(const ssh::Credential& cred) {
  auto& hosts = ssh::defaultKnownHosts();
  int hops = 0;
  // The bound allows the target itself plus kMaxJumps jump hosts, so the walk ends even if the
  // links were to form a loop.
  for (const ssh::Credential* c = &cred; c != nullptr && hops <= ssh::kMaxJumps; c = c->Jump.get(), ++hops) {
    const std::string addr = c->addr();
    auto known = hosts.lookup(addr);
    auto presented = hosts.presented(addr);
    // Both keys are needed: an address with no remembered key, or with none presented, does not
    // count as a change.
    if (known && presented && !(*known == *presented)) {
      auto key = [](const ssh::HostKey& k) {
        return Json{{"type", k.type}, {"fingerprint", k.fingerprint()}};
      };
      return Json{{"addr", addr}, {"known", key(*known)}, {"presented", key(*presented)}};
    }
  }
  return std::nullopt;
}

void App::handleKnownHosts(http::Request& req, http::ResponseWriter& w) {
  auto& hosts = ssh::defaultKnownHosts();
  if (req.method() == "DELETE") {
    auto addr = req.query("addr");
    if (!addr || addr->empty()) return http::writeErr(w, 400, "addr is required");
    // Looked up first so that an unknown address gets 404, while a failure to forget a known one
    // gets 500.
    if (!hosts.lookup(*addr)) return http::writeErr(w, 404, "没有记住该地址的主机密钥");
    if (auto st = hosts.forget(*addr); !st) return http::writeErr(w, 500, st.error().message());
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"GET"})) return;
  OrderedJson keys = OrderedJson::array();
  for (const auto& k : hosts.list()) {
    OrderedJson item{{"addr", k.addr}};
    // The address split back for display ("[::1]:22" holds a colon in its host).
    auto colon = k.addr.rfind(':');
    // "[::1]:22" has its last colon at index 5, which gives "[::1]", then "::1" without the
    // brackets, and port 22. Without a colon rfind returns npos, substr keeps the whole text and
    // the port falls back to 22.
    std::string host = k.addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    item["host"] = host;
    item["port"] = colon == std::string::npos ? 22 : std::atoi(k.addr.c_str() + colon + 1);
    item["type"] = k.key.type;
    item["fingerprint"] = k.key.fingerprint();
    item["first_seen"] = k.firstSeen;
    auto presented = hosts.presented(k.addr);
    // The member is there for each key, and is null unless the presented key differs from the
    // remembered one.
    item["presented"] = presented && !(*presented == k.key) ? keyJSON(*presented) : OrderedJson(nullptr);
    keys.push_back(std::move(item));
  }
  http::writeJSON(w, 200, OrderedJson{{"keys", std::move(keys)}});
}

void App::handleKnownHostsTrust(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  TrustBody body;
  if (!http::decodeBody(req, w, body)) return;
  if (body.addr.empty() || body.fingerprint.empty())
    return http::writeErr(w, 400, "addr 和 fingerprint 不能为空");
  // The fingerprint goes along with the address so that the choice is tied to the key the user
  // saw, not to whichever was presented last.
  if (auto st = ssh::defaultKnownHosts().trustPresented(body.addr, body.fingerprint); !st)
    return http::writeErr(w, 400, st.error().message());
  http::writeOK(w);
}

}  // namespace hostdeck::api
