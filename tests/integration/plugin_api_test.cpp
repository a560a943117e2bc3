// Plugins through a whole application: the routes with their dispatch and answers, archives over HTTP, and
// plugin sessions against the real OpenSSH server on this machine: commands whole and streamed, their limits
// and time-outs, and the interactive terminal over a WebSocket.
#include <chrono>
#include <thread>

#include "integration/app_fixture.h"
#include "integration/ws_client.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

// Fixture for the plugin routes over plain HTTP. Each test gets an application of its own from
// SetUp, so plugins made in one test don't appear in another. Requests sent with req carry the
// login; a test that wants an anonymous caller has to go round it.
class PluginAPITest : public apptest::AppFixture {
 protected:
  void SetUp() override { start(true); }
  test::HttpResponse post(const std::string& path, const Json& body, test::Headers h = {}) {
    return req("POST", path, encodeJSON(body), std::move(h));
  }
  // Makes a plugin through the API and returns the id the application gave it. The status check is
  // an EXPECT because the ASSERT macros can't be used in a function that returns a value, so after
  // a refusal the run still goes on to read the id.
  std::string createPlugin(const std::string& name, const std::string& code = "<p>x</p>") {
    auto r = post("/api/plugins", Json{{"name", name}, {"description", ""}, {"code", code}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["id"];
  }
  // Gives an empty string when the answer has no error field, so comparing a successful answer
  // with a message fails cleanly instead of throwing. The answer must still be a JSON object.
  static std::string errorOf(const test::HttpResponse& r) { return json(r).value("error", ""); }
  // Builds the multipart body by hand so that the field name is free: the import route expects
  // "file", and a test can send the same bytes under another name. Each delimiter in the body is
  // the boundary with two more dashes in front, and the last one has two behind it as well. The
  // line break before the closing delimiter belongs to the delimiter, not to the data.
  test::HttpResponse upload(const std::string& field, const std::string& data) {
    std::string b = "----hostdeck-test-boundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"plugins.zip\"\r\nContent-Type: application/zip\r\n\r\n" + data +
                       "\r\n--" + b + "--\r\n";
    return req("POST", "/api/plugins/import", body, {{"Content-Type", "multipart/form-data; boundary=" + b}});
  }
};

// Adds a real SSH server to the fixture above. The server is shared by the whole suite, while the
// application, and the server entry that points to the SSH server, are made anew for each test.
class PluginSessionTest : public PluginAPITest {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once, before the application is started and while serverID_ is
    // still 0. GoogleTest then leaves out the test body, so no test sees that state.
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    // Started by the first test that isn't skipped and reused by the later ones. The null check is
    // what keeps it to one server per suite.
    if (!server_) server_ = new test::SshServer();
    start(true);
    serverID_ = addPasswordServer(*server_, "rig");
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works when every test was skipped. Setting the
    // pointer back to null lets SetUp start a new server if the suite runs again in the same
    // process.
    delete server_;
    server_ = nullptr;
  }
  std::string openSession(test::Headers h = {}) {
    auto r = post("/api/plugins/session", Json{{"server_id", serverID_}}, std::move(h));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["session_id"];
  }
  // The server_id sent here is not the one the session was opened for, yet the commands run: the
  // session alone decides where. A command that fails or times out still answers 200 and tells so
  // in its error field, so callers must look at "error" and not at the status.
  Json exec(const std::string& session, const std::string& command, int timeout = 0) {
    auto r = post("/api/plugins/exec", Json{{"session_id", session},
                                            {"server_id", 12345},
                                            {"command", command},
                                            {"timeout_seconds", timeout}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
  // A WebSocket on the interactive endpoint that has sent `start`; its first text answer, if any, is read
  // by the caller.
  std::unique_ptr<apptest::WsClient> interactive() {
    // Only the connection is made here, and the caller sends the first message itself, which lets
    // the refusal test send malformed ones. The result of connect is true on failure, hence
    // EXPECT_FALSE.
    auto c = std::make_unique<apptest::WsClient>();
    EXPECT_FALSE(c->connect(port_, "/ws/plugins/interactive"));
    return c;
  }
  static Json startMessage(const std::string& session, const std::string& command,
                           Json extra = Json::object()) {
    Json j{{"type", "start"}, {"session_id", session}, {"command", command}};
    // Extra keys are written over the basic ones, so a test can add cols or timeout_seconds, or
    // replace a basic field.
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }

  static test::SshServer* server_;
  int64_t serverID_ = 0;
};
test::SshServer* PluginSessionTest::server_ = nullptr;

}  // namespace

// Takes one plugin through its life: created with a default page, addressed in wrong ways, given
// files, updated, deleted. The steps build on each other; the file list checked later holds just
// what was put before it.
TEST_F(PluginAPITest, ItemRoutesDispatchAndServeTheFrameSameOriginOnly) {
  EXPECT_EQ(json(req("GET", "/api/plugins")), Json::parse(R"({"plugins":[]})"));
  auto created = post("/api/plugins", Json{{"name", "tool"}, {"description", "d"}, {"sort_order", 9}});
  ASSERT_EQ(created.status, 200) << created.body;
  Json p = json(created);
  std::string id = p["id"];
  EXPECT_EQ(p["market_id"], "");
  EXPECT_EQ(p["version"], "");
  EXPECT_EQ(p["sort_order"], 0);  // ignored on create
  // No code was sent on create, so the application fills in a page of its own, and that page loads
  // the bridge script.
  EXPECT_NE(p["code"].get<std::string>().find("/api/plugins/bridge.js"), std::string::npos);

  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  // The wrong requests and their answers. An unknown or badly formed id is 404, but an empty one
  // is 400. The path %20 decodes to a space and counts as missing. The path
  // a/%2e%2e/%2e%2e/etc/passwd decodes to a/../../etc/passwd, one level above the plugin's folder,
  // and gets the same refusal as a plain ../x, so the check has to work on the decoded path.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/plugins/", 400, "invalid id"},
           {"GET", "/api/plugins/Bad_Id", 404, "插件不存在"},
           {"GET", "/api/plugins/Bad_Id/render", 404, "插件不存在"},
           {"DELETE", "/api/plugins/Bad_Id", 404, "插件不存在"},
           {"GET", "/api/plugins/" + id + "/file", 400, "缺少文件路径"},
           {"POST", "/api/plugins/" + id + "/file?path=%20", 400, "缺少文件路径"},
           {"GET", "/api/plugins/" + id + "/file?path=none.txt", 404, "文件不存在"},
           {"GET", "/api/plugins/" + id + "/file?path=../x", 400, "文件路径不合法"},
           {"GET", "/api/plugins/" + id + "/nothing.js", 404, "文件不存在"},
           {"GET", "/api/plugins/" + id + "/a/%2e%2e/%2e%2e/etc/passwd", 400, "文件路径不合法"},
           {"PATCH", "/api/plugins/" + id, 405, "method not allowed"},
       }) {
    auto r = req(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.target;
  }

  // The css folder doesn't exist yet; writing the file is enough to make it. The file can then be
  // read under its plain path, with a content type that fits its extension.
  ASSERT_EQ(req("PUT", "/api/plugins/" + id + "/file?path=css/app.css", "body{color:red}").status, 200);
  auto css = req("GET", "/api/plugins/" + id + "/css/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("X-Frame-Options"), "SAMEORIGIN");
  auto page = req("GET", "/api/plugins/" + id + "/render?server_id=1&session_id=x");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("X-Frame-Options"), "SAMEORIGIN");
  // The sandbox list has no allow-same-origin, so the browser gives the page an opaque origin: its
  // scripts run, but can't reach the application's cookies or pages. Adding that word would undo
  // the separation.
  for (const auto* r : {&css, &page})
    EXPECT_EQ(r->header("Content-Security-Policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals");
  // Only plugin content may be framed by the application's own pages; the plugin list keeps the
  // stricter DENY.
  EXPECT_EQ(req("GET", "/api/plugins").header("X-Frame-Options"), "DENY");

  // Two control characters on either side of the text test: a vertical tab makes a file binary, a
  // form feed doesn't. For a binary file the answer has the flag and no content field.
  ASSERT_EQ(req("PUT", "/api/plugins/" + id + "/file?path=vt.txt", "a\vb").status, 200);
  ASSERT_EQ(req("PUT", "/api/plugins/" + id + "/file?path=ff.txt", "a\fb").status, 200);
  EXPECT_EQ(json(req("GET", "/api/plugins/" + id + "/file?path=vt.txt")),
            Json::parse(R"({"path":"vt.txt","binary":true})"));
  EXPECT_EQ(json(req("GET", "/api/plugins/" + id + "/file?path=ff.txt"))["content"], "a\fb");
  EXPECT_EQ(json(req("GET", "/api/plugins/" + id + "/files"))["files"],
            Json::parse(R"(["css/app.css","ff.txt","index.html","vt.txt"])"));
  // 2 << 20 is 2097152 bytes, so this body of 2097153 is one byte over 2 MiB.
  auto big = req("PUT", "/api/plugins/" + id + "/file?path=big.bin", std::string((2 << 20) + 1, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(errorOf(big), "读取文件内容失败");

  auto ordered = req("PUT", "/api/plugins/" + id,
                     encodeJSON(Json{{"name", "tool"}, {"description", "d"}, {"sort_order", 5}}));
  EXPECT_EQ(json(ordered)["sort_order"], 5);
  // An update treats absent fields differently: a missing sort_order goes back to 0 (it was 5 a
  // moment ago), while missing code leaves the page alone. A caller that wants to keep the order
  // must send it again.
  auto reset = req("PUT", "/api/plugins/" + id, encodeJSON(Json{{"name", "tool"}, {"description", "d"}}));
  EXPECT_EQ(json(reset)["sort_order"], 0);
  EXPECT_EQ(json(reset)["code"], p["code"]);  // absent code keeps it

  // This path has the same shape as that of a plugin item, so the dispatch must recognise it
  // before taking bridge.js for an id.
  auto bridge = req("GET", "/api/plugins/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_EQ(bridge.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_NE(bridge.body.find("QELMAR"), std::string::npos);

  EXPECT_EQ(req("DELETE", "/api/plugins/" + id).status, 200);
  EXPECT_EQ(req("GET", "/api/plugins/" + id).status, 404);
}

// A sandboxed plugin page loads its files without any cookie: under a frame token that only a logged-in
// caller gets, each file sandboxed; without the token, or with a request from an opaque origin, nothing.
TEST_F(PluginAPITest, FrameTokensServeThePluginsFilesSandboxedWithoutALogin) {
  std::string id = createPlugin("framed", "<p>framed</p>");
  std::string other = createPlugin("other", "<p>other</p>");
  ASSERT_EQ(req("PUT", "/api/plugins/" + id + "/file?path=js/app.js", "let a = 1").status, 200);
  // The logged-in caller gets a URL with a token in its path. The page and its relative loads then
  // need no cookie, because each of them repeats the token as part of the path.
  auto issued = req("POST", "/api/plugins/" + id + "/frame");
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string url = json(issued)["url"];
  ASSERT_TRUE(url.starts_with("/api/plugins/frame/") && url.ends_with("/index.html")) << url;
  // Cutting off index.html leaves the folder with the token and a closing slash, so other file
  // names can be appended directly.
  std::string base = url.substr(0, url.size() - std::string("index.html").size());
  EXPECT_NE(json(req("POST", "/api/plugins/" + id + "/frame"))["url"], url);  // one token per frame
  EXPECT_EQ(req("POST", "/api/plugins/plg-000000000000000000000000/frame").status, 404);

  // Calls the HTTP client directly instead of req, so the request has no login cookie and only the
  // headers given here.
  auto anonymous = [&](const std::string& target, test::Headers h = {}, const std::string& method = "GET") {
    return test::httpRequest("127.0.0.1", port_, method, target, "", h);
  };
  const std::string sandbox = "sandbox allow-scripts allow-forms allow-popups allow-modals";
  auto page = anonymous(url + "?server_id=1&session_id=x");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>framed</p>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"), sandbox);
  auto script = anonymous(base + "js/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "let a = 1");
  EXPECT_EQ(script.header("Content-Security-Policy"), sandbox);
  auto bridge = anonymous("/api/plugins/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_NE(bridge.body.find("QELMAR"), std::string::npos);

  // The method stands last with a default, so a row names it only when it isn't GET.
  struct Case {
    std::string target;
    test::Headers headers;
    int status;
    std::string method = "GET";
  };
  // The second row decodes to js/../../index.html, which leaves the plugin's folder by one level.
  // The third has a token of the right length that was never issued. With the origin "null" a GET
  // of a plugin file passes while a POST to the same path is refused, and any other foreign origin
  // is refused even for the bridge.
  for (const auto& c : std::vector<Case>{
           {base + "../" + other + "/index.html", {}, 400},  // the token names one plugin only
           {base + "js/%2e%2e/%2e%2e/index.html", {}, 400},  // ...however the path is spelled
           {"/api/plugins/frame/0123456789abcdef0123456789abcdef/index.html", {}, 404},
           {"/api/plugins/frame/", {}, 404},
           {base + "nothing.js", {}, 404},
           {"/api/plugins/" + id + "/render", {}, 401},  // the logged-in routes still need the login
           // The sandboxed page's own loads come from an opaque origin ("null"): they may read its files
           // and the bridge, nothing else.
           {base + "js/app.js", {{"Origin", "null"}}, 200},
           {"/api/plugins/bridge.js", {{"Origin", "null"}}, 200},
           {base + "js/app.js", {{"Origin", "null"}}, 403, "POST"},
           {"/api/plugins/" + id + "/render", {{"Origin", "null"}}, 403},
           {"/api/plugins/bridge.js", {{"Origin", "http://127.0.0.2:1"}}, 403},
       }) {
    auto r = anonymous(c.target, c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // A status of 200 doesn't show whose file came back, so the body is checked against the other
    // plugin's page too.
    if (r.status == 200) {
      EXPECT_NE(r.body, "<p>other</p>") << c.target;
    }
  }
  // Whatever a sandboxed page sends with its own login cookie, its origin is "null" and it gets nothing.
  for (const char* target : {"/api/servers", "/api/backup/export", "/api/plugins"})
    EXPECT_EQ(req("GET", target, "", {{"Origin", "null"}}).status, 403) << target;
  // The same login gets through with the application's own origin, so the refusals above come from
  // the origin "null" and not from a missing login.
  EXPECT_EQ(req("GET", "/api/servers", "", {{"Origin", origin()}}).status, 200);
}

// Tests the token table directly. The time is an argument of each call, so lifetimes pass without
// sleeping and the limits can be hit exactly.
TEST(PluginFrameTokens, LapseWhenIdleAndMakeRoomForNewOnes) {
  api::pluginFrameTokens tokens;
  auto t0 = api::pluginFrameTokens::clock::time_point{} + std::chrono::hours(1);
  auto a = tokens.Issue("plg-a", t0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 32u);
  // Each use keeps it alive for another idle lifetime; after a longer silence it is gone for good.
  EXPECT_EQ(tokens.Resolve(*a, t0 + api::pluginFrameTokens::kIdleLifetime), "plg-a");
  // Two lifetimes after the issue, but only one after the use just before, so it still resolves. A
  // use exactly one lifetime after the last is in time; one second more, as in the next line, is
  // too late.
  EXPECT_EQ(tokens.Resolve(*a, t0 + 2 * api::pluginFrameTokens::kIdleLifetime), "plg-a");
  EXPECT_EQ(tokens.Resolve(*a, t0 + 3 * api::pluginFrameTokens::kIdleLifetime + 1s), std::nullopt);
  // Asks again with an earlier time at which the token was still good. It stays unknown, which
  // shows that the late call removed it and didn't merely judge it expired.
  EXPECT_EQ(tokens.Resolve(*a, t0 + 2 * api::pluginFrameTokens::kIdleLifetime), std::nullopt);
  EXPECT_EQ(tokens.Resolve("", t0), std::nullopt);

  // Full: the least recently used token makes room.
  auto first = tokens.Issue("plg-first", t0);
  auto second = tokens.Issue("plg-second", t0 + 1s);
  ASSERT_TRUE(first && second);
  // This use makes the older token the more recent one (2 s against 1 s), so the second is now
  // first in line to go.
  EXPECT_EQ(tokens.Resolve(*first, t0 + 2s), "plg-first");
  // Starts at 2 because two tokens are already held, the one from above being gone. The table is
  // then exactly full, and the next issue has to push one out.
  for (size_t i = 2; i < api::pluginFrameTokens::kMaxTokens; ++i) ASSERT_TRUE(tokens.Issue("plg-n", t0 + 3s));
  ASSERT_TRUE(tokens.Issue("plg-last", t0 + 4s));
  EXPECT_EQ(tokens.Resolve(*second, t0 + 5s), std::nullopt);
  EXPECT_EQ(tokens.Resolve(*first, t0 + 5s), "plg-first");
}

TEST_F(PluginAPITest, ArchivesGoOutAndComeBackOverHTTP) {
  std::string keep = createPlugin("keep"), other = createPlugin("other");
  // The second id belongs to no plugin. It is passed over, and the export still succeeds with the
  // one that exists.
  auto zip = post("/api/plugins/export", Json{{"ids", {keep, "plg-000000000000000000000000"}}});
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("Content-Type"), "application/zip");
  EXPECT_EQ(zip.header("Content-Disposition"), "attachment; filename=plugins.zip");
  // A ZIP stores its entry names uncompressed, so searching the raw bytes is enough to see which
  // plugins went in.
  EXPECT_NE(zip.body.find(keep + "/index.html"), std::string::npos);
  EXPECT_EQ(zip.body.find(other), std::string::npos);

  // A good archive under the wrong field name gets the same message as a body that isn't multipart
  // at all.
  auto noFile = upload("archive", zip.body);
  EXPECT_EQ(noFile.status, 400);
  EXPECT_EQ(errorOf(noFile), "请选择 zip 文件");
  auto notMultipart = req("POST", "/api/plugins/import", zip.body, {{"Content-Type", "application/zip"}});
  EXPECT_EQ(errorOf(notMultipart), "请选择 zip 文件");
  auto garbage = upload("file", "not a zip at all");
  EXPECT_EQ(garbage.status, 400);

  // The same local plugin imported back replaces the one of its name.
  auto imported = upload("file", zip.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(json(imported), Json::parse(R"({"ok":true,"imported":1})"));
  auto list = json(req("GET", "/api/plugins"))["plugins"];
  // Still two plugins: the import took the place of "keep" instead of adding a third. The
  // replacement has a new id, so the old one must not be used after an import.
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) EXPECT_NE(p["id"], keep);
}

TEST_F(PluginSessionTest, CommandsRunWholeWithTheirLimitsAndTimeOuts) {
  auto missing = post("/api/plugins/session", Json{{"server_id", 999}});
  EXPECT_EQ(missing.status, 400) << missing.body;
  // A negative id is turned down as invalid, with a message of its own, whereas 999 is a possible
  // id that no server has.
  EXPECT_EQ(errorOf(post("/api/plugins/session", Json{{"server_id", -1}})), "invalid server id");
  std::string s = openSession();
  // The prefix plgs- is 5 characters, which leaves 32 for the random-looking rest: 37 in all.
  EXPECT_TRUE(s.starts_with("plgs-") && s.size() == 37) << s;

  // Both output streams end up in the one output field. Their order isn't certain, so each is
  // looked for separately.
  Json ok = exec(s, "echo out; echo err >&2");
  EXPECT_EQ(ok["error"], "");
  EXPECT_NE(ok["output"].get<std::string>().find("out"), std::string::npos);
  EXPECT_NE(ok["output"].get<std::string>().find("err"), std::string::npos);

  // A non-zero exit is an error, but what was printed before it is still returned, without the
  // final line break.
  Json failed = exec(s, "echo partial; exit 3");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("执行失败: ")) << failed;
  EXPECT_EQ(failed["output"], "partial");

  // The limit is 2 seconds and the command would sleep for 20, so ending within 12 proves it was
  // cut off and not waited for, with room for a slow machine.
  auto began = std::chrono::steady_clock::now();
  Json slow = exec(s, "echo before; sleep 20", 2);
  EXPECT_EQ(slow["error"], "执行超时（2 秒），已返回部分输出");
  EXPECT_EQ(slow["output"], "before");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 12s);

  // The first six characters are a harmless command and the start of a shell comment; with 65530
  // x's the whole is exactly 65536 bytes, the longest allowed. The table below adds one more and
  // is refused.
  std::string longest = "true #" + std::string(65536 - 6, 'x');
  EXPECT_EQ(exec(s, longest)["error"], "");
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {Json{{"session_id", s}, {"command", longest + "x"}}, 400, "命令过长"},
           {Json{{"session_id", s}, {"command", "  "}}, 400, "命令不能为空"},
           {Json{{"session_id", " "}, {"command", "id"}}, 400, "缺少插件会话"},
           {Json{{"session_id", "plgs-nope"}, {"command", "id"}}, 404, "插件会话不存在"},
           {Json{{"session_id", s}, {"command", 5}}, 400, "invalid JSON"},
       }) {
    auto r = post("/api/plugins/exec", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 80);
    EXPECT_EQ(errorOf(r), c.error);
  }
  auto tooBig = req("POST", "/api/plugins/exec", std::string((128 << 10) + 10, ' '));
  EXPECT_EQ(errorOf(tooBig), "invalid JSON");

  // A session belongs to whoever opened it.
  auto stranger = post("/api/plugins/exec", Json{{"session_id", s}, {"command", "id"}},
                       {{"Cookie", "hostdeck_session=someone-else"}});
  // Another login gets the same 404 as for an unknown session, so the answer doesn't tell that the
  // session exists. Its attempt to close the session is answered with 200 but changes nothing, as
  // the command after it shows.
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(
      post("/api/plugins/session/close", Json{{"session_id", s}}, {{"Cookie", "hostdeck_session=x"}}).status,
      200);
  EXPECT_EQ(exec(s, "echo still")["output"], "still");

  EXPECT_EQ(json(post("/api/plugins/session/close", Json{{"session_id", s}})), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(post("/api/plugins/exec", Json{{"session_id", s}, {"command", "id"}}).status, 404);
  // Closing is answered with 200 for an unknown session too, so a page may close twice without
  // handling an error.
  EXPECT_EQ(post("/api/plugins/session/close", Json{{"session_id", "plgs-unknown"}}).status, 200);
}

TEST_F(PluginSessionTest, StreamedCommandsSendStartLinesAndTheirEnd) {
  std::string s = openSession();
  auto r =
      post("/api/plugins/exec-stream", Json{{"session_id", s}, {"command", "echo one; sleep 0.2; echo two"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
  // The request returns only when the stream has ended, so the body holds the complete list of
  // events.
  auto events = apptest::parseEvents(r.body);
  ASSERT_GE(events.size(), 3u) << r.body;
  EXPECT_EQ(events.front(), (std::pair<std::string, Json>{"start", "echo one; sleep 0.2; echo two"}));
  EXPECT_EQ(events.back(), (std::pair<std::string, Json>{"done", "ok"}));
  std::string lines;
  // Skips the first and last events, already checked. The texts are joined before the comparison,
  // so it doesn't matter how the output was split into events.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "line");
    lines += events[i].second.get<std::string>();
  }
  EXPECT_EQ(lines, "one\r\ntwo\r\n");

  // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8. It must arrive as
  // the replacement character U+FFFD, since the events carry JSON text.
  auto failed =
      post("/api/plugins/exec-stream", Json{{"session_id", s}, {"command", "printf 'bad \\377\\n'; exit 4"}});
  events = apptest::parseEvents(failed.body);
  ASSERT_GE(events.size(), 3u) << failed.body;
  EXPECT_EQ(events.back().first, "error");
  EXPECT_NE(events[1].second.get<std::string>().find("bad \xEF\xBF\xBD"), std::string::npos) << failed.body;
  EXPECT_EQ(post("/api/plugins/exec-stream", Json{{"session_id", "plgs-gone"}, {"command", "id"}}).status,
            404);
}

TEST_F(PluginSessionTest, InteractiveStartsAreCheckedAndRefusedWithOneMessage) {
  std::string s = openSession();
  // Each of these is a first message with one thing wrong. The last but one names the open session
  // followed by 300 spaces, and is refused although trimming would make it a valid id.
  std::vector<std::pair<std::string, bool>> starts = {
      {startMessage(s, "echo x").dump(), true},  // binary
      {Json{{"type", "hello"}, {"session_id", s}, {"command", "id"}}.dump(), false},
      {startMessage(s, "id", {{"cols", 0}}).dump(), false},
      {startMessage(s, "id", {{"rows", 0}}).dump(), false},
      {startMessage(s, "id", {{"timeout_seconds", -1}}).dump(), false},
      {startMessage(s, " ").dump(), false},
      {startMessage("plgs-unknown", "id").dump(), false},
      {startMessage(s + std::string(300, ' '), "id").dump(), false},
      {"not json", false},
  };
  for (const auto& [message, binary] : starts) {
    auto c = interactive();
    c->send(message, binary);
    EXPECT_EQ(c->nextText(), R"({"type":"error","error":"invalid start request"})") << message.substr(0, 80);
    // Waiting in vain for a second message shows that nothing follows the error; isClosed then
    // tells a closed connection from one that is merely silent.
    EXPECT_EQ(c->nextText(2s), std::nullopt);
    EXPECT_TRUE(c->isClosed()) << message.substr(0, 80);
  }
}

TEST_F(PluginSessionTest, InteractiveCommandsTalkResizeAndEnd) {
  std::string s = openSession();
  auto c = interactive();
  // stty size prints rows before columns, so 120 by 40 appears as "40 120". Each read holds the
  // command until the test types a line, which gives it time to change the size in between.
  c->text(startMessage(s, "stty size; read a; stty size; read b; echo \"b=$b\"; exit 3",
                       {{"cols", 120}, {"rows", 40}})
              .dump());
  EXPECT_EQ(c->readUntil("40 120"), std::nullopt) << c->screen;
  c->text(R"({"type":"resize","cols":100,"rows":30})");
  // The resize goes out before this line, so it has taken effect when the second stty runs. The
  // carriage return is what the Enter key sends.
  c->type("go\r");
  EXPECT_EQ(c->readUntil("30 100"), std::nullopt) << c->screen;
  c->text(R"({"type":"resize","cols":120,"rows":0})");  // not a valid size: typed as it is
  // Ends the second read. What it got is the text of the invalid resize message, which the command
  // prints back below.
  c->type("\r");
  // All the output comes before the end.
  EXPECT_EQ(c->nextText(), R"({"type":"exit","reason":"exited"})");
  EXPECT_NE(c->screen.find(R"(b={"type":"resize","cols":120,"rows":0})"), std::string::npos) << c->screen;
  EXPECT_EQ(c->nextText(2s), std::nullopt);
  EXPECT_TRUE(c->isClosed());

  // The session goes on serving commands.
  EXPECT_EQ(exec(s, "echo again")["output"], "again");

  // A second start on a running connection is reported as an error of its own; it isn't typed into
  // the command as the invalid resize was.
  auto twice = interactive();
  twice->text(startMessage(s, "sleep 30").dump());
  twice->text(startMessage(s, "sleep 30").dump());
  EXPECT_EQ(twice->nextText(), R"({"type":"error","error":"duplicate start request"})");
}

TEST_F(PluginSessionTest, AnInteractiveCommandPastItsLimitGetsCtrlCAndIsAborted) {
  std::string s = openSession();
  auto c = interactive();
  auto began = std::chrono::steady_clock::now();
  // The limit of 1 second is far below the 30 of the sleep. The end is reported as "aborted" where
  // a command that finishes by itself gives "exited", and it must come within 8 seconds.
  c->text(startMessage(s, "echo started; sleep 30", {{"timeout_seconds", 1}}).dump());
  EXPECT_EQ(c->readUntil("started"), std::nullopt);
  EXPECT_EQ(c->nextText(10s), R"({"type":"exit","reason":"aborted"})") << c->screen;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
}
