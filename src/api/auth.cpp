// Login, first-run setup, the session cookie, the guards and guest sessions.
#include <openssl/crypto.h>

#include "api/app.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/version.h"
#include "crypto/bcrypt.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

// Setting, reading and clearing the session cookie all go through this name; after a rename,
// browsers still holding the old cookie count as logged out.
constexpr const char* kCookieName = "hostdeck_session";

struct PasswordBody {
  std::string password;
  void readJSON(JsonReader& r) { r.field("password", password); }
};

struct SetupBody {
  std::string password, setupCode;
  void readJSON(JsonReader& r) { r.field("password", password).field("setup_code", setupCode); }
};

// The code as typed: case, spaces and dashes do not matter.
std::string normalizedCode(std::string_view typed) {
  // "ab-12 cd" becomes "AB12CD". handleSetup normalizes the typed code but not setupCode_, so the
  // stored code must already be upper case without dashes or spaces to match.
  std::string out;
  for (char c : typed)
    if (c != '-' && c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Max-Age is 24 * 60 * 60 = 86400 seconds, one day. HttpOnly keeps the token away from page
// scripts, and SameSite=Lax keeps it off cross-site POSTs while ordinary links into the site still
// carry it.
void setSessionCookie(http::ResponseWriter& w, const std::string& token) {
  w.header().insert("Set-Cookie", std::string(kCookieName) + "=" + token +
                                      "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
}

// Two empty strings do not match, so an unset secret cannot be met by an empty cookie or code. The
// sizes must be equal before CRYPTO_memcmp, which reads a.size() bytes from both sides and takes
// the same time wherever they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// How long a one-time browser link works.
constexpr auto kBrowserLinkLifetime = std::chrono::seconds(60);

}  // namespace

// A non-empty query value wins over the header; "?guest=" with nothing after it falls through to
// the header.
std::string guestToken(http::Request& req) {
  if (auto q = req.query("guest"); q && !q->empty()) return *q;
  return req.header("X-Guest-Token");
}

// A valid session cookie is enough in either mode. The launch cookie counts in desktop mode alone,
// where it stands in for a login without any entry in sessions_.
bool App::loggedIn(http::Request& req) const {
  if (auto c = req.cookie(kCookieName); c && sessions_.validate(*c)) return true;
  if (!desktopMode()) return false;
  auto launch = req.cookie(kLaunchCookie);
  return launch && sameSecret(*launch, launchSecret_);
}

std::optional<ssh::Credential> App::guestCredential(http::Request& req) {
  return guests_.resolve(guestToken(req));
}

// The returned handler owns h but holds a bare pointer to this App, so the App must outlive the
// routes built from it.
http::Handler App::requireAuth(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    if (loggedIn(req)) {
      h(req, w);
      return;
    }
    http::writeErr(w, 401, "未登录");
  };
}

// The guest token is resolved when loggedIn says no, so an administrator who also carries a guest
// token passes as the administrator.
http::Handler App::requireAnyAuth(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    if (loggedIn(req) || guestCredential(req)) {
      h(req, w);
      return;
    }
    http::writeErr(w, 401, "未登录");
  };
}

// Three outcomes in a fixed order: a login passes without looking at the guest setting, an unknown
// caller gets 401, and a known guest gets 403 unless guestsMayUseAI() allows it.
http::Handler App::requireAIAccess(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    if (loggedIn(req)) return h(req, w);
    if (!guestCredential(req)) return http::writeErr(w, 401, "未登录");
    if (!guestsMayUseAI())
      return http::writeErr(w, 403, "游客不能使用 AI 服务：管理员未在 AI 设置中允许游客使用");
    h(req, w);
  };
}

// pluginMu_ is held until h returns, so wrapped handlers run one after another and a slow one
// delays the rest. With requireAuth on the outside, a refused request never waits for the lock.
http::Handler App::withPluginLock(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    std::lock_guard lk(pluginMu_);
    h(req, w);
  };
}

void App::handleLogin(http::Request& req, http::ResponseWriter& w) {
  if (desktopMode()) {  // only a request with the launch secret gets this far
    http::writeOK(w);
    return;
  }
  // Checked before the body is read, so during the wait even a correct password is turned away
  // with 429.
  if (auto wait = loginThrottle_.waitLeft()) {
    w.header().set("Retry-After", std::to_string(wait->count()));
    http::writeErr(w, 429, "密码错误次数过多，请 " + std::to_string(wait->count()) + " 秒后再试");
    return;
  }
  PasswordBody body;
  if (!http::decodeBody(req, w, body)) return;
  auto hash = store_.GetSetting("web_password_hash");
  // GetSetting answers in two layers: a failed read gives 500 here, while a successful read
  // without a value means that no password was set up yet and gives 409 below.
  if (!hash) {
    http::writeErr(w, 500, "读取密码配置失败");
    return;
  }
  if (!hash->has_value()) {
    http::writeErr(w, 409, "尚未设置 Web 密码，请先注册");
    return;
  }
  auto noPassword = store_.GetSetting("web_no_password");
  // A failed read of this flag counts as not set, so the password is still checked. With "1", a
  // decodable body is enough and its password is ignored.
  bool skipCheck = noPassword && noPassword->has_value() && **noPassword == "1";
  if (!skipCheck && !crypto::bcryptVerify(body.password, **hash)) {
    // Only a wrong password is reported as a failure; a malformed body or a store error returned
    // earlier without touching the throttle.
    loginThrottle_.failed();
    http::writeErr(w, 401, "密码错误");
    return;
  }
  loginThrottle_.succeeded();
  startSession(w);
}

void App::startSession(http::ResponseWriter& w) {
  auto token = sessions_.issue();
  // An empty token is how issue() reports failure; without this check the browser would get a
  // cookie with no value and an OK.
  if (token.empty()) {
    http::writeErr(w, 500, "无法生成会话");
    return;
  }
  setSessionCookie(w, token);
  http::writeOK(w);
}

void App::handleSetupStatus(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  if (desktopMode()) {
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
  // handleSetup clears setupCode_ under the same mutex, so it is read under the lock and the copy
  // is used afterwards.
  bool codeAsked;
  {
    std::lock_guard lk(setupMu_);
    codeAsked = !setupCode_.empty();
  }
  OrderedJson j{{"no_password", np}, {"setup_required", !hash->has_value()}};
  // The field is left out once a password exists, because the code has no further use then.
  if (!hash->has_value()) j["setup_code_required"] = codeAsked;
  http::writeJSON(w, 200, j);
}

void App::handleSetup(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  if (auto wait = loginThrottle_.waitLeft()) {
    w.header().set("Retry-After", std::to_string(wait->count()));
    http::writeErr(w, 429, "错误次数过多，请 " + std::to_string(wait->count()) + " 秒后再试");
    return;
  }
  SetupBody body;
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
  // An empty setupCode_ means that no code is asked for. A missing code counts as a failed try
  // just like a wrong one; only the message differs.
  if (!setupCode_.empty() && !sameSecret(normalizedCode(body.setupCode), setupCode_)) {
    loginThrottle_.failed();
    http::writeErr(w, 403, body.setupCode.empty() ? "请填写启动时控制台上打印的设置码" : "设置码错误");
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
  // Cleared after the hash is stored, so a failed hash or save leaves the code usable for another
  // try.
  setupCode_.clear();
  loginThrottle_.succeeded();
  startSession(w);
}

void App::handleLogout(http::Request& req, http::ResponseWriter& w) {
  // Only this browser's session ends; other logins stay.
  if (auto c = req.cookie(kCookieName)) sessions_.revoke(*c);
  // A browser drops a cookie when name and path match the ones it was set with, so Path=/ must
  // stay the same as in setSessionCookie.
  w.header().insert("Set-Cookie", std::string(kCookieName) + "=; Path=/; Max-Age=0");
  http::writeOK(w);
}

// Guest tokens are not looked at, so a guest gets 401 here.
void App::handleSession(http::Request& req, http::ResponseWriter& w) {
  if (loggedIn(req)) {
    http::writeOK(w);
    return;
  }
  http::writeErr(w, 401, "未登录");
}

void App::handleBrowserLink(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  if (!desktopMode()) {
    http::writeErr(w, 404, "not found");
    return;
  }
  auto code = randomHex(16);
  if (!code) {
    http::writeErr(w, 500, "无法生成链接");
    return;
  }
  {
    std::lock_guard lk(browserLinksMu_);
    // Codes nobody opened are swept whenever a new link is made, which keeps the map from growing.
    // The steady clock keeps the 60 seconds right when the system time is changed.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(browserLinks_, [&](const auto& e) { return e.second <= now; });
    browserLinks_[*code] = now + kBrowserLinkLifetime;
  }
  // The Host header has passed the same-origin check: it names this very listener.
  http::writeJSON(w, 200,
                  OrderedJson{{"url", "http://" + req.header("Host") + "/api/desktop/open?code=" + *code},
                              {"expires_in", kBrowserLinkLifetime.count()}});
}

void App::handleBrowserOpen(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  const std::string code = req.query("code").value_or("");
  bool valid = false;
  if (desktopMode() && !code.empty()) {
    // Lookup and erase share one lock, so of two requests racing with the same code only one finds
    // it. At exactly 60 seconds the code is expired here and in the sweep alike.
    std::lock_guard lk(browserLinksMu_);
    auto it = browserLinks_.find(code);
    if (it != browserLinks_.end()) {
      valid = it->second > std::chrono::steady_clock::now();
      browserLinks_.erase(it);  // one use, whatever the outcome
    }
  }
  if (!valid) {
    http::writeErr(w, 401, "链接已失效，请在窗口中重新选择“在浏览器中打开”");
    return;
  }
  // The browser gets an ordinary session of its own, which loggedIn accepts without the launch
  // cookie.
  auto token = sessions_.issue();
  if (token.empty()) {
    http::writeErr(w, 500, "无法生成会话");
    return;
  }
  setSessionCookie(w, token);
  // The code leaves the address bar and the history with the redirect.
  w.header().set("Location", "/workspace");
  w.header().set("Cache-Control", "no-store");
  // Keeps the address with its code out of the Referer header of the requests that follow.
  w.header().set("Referrer-Policy", "no-referrer");
  w.writeHeader(303);
}

}  // namespace hostdeck::api
