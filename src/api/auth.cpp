#include "api/app.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {
constexpr const char* kCookieName = "hostdeck_session";
}

bool App::loggedIn(http::Request& req) const {
  auto c = req.cookie(kCookieName);
  return c && sessions_.validate(*c);
}

http::Handler App::requireAuth(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    if (noAuth || loggedIn(req)) {
      h(req, w);
      return;
    }
    http::writeErr(w, 401, "未登录");
  };
}

http::Handler App::requireAnyAuth(http::Handler h) {
  // A live guest token also passes, once guest sessions exist.
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    if (noAuth || loggedIn(req)) {
      h(req, w);
      return;
    }
    http::writeErr(w, 401, "未登录");
  };
}

http::Handler App::withPluginLock(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    std::lock_guard lk(pluginMu_);
    h(req, w);
  };
}

void App::handleSession(http::Request& req, http::ResponseWriter& w) {
  if (noAuth || loggedIn(req)) {
    http::writeOK(w);
    return;
  }
  http::writeErr(w, 401, "未登录");
}

void App::handleSetupStatus(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  if (noAuth) {
    http::writeJSON(w, 200, OrderedJson{{"no_password", false}, {"setup_required", false}});
    return;
  }
  auto hash = store_.GetSetting("web_password_hash");
  if (!hash) {
    http::writeErr(w, 500, "读取密码配置失败");
    return;
  }
  auto noPassword = store_.GetSetting("web_no_password");
  bool np = noPassword && noPassword->has_value() && **noPassword == "1";
  http::writeJSON(w, 200, OrderedJson{{"no_password", np}, {"setup_required", !hash->has_value()}});
}

}  // namespace hostdeck::api
