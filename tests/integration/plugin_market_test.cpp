// The plugin market and publication through a whole application, against a scripted market service over
// HTTPS on an address that is neither local nor private (203.0.113.7, a documentation address in a network
// namespace of the test's own): browsing, installing and updating, hostile packages, the client's refusals,
// and a submission through its review states.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "integration/app_fixture.h"
#include "plugins/zip.h"
#include "support/zip_files.h"

using namespace hostdeck;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The same address goes into the certificate and the service's URL. They have to agree, or the
// client's check of the certificate against the host would fail.
constexpr const char* kAddress = "203.0.113.7";

// A package: entries (name, contents), made with the repository's own ZIP writer.
std::string package(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The writer takes names as they are, even ones that climb out of the folder, and the hostile
  // packages below depend on that. A failed step is recorded as a test failure and gives an empty
  // string.
  plugins::ZipWriter z;
  for (const auto& [name, data] : entries) EXPECT_TRUE(z.Add(name, data));
  auto out = z.Finish();
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

// Makes the metadata file of a package. Both market_id and version must equal those of the index
// entry, otherwise the install is refused; one of the hostile cases passes a different version
// here on purpose.
std::string pluginJSON(const std::string& marketID, const std::string& version,
                       const std::string& name = "Tool") {
  return encodeJSON(OrderedJson{
      {"market_id", marketID}, {"version", version}, {"id", "x"}, {"name", name}, {"description", "a tool"}});
}

// A package that installs: one top folder with metadata, a page that isn't blank and a script. The
// script contains the version, so two versions differ in more than the page.
std::string goodPackage(const std::string& marketID, const std::string& version, const std::string& page) {
  return package({{marketID + "/plugin.json", pluginJSON(marketID, version)},
                  {marketID + "/index.html", page},
                  {marketID + "/js/app.js", "// " + version}});
}

Json indexOf(std::vector<Json> entries) {
  return Json{{"schema_version", 1}, {"plugins", entries}};
}

// One index entry. The download is a path relative to the folder of the index: pkgs/a.zip is
// fetched from /market/pkgs/a.zip.
Json entry(const std::string& id, const std::string& version, const std::string& download) {
  return Json{{"market_id", id},
              {"name", "Tool " + id},
              {"description", "d"},
              {"version", version},
              {"download", download}};
}

// The certificate, the network namespace and the HTTPS service are made once for the suite, the
// application for each test. If the shared part can't be set up, service_ stays null and SetUp
// skips every test with the reason.
class PluginMarketTest : public apptest::AppFixture {
 protected:
  static void SetUpTestSuite() {
    if (!test::ScriptedHttpServer::skipReason().empty()) return;
    certs_ = new test::TempDir("hostdeck-market-ca");
    std::string cert = (certs_->path() / "cert.pem").string(), key = (certs_->path() / "key.pem").string();
    // Makes a self-signed certificate with an unencrypted key, valid for two days. The address has
    // to be in subjectAltName, as an IP entry, because clients match an IP host against that and
    // not against the common name.
    std::string cmd =
        std::string(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=market "
            "-addext subjectAltName=IP:") +
        kAddress + ",DNS:localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    try {
      // The order matters: the service listens on the address of the host object, so that must
      // exist first. The port is forwarded under the same number, which keeps the port in the
      // service's URL right on the other side.
      host_ = new test::GlobalHost(kAddress);
      service_ = new test::ScriptedHttpServer(
          test::ScriptedHttpServer::Tls{host_->hostAddress(), cert, key, kAddress});
      host_->forward(service_->tlsPort(), service_->tlsPort());
    } catch (const std::exception& e) {
      // Keeps the reason for the skip message, then clears whatever was already made. That also
      // leaves service_ null, which is the sign SetUp looks for.
      why_ = e.what();
      TearDownTestSuite();
    }
  }
  // Takes things down in reverse order: the service before the host whose address it uses. Each
  // pointer is set to null, because after a failed set-up this runs a second time at the end of
  // the suite.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete host_;
    host_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (auto why = test::ScriptedHttpServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    if (service_ == nullptr) GTEST_SKIP() << "no HTTPS market service on " << kAddress << ": " << why_;
    // The service outlives the single test, so it is reset to keep routes and recorded requests
    // from reaching the next one.
    service_->reset();
    // The address, like the certificate variable below, is set before the application starts, so
    // that it is in place from the first request on.
    serviceURL_ = service_->tlsURL();
    reqTimeout_ = std::chrono::seconds(60);
    ::setenv("HOSTDECK_SERVICE_CA", (certs_->path() / "cert.pem").c_str(), 1);
    start(true);
  }
  // The environment belongs to the whole process, so the variable has to go or later tests would
  // trust this certificate file. The base class's TearDown is overridden here and must be called
  // by hand.
  void TearDown() override {
    ::unsetenv("HOSTDECK_SERVICE_CA");
    AppFixture::TearDown();
  }
  void serveIndex(const Json& index) { service_->setRoute("GET", "/market/index.json", 200, index.dump()); }
  void serveFile(const std::string& path, const std::string& data) {
    service_->setRoute("GET", path, 200, data);
  }
  // The version is the one the user saw in the list. The application compares it with the current
  // index and refuses if they differ, so nobody installs something other than what was shown.
  test::HttpResponse install(const std::string& id, const std::string& version) {
    return req("POST", "/api/plugins/market/install",
               encodeJSON(Json{{"market_id", id}, {"version", version}}));
  }
  static std::string errorOf(const test::HttpResponse& r) { return json(r).value("error", ""); }
  fs::path pluginsDir() const { return dir_->path() / "plugins"; }
  // The plugins installed from the market with this id.
  std::vector<Json> installed(const std::string& marketID) {
    std::vector<Json> out;
    Json list = json(req("GET", "/api/plugins"));
    for (const auto& p : list["plugins"]) {
      if (p["market_id"] == marketID) out.push_back(p);
    }
    return out;
  }

  static test::TempDir* certs_;
  static test::GlobalHost* host_;
  static test::ScriptedHttpServer* service_;
  static std::string why_;
};
test::TempDir* PluginMarketTest::certs_ = nullptr;
test::GlobalHost* PluginMarketTest::host_ = nullptr;
test::ScriptedHttpServer* PluginMarketTest::service_ = nullptr;
std::string PluginMarketTest::why_;

}  // namespace

// Installs a plugin at 1.1.9, edits it locally, then offers 1.2.0 and updates. The update replaces
// the plugin's files as a whole but keeps what belongs to this installation: the id and the sort
// order.
TEST_F(PluginMarketTest, MarketListsInstallsAndUpdatesReplacingTheFilesButKeepingIdAndOrder) {
  EXPECT_EQ(json(req("GET", "/api/plugins/market/config"))["url"], service_->tlsURL() + "/market/index.json");
  EXPECT_EQ(errorOf(req("PUT", "/api/plugins/market/config", "{}")), "插件市场使用固定官方地址，不支持修改");

  serveIndex(indexOf({entry("tool", "1.1.9", "pkgs/tool-1.1.9.zip")}));
  serveFile("/market/pkgs/tool-1.1.9.zip", goodPackage("tool", "1.1.9", "<p>old</p>"));
  auto market = req("GET", "/api/plugins/market");
  ASSERT_EQ(market.status, 200) << market.body;
  Json e = json(market)["plugins"][0];
  // The relative path from the index comes back as a complete address, resolved against the folder
  // of the index.
  EXPECT_EQ(e["download"], service_->tlsURL() + "/market/pkgs/tool-1.1.9.zip");
  EXPECT_EQ(e["publisher_type"], "官方插件");
  EXPECT_EQ(e["update_available"], false);
  // A plugin that isn't installed has no installed_id at all, not an empty one, and there is no
  // update to offer for it.
  EXPECT_FALSE(e.contains("installed_id"));

  auto first = install("tool", "1.1.9");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = json(first)["id"];
  EXPECT_EQ(json(first)["version"], "1.1.9");
  // Edited locally: another order and a file of its own.
  ASSERT_EQ(req("PUT", "/api/plugins/" + id,
                encodeJSON(Json{{"name", "Tool"}, {"description", "a tool"}, {"sort_order", 7}}))
                .status,
            200);
  // This file is in neither package. It is here to show that an update removes it.
  ASSERT_EQ(req("PUT", "/api/plugins/" + id + "/file?path=local.txt", "mine").status, 200);

  serveIndex(indexOf({entry("tool", "1.2.0", "pkgs/tool-1.2.0.zip")}));
  serveFile("/market/pkgs/tool-1.2.0.zip", goodPackage("tool", "1.2.0", "<p>new</p>"));
  e = json(req("GET", "/api/plugins/market"))["plugins"][0];
  EXPECT_EQ(e["installed_id"], id);
  EXPECT_EQ(e["installed_version"], "1.1.9");
  EXPECT_EQ(e["update_available"], true);
  // The index now offers only 1.2.0, so a request for 1.1.9 comes from an outdated list. It is a
  // conflict, 409, and the installed copy stays as it is.
  EXPECT_EQ(install("tool", "1.1.9").status, 409);
  EXPECT_EQ(errorOf(install("tool", "1.1.9")), "市场版本已变化，请刷新后重试");
  EXPECT_EQ(errorOf(install("nothing", "1.0.0")), "市场中未找到该插件，请刷新清单");
  EXPECT_EQ(errorOf(req("POST", "/api/plugins/market/install", "{")), "无效的安装请求");

  auto update = install("tool", "1.2.0");
  ASSERT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(json(update)["id"], id);
  EXPECT_EQ(json(update)["sort_order"], 7);
  EXPECT_EQ(json(req("GET", "/api/plugins/" + id))["code"], "<p>new</p>");
  // Neither local.txt nor plugin.json is listed: the first went with the old files, and the
  // metadata file isn't shown as one of the plugin's own.
  EXPECT_EQ(json(req("GET", "/api/plugins/" + id + "/files"))["files"],
            Json::parse(R"(["index.html","js/app.js"])"));
  EXPECT_EQ(installed("tool").size(), 1u);

  // The installed version is already 1.2.0, and only a higher one counts as an update, so
  // repeating the install is refused.
  auto same = install("tool", "1.2.0");
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(errorOf(same), "只能更新到更高版本；当前版本无效时请先导出并删除旧插件");
  // Names that begin with a dot would be working folders of an install. After a finished update
  // and several refused ones none may remain.
  for (const auto& f : fs::directory_iterator(pluginsDir())) {
    EXPECT_FALSE(f.path().filename().string().starts_with(".")) << f.path();  // no staging left
  }
}

TEST_F(PluginMarketTest, HostilePackagesInstallNothing) {
  // 3 MiB is over the limit of 2 MB for one file but far below the 32 MB for the whole package, so
  // only the first can refuse it.
  std::string big(3 << 20, 'x');
  struct Case {
    std::string what, version;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  const std::string meta = pluginJSON("evil", "1.0.0");
  // Where a row adds one bad entry to good metadata and a good page, the refusal can come only
  // from that entry. CON is a reserved device name on Windows even with an extension, and A.js and
  // a.js would be one file on a file system that ignores case.
  std::vector<Case> cases = {
      {"two top folders",
       "1.0.0",
       {{"evil/plugin.json", meta}, {"evil/index.html", "x"}, {"other/a.js", "x"}},
       "插件包只能包含一个顶层目录"},
      {"a file at the top", "1.0.0", {{"plugin.json", meta}}, "插件包文件必须位于顶层插件目录内"},
      {"a device name",
       "1.0.0",
       {{"evil/plugin.json", meta}, {"evil/index.html", "x"}, {"evil/CON.txt", "x"}},
       "插件包路径不合法"},
      {"climbing out",
       "1.0.0",
       {{"evil/plugin.json", meta}, {"evil/index.html", "x"}, {"evil/../../x", "x"}},
       "插件包路径不合法"},
      {"a 3 MiB file",
       "1.0.0",
       {{"evil/plugin.json", meta}, {"evil/index.html", "x"}, {"evil/big.bin", big}},
       "插件包解压大小超限（单文件 2MB，总计 32MB）"},
      {"names differing in case",
       "1.0.0",
       {{"evil/plugin.json", meta}, {"evil/index.html", "x"}, {"evil/A.js", "x"}, {"evil/a.js", "x"}},
       "插件包包含重复路径"},
      {"another version inside",
       "1.0.0",
       {{"evil/plugin.json", pluginJSON("evil", "1.0.1")}, {"evil/index.html", "x"}},
       "插件包的 market_id 或 version 与清单不一致"},
      {"a blank page",
       "1.0.0",
       {{"evil/plugin.json", meta}, {"evil/index.html", "  \n"}},
       "插件缺少非空 index.html"},
      {"no metadata", "1.0.0", {{"evil/index.html", "x"}}, "插件缺少有效的 plugin.json"},
  };
  // Each round puts a new package behind the same address. Besides the message, the list is
  // checked, because a refusal must not leave a half-installed plugin.
  for (const auto& c : cases) {
    serveIndex(indexOf({entry("evil", c.version, "evil.zip")}));
    serveFile("/market/evil.zip", package(c.entries));
    auto r = install("evil", c.version);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.what;
    EXPECT_TRUE(installed("evil").empty()) << c.what;
  }

  // A link entry, which the program's own writer never makes.
  serveIndex(indexOf({entry("evil", "1.0.0", "evil.zip")}));
  // The third number is the Unix mode: 0100644 is a regular file, 0120777 a symbolic link whose
  // contents are its target. Unpacked as a link, it would point out of the plugin's folder at a
  // system file.
  serveFile("/market/evil.zip", test::zipWithModes({{"evil/plugin.json", meta, 0100644},
                                                    {"evil/index.html", "x", 0100644},
                                                    {"evil/passwd", "/etc/passwd", 0120777}}));
  EXPECT_EQ(errorOf(install("evil", "1.0.0")), "插件包不允许链接或特殊文件");
  EXPECT_TRUE(installed("evil").empty());
}

TEST_F(PluginMarketTest, BadIndexesAndUnreachableOrUnsafeServicesGiveTheirMessages) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string error;
  };
  // Each row is one answer of the service to the request for the index. The last body is one byte
  // over 2 MiB and all blanks; it must be stopped for its size, since as text it would get the
  // message for an invalid index.
  std::vector<Case> cases = {
      {"an absolute download", 200, indexOf({entry("a", "1.0.0", "https://elsewhere.example/a.zip")}).dump(),
       "插件下载地址必须是相对清单的包路径"},
      {"a download from the root", 200, indexOf({entry("a", "1.0.0", "/a.zip")}).dump(),
       "插件下载地址必须是相对清单的包路径"},
      {"a download with a query", 200, indexOf({entry("a", "1.0.0", "a.zip?x=1")}).dump(),
       "插件下载地址必须是相对清单的包路径"},
      {"a download climbing up", 200, indexOf({entry("a", "1.0.0", "pkgs/../../a.zip")}).dump(),
       "插件下载路径不能包含 .."},
      {"a repeated id", 200, indexOf({entry("a", "1.0.0", "a.zip"), entry("a", "1.0.1", "b.zip")}).dump(),
       "市场清单包含无效或重复的插件标识、名称或版本"},
      {"a version with v", 200, indexOf({entry("a", "v1.0.0", "a.zip")}).dump(),
       "市场清单包含无效或重复的插件标识、名称或版本"},
      {"schema 2", 200, R"({"schema_version":2,"plugins":[]})",
       "无效的市场清单：需要 schema_version=1 和 plugins 数组"},
      {"garbage", 200, "<html>not json</html>", "无效的市场清单：需要 schema_version=1 和 plugins 数组"},
      {"a server error", 500, "oops", "市场服务器返回 HTTP 500"},
      {"a redirect", 302, "", "市场服务器不允许重定向，请配置最终地址"},
      {"an index over 2 MiB", 200, std::string((2 << 20) + 1, ' '), "市场下载大小超过上限"},
  };
  for (const auto& c : cases) {
    // The Location header goes with every answer, but only the 302 makes it a redirect. The
    // refusal there shows that the client doesn't follow it.
    service_->setRoute("GET", "/market/index.json", c.status, c.body,
                       {{"Location", "https://elsewhere.example/"}});
    auto r = req("GET", "/api/plugins/market");
    // The fault lies with the service and not with the caller, so each of these is a 502; the
    // message tells them apart.
    EXPECT_EQ(r.status, 502) << c.what;
    EXPECT_EQ(errorOf(r), c.error) << c.what;
  }

  // The service address itself: this machine, plain HTTP, a name that does not resolve, a certificate not
  // trusted. The address is read at each request.
  std::string port = service_->tlsURL().substr(service_->tlsURL().rfind(':') + 1);
  struct Address {
    std::string url, error;
  };
  // The certificate also covers localhost, so that row can't be put down to a wrong name: the
  // address itself is refused. Names under .invalid are reserved and never resolve. The other rows
  // break the rules for the form of the address, by plain HTTP or by a user name.
  for (const auto& a : std::vector<Address>{
           {"https://localhost:" + port, "市场地址不能指向本机或内网"},
           {"https://127.0.0.1:" + port, "市场地址不能指向本机或内网"},
           {"https://10.0.0.1:" + port, "市场地址不能指向本机或内网"},
           {"http://" + std::string(kAddress) + ":" + port,
            "市场地址必须是完整 HTTPS 地址，且不能包含账号或片段"},
           {"https://user@" + std::string(kAddress) + ":" + port,
            "市场地址必须是完整 HTTPS 地址，且不能包含账号或片段"},
           {"https://market.invalid", "市场服务器无法解析"},
       }) {
    ::setenv("HOSTDECK_SERVICE_URL", a.url.c_str(), 1);
    // The same running application is asked each time, with only the variable changed in between.
    EXPECT_EQ(errorOf(req("GET", "/api/plugins/market")), a.error) << a.url;
  }
  ::setenv("HOSTDECK_SERVICE_URL", service_->tlsURL().c_str(), 1);
  ::setenv("HOSTDECK_SERVICE_CA", "/etc/ssl/certs/ca-certificates.crt", 1);
  // The right address again, but now with the system's certificate list, which doesn't contain the
  // self-signed one, so the connection fails when the certificate is checked.
  EXPECT_EQ(errorOf(req("GET", "/api/plugins/market")), "无法连接插件市场，请检查地址、证书及网络");
}

TEST_F(PluginMarketTest, ASubmissionGoesThroughItsStatesWithOneReceipt) {
  // The name has spaces around it on purpose; in the package's metadata it must appear trimmed.
  auto created = req("POST", "/api/plugins",
                     encodeJSON(Json{{"name", " My tool "}, {"description", "d"}, {"code", "<p>v1</p>"}}));
  std::string id = json(created)["id"];
  // The same route does two things: GET returns the state the application has stored, and POST
  // asks the service for the current one and stores the answer.
  auto publication = [&](const char* method) {
    return req(method, "/api/plugins/publication?plugin_id=" + id);
  };
  auto publish = [&](const std::string& market, const std::string& version, bool confirmed = true) {
    return req(
        "POST", "/api/plugins/publish",
        encodeJSON(
            Json{{"plugin_id", id}, {"market_id", market}, {"version", version}, {"confirmed", confirmed}}));
  };
  // Before the first submission nothing is stored, so the answer is a proposal: the plugin's own
  // id and version 1.0.0 as a draft.
  EXPECT_EQ(json(publication("GET")), (Json{{"market_id", id}, {"version", "1.0.0"}, {"status", "draft"}}));
  EXPECT_EQ(errorOf(req("GET", "/api/plugins/publication?plugin_id=plg-nothing")), "本地插件不存在");
  // One refusal for each condition: not confirmed, an id with capitals and an underscore, and a
  // version of two parts instead of three.
  EXPECT_EQ(publish("my-tool", "1.0.0", false).status, 400);
  EXPECT_EQ(publish("My_Tool", "1.0.0").status, 400);
  EXPECT_EQ(publish("my-tool", "1.0").status, 400);
  EXPECT_EQ(errorOf(publish("my-tool", "1.0.0", false)), "请确认发布须知，并填写有效的固定市场标识和版本号");

  service_->setRoute("POST", "/main/submit.php", 201,
                     R"({"submission_id":"s-1","market_id":"my-tool","version":"1.0.0","status":"pending"})");
  auto sent = publish("my-tool", "1.0.0");
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(
      json(sent),
      Json::parse(R"({"submission_id":"s-1","market_id":"my-tool","version":"1.0.0","status":"pending"})"));
  auto upload = service_->lastRequest("POST", "/main/submit.php");
  ASSERT_TRUE(upload);
  EXPECT_NE(upload->body.find("name=\"request_id\""), std::string::npos);
  EXPECT_NE(upload->body.find("filename=\"my-tool.zip\""), std::string::npos);
  // Cuts the archive out of the recorded body. It starts at the signature of the first ZIP entry
  // and ends before the last delimiter, which works only while the file is the last part of the
  // form.
  auto zipAt = upload->body.find("PK\x03\x04");
  ASSERT_NE(zipAt, std::string::npos);
  auto zip = plugins::ZipReader::Open(upload->body.substr(zipAt, upload->body.rfind("\r\n--") - zipAt));
  ASSERT_TRUE(zip) << zip.error().message();
  std::vector<std::string> names;
  for (const auto& e : zip->entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"my-tool/index.html", "my-tool/plugin.json"}));
  // Entry 1 is plugin.json by the order checked just above. The metadata uses the market id chosen
  // for publishing, not the local id.
  EXPECT_EQ(*zip->Read(1, 1 << 20),
            R"({"market_id":"my-tool","version":"1.0.0","name":"My tool","description":"d"})");
  // The status token is kept encrypted.
  const std::string tokenField = "name=\"status_token\"\r\n\r\n";
  // The searched text ends with the blank line that closes the headers of the part, so the value
  // begins right behind it. The next 64 characters are the token.
  auto tokenAt = upload->body.find(tokenField);
  ASSERT_NE(tokenAt, std::string::npos);
  std::string token = upload->body.substr(tokenAt + tokenField.size(), 64);
  auto stored = boot_->Store->GetSetting("plugin_publication:" + id);
  ASSERT_TRUE(stored && stored->has_value());
  // Looks for the token exactly as it was sent to the service; the stored setting must not contain
  // it in that form.
  EXPECT_EQ((*stored)->find(token), std::string::npos);

  EXPECT_EQ(errorOf(publish("my-tool", "1.0.1")), "已有稿件等待审核，请先查询审核状态");
  service_->setRoute(
      "POST", "/main/status.php", 200,
      R"({"submission_id":"s-1","market_id":"my-tool","version":"1.0.0","status":"approved"})");
  auto approved = publication("POST");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(json(approved)["status"], "approved");
  // The status query has to send the token of the upload, so the application must be able to get
  // it back from what it stored.
  EXPECT_EQ(
      parseJSON(service_->lastRequest("POST", "/main/status.php")->body).value_or(Json())["status_token"],
      token);
  EXPECT_EQ(json(publication("GET"))["status"], "approved");
  // After an approval the next submission needs a version above 1.0.0, and the market id can no
  // longer change.
  EXPECT_EQ(errorOf(publish("my-tool", "1.0.0")), "更新投稿需要更高的版本号");
  EXPECT_EQ(errorOf(publish("other-id", "1.0.1")), "投稿市场标识已固定，不能修改");

  // An upload that got no receipt: only the same package may go again, with the same credentials.
  service_->setRoute("POST", "/main/submit.php", 503, "busy");
  EXPECT_EQ(publish("my-tool", "1.0.1").status, 502);
  // After a 503 nobody knows whether the service kept the package, so the state is "unknown" and
  // not "failed". That decides what may be sent next.
  EXPECT_EQ(json(publication("GET"))["status"], "unknown");
  auto firstTry = service_->lastRequest("POST", "/main/submit.php")->body;
  ASSERT_EQ(req("PUT", "/api/plugins/" + id,
                encodeJSON(Json{{"name", "My tool"}, {"description", "d"}, {"code", "<p>v2</p>"}}))
                .status,
            200);
  // The page is now v2, so the package differs from the one in doubt. It is refused until the old
  // one has its receipt.
  EXPECT_EQ(errorOf(publish("my-tool", "1.0.1")),
            "上次投稿结果尚未确认，请恢复原稿重试以取得回执，再提交修改");
  // Back to v1, which makes the package the same as in the first try and allows the retry.
  ASSERT_EQ(req("PUT", "/api/plugins/" + id,
                encodeJSON(Json{{"name", "My tool"}, {"description", "d"}, {"code", "<p>v1</p>"}}))
                .status,
            200);
  service_->setRoute("POST", "/main/submit.php", 201,
                     R"({"submission_id":"s-2","market_id":"my-tool","version":"1.0.1","status":"pending"})");
  EXPECT_EQ(publish("my-tool", "1.0.1").status, 201);
  auto retried = service_->lastRequest("POST", "/main/submit.php")->body;
  // Keeps the part of the body before the file, where the request id and the status token stand.
  auto credentials = [](const std::string& body) { return body.substr(0, body.find("name=\"file\"")); };
  // Drops the lines that start with two dashes. These are the delimiters, and their boundary may
  // differ from one request to the next although the fields are the same.
  auto boundaryFree = [](std::string s) {
    std::string out;
    for (const auto& line : split(s, '\n')) {
      if (!line.starts_with("--")) out += line + "\n";
    }
    return out;
  };
  // With the same credentials the service can recognise the second upload as a repeat of the
  // first.
  EXPECT_EQ(boundaryFree(credentials(retried)), boundaryFree(credentials(firstTry)));

  // A refusal of the service is kept as "failed" with its words.
  service_->setRoute(
      "POST", "/main/status.php", 200,
      R"({"submission_id":"s-2","market_id":"my-tool","version":"1.0.1","status":"rejected","message":"图标缺失"})");
  EXPECT_EQ(json(publication("POST"))["message"], "图标缺失");
  service_->setRoute("POST", "/main/submit.php", 400, R"({"error":"包结构不对"})");
  // Here the service did answer, with a clear refusal, so the state becomes "failed" and its own
  // words reach the user. Unlike "unknown", this doesn't block a new version, as the 1.0.3 below
  // shows.
  auto refused = publish("my-tool", "1.0.2");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(errorOf(refused), "包结构不对");
  EXPECT_EQ(json(publication("GET"))["status"], "failed");

  // One submission at a time: a second is refused while the first waits for the service.
  service_->setRoute("POST", "/main/submit.php", 201,
                     R"({"submission_id":"s-3","market_id":"my-tool","version":"1.0.3","status":"pending"})",
                     {}, 1500);
  test::HttpResponse slow;
  std::thread first([&] { slow = publish("my-tool", "1.0.3"); });
  // The service holds its answer for 1500 ms. After 500 ms the first request should be well under
  // way, with about a second left for the two calls that must be refused.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(errorOf(publish("my-tool", "1.0.3")), "正在处理投稿，请稍后重试");
  // Even reading the state is refused during a submission, with a 409.
  EXPECT_EQ(publication("GET").status, 409);
  // The thread writes to slow, so its status may be read only after the join.
  first.join();
  EXPECT_EQ(slow.status, 201);
}
