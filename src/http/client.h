#pragma once
// A small blocking HTTP client (libcurl) for the product's web service and other outgoing calls: a whole-
// request time-out, a cap on the body read, no redirects followed, and cancellation through a Context.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "base/context.h"
#include "base/error.h"

namespace hostdeck::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  // Read at most this many body bytes; the rest is not downloaded.
  size_t maxBody = 1 << 20;
  // When set, the body goes here piece by piece as it arrives, with the answer's status, instead of into
  // ClientResponse::body (maxBody does not apply). Returning false stops the transfer, which then ends
  // without an error and with ClientResponse::stopped set.
  std::function<bool(int status, std::string_view piece)> onBody;
  // When set, every address the client is about to connect to is offered first; a refused one is not
  // connected to, and when none is left the request fails with the kind kAddressRefused.
  std::function<bool(const sockaddr* address)> allowAddress;
  // Bound on connecting (0: only the whole-request time-out applies).
  std::chrono::milliseconds connectTimeout{0};
  // Ignore the proxies the environment names.
  bool noProxy = false;
  // A CA bundle to trust instead of the system's (for a service with a private CA).
  std::string caFile;
  // Addresses to use instead of resolving, as "HOST:PORT:ADDR[,ADDR...]" entries.
  std::vector<std::string> resolve;
};

// Error kinds of fetch: the host did not resolve, every address was refused by allowAddress, no connection
// could be made, or the answer broke off after the connection was made.
inline constexpr const char* kFetchResolve = "fetch.resolve";
inline constexpr const char* kAddressRefused = "fetch.address_refused";
inline constexpr const char* kFetchConnect = "fetch.connect";
inline constexpr const char* kFetchRead = "fetch.read";

struct ClientResponse {
  int status = 0;
  std::string body;
  // True when the body was longer than maxBody and was cut there.
  bool truncated = false;
  // True when onBody asked to stop.
  bool stopped = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

Result<ClientResponse> fetch(const ClientRequest& req, const Context* ctx = nullptr);

}  // namespace hostdeck::http
