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

// A sandboxed plugin page has an opaque origin, which chromium names "null" even on the plain loads of its
// scripts, styles and images. Such a page may read only what needs no login anyway: the bridge script and
// the files under a frame token. Every other request from an opaque origin is refused like any foreign one.
bool opaqueOriginMayLoad(http::Request& req) {
  if (req.method() != "GET" && req.method() != "HEAD") return false;
  const std::string& path = req.path();
  return path == "/api/plugins/bridge.js" || path.starts_with("/api/plugins/frame/");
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
    bool sameOrigin =
        !hasOrigin || equalFold(origin, "http://" + host) || (origin == "null" && opaqueOriginMayLoad(req));
    if (!hostAllowed(host, portText) || !sameOrigin) {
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
