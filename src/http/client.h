#pragma once
// A small blocking HTTP client (libcurl) for the product's web service and other outgoing calls: a whole-
// request time-out, a cap on the body read, no redirects followed, and cancellation through a Context.
#include <chrono>
#include <string>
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
};

struct ClientResponse {
  int status = 0;
  std::string body;
  // True when the body was longer than maxBody and was cut there.
  bool truncated = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

Result<ClientResponse> fetch(const ClientRequest& req, const Context* ctx = nullptr);

}  // namespace hostdeck::http
