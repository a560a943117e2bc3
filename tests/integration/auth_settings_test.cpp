// Authentication, guest sessions, settings and appearance through the real HTTP server.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "api/login_throttle.h"
#include "http/respond.h"
#include "http/router.h"
#include "http/server.h"
#include "integration/app_fixture.h"
#include "integration/ws_client.h"

using namespace hostdeck;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Headers;
using test::HttpResponse;

namespace {

// Runs the application as -serve does, with login required and no password set yet, so a test
// first goes through the setup. Requests travel through req(), which sends the cookie in cookie_;
// a test becomes another client by changing or clearing that string, or by calling httpRequest
// directly. Tests of desktop mode call start(true), which keeps the database and replaces the
// server, its launch secret and its setup code. Some tests also read or write the store directly,
// to see what a request left behind or to prepare a setting.
class AuthTest : public apptest::AppFixture {
 protected:
  void SetUp() override { start(false); }
};

}  // namespace

TEST_F(AuthTest, DesktopModeAdmitsOnlyTheLaunchSecret) {
  // Restarts in desktop mode; from here on req() carries the new launch secret.
  start(true);
  // The window's requests (this client sends the launch cookie in desktop mode) get everything, no login.
  EXPECT_EQ(req("GET", "/api/session").body, "{\"ok\":true}\n");
  // No setup is asked for although no password exists: the launch secret takes the place of a
  // login here.
  EXPECT_EQ(req("GET", "/api/setup/status").body, "{\"no_password\":false,\"setup_required\":false}\n");
  EXPECT_EQ(req("GET", "/api/settings").status, 200);
  auto login = req("POST", "/api/login", "{}");
  EXPECT_EQ(login.body, "{\"ok\":true}\n");
  // Desktop login is a formality and must not hand out a session.
  EXPECT_FALSE(login.header("Set-Cookie"));
  EXPECT_EQ(running_->launchSecret.size(), 64u);  // 256 bits

  // Any other local process: nothing at all, with or without an Origin, whatever the secret it guesses.
  const std::string wrong(running_->launchSecret.size(), '0');
  // Four clients: no cookie, a wrong secret of the right length, the right secret without its
  // first character, and the right secret under the session cookie's name. The last shows that the
  // two cookies are not interchangeable.
  for (const auto& cookie : {std::string(), std::string("hostdeck_launch=") + wrong,
                             std::string("hostdeck_launch=") + running_->launchSecret.substr(1),
                             std::string("hostdeck_session=") + running_->launchSecret}) {
    test::Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    // Reads, writes, login, setup, guest access and the pages themselves, as none of them may be
    // open to a client without the secret.
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/backup/export", ""},
             {"GET", "/api/servers", ""},
             {"GET", "/api/settings", ""},
             {"PUT", "/api/settings", R"({"web_no_password":"1"})"},
             {"POST", "/api/setup", R"({"password":"planted"})"},
             {"GET", "/api/session", ""},
             {"POST", "/api/login", "{}"},
             {"PUT", "/api/ui/settings", R"({"theme":"light"})"},
             {"POST", "/api/desktop/browser-link", "{}"},
             {"POST", "/api/guest/session", R"({"host":"h","username":"u","password":"p"})"},
             {"GET", "/", ""},
             {"GET", "/workspace", ""}}) {
      // Sent with httpRequest because req() would add the launch cookie and hide a failure.
      auto r = test::httpRequest("127.0.0.1", port_, method, path, body, h);
      EXPECT_EQ(r.status, 401) << method << " " << path << " with [" << cookie << "]";
    }
    // start() put the launch cookie in this shared value. It is emptied for the attempt, so that
    // the cookie under test stands alone, and restored right after.
    apptest::WsClientCookie::value.clear();
    apptest::WsClient ws;
    EXPECT_TRUE(ws.connect(port_, "/ws/terminal/1?sid=x", cookie)) << cookie;
    apptest::WsClientCookie::value = launchCookie_;
  }
  // Nothing was planted.
  auto hash = boot_->Store->GetSetting("web_password_hash");
  // GetSetting answers in two layers: whether the read worked, then whether a value exists. Here
  // the read must work and find nothing.
  ASSERT_TRUE(hash);
  EXPECT_FALSE(hash->has_value());
  // The refused PUT tried to set this to "1".
  EXPECT_EQ(json(req("GET", "/api/settings"))["web_no_password"], "0");
}

TEST_F(AuthTest, DesktopModeOpensAnOrdinaryBrowserOnceThroughAOneTimeLink) {
  start(true);
  auto link = req("POST", "/api/desktop/browser-link", "{}");
  ASSERT_EQ(link.status, 200) << link.body;
  std::string url = json(link)["url"];
  const std::string prefix = origin() + "/api/desktop/open?code=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // httpRequest takes a path with its query, so the origin is cut off the address.
  const std::string target = url.substr(origin().size());
  EXPECT_EQ(url.size() - prefix.size(), 32u);  // 128 bits

  // The browser: no launch secret. Its first visit trades the code for a session of its own.
  auto opened = test::httpRequest("127.0.0.1", port_, "GET", target);
  // A 303 makes the browser follow with a GET, which also takes the used code out of the address
  // it ends up on.
  ASSERT_EQ(opened.status, 303) << opened.body;
  EXPECT_EQ(opened.header("Location"), "/workspace");
  auto setCookie = opened.header("Set-Cookie");
  ASSERT_TRUE(setCookie);
  EXPECT_NE(setCookie->find("HttpOnly"), std::string::npos);
  // Only the part before the first semicolon goes back in a Cookie header; the rest are attributes
  // for the browser.
  const std::string session = setCookie->substr(0, setCookie->find(';'));
  EXPECT_EQ(session.rfind("hostdeck_session=", 0), 0u);
  // The browser's session must not reveal the launch secret, which would give it the window's own
  // access.
  EXPECT_EQ(session.find(running_->launchSecret), std::string::npos);
  EXPECT_EQ(test::httpRequest("127.0.0.1", port_, "GET", "/api/servers", "", {{"Cookie", session}}).status,
            200);
  EXPECT_EQ(test::httpRequest("127.0.0.1", port_, "GET", "/workspace", "", {{"Cookie", session}}).status,
            200);

  // The same address again, or one never issued: refused, and no session.
  for (const auto& t : {target, std::string("/api/desktop/open?code=") + std::string(32, 'a'),
                        std::string("/api/desktop/open"), std::string("/api/desktop/open?code=")}) {
    // In turn: the code already used, an unknown one of the right length, no code parameter and an
    // empty one.
    auto again = test::httpRequest("127.0.0.1", port_, "GET", t);
    EXPECT_EQ(again.status, 401) << t;
    EXPECT_FALSE(again.header("Set-Cookie")) << t;
  }
  // -serve has no such links.
  start(false);
  EXPECT_EQ(req("POST", "/api/desktop/browser-link", "{}").status, 401);
}

// Another local account reaches the port before the owner: without the code printed on the owner's console
// it cannot claim the web password, and guessing it is slowed like passwords.
TEST_F(AuthTest, FirstSetupInServeModeNeedsTheCodeFromTheConsole) {
  const std::string code = running_->setupCode;
  ASSERT_EQ(code.size(), 12u);
  // 12 characters of code plus two separators.
  EXPECT_EQ(app::groupedSetupCode(code).size(), 14u);
  EXPECT_EQ(json(req("GET", "/api/setup/status"))["setup_code_required"], true);

  auto without = req("POST", "/api/setup", R"({"password":"planted"})");
  EXPECT_EQ(without.status, 403);
  EXPECT_EQ(json(without)["error"], "请填写启动时控制台上打印的设置码");
  std::string wrong = code;
  // Swaps the first character for one that is sure to differ, so the length stays right and only
  // the value is wrong.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // The attempt without a code counts too: with these four it makes five failures, the number at
  // which waiting begins.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(
        json(req("POST", "/api/setup", Json{{"password", "planted"}, {"setup_code", wrong}}.dump()))["error"],
        "设置码错误");
  // This one carries the right code and is still refused, as a running wait ends the request
  // before the code can count.
  auto throttled = req("POST", "/api/setup", setupJSON("planted"));
  EXPECT_EQ(throttled.status, 429);
  EXPECT_TRUE(throttled.header("Retry-After"));
  EXPECT_EQ(json(req("GET", "/api/setup/status"))["setup_required"], true);  // nothing was planted
}

TEST_F(AuthTest, SetupCodeIsTypedFreelyAndEndsWithTheSetup) {
  std::string typed = app::groupedSetupCode(running_->setupCode);
  // std::tolower is undefined for negative values, so each char passes through unsigned char
  // first.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto setup =
      req("POST", "/api/setup", Json{{"password", "owner-pass"}, {"setup_code", " " + typed}}.dump());
  // Case, separators and a leading blank must not matter, since the code is typed by hand from a
  // console.
  ASSERT_EQ(setup.status, 200) << setup.body;
  // Once the password is set the member is absent, not false.
  EXPECT_FALSE(json(req("GET", "/api/setup/status")).contains("setup_code_required"));
  // A restart of a set-up instance prints no code and asks for none.
  start(false);
  EXPECT_TRUE(running_->setupCode.empty());
}

TEST_F(AuthTest, SetupLoginAndLogout) {
  auto login = req("POST", "/api/login", R"({"password":"whatever"})");
  // Without a password there is nothing to check against, so this is a conflict and not a wrong
  // password.
  EXPECT_EQ(login.status, 409);
  EXPECT_EQ(json(login)["error"], "尚未设置 Web 密码，请先注册");
  EXPECT_EQ(json(req("GET", "/api/setup/status"))["setup_required"], true);
  EXPECT_EQ(req("GET", "/api/setup").status, 405);
  // The body has no setup code, yet the complaint is about the length: the password is checked
  // first.
  auto short3 = req("POST", "/api/setup", R"({"password":"abc"})");
  EXPECT_EQ(short3.status, 400);
  EXPECT_EQ(json(short3)["error"], "密码至少 4 位");
  EXPECT_EQ(req("POST", "/api/setup", "not json").status, 400);
  // 73 bytes pass the minimum length and the setup code but fail at hashing. Nothing is stored and
  // the code is not used up, as the setup below succeeds with the same one.
  EXPECT_EQ(json(req("POST", "/api/setup", setupJSON(std::string(73, 'x'))))["error"], "密码加密失败");

  // Four multi-byte characters: the rule counts bytes.
  auto setup = req("POST", "/api/setup", setupJSON("密码口令"));
  // Four characters of three bytes each, so 12 bytes.
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_NE(setup.header("Set-Cookie")->find("hostdeck_session="), std::string::npos);
  EXPECT_NE(setup.header("Set-Cookie")->find("HttpOnly"), std::string::npos);
  keepCookie(setup);
  EXPECT_EQ(req("GET", "/api/session").status, 200);
  // After the setup the route is closed for good, and says so without asking for a code.
  EXPECT_EQ(json(req("POST", "/api/setup", R"({"password":"another"})"))["error"], "Web 密码已设置");

  // Clearing the cookie makes the next requests those of a client that is not logged in.
  cookie_.clear();
  auto wrong = req("POST", "/api/login", R"({"password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json(wrong)["error"], "密码错误");
  auto right = req("POST", "/api/login", R"({"password":"密码口令"})");
  ASSERT_EQ(right.status, 200);
  keepCookie(right);
  // Kept so that it can be sent again after the logout, as a client that ignores the deletion
  // would do.
  std::string oldCookie = cookie_;
  EXPECT_EQ(req("GET", "/api/settings").status, 200);

  // Each login is a session of its own: another browser's login issues a new token and leaves this one.
  cookie_.clear();
  auto second = req("POST", "/api/login", R"({"password":"密码口令"})");
  ASSERT_EQ(second.status, 200);
  keepCookie(second);
  const std::string secondCookie = cookie_;
  EXPECT_NE(secondCookie, oldCookie);
  cookie_ = oldCookie;
  EXPECT_EQ(req("GET", "/api/session").status, 200);

  auto out = req("POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 makes the browser drop its copy. The server has to forget the token as well, which
  // the next requests check by sending it again.
  EXPECT_NE(out.header("Set-Cookie")->find("Max-Age=0"), std::string::npos);
  cookie_ = oldCookie;  // the old cookie no longer works
  EXPECT_EQ(req("GET", "/api/session").status, 401);
  EXPECT_EQ(req("GET", "/api/settings").status, 401);
  cookie_ = secondCookie;  // the other browser's does
  EXPECT_EQ(req("GET", "/api/session").status, 200);

  // With password-free login switched on, any password logs in.
  ASSERT_TRUE(boot_->Store->SetSetting("web_no_password", "1"));
  cookie_.clear();
  EXPECT_EQ(req("POST", "/api/login", R"({"password":"anything"})").status, 200);
  EXPECT_EQ(json(req("GET", "/api/setup/status"))["no_password"], true);
}

TEST(LoginThrottle, WaitsStartAfterFiveFailuresAndDoubleUpToAMinute) {
  // The throttle reads this variable as its clock, so a minute passes by adding to it and the test
  // does not sleep.
  api::LoginThrottle::Clock::time_point now{};
  api::LoginThrottle t([&] { return now; });
  // Four failures are free; the fifth, the first one in the loop below, starts a wait.
  for (int i = 0; i < 4; ++i) {
    t.failed();
    EXPECT_FALSE(t.waitLeft()) << i;
  }
  // Each failure once a wait is over doubles it: 2, 4, 8, 16, 32, 60, 60 seconds.
  for (int wait : {2, 4, 8, 16, 32, 60, 60}) {
    // Doubling 32 would give 64, so the sixth wait is cut to 60 and stays there.
    t.failed();
    ASSERT_TRUE(t.waitLeft()) << wait;
    EXPECT_EQ(t.waitLeft()->count(), wait);
    // For the 2 s wait this adds 1700 ms, leaving 300 ms, which must be reported as 1 second.
    now += std::chrono::milliseconds(wait * 1000 - 300);
    EXPECT_EQ(t.waitLeft()->count(), 1) << "rounded up, never 0 while refused";
    now += std::chrono::milliseconds(300);
    // Exactly at the end of the wait the next try is allowed.
    EXPECT_FALSE(t.waitLeft()) << wait;
  }
  // A right password clears it all: five more failures before the next wait.
  t.succeeded();
  for (int i = 0; i < 4; ++i) t.failed();
  EXPECT_FALSE(t.waitLeft());
  t.failed();
  // The wait is back to 2 seconds, so a success also resets the doubling and not only the count.
  EXPECT_EQ(t.waitLeft()->count(), 2);
}

TEST_F(AuthTest, RepeatedWrongPasswordsAreSlowedWithRetryAfter) {
  ASSERT_EQ(req("POST", "/api/setup", setupJSON("right-one")).status, 200);
  // All five are answered as wrong passwords; the fifth starts the wait that the next request
  // meets.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(req("POST", "/api/login", R"({"password":"guess"})").status, 401) << i;
  // Even the right password is refused during the wait. Otherwise a guesser could go on at full
  // speed and just watch for the one answer that differs.
  auto refused = req("POST", "/api/login", R"({"password":"right-one"})");
  EXPECT_EQ(refused.status, 429);
  ASSERT_TRUE(refused.header("Retry-After"));
  const int wait = std::stoi(*refused.header("Retry-After"));
  EXPECT_GE(wait, 1);
  // The first wait is 2 seconds. Some of it may have passed by now, and the rest is rounded up, so
  // the header says 1 or 2.
  EXPECT_LE(wait, 2);
  EXPECT_FALSE(refused.header("Set-Cookie"));
  EXPECT_NE(json(refused)["error"].get<std::string>().find("秒后再试"), std::string::npos);
  // Once the wait is over the right password works (and a wrong one before it would have waited longer).
  std::this_thread::sleep_for(std::chrono::seconds(wait) + 100ms);
  auto ok = req("POST", "/api/login", R"({"password":"right-one"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ok.header("Set-Cookie"));
}

TEST_F(AuthTest, GuestSessionsAndTheirRoutes) {
  // Ports end at 65535. The refused value is quoted back in the message.
  auto badPort = req("POST", "/api/guest/session", R"({"hostname":"h","username":"u","port":70000})");
  EXPECT_EQ(badPort.status, 400);
  EXPECT_EQ(json(badPort)["error"], "invalid port \"70000\"");
  // A key of blanks counts as no key.
  auto noKey =
      req("POST", "/api/guest/session", R"({"host":"h","username":"u","auth_type":"key","key":" "})");
  EXPECT_EQ(json(noKey)["error"], "auth_type key requires key");
  EXPECT_EQ(req("GET", "/api/guest/session").status, 405);
  EXPECT_EQ(req("POST", "/api/admin/quick", R"({"host":"h","username":"u"})").status, 401);  // login required

  // "host" works as well as the "hostname" used above, and the blanks around the name do not make
  // the request fail.
  auto created =
      req("POST", "/api/guest/session", R"({"host":" guest.example ","username":"u","password":"p"})");
  ASSERT_EQ(created.status, 200);
  std::string token = json(created)["token"];
  EXPECT_EQ(token.size(), 64u);

  EXPECT_EQ(req("GET", "/api/guest/settings").status, 401);
  // The token may come as the "guest" query parameter, as here, or in the X-Guest-Token header, as
  // in the table below.
  auto settings = req("GET", "/api/guest/settings?guest=" + token);
  ASSERT_EQ(settings.status, 200);
  // A guest sees the version and the display settings only. The exact body makes sure that no
  // other setting, such as the AI key, slips in.
  EXPECT_EQ(settings.body,
            "{\"current_version\":\"1.6.1\",\"editor_text_extensions\":\"\",\"monitor_interval\":\"\","
            "\"monitor_page_interval\":\"\",\"process_interval\":\"\"}\n");
  Headers viaHeader{{"X-Guest-Token", token}};
  // Each expected error is about the path, so the answers must come without a connection to
  // guest.example, a host that is not there. The empty part in "monitor//history" must not be
  // taken for a name.
  struct Case {
    const char* path;
    int status;
    const char* error;
  } cases[] = {
      {"/api/guest/processes/abc", 400, "invalid pid"},
      {"/api/guest/processes/abc/kill", 400, "invalid pid"},
      {"/api/guest/crontab/0", 400, "invalid line index"},
      {"/api/guest/crontab/x", 400, "invalid line index"},
      {"/api/guest/firewall/nope", 404, "not found"},
      {"/api/guest/monitor//history", 404, "not found"},
      {"/api/guest/nothing", 404, "not found"},
      {"/api/guest/services/ssh.service/other", 404, "not found"},
      {"/api/guest/docker/containers/abc/logs", 400, "invalid container id"},
      {"/api/guest/disks/nothing", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto r = req("GET", c.path, "", viaHeader);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(json(r)["error"], c.error) << c.path;
  }
}

TEST_F(AuthTest, GeneralSettings) {
  start(true);
  auto fresh = json(req("GET", "/api/settings"));
  for (auto it = fresh.begin(); it != fresh.end(); ++it) {
    // On a new database only these two have a value; the rest are empty strings, not missing
    // members.
    std::string want = it.key() == "web_no_password" ? "0" : it.key() == "current_version" ? "1.6.1" : "";
    EXPECT_EQ(it.value(), want) << it.key();
  }
  // A setting added to this answer changes the count, so it has to be considered here too.
  EXPECT_EQ(fresh.size(), 10u);

  // terminal_prefs must be an object, so "[1]" is refused although it parses, and 8193 blanks are
  // one byte over 8 KB. "abcd" is long enough and therefore gets as far as the missing current
  // password. An empty web_password means no change, and unknown names are accepted but not
  // stored.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"web_no_password":"yes"})", 400, "web_no_password 必须为 0 或 1"},
      {R"({"monitor_interval":5})", 400, "invalid JSON"},
      {R"(["x"])", 400, "invalid JSON"},
      {R"({"terminal_prefs":"[1]"})", 400, "terminal_prefs 必须是合法 JSON"},
      {R"({"terminal_prefs":")" + std::string(8193, ' ') + "\"}", 400, "terminal_prefs 过长（上限 8KB）"},
      {R"({"web_password":"abc"})", 400, "新密码至少 4 位"},
      {R"({"web_password":"abcd"})", 400, "Web 密码未配置"},
      {R"({"web_password":""})", 200, ""},
      {R"({"only_unknown":"x"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = req("PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    if (!c.error.empty()) {
      EXPECT_EQ(json(r)["error"], c.error) << c.body.substr(0, 40);
    }
  }
  // The outer layer is the read, the inner one the value: the read works and there is no value.
  EXPECT_FALSE(*boot_->Store->GetSetting("only_unknown"));

  // terminal_prefs is JSON inside a string, so its quotes are escaped, and it must come back as
  // the same string.
  ASSERT_EQ(
      req("PUT", "/api/settings",
          R"({"monitor_interval":"5","terminal_prefs":"{\"fontSize\":14}","web_no_password":"1","ai_api_key":"sk-secret"})")
          .status,
      200);
  auto back = json(req("GET", "/api/settings"));
  EXPECT_EQ(back["monitor_interval"], "5");
  EXPECT_EQ(back["terminal_prefs"], "{\"fontSize\":14}");
  EXPECT_EQ(back["web_no_password"], "1");
  EXPECT_EQ(back["ai_api_key"], "");  // never returned
  // Two dereferences: the first for the read, the second for the value, which the request above
  // has just stored.
  auto stored = **boot_->Store->GetSetting("ai_api_key");
  EXPECT_NE(stored, "sk-secret");  // stored encrypted
  EXPECT_EQ(*boot_->Crypto.Decrypt(stored), "sk-secret");
  ASSERT_EQ(req("PUT", "/api/settings", R"({"ai_api_key":""})").status, 200);  // empty keeps it
  // Compares the encrypted text, so the stored value must stay untouched and not merely decrypt to
  // the same key.
  EXPECT_EQ(**boot_->Store->GetSetting("ai_api_key"), stored);
}

TEST_F(AuthTest, PasswordChange) {
  start(true);
  ASSERT_EQ(req("POST", "/api/setup", setupJSON("first")).status, 200);
  // Even in desktop mode, where no login is needed, changing the password takes the current one.
  auto wrongOld = req("PUT", "/api/settings", R"({"web_password":"second","web_password_old":"nope"})");
  EXPECT_EQ(json(wrongOld)["error"], "当前密码错误");
  ASSERT_EQ(req("PUT", "/api/settings", R"({"web_password":"second","web_password_old":"first"})").status,
            200);
  // Desktop login accepts anything, so the passwords can only be told apart in login mode. The
  // restart also shows that the change is in the database and not only in memory.
  start(false);
  EXPECT_EQ(req("POST", "/api/login", R"({"password":"first"})").status, 401);
  EXPECT_EQ(req("POST", "/api/login", R"({"password":"second"})").status, 200);
}

TEST_F(AuthTest, Appearance) {
  auto fresh = req("GET", "/api/ui/settings");  // reading needs no login: the login page shows it
  EXPECT_EQ(fresh.body, "{\"background_settings\":null,\"custom_theme\":null,\"theme\":\"dark\"}\n");
  // Writing does.
  EXPECT_EQ(req("PUT", "/api/ui/settings", R"({"theme":"light"})").status, 401);
  // The refused write must have left the stored values as they were.
  EXPECT_EQ(req("GET", "/api/ui/settings").body, fresh.body);
  auto setup = req("POST", "/api/setup", setupJSON("secret"));
  ASSERT_EQ(setup.status, 200);
  keepCookie(setup);
  // The theme is required in every write, so {} is refused like an unknown theme. The two optional
  // members must be objects, and a theme that is not a string fails as invalid JSON.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"theme":"blue"})", "theme 必须为 dark 或 light"},
      {R"({})", "theme 必须为 dark 或 light"},
      {R"({"theme":"dark","custom_theme":[1]})", "custom_theme 必须是合法 JSON 对象"},
      {R"({"theme":"dark","background_settings":"x"})", "background_settings 必须是合法 JSON 对象"},
      {R"({"theme":5})", "invalid JSON"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json(req("PUT", "/api/ui/settings", c.body))["error"], c.error) << c.body;
  // null is allowed for an optional member and reads back as null. The background comes back as an
  // object, not as a string holding JSON.
  ASSERT_EQ(req("PUT", "/api/ui/settings",
                R"({"theme":"light","custom_theme":null,"background_settings":{"panel_opacity":72}})")
                .status,
            200);
  EXPECT_EQ(req("GET", "/api/ui/settings").body,
            "{\"background_settings\":{\"panel_opacity\":72},\"custom_theme\":null,\"theme\":\"light\"}\n");
  EXPECT_EQ(req("POST", "/api/ui/settings").status, 405);
}

namespace {
// Builds a form body with a single file part. The blank line ends the part's headers and the last
// boundary has two more dashes. The boundary must match the one in the Content-Type header and
// must not occur in the data.
std::string multipartBody(const std::string& boundary, const std::string& field, const std::string& filename,
                          const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary +
         "--\r\n";
}
}  // namespace

TEST_F(AuthTest, BackgroundImages) {
  Headers form{{"Content-Type", "multipart/form-data; boundary=XX"}};
  // The eight-byte PNG signature and 1000 bytes of filler, 1008 in all. It is no real picture, and
  // the upload is accepted all the same.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(1000, 'p');
  EXPECT_EQ(req("POST", "/api/ui/background", multipartBody("XX", "image", "a.png", png), form).status, 401);
  auto setup = req("POST", "/api/setup", setupJSON("secret"));
  ASSERT_EQ(setup.status, 200);
  keepCookie(setup);
  // PNG data under a JPG name: the extension decides. It is stored in lower case and the file is
  // served as image/jpeg.
  auto up = req("POST", "/api/ui/background", multipartBody("XX", "image", "photo.JPG", png), form);
  ASSERT_EQ(up.status, 200) << up.body;
  std::string url = json(up)["url"];
  EXPECT_EQ(url.rfind("/api/ui/files/bg-", 0), 0u);
  EXPECT_EQ(url.substr(url.size() - 4), ".jpg");
  // The stored name is made by the server, "bg-" with 16 characters and the extension, and has
  // nothing of the uploaded name but the extension.
  std::string name = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(name.size(), std::string("bg-0123456789abcdef.jpg").size());
  auto file = dir_->path() / "ui/backgrounds" / name;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file. The mask drops the bits that hold the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(png.size()));

  auto got = req("GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);
  EXPECT_EQ(got.header("Content-Type"), "image/jpeg");
  // Sending the received date back means "only if newer", so the answer is 304.
  EXPECT_EQ(req("GET", url, "", {{"If-Modified-Since", *got.header("Last-Modified")}}).status, 304);
  // A backslash path is cut to its last piece, inside the image folder.
  EXPECT_EQ(req("GET", "/api/ui/files/a%5C" + name).body, png);
  // A name that would leave the folder is a bad request, while a well-formed one that does not
  // exist is simply not found.
  EXPECT_EQ(req("GET", "/api/ui/files/..").status, 400);
  EXPECT_EQ(req("GET", "/api/ui/files/bg-missing.png").status, 404);

  // SVG is left out of the accepted formats; such a file can carry script.
  EXPECT_EQ(
      json(req("POST", "/api/ui/background", multipartBody("XX", "image", "x.svg", "<svg/>"), form))["error"],
      "不支持的图片格式");
  EXPECT_EQ(
      json(req("POST", "/api/ui/background", multipartBody("XX", "other", "a.png", "x"), form))["error"],
      "缺少 image 文件");
  EXPECT_EQ(json(req("POST", "/api/ui/background", "{}", {{"Content-Type", "application/json"}}))["error"],
            "缺少 image 文件");
  // Over the 50 MiB body limit.
  std::string huge = multipartBody("XX", "image", "big.png", std::string(52428800, 'b'));
  // The data alone is exactly 50 MiB, so the boundary and headers around it push the body over the
  // limit. The cookie is added by hand because httpRequest, unlike req(), does not do it.
  Headers formWithCookie = form;
  formWithCookie.emplace_back("Cookie", cookies());
  auto tooBig =
      test::httpRequest("127.0.0.1", port_, "POST", "/api/ui/background", huge, formWithCookie, 30s);
  EXPECT_EQ(tooBig.status, 400);

  // A page dressed as an image is served as the image type its name gives, never as HTML.
  auto page =
      req("POST", "/api/ui/background",
          multipartBody("XX", "image", "x.png", "<html><script>fetch('/api/backup/export')</script>"), form);
  ASSERT_EQ(page.status, 200);
  std::string pageURL = json(page)["url"];
  EXPECT_EQ(req("GET", pageURL).header("Content-Type"), "image/png");
  // nosniff keeps the browser from looking at the content and treating it as HTML after all.
  EXPECT_EQ(req("GET", pageURL).header("X-Content-Type-Options"), "nosniff");
  // Removed again so that the folder can be found empty at the end.
  EXPECT_EQ(req("DELETE", pageURL).status, 200);

  // Deleting needs a login; reading does not (the login page shows the background).
  const std::string session = cookie_;
  cookie_.clear();
  EXPECT_EQ(req("GET", url).status, 200);
  EXPECT_EQ(req("DELETE", url).status, 401);
  // The refused request must not have touched the file.
  EXPECT_TRUE(fs::exists(file));
  cookie_ = session;
  EXPECT_EQ(req("DELETE", url).body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(req("DELETE", url).body, "{\"ok\":true}\n");  // already gone: still fine
  // Nothing but the stored images is left in the folder (no temporary files).
  EXPECT_TRUE(fs::is_empty(dir_->path() / "ui/backgrounds"));
}

TEST_F(AuthTest, LoggedInRequestWithGuestTokenActsOnTheGuestConnection) {
  // A saved server and a guest connection; a small route answers which target a request resolves to.
  store::Server saved;
  saved.Name = "saved";
  saved.Host = "saved.example";
  saved.Username = "root";
  saved.PasswordEnc = *boot_->Crypto.Encrypt("pw");
  auto s = boot_->Store->CreateServer(saved);
  ASSERT_TRUE(s);
  // Belongs to running_, so it is valid only until the next start(); this test must not restart
  // the server.
  auto& app = *running_->app;
  // Created directly in the application and without a password, so the two targets differ in both
  // host and password.
  auto token = app.guests().create(ssh::Credential{"guest.example", 22, "g"});
  ASSERT_TRUE(token);

  http::Router r;
  // Uses the application's own guard and target lookup on a route made for this test. The path
  // names no target, so the saved server's id is fixed here and only a guest token can lead
  // elsewhere. The lambda holds references to locals, which must outlive the server below.
  r.handle("/target", app.requireAnyAuth([&](http::Request& q, http::ResponseWriter& w) {
    auto c = app.requestCredential(q, s->ID);
    if (!c) return http::writeErr(w, 400, c.error().message());
    http::writeJSON(w, 200, Json{{"host", c->Host}, {"password", c->Password}});
  }));
  http::Server srv([&](http::Request& q, http::ResponseWriter& w) { r.serve(q, w); });
  auto l = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Read before the listener is moved into the server.
  uint16_t port = l->port();
  srv.serve(std::move(*l));

  ASSERT_EQ(req("POST", "/api/setup", setupJSON("secret")).status, 200);
  // The session was issued by the application on its own port. It works on this second port
  // because the guard asks the same application, and the cookie is sent by hand.
  std::string cookie = *req("POST", "/api/login", R"({"password":"secret"})").header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto loggedIn = test::httpRequest("127.0.0.1", port, "GET", "/target", "", {{"Cookie", cookie}});
  EXPECT_EQ(json(loggedIn)["host"], "saved.example");
  // The stored password is encrypted; the resolved credential carries it in plain form, ready for
  // a connection.
  EXPECT_EQ(json(loggedIn)["password"], "pw");
  // Logged in and carrying a guest token: the guest connection, not the saved server of the path.
  auto both =
      test::httpRequest("127.0.0.1", port, "GET", "/target?guest=" + *token, "", {{"Cookie", cookie}});
  EXPECT_EQ(json(both)["host"], "guest.example");
  // Without a cookie: a guest token alone is enough to pass the guard.
  auto viaHeader = test::httpRequest("127.0.0.1", port, "GET", "/target", "", {{"X-Guest-Token", *token}});
  EXPECT_EQ(json(viaHeader)["host"], "guest.example");
  // An unknown token counts as none, and without a session nothing else lets the request through.
  EXPECT_EQ(test::httpRequest("127.0.0.1", port, "GET", "/target?guest=bogus", "", {}).status, 401);
  // Stops the server while the router, the application reference and the saved server used by its
  // handler still exist.
  srv.close();
}
