// Backups through whole applications: a document exported from one installation and imported into another
// with a different master key (every server still connects), merge and overwrite, the refusals, and an import
// that fails half-way leaving the database exactly as it was.
#include <cctype>
#include <map>
#include <sstream>

#include <SQLiteCpp/Statement.h>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "integration/app_fixture.h"

using namespace hostdeck;

namespace {

// A second installation of its own: its own data directory, database and master key.
struct Installation {
  test::TempDir dir{"hostdeck-backup-other"};
  std::unique_ptr<app::Bootstrap> boot;
  std::unique_ptr<app::Running> running;
  uint16_t port = 0;

  Installation() {
    auto b = app::New((dir.path() / "hostdeck.db").string());
    if (!b) throw std::runtime_error(b.error().message());
    boot = std::make_unique<app::Bootstrap>(std::move(*b));
    auto r = app::startServer(*boot, dir.path().string(), true, "127.0.0.1:0");
    if (!r) throw std::runtime_error(r.error().message());
    running = std::move(*r);
    port = static_cast<uint16_t>(std::stoi(running->baseURL.substr(running->baseURL.rfind(':') + 1)));
  }
  ~Installation() {
    running.reset();
    boot->Store->Close();
  }
  test::HttpResponse req(const std::string& method, const std::string& target, const std::string& body = {}) {
    // Desktop mode: the launch secret, as the window sends it.
    return test::httpRequest(
        "127.0.0.1", port, method, target, body,
        {{"Cookie", std::string(api::App::kLaunchCookie) + "=" + running->launchSecret}});
  }
};

std::string urlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Every row of every table the import touches, as text: equal dumps mean an unchanged database.
std::string dumpTables(store::Store& s) {
  std::ostringstream out;
  auto r = s.with([&](SQLite::Database& db) {
    for (const char* table : {"groups", "proxies", "servers", "quick_commands", "ai_providers", "ai_models",
                              "settings", "chat_sessions", "chat_messages"}) {
      SQLite::Statement q(db, std::string("SELECT * FROM ") + table + " ORDER BY 1");
      out << "[" << table << "]\n";
      while (q.executeStep()) {
        for (int i = 0; i < q.getColumnCount(); ++i) out << q.getColumn(i).getString() << "|";
        out << "\n";
      }
    }
    return 0;
  });
  EXPECT_TRUE(r);
  return out.str();
}

class BackupTest : public apptest::AppFixture {
 protected:
  void SetUp() override { start(true); }
  test::HttpResponse post(const std::string& path, const Json& body) {
    return req("POST", path, encodeJSON(body));
  }
  Json importDoc(const std::string& mode, const Json& data) {
    return Json{{"version", 1}, {"mode", mode}, {"data", data}};
  }

  // A small inventory: a group, a proxy-less server with its password, a quick command, a provider, a
  // setting, a conversation.
  void fill(const test::SshServer& ssh) {
    ASSERT_EQ(post("/api/groups", Json{{"name", "prod"}}).status, 200);
    int64_t group = json(req("GET", "/api/groups"))["groups"][0]["id"];
    auto srv = post("/api/servers", Json{{"name", "web"},
                                         {"group_id", group},
                                         {"host", ssh.host()},
                                         {"port", ssh.port()},
                                         {"username", ssh.user()},
                                         {"auth_type", "password"},
                                         {"password", ssh.password()}});
    ASSERT_EQ(srv.status, 200) << srv.body;
    ASSERT_EQ(
        post("/api/quick-commands",
             Json{{"name", "disk"}, {"command", "df -h"}, {"scope", "all"}, {"variables", Json::array()}})
            .status,
        200);
    ASSERT_EQ(
        post("/api/ai/providers", Json{{"name", "p1"},
                                       {"base_url", "http://127.0.0.1:9/v1"},
                                       {"api_key", "sk-secret-1"},
                                       {"models", Json::array({{{"name", "m1"}, {"temperature", 0.5}}})}})
            .status,
        200);
    ASSERT_EQ(req("PUT", "/api/settings", R"({"monitor_interval":"7"})").status, 200);
    auto chat = json(post("/api/ai/sessions", Json{{"title", "对话一"}}));
    ASSERT_EQ(post("/api/ai/sessions/" + std::to_string(chat["id"].get<int64_t>()) + "/messages",
                   Json{{"role", "user"}, {"content", R"({"text":"hi"})"}})
                  .status,
              200);
  }
};

}  // namespace

TEST_F(BackupTest, ARoundTripToAnotherMasterKeyKeepsEveryServerConnecting) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer ssh;
  fill(ssh);

  auto file = req("GET", "/api/backup/export-file?browser_prefs=" + urlEncode(R"({"theme":"light","a":1})"));
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(*file.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(file.header("Content-Disposition")->find("hostdeck-backup-"), std::string::npos);
  EXPECT_EQ(file.body.back(), '}');  // two-space indentation, no trailing line break
  EXPECT_NE(file.body.find("\n  \"data\": {"), std::string::npos);
  auto doc = json(file);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["browser_prefs"], (Json{{"theme", "light"}, {"a", 1}}));
  EXPECT_FALSE(doc.contains("decrypt_failed"));
  const auto& data = doc["data"];
  ASSERT_EQ(data["servers"].size(), 1u);
  EXPECT_EQ(data["servers"][0]["password"], ssh.password());  // in plain, for the other installation
  EXPECT_EQ(data["servers"][0]["group_name"], "prod");
  EXPECT_EQ(data["ai_providers"][0]["api_key"], "sk-secret-1");
  EXPECT_EQ(data["settings"]["monitor_interval"], "7");
  EXPECT_EQ(data["chat"][0]["messages"][0]["role"], "user");

  Installation other;
  ASSERT_NE(other.boot->Crypto.Encrypt("x")->substr(0, 8), "");  // a cipher of its own
  auto imported = other.req("POST", "/api/backup/import", encodeJSON(importDoc("merge", data)));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(json(imported)["stats"], (Json{{"groups", 1},
                                           {"servers", 1},
                                           {"proxies", 0},
                                           {"quick_commands", 1},
                                           {"providers", 1},
                                           {"models", 1},
                                           {"chats", 1},
                                           {"messages", 1}}));
  // The secrets were sealed with the other key: the stored text differs, and the server connects.
  auto servers = *other.boot->Store->ListServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(*other.boot->Crypto.Decrypt(servers[0].PasswordEnc), ssh.password());
  EXPECT_FALSE(boot_->Crypto.Decrypt(servers[0].PasswordEnc));
  auto test = other.req("POST", "/api/servers/" + std::to_string(servers[0].ID) + "/test");
  EXPECT_EQ(test.status, 200) << test.body;
  auto ran = other.req("POST", "/api/servers/" + std::to_string(servers[0].ID) + "/run-command",
                       R"({"command":"echo connected"})");
  EXPECT_EQ(parseJSON(ran.body).value_or(Json())["output"], "connected") << ran.body;
  auto providers = *other.boot->Store->ListAIProviders();
  EXPECT_EQ(*other.boot->Crypto.Decrypt(providers[0].APIKeyEnc), "sk-secret-1");
}

// The sealed file holds no secret in the clear, opens only with its passphrase (a wrong one changes
// nothing), and restores every server on an installation with another master key.
TEST_F(BackupTest, AnEncryptedFileTravelsSealedAndOpensOnlyWithItsPassphrase) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer ssh;
  fill(ssh);

  EXPECT_EQ(json(post("/api/backup/export-file", Json{{"passphrase", "short"}}))["error"],
            "备份密码至少 8 位");
  auto file = post("/api/backup/export-file",
                   Json{{"passphrase", "correct horse 电池"}, {"browser_prefs", {{"theme", "light"}}}});
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_NE(file.header("Content-Disposition")->find(".encrypted.json"), std::string::npos);
  EXPECT_EQ(*file.header("Cache-Control"), "no-store");
  for (const std::string& secret : {ssh.password(), std::string("sk-secret-1"), std::string("df -h")})
    EXPECT_EQ(file.body.find(secret), std::string::npos) << secret;
  auto sealed = json(file);
  EXPECT_EQ(sealed["format"], "hostdeck-encrypted-backup");
  EXPECT_EQ(sealed["encryption"]["kdf"], "scrypt");

  Installation other;
  const std::string before = dumpTables(*other.boot->Store);
  auto importSealed = [&](const Json& f, const std::string& passphrase) {
    return other.req("POST", "/api/backup/import",
                     encodeJSON(Json{{"mode", "merge"}, {"encrypted", f}, {"passphrase", passphrase}}));
  };
  EXPECT_EQ(json(importSealed(sealed, ""))["error"], "该备份已加密，请输入备份密码");
  EXPECT_EQ(json(importSealed(sealed, "correct horse 电"))["error"], "备份密码错误或文件已损坏");
  Json tampered = sealed;
  std::string c = tampered["ciphertext"];
  c[c.size() / 2] = c[c.size() / 2] == 'A' ? 'B' : 'A';
  tampered["ciphertext"] = c;
  EXPECT_EQ(json(importSealed(tampered, "correct horse 电池"))["error"], "备份密码错误或文件已损坏");
  // A file that asks for a key derivation costing gigabytes is refused without trying it.
  Json greedy = sealed;
  greedy["encryption"]["n"] = 1ull << 30;
  EXPECT_EQ(json(importSealed(greedy, "correct horse 电池"))["error"], "无效的备份文件");
  EXPECT_EQ(dumpTables(*other.boot->Store), before);

  auto imported = importSealed(sealed, "correct horse 电池");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(json(imported)["stats"]["servers"], 1);
  auto servers = *other.boot->Store->ListServers();
  ASSERT_EQ(servers.size(), 1u);
  auto ran = other.req("POST", "/api/servers/" + std::to_string(servers[0].ID) + "/run-command",
                       R"({"command":"echo connected"})");
  EXPECT_EQ(parseJSON(ran.body).value_or(Json())["output"], "connected") << ran.body;
}

TEST_F(BackupTest, MergeUpdatesWhatMatchesAndOverwriteEmptiesFirst) {
  ASSERT_EQ(post("/api/groups", Json{{"name", "prod"}}).status, 200);
  int64_t prod = json(req("GET", "/api/groups"))["groups"][0]["id"];
  auto server = [&](const std::string& name, std::optional<int64_t> group, const std::string& host) {
    Json j{{"name", name},   {"host", host}, {"port", 22}, {"username", "u"}, {"auth_type", "password"},
           {"password", "p"}};
    if (group) j["group_id"] = *group;
    ASSERT_EQ(post("/api/servers", j).status, 200);
  };
  server("web", prod, "old.example");
  server("web", std::nullopt, "loose.example");
  server("db", prod, "db.example");

  Json data{{"servers", Json::array({{{"name", "web"},
                                      {"group_name", "prod"},
                                      {"host", "new.example"},
                                      {"port", 0},
                                      {"username", "root"},
                                      {"auth_type", "key"},
                                      {"key", "KEY"}},
                                     {{"name", "web"},
                                      {"group_name", "staging"},
                                      {"host", "stage.example"},
                                      {"port", 2222},
                                      {"username", "root"},
                                      {"auth_type", "password"},
                                      {"password", "pw"}}})},
            {"quick_commands",
             Json::array({{{"name", "q"}, {"command", "a"}, {"scope", "all"}, {"terminal_enabled", true}},
                          {{"name", "q"}, {"command", "b"}, {"scope", "all"}, {"terminal_enabled", true}}})}};
  auto merged = post("/api/backup/import", importDoc("merge", data));
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(json(merged)["stats"]["servers"], 2);
  EXPECT_EQ(json(merged)["stats"]["groups"], 1);          // "staging", made for its server
  EXPECT_EQ(json(merged)["stats"]["quick_commands"], 1);  // the same name collapses to the last
  std::map<std::string, store::Server> byHost;
  auto servers = boot_->Store->ListServers();
  for (auto& s : *servers) byHost[s.Host] = s;
  EXPECT_EQ(byHost.size(), 4u);  // web/prod updated; loose web and db kept; web/staging added
  ASSERT_TRUE(byHost.count("new.example"));
  EXPECT_EQ(byHost["new.example"].Port, 22);
  EXPECT_EQ(byHost["new.example"].AuthType, "key");
  EXPECT_EQ(*boot_->Crypto.Decrypt(byHost["new.example"].KeyEnc), "KEY");
  EXPECT_EQ(byHost["new.example"].PasswordEnc, "");
  EXPECT_TRUE(byHost.count("loose.example") && byHost.count("db.example") && byHost.count("stage.example"));
  EXPECT_EQ((*boot_->Store->ListQuickCommands())[0].Command, "b");

  // Importing the same conversations twice appends them twice; overwrite empties first but keeps settings.
  ASSERT_EQ(req("PUT", "/api/settings", R"({"monitor_interval":"9"})").status, 200);
  auto over =
      post("/api/backup/import", importDoc("overwrite", Json{{"groups", Json::array({{{"name", "only"}}})}}));
  ASSERT_EQ(over.status, 200) << over.body;
  EXPECT_TRUE(boot_->Store->ListServers()->empty());
  EXPECT_TRUE(boot_->Store->ListQuickCommands()->empty());
  ASSERT_EQ(boot_->Store->ListGroups()->size(), 1u);
  EXPECT_EQ((*boot_->Store->ListGroups())[0].Name, "only");
  EXPECT_EQ(**boot_->Store->GetSetting("monitor_interval"), "9");
}

TEST_F(BackupTest, AnImportThatFailsHalfWayLeavesEverythingAsItWas) {
  ASSERT_EQ(post("/api/groups", Json{{"name", "prod"}}).status, 200);
  ASSERT_EQ(post("/api/servers", Json{{"name", "keep"}, {"host", "h"}, {"username", "u"}, {"password", "p"}})
                .status,
            200);
  std::string before = dumpTables(*boot_->Store);
  // Valid groups, proxies, servers, commands and providers first; then a server naming a proxy that exists
  // nowhere. Overwrite would have emptied the tables before that point.
  Json data{
      {"groups", Json::array({{{"name", "new-group"}}})},
      {"proxies", Json::array({{{"name", "px"}, {"type", "socks"}, {"host", "p.example"}, {"port", 1080}}})},
      {"servers", Json::array({{{"name", "a"}, {"host", "a"}, {"username", "u"}, {"auth_type", "password"}},
                               {{"name", "b"},
                                {"host", "b"},
                                {"username", "u"},
                                {"auth_type", "password"},
                                {"proxy_name", "nowhere"}}})},
      {"settings", {{"monitor_interval", "3"}}}};
  for (const char* mode : {"merge", "overwrite"}) {
    auto r = post("/api/backup/import", importDoc(mode, data));
    EXPECT_EQ(r.status, 500) << mode;
    EXPECT_EQ(json(r)["error"], "导入失败: 主机 b 引用的代理不存在: nowhere") << mode;
    EXPECT_EQ(dumpTables(*boot_->Store), before) << mode;
  }
}

TEST_F(BackupTest, RefusalsAndTheEmptyInstallation) {
  // An empty installation exports null sections and an empty settings object; importing it changes nothing.
  auto plain = json(req("GET", "/api/backup/export"));
  EXPECT_EQ(plain["version"], 1);
  EXPECT_EQ(plain["decrypt_failed"], 0);
  EXPECT_TRUE(plain["data"]["groups"].is_null());
  EXPECT_TRUE(plain["data"]["servers"].is_null());
  EXPECT_EQ(plain["data"]["settings"], Json::object());
  auto again = post("/api/backup/import", importDoc("merge", plain["data"]));
  ASSERT_EQ(again.status, 200);
  auto stats = json(again)["stats"];
  for (const auto& [k, v] : stats.items()) EXPECT_EQ(v, 0) << k;

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"version":2,"mode":"merge","data":{}})", 400, "不支持的备份文件版本"},
      {R"({"version":1,"mode":"replace","data":{}})", 400, "mode 必须是 merge 或 overwrite"},
      {R"({"version":1,"mode":"merge","data":{"settings":{"web_password_hash":"x"}}})", 400,
       "设置项 web_password_hash 不允许导入"},
      {R"({"version":1,"mode":"merge","data":{"settings":{"monitor_interval":5}}})", 400, "无效的备份文件"},
      {R"({"version":1,"mode":"merge","data":{"servers":[{"name":"a","host":"h","username":"u","auth_type":"x"}]}})",
       400, "主机 auth_type 只能是 password 或 key"},
      {R"({"version":1,"mode":"merge","data":{"proxies":[{"name":"p","host":"h","type":"SOCKS"}]}})", 400,
       "代理 type 只能是 socks 或 http"},
      {R"({"version":1,"mode":"merge","data":{"ai_providers":[{"name":"p","base_url":"u","models":[]}]}})",
       400, "AI 厂商至少需要一个模型"},
      {R"({"version":1,"mode":"merge","data":{"chat":[{"title":"t","messages":[{"role":"assistant","content":"x"}]}]}})",
       400, "聊天消息 role 只能是 user 或 ai"},
      {R"({"version":1,"mode":"merge","data":{"quick_commands":[{"name":"q","command":"c","scope":"all"}]}})",
       400, "快捷命令至少启用一种执行方式"},
      {R"({"version":1,"mode":"merge","data":{"groups":[{"name":"a"}]})", 400,
       "无效的备份文件"},  // cut short
  };
  for (const auto& c : cases) {
    auto r = req("POST", "/api/backup/import", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.body;
  }
  auto big = req("POST", "/api/backup/import", std::string(33554433, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(json(big)["error"], "备份文件过大（上限 32MB）");
  EXPECT_TRUE(boot_->Store->ListGroups()->empty());
}

TEST_F(BackupTest, SecretsThatNoLongerDecryptAreCountedAndLeftEmpty) {
  store::Server s;
  s.Name = "sealed-elsewhere";
  s.Host = "h";
  s.Username = "u";
  s.PasswordEnc = "not-a-sealed-value";
  ASSERT_TRUE(boot_->Store->CreateServer(s));
  store::Server empty = s;
  empty.Name = "no-secret";
  empty.PasswordEnc = "";
  ASSERT_TRUE(boot_->Store->CreateServer(empty));
  auto plain = json(req("GET", "/api/backup/export"));
  EXPECT_EQ(plain["decrypt_failed"], 2);
  EXPECT_EQ(plain["data"]["servers"][0]["password"], "");
  EXPECT_EQ(plain["data"]["servers"].size(), 2u);
}

TEST_F(BackupTest, JumpHostsTravelByGroupAndNameAndBadReferencesChangeNothing) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer ssh;
  ASSERT_EQ(post("/api/groups", Json{{"name", "edge"}}).status, 200);
  int64_t edge = json(req("GET", "/api/groups"))["groups"][0]["id"];
  auto server = [&](const std::string& name, Json group, Json jump) {
    auto r = post("/api/servers", Json{{"name", name},
                                       {"group_id", group},
                                       {"jump_server_id", jump},
                                       {"host", ssh.host()},
                                       {"port", ssh.port()},
                                       {"username", ssh.user()},
                                       {"auth_type", "password"},
                                       {"password", ssh.password()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["id"].get<int64_t>();
  };
  int64_t bastion = server("bastion", edge, nullptr);
  server("db", nullptr, bastion);

  auto data = json(req("GET", "/api/backup/export"))["data"];
  ASSERT_EQ(data["servers"].size(), 2u);
  EXPECT_FALSE(data["servers"][0].contains("jump_server_name"));  // nothing new for a direct server
  EXPECT_EQ(data["servers"][1]["jump_group_name"], "edge");
  EXPECT_EQ(data["servers"][1]["jump_server_name"], "bastion");

  // The reference is found again by group and name in the other installation, and connects there.
  Installation other;
  auto imported = other.req("POST", "/api/backup/import", encodeJSON(importDoc("merge", data)));
  ASSERT_EQ(imported.status, 200) << imported.body;
  auto servers = *other.boot->Store->ListServers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].Name, "db");
  EXPECT_EQ(servers[1].JumpServerID, std::optional<int64_t>(servers[0].ID));
  EXPECT_EQ(other.req("POST", "/api/servers/" + std::to_string(servers[1].ID) + "/test").body,
            "{\"ok\":true}\n");

  // A backup from before jump hosts still imports, and leaves the jump host in place.
  Json older = data;
  older["servers"][1].erase("jump_group_name");
  older["servers"][1].erase("jump_server_name");
  ASSERT_EQ(other.req("POST", "/api/backup/import", encodeJSON(importDoc("merge", older))).status, 200);
  EXPECT_EQ(other.boot->Store->GetServer(servers[1].ID)->JumpServerID, std::optional<int64_t>(servers[0].ID));

  // A reference to nothing, and a loop: refused, the database as it was.
  std::string before = dumpTables(*other.boot->Store);
  Json missing = data;
  missing["servers"][1]["jump_group_name"] = "";
  Json loop = data;
  loop["servers"][0]["jump_group_name"] = "";
  loop["servers"][0]["jump_server_name"] = "db";
  for (const auto& [doc, error] : {std::pair{missing, "导入失败: 主机 db 引用的跳板机不存在: bastion"},
                                   std::pair{loop, "导入失败: 主机 bastion 的跳板机形成循环或超过 8 级"}}) {
    auto r = other.req("POST", "/api/backup/import", encodeJSON(importDoc("merge", doc)));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(parseJSON(r.body).value_or(Json())["error"], error);
    EXPECT_EQ(dumpTables(*other.boot->Store), before);
  }
}
