#pragma once
// A small blocking HTTP client (libcurl) for the product's web service and other outgoing calls: a whole-
// request time-out, a cap on the body read, no redirects followed, and cancellation through a Context.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
};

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
