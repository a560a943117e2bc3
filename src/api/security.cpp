#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

bool hostAllowed(std::string_view host, const std::string& portText) {
  for (std::string_view name : {"127.0.0.1:", "localhost:"}) {
    if (host.size() == name.size() + portText.size() && equalFold(host.substr(0, name.size()), name) &&
        host.substr(name.size()) == portText)
      return true;
  }
  return false;
}

}  // namespace

http::Handler withSecurityHeaders(uint16_t port, http::Handler inner) {
  std::string portText = std::to_string(port);
  return [portText, inner = std::move(inner)](http::Request& req, http::ResponseWriter& w) {
    std::string host = req.header("Host");
    std::string origin = req.header("Origin");
    bool hasOrigin = req.headers().find(boost::beast::http::field::origin) != req.headers().end();
    // Only pages of this very server may call it: a page of any other site that reaches the loopback port
    // (or a name that rebinds to it) is refused before any route runs.
    if (!hostAllowed(host, portText) || (hasOrigin && !equalFold(origin, "http://" + host))) {
      w.writeHeader(403);
      return;
    }
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("X-Frame-Options", "DENY");
    inner(req, w);
  };
}

void notImplemented(http::Request&, http::ResponseWriter& w) {
  http::writeErr(w, 501, "not implemented");
}

}  // namespace hostdeck::api
