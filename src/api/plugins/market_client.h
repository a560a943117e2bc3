#pragma once
// The HTTP client of the plugin market and the publication service: HTTPS addresses only, every resolved
// address public (never this machine or a private network), no proxy, no redirect, 10 s per connection
// attempt and 45 s per request, and bounded answers.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace hostdeck::api {

// Whether an address may be reached by the market client: global unicast, not private, loopback,
// link-local, multicast or unspecified (IPv4-mapped IPv6 addresses by their IPv4 rules).
bool marketAddressAllowed(const sockaddr* address);

// Checks an index address: an absolute "https" address with a host, without user information or fragment.
Status marketURL(const std::string& url);

// The market's addresses under the configured service base.
std::string marketIndexURL();
std::string publicationSubmitURL();
std::string publicationStatusURL();

struct marketClient {
  // A CA bundle trusted instead of the system's (HOSTDECK_SERVICE_CA), for a service with a private CA.
  std::string caFile;

  // Resolves the host, refuses private or local addresses, and sends the request pinned to the resolved
  // addresses. Errors carry the fixed texts: "市场服务器无法解析", "市场地址不能指向本机或内网",
  // "市场服务器不允许重定向，请配置最终地址"; other failures keep http::fetch's kinds.
  Result<http::ClientResponse> send(const Context& ctx, http::ClientRequest req) const;

  // GET of a market file, at most `limit` bytes: the body, or the market's error texts.
  Result<std::string> fetchMarket(const Context& ctx, const std::string& url, size_t limit) const;

  // POST to a publication endpoint: the body of a 2xx answer, or the service's error texts.
  Result<std::string> postReview(const Context& ctx, const std::string& url, const std::string& contentType,
                                 const std::string& body) const;

  static marketClient fromEnvironment();
};

}  // namespace hostdeck::api
