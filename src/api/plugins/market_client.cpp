/*
 * Fetches plugin market files and posts publications over HTTP, reaching public addresses only.
 * fetchMarket and postReview build a request and pass it to send(), which splits the URL, resolves
 * the host, checks each address found and pins the request to them. Failures before an answer go
 * through sendFailure for their wording, while each caller interprets the HTTP status itself.
 * marketURL is a separate check of an address's form and resolves nothing.
 */
#include "api/plugins/market_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>

#include "api/update.h"
#include "base/json.h"
#include "base/strings.h"

namespace hostdeck::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 45s;
constexpr auto kConnectTimeout = 10s;
constexpr size_t kMaxReviewAnswer = 64 << 10;

bool ipv4Allowed(uint32_t a) {  // host order
  auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||   // "this network", unspecified
           in(0x7f000000, 8) ||   // loopback
           in(0x0a000000, 8) ||   // private
           in(0xac100000, 12) ||  // private
           in(0xc0a80000, 16) ||  // private
           in(0xa9fe0000, 16) ||  // link-local
           in(0xe0000000, 4) ||   // multicast
           a == 0xffffffff);      // broadcast
}

struct parsedURL {
  std::string scheme, userinfo, host, port, rest;  // rest: path, query and fragment as written
};

std::optional<parsedURL> parseURL(std::string_view url) {
  parsedURL u;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  u.scheme = toLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last '@' divides, so in "a@b@host" the host is "host" and not "b@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
    if (u.userinfo.empty()) u.userinfo = "@";
  }
  // A bracketed IPv6 literal contains colons of its own, so it is cut out before any search for
  // the port. After the bracket only ":port" or nothing may follow.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (authority.starts_with(":"))
      u.port = std::string(authority.substr(1));
    else if (!authority.empty())
      return std::nullopt;
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    u.host = std::string(authority.substr(0, c));
    u.port = std::string(authority.substr(c + 1));
  } else {
    u.host = std::string(authority);
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return u;
}

// What the user reads when a request to the service failed before an answer: the address checks speak for
// themselves; a connection that broke off and one that never came up get the caller's words.
Error sendFailure(const Error& e, const char* interrupted, const char* unreachable) {
  // The redirect refusal from send() carries no kind and is recognised by its leading "市场";
  // rewording it would turn it into the "unreachable" text.
  if (e.is(http::kFetchResolve) || e.is(http::kAddressRefused) || e.message().starts_with("市场")) return e;
  return Error(e.is(http::kFetchRead) ? interrupted : unreachable);
}

}  // namespace

bool marketAddressAllowed(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return ipv4Allowed(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v4 = (uint32_t(a.s6_addr[12]) << 24) | (uint32_t(a.s6_addr[13]) << 16) |
                  (uint32_t(a.s6_addr[14]) << 8) | uint32_t(a.s6_addr[15]);
    return ipv4Allowed(v4);
  }
  return !(IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
           IN6_IS_ADDR_MULTICAST(&a) || (a.s6_addr[0] & 0xfe) == 0xfc);  // fc00::/7, private
}

Status marketURL(const std::string& url) {
  const Error bad("市场地址必须是完整 HTTPS 地址，且不能包含账号或片段");
  auto u = parseURL(url);
  if (!u || u->scheme != "https" || u->host.empty() || !u->userinfo.empty() ||
      u->rest.find('#') != std::string::npos) {
    return bad;
  }
  return {};
}

std::string marketIndexURL() {
  return serviceBaseURL() + "/market/index.json";
}
std::string publicationSubmitURL() {
  return serviceBaseURL() + "/main/submit.php";
}
std::string publicationStatusURL() {
  return serviceBaseURL() + "/main/status.php";
}

marketClient marketClient::fromEnvironment() {
  marketClient c;
  if (const char* ca = std::getenv("HOSTDECK_SERVICE_CA"); ca != nullptr) c.caFile = ca;
  return c;
}

// Order matters: resolve, check, pin, then fetch. The caller's request is taken by value because
// its connection settings are overwritten here.
Result<http::ClientResponse> marketClient::send(const Context& ctx, http::ClientRequest req) const {
  auto u = parseURL(req.url);
  if (!u || u->host.empty()) return Error("市场服务器无法解析", http::kFetchResolve);
  // Every address the name resolves to must be public; the request then goes to exactly those.
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type. The family stays
  // unspecified, so both IPv4 and IPv6 results are checked.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(u->host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return Error("市场服务器无法解析", http::kFetchResolve);
  }
  std::string pinned;
  bool refused = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // One forbidden address refuses the whole name, even if its others are public. The loop only
    // notes it, so that the list is freed before returning.
    if (!marketAddressAllowed(a->ai_addr)) refused = true;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    std::string addr = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    if (pinned.find(addr) == std::string::npos) pinned += (pinned.empty() ? "" : ",") + addr;
  }
  ::freeaddrinfo(found);
  if (refused) return Error("市场地址不能指向本机或内网", http::kAddressRefused);
  // parseURL removed the brackets from an IPv6 literal; they go back on so its colons cannot be
  // confused with the separators in "host:port:address,address".
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  req.resolve = {host + ":" + u->port + ":" + pinned};
  req.allowAddress = marketAddressAllowed;  // and checked again at connect time
  // Through a proxy, the proxy would make the connection to the market, and the address check
  // would see only the proxy's address.
  req.noProxy = true;
  req.connectTimeout = kConnectTimeout;
  // A caller may shorten the limit but not extend it: 10 s stays 10 s, 60 s becomes 45 s.
  req.timeout = std::min<std::chrono::milliseconds>(req.timeout, kRequestTimeout);
  req.caFile = caFile;
  auto resp = http::fetch(req, &ctx);
  if (!resp) {
    if (resp.error().is(http::kAddressRefused))
      return Error("市场地址不能指向本机或内网", http::kAddressRefused);
    return resp.error();
  }
  // A redirect's target has not been through the resolution and checks above, so a 3xx answer
  // becomes an error.
  if (resp->status >= 300 && resp->status < 400) return Error("市场服务器不允许重定向，请配置最终地址");
  return resp;
}

Result<std::string> marketClient::fetchMarket(const Context& ctx, const std::string& url,
                                              size_t limit) const {
  http::ClientRequest req;
  req.url = url;
  req.maxBody = limit;
  req.timeout = kRequestTimeout;
  auto resp = send(ctx, std::move(req));
  if (!resp)
    return sendFailure(resp.error(), "市场下载中断，请重试", "无法连接插件市场，请检查地址、证书及网络");
  if (resp->status != 200) return Error("市场服务器返回 HTTP " + std::to_string(resp->status));
  // A body cut at `limit` is an error, so a caller never receives part of a file as if it were
  // whole.
  if (resp->truncated) return Error("市场下载大小超过上限");
  return std::move(resp->body);
}

Result<std::string> marketClient::postReview(const Context& ctx, const std::string& url,
                                             const std::string& contentType, const std::string& body) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", contentType}};
  req.body = body;
  req.maxBody = kMaxReviewAnswer;
  req.timeout = kRequestTimeout;
  auto resp = send(ctx, std::move(req));
  if (!resp)
    return sendFailure(resp.error(), "投稿服务响应中断或过大；请重试", "无法连接投稿服务；可重试同一份稿件");
  // Tested before the status, so a cut-off 2xx answer is not reported as success.
  if (resp->truncated) return Error("投稿服务响应中断或过大；请重试");
  if (resp->status >= 200 && resp->status < 300) return std::move(resp->body);
  if (resp->status == 404) return Error("投稿服务尚未部署或暂不可用", "status:404");
  std::string text;
  // The service's own "error" text is preferred. is_object() must come first, because looking up a
  // key in an array or string throws.
  if (auto j = parseJSON(resp->body); j && j->is_object() && (*j)["error"].is_string()) {
    text = std::string(trimSpace((*j)["error"].get<std::string>()));
  }
  // The kind carries the status, such as "status:409", so callers can tell answers apart without
  // reading the message.
  std::string kind = "status:" + std::to_string(resp->status);
  // Counted in code points, since a Chinese character takes several bytes in UTF-8. A text of 1000
  // is shown; 1001 or an empty one falls back to the generic message.
  if (!text.empty() && codePointCount(text) <= 1000) return Error(text, kind);
  return Error("投稿服务返回 HTTP " + std::to_string(resp->status), kind);
}

}  // namespace hostdeck::api
