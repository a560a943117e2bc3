// The API core through the real server: routing, answer conventions, the same-origin rule, the front end,
// the update check and the process modes.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "integration/app_fixture.h"
#include "support/paths.h"

using namespace hostdeck;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Headers;
using test::HttpResponse;

namespace {

class ApiTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = test::ScriptedHttpServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    // Must exist before start(): the first start() copies serviceURL_ into the environment and
    // creates the instance, and later calls do not export it again.
    service_ = std::make_unique<test::ScriptedHttpServer>();
    serviceURL_ = service_->url();
    start(true);
  }

  // Outlives the application server, which TearDown stops before the fixture's members are
  // destroyed.
  std::unique_ptr<test::ScriptedHttpServer> service_;
};

}  // namespace

TEST_F(ApiTest, UnknownApiPathsAreJSON404AndPagePathsGetTheApplication) {
  // "/ws/" paths follow the API rule, and so does the bare "/api/" prefix.
  for (const char* p : {"/api/nope", "/ws/nope", "/api/"}) {
    auto r = req("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n") << p;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << p;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // Paths outside the API fall back to the page, even a missing asset, which answers 200 with HTML
  // rather than 404.
  for (const char* p : {"/", "/index.html", "/workspace", "/settings/anything", "/assets/missing.js"}) {
    auto r = req("GET", p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_NE(r.body.find("id=\"app\""), std::string::npos) << p;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << p;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
  }
}

TEST_F(ApiTest, StaticFilesAnswerTypesConditionsAndRanges) {
  auto logo = req("GET", "/logo.png");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("Content-Type"), "image/png");
  // The eight-byte PNG signature. Its letters sit at offsets 1 to 3, which is why the range below
  // reads "PNG".
  EXPECT_EQ(logo.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto etag = logo.header("ETag");
  ASSERT_TRUE(etag);
  // Sending the received ETag back means "only if changed", so the answer is 304.
  EXPECT_EQ(req("GET", "/logo.png", "", {{"If-None-Match", *etag}}).status, 304);
  EXPECT_EQ(req("GET", "/favicon.ico").status, 200);

  auto part = req("GET", "/logo.png", "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  // Both ends of a byte range are inclusive: 1-3 is three bytes, and the number after the slash is
  // the size of the whole file.
  EXPECT_EQ(part.header("Content-Range"), "bytes 1-3/" + std::to_string(logo.body.size()));
  // A range without a start counts from the end: the last four bytes.
  auto tail = req("GET", "/logo.png", "", {{"Range", "bytes=-4"}});
  EXPECT_EQ(tail.body, logo.body.substr(logo.body.size() - 4));
  auto multi = req("GET", "/logo.png", "", {{"Range", "bytes=0-0,2-2"}});
  EXPECT_EQ(multi.status, 206);
  // Several ranges come as one multipart answer. The boundary itself is not fixed, so only the
  // text before it is compared.
  EXPECT_EQ(multi.header("Content-Type").value_or("").rfind("multipart/byteranges; boundary=", 0), 0u);
  auto beyond = req("GET", "/logo.png", "", {{"Range", "bytes=999999999-"}});
  // A range that starts past the end cannot be satisfied.
  EXPECT_EQ(beyond.status, 416);
  // A stale If-Range gets the whole file.
  EXPECT_EQ(req("GET", "/logo.png", "", {{"Range", "bytes=1-3"}, {"If-Range", "\"old\""}}).status, 200);
}

TEST_F(ApiTest, EveryAnswerCarriesSecurityHeaders) {
  start(false);  // with login, so guarded routes answer 401
  // A mix of guarded routes, an unknown route and the page, so the headers have to be there on
  // refusals too.
  for (const char* p : {"/api/session", "/api/nope", "/", "/api/settings", "/api/servers/1/monitor"}) {
    auto r = req("GET", p);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << p;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << p;
  }
  auto unauth = req("GET", "/api/settings");
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(unauth.body, "{\"error\":\"未登录\"}\n");
  EXPECT_EQ(req("GET", "/api/session").status, 401);
  // This route answers without a login, as the front end needs it before a password exists.
  EXPECT_EQ(req("GET", "/api/setup/status").body,
            "{\"no_password\":false,\"setup_required\":true,\"setup_code_required\":true}\n");
}

TEST_F(ApiTest, OnlyThisServersOwnOriginGetsThrough) {
  auto port = std::to_string(port_);
  struct Case {
    Headers headers;
    bool allowed;
  } cases[] = {
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://127.0.0.1:1"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Host", "evil.example:" + port}}, false},  // DNS rebinding
      {{{"Host", "127.0.0.1:1"}}, false},
      {{{"Origin", origin()}}, true},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    // A complete server body, so a request that gets past the origin check really stores a row,
    // which the count at the end relies on.
    auto r = req("POST", "/api/servers", R"({"name":"x","host":"h","username":"u"})", c.headers);
    if (c.allowed) {
      // The row without headers is an allowed one, so the first header is read only after checking
      // for it. The refused rows each have one.
      EXPECT_NE(r.status, 403) << (c.headers.empty() ? "" : c.headers[0].second);
    } else {
      EXPECT_EQ(r.status, 403) << c.headers[0].second;
      EXPECT_EQ(r.body, "");
    }
  }
  // A refused request reaches no route: only the three allowed ones stored a server.
  auto count = boot_->Store->with(
      [](SQLite::Database& db) { return db.execAndGet("SELECT COUNT(*) FROM servers").getInt(); });
  EXPECT_EQ(*count, 3);
}

TEST_F(ApiTest, RoutesAnswerBehindTheirGuard) {
  // The market's address here is plain HTTP on this machine: refused before anything is sent.
  auto r = req("GET", "/api/plugins/market");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json(r)["error"], "市场地址必须是完整 HTTPS 地址，且不能包含账号或片段");
  start(false);
  EXPECT_EQ(req("GET", "/api/plugins/market").status, 401);
  EXPECT_EQ(req("GET", "/api/guest/processes").status, 401);
  // No guard on opening a guest session: the handler itself answers.
  EXPECT_EQ(req("POST", "/api/guest/session", "{}").body,
            "{\"error\":\"hostname and username are required\"}\n");
}

TEST_F(ApiTest, UpdateCheckComparesVersions) {
  // The running version is 1.6.1. A leading "v" and a newline are trimmed, "1.6" counts as older
  // and a pre-release suffix is kept. Text that is no version, a failing status and a body of 6 +
  // 1100 = 1106 bytes all give an empty latest version and no update.
  struct Case {
    int status;
    std::string body;
    std::string latest;
    bool available;
  } cases[] = {
      {200, "v1.7.0\n", "1.7.0", true},
      {200, "1.6.1", "1.6.1", false},
      {200, "1.6", "1.6", false},
      {200, "v2.0.0-rc.1", "2.0.0-rc.1", true},
      {200, "garbage", "", false},
      {500, "v9.0.0", "", false},
      {200, "v9.0.0" + std::string(1100, ' '), "", false},  // more than 1024 bytes
  };
  for (const auto& c : cases) {
    service_->setRoute("GET", "/download.php", c.status, c.body);
    start(true);  // a fresh checker: the pacing state lives with the handler
    auto r = req("GET", "/api/update");
    // A failure of the web service is not passed on: the check still answers 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // The whole body is compared, so the order of the keys and the final newline count too.
    auto want = "{\"current_version\":\"1.6.1\",\"download_url\":\"" + service_->url() +
                "/download.php\",\"latest_version\":\"" + c.latest +
                "\",\"update_available\":" + (c.available ? "true" : "false") + "}\n";
    EXPECT_EQ(r.body, want) << c.body.substr(0, 20);
  }
  auto last = service_->lastRequest("GET", "/download.php");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->query, "api=version");
}

TEST_F(ApiTest, UpdateCheckIsPacedAndSerialised) {
  service_->setRoute("GET", "/download.php", 503, "");
  // The first call fails upstream; the other two fall within the waiting time and must not reach
  // the service.
  for (int i = 0; i < 3; ++i) req("GET", "/api/update");
  EXPECT_EQ(service_->hits("GET", "/download.php"), 1);  // a failure waits 60 s before the next try

  service_->reset();
  service_->setRoute("GET", "/download.php", 200, "v1.8.0", {}, 300);
  // Without a new server the wait left by the failure above would still hold and no request would
  // be sent.
  start(true);
  // req() only reads the fixture's state, so threads may share it as long as none of them restarts
  // the server or changes the cookie.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { EXPECT_NE(req("GET", "/api/update").body.find("1.8.0"), std::string::npos); });
  // All four must be done before the hits are counted.
  for (auto& t : ts) t.join();
  EXPECT_EQ(service_->hits("GET", "/download.php"), 1);  // concurrent checks share one request

  auto post = req("POST", "/api/update");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET");
  EXPECT_EQ(post.body, "");
}

TEST_F(ApiTest, SelfTestPassesWithTheUsualPortTakenAndLeavesNothing) {
  // Hold 127.0.0.1:18080 when it is free, so the self-test has to fall back to another port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets the bind succeed while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(18080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // False when another process has the port. That serves the test as well, and the next check
  // makes sure something really listens there.
  bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  EXPECT_TRUE(held || test::canConnect(18080)) << "port 18080 is neither free nor in use";

  test::TempDir tmp("hostdeck-selftest-tmp");
  // TMPDIR and HOME both point into the test's own directory, so whatever the self-test leaves in
  // either can be found below. The port stays held until it has ended.
  auto r = test::runCommand({hostdeck::test::hostdeckBinary(), "-selftest"},
                            {"TMPDIR=" + tmp.path().string(), "HOME=" + tmp.path().string(),
                             "HOSTDECK_SERVICE_URL=" + service_->url()},
                            {}, 30s);
  ::close(fd);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("自检通过 v1.6.1\n"), std::string::npos) << r.output;
  // Lists only the entries of the directory. Its own name also begins with "hostdeck-selftest-"
  // but is not among them.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_NE(e.path().filename().string().rfind("hostdeck-selftest-", 0), 0u) << "left behind: " << e.path();
  }
}

TEST(ProcessModes, ServePrintsItsAddressAndRequiresLogin) {
  test::TempDir tmp("hostdeck-serve");
  test::writeFile(tmp.path() / "s.key", "k",
                  0600);  // an existing key: no first-run notice before the address
  test::ChildProcess p({hostdeck::test::hostdeckBinary(), "-serve", "-db", (tmp.path() / "s.db").string()}, tmp.path(),
                       "serve", {"HOME=" + tmp.path().string(), "HOSTDECK_SERVICE_URL=http://127.0.0.1:9"});
  std::string line = p.waitForFirstStdoutLine(10s);
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
  // The port is chosen at start, so it is read from the text after the last colon of the printed
  // address.
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  // Without a cookie the API refuses, while the page still loads so that a login can be shown.
  EXPECT_EQ(test::httpRequest("127.0.0.1", port, "GET", "/api/session").status, 401);
  EXPECT_EQ(test::httpRequest("127.0.0.1", port, "GET", "/").status, 200);
  ::kill(p.pid(), SIGTERM);
  // Waits at most 50 * 100 ms = 5 s for the process to end after SIGTERM.
  for (int i = 0; i < 50 && p.running(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.exitCode(), 0);
}

TEST(ProcessModes, UnknownFlagAndMissingWindow) {
  test::TempDir tmp("hostdeck-flags");
  std::vector<std::string> env{"HOME=" + tmp.path().string()};
  auto bad = test::runCommand({hostdeck::test::hostdeckBinary(), "-nope"}, env);
  // Wrong usage exits with 2, a failed start with 1.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.output.find("-selftest"), std::string::npos);  // the usage text lists the flags
  auto emptyKey = tmp.path() / "e.key";
  // The key file sits beside the database under the same base name. One that exists but is empty
  // must stop the start instead of being filled with a new key.
  test::writeFile(emptyKey, "");
  auto noKey = test::runCommand({hostdeck::test::hostdeckBinary(), "-db", (tmp.path() / "e.db").string()}, env);
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_NE(noKey.output.find("启动失败"), std::string::npos);
  EXPECT_NE(noKey.output.find("初始化失败：初始化加密失败: master key is required"), std::string::npos)
      << noKey.output;
  // w.db has no key file beside it, which is no error: the start gets as far as the window and
  // fails there.
  auto window = test::runCommand({hostdeck::test::hostdeckBinary(), "-db", (tmp.path() / "w.db").string()}, env);
  EXPECT_EQ(window.exitCode, 1);
  EXPECT_NE(window.output.find("无法创建窗口。"), std::string::npos) << window.output;
  // The data directory is made on every start, even when -db points elsewhere.
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".config/QELMAR-AI"));
}
