// Login, first-run setup, the session cookie, the guards and guest sessions.
#include "api/app.h"
#include "base/strings.h"
#include "base/version.h"
#include "crypto/bcrypt.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

constexpr const char* kCookieName = "hostdeck_session";

struct PasswordBody {
  std::string password;
  void readJSON(JsonReader& r) { r.field("password", password); }
};

void setSessionCookie(http::ResponseWriter& w, const std::string& token) {
  w.header().insert("Set-Cookie", std::string(kCookieName) + "=" + token +
                                      "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
}

}  // namespace

std::string guestToken(http::Request& req) {
  if (auto q = req.query("guest"); q && !q->empty()) return *q;
  return req.header("X-Guest-Token");
}

bool App::loggedIn(http::Request& req) const {
  auto c = req.cookie(kCookieName);
  return c && sessions_.validate(*c);
}

std::optional<ssh::Credential> App::guestCredential(http::Request& req) {
  return guests_.resolve(guestToken(req));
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
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    if (noAuth || loggedIn(req) || guestCredential(req)) {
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

void App::handleLogin(http::Request& req, http::ResponseWriter& w) {
  if (noAuth) {
    http::writeOK(w);
    return;
  }
  PasswordBody body;
  if (!http::decodeBody(req, w, body)) return;
  auto hash = store_.GetSetting("web_password_hash");
  if (!hash) {
    http::writeErr(w, 500, "读取密码配置失败");
    return;
  }
  if (!hash->has_value()) {
    http::writeErr(w, 409, "尚未设置 Web 密码，请先注册");
    return;
  }
  auto noPassword = store_.GetSetting("web_no_password");
  bool skipCheck = noPassword && noPassword->has_value() && **noPassword == "1";
  if (!skipCheck && !crypto::bcryptVerify(body.password, **hash)) {
    http::writeErr(w, 401, "密码错误");
    return;
  }
  sessions_.refresh();
  setSessionCookie(w, sessions_.token());
  http::writeOK(w);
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

void App::handleSetup(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  PasswordBody body;
  if (!http::decodeBody(req, w, body)) return;
  if (body.password.size() < 4) {
    http::writeErr(w, 400, "密码至少 4 位");
    return;
  }
  // One setup only: the check and the write happen under one lock, so two racing setups cannot both win.
  std::lock_guard lk(setupMu_);
  auto existing = store_.GetSetting("web_password_hash");
  if (existing && existing->has_value()) {
    http::writeErr(w, 409, "Web 密码已设置");
    return;
  }
  auto hash = crypto::bcryptHash(body.password);
  if (!hash) {
    http::writeErr(w, 500, "密码加密失败");
    return;
  }
  if (!store_.SetSetting("web_password_hash", *hash)) {
    http::writeErr(w, 500, "保存密码失败");
    return;
  }
  sessions_.refresh();
  setSessionCookie(w, sessions_.token());
  http::writeOK(w);
}

void App::handleLogout(http::Request&, http::ResponseWriter& w) {
  sessions_.replace();
  w.header().insert("Set-Cookie", std::string(kCookieName) + "=; Path=/; Max-Age=0");
  http::writeOK(w);
}

void App::handleSession(http::Request& req, http::ResponseWriter& w) {
  if (noAuth || loggedIn(req)) {
    http::writeOK(w);
    return;
  }
  http::writeErr(w, 401, "未登录");
}

}  // namespace hostdeck::api
