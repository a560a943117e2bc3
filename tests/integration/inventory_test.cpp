// Groups, servers and proxies over the API, and the connection test against the real OpenSSH server.
#include <gtest/gtest.h>

#include "integration/app_fixture.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

class InventoryTest : public apptest::AppFixture {
 protected:
  void SetUp() override { start(true); }
  int64_t createServer(const std::string& body) {
    auto r = req("POST", "/api/servers", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["id"];
  }
};

}  // namespace

TEST_F(InventoryTest, Groups) {
  EXPECT_EQ(req("GET", "/api/groups").body, "{\"groups\":[]}\n");
  EXPECT_EQ(json(req("POST", "/api/groups", R"({"name":""})"))["error"], "name is required");
  EXPECT_EQ(json(req("POST", "/api/groups", "garbage"))["error"], "name is required");
  auto g = req("POST", "/api/groups", R"({"name":" web "})");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(json(g)["name"], " web ");  // taken as sent
  int64_t id = json(g)["id"];
  EXPECT_EQ(req("POST", "/api/groups", R"({"name":" web "})").status, 500);  // duplicate
  std::string path = "/api/groups/" + std::to_string(id);
  EXPECT_EQ(req("PUT", path, R"({"name":" web "})").body, "{\"ok\":true}\n");  // its own name again
  ASSERT_EQ(req("POST", "/api/groups", R"({"name":"db"})").status, 200);
  EXPECT_EQ(json(req("PUT", path, R"({"name":"db"})"))["error"], "group not found");  // duplicate
  EXPECT_EQ(json(req("PUT", path + "/", R"({"name":"x"})"))["error"], "invalid id");
  EXPECT_EQ(json(req("PUT", "/api/groups/999", R"({"name":"x"})"))["error"], "group not found");
  EXPECT_EQ(req("PATCH", path).status, 405);

  int64_t srv =
      createServer(R"({"name":"a","host":"h","username":"u","group_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(req("DELETE", path).body, "{\"ok\":true}\n");
  EXPECT_EQ(json(req("GET", "/api/servers/" + std::to_string(srv)))["group_id"], nullptr);
  EXPECT_EQ(json(req("DELETE", path))["error"], "group not found");
  // A group that does not exist is refused by the store.
  EXPECT_EQ(req("POST", "/api/servers", R"({"name":"a","host":"h","username":"u","group_id":4242})").status,
            500);
}

TEST_F(InventoryTest, ServersNeverShowSecrets) {
  EXPECT_EQ(req("GET", "/api/servers").body, "{\"servers\":[]}\n");
  EXPECT_EQ(json(req("POST", "/api/servers", R"({"name":"a","host":"","username":"u"})"))["error"],
            "name/host/username are required");
  EXPECT_EQ(json(req("POST", "/api/servers", R"({"port":"22"})"))["error"], "invalid JSON");
  EXPECT_EQ(
      json(req("POST", "/api/servers", R"({"name":"a","host":"h","username":"u","proxy_id":77})"))["error"],
      "代理不存在");
  auto created = req(
      "POST", "/api/servers",
      R"({"name":"web","host":"10.0.0.1","port":0,"username":"root","auth_type":"password","password":"hunter2"})");
  ASSERT_EQ(created.status, 200);
  auto j = json(created);
  EXPECT_EQ(j["port"], 22);
  for (const char* secret : {"password", "password_enc", "key", "key_enc"})
    EXPECT_FALSE(j.contains(secret)) << secret;
  EXPECT_EQ(created.body.find("hunter2"), std::string::npos);
  int64_t id = j["id"];
  std::string path = "/api/servers/" + std::to_string(id);
  auto got = req("GET", path);
  EXPECT_EQ(got.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(got.body.find("_enc"), std::string::npos);
  auto stored = boot_->Store->GetServer(id);
  EXPECT_EQ(*boot_->Crypto.Decrypt(stored->PasswordEnc), "hunter2");  // encrypted at rest

  EXPECT_EQ(json(req("GET", "/api/servers/x/test"))["error"], "invalid id");
  EXPECT_EQ(json(req("GET", "/api/servers/"))["error"], "invalid id");
  EXPECT_EQ(json(req("GET", "/api/servers/999"))["error"], "server not found");
  EXPECT_EQ(json(req("DELETE", path + "/monitor/other"))["error"], "not found");  // deletes nothing
  EXPECT_EQ(req("GET", path).status, 200);
  EXPECT_EQ(json(req("GET", path + "/processes/abc"))["error"], "invalid pid");
  EXPECT_EQ(json(req("GET", path + "//crontab/0/"))["error"], "invalid line index");  // empty pieces dropped
  EXPECT_EQ(json(req("PUT", path + "/disks"))["error"], "method not allowed");  // routed to its handler
  EXPECT_EQ(req("DELETE", path).body, "{\"ok\":true}\n");
  EXPECT_EQ(json(req("DELETE", path))["error"], "server not found");
}

TEST_F(InventoryTest, Proxies) {
  EXPECT_EQ(req("GET", "/api/proxies").body, "{\"proxies\":[]}\n");
  EXPECT_EQ(json(req("POST", "/api/proxies", R"({"name":" ","host":"h","type":"socks"})"))["error"],
            "名称和主机不能为空");
  EXPECT_EQ(json(req("POST", "/api/proxies", R"({"name":"p","host":"h","type":"https"})"))["error"],
            "类型只能是 socks 或 http");
  auto p =
      req("POST", "/api/proxies", R"({"name":" p1 ","host":" 127.0.0.1 ","type":" SOCKS ","password":"pw"})");
  ASSERT_EQ(p.status, 200) << p.body;
  auto j = json(p);
  EXPECT_EQ(j["type"], "socks");
  EXPECT_EQ(j["name"], "p1");
  EXPECT_EQ(j["port"], 1080);
  EXPECT_EQ(p.body.find("pw\""), std::string::npos);
  int64_t id = j["id"];
  std::string path = "/api/proxies/" + std::to_string(id);
  std::string before = boot_->Store->GetProxy(id)->PasswordEnc;
  ASSERT_EQ(req("PUT", path, R"({"name":"p1","host":"127.0.0.2","type":"http","port":3128})").status, 200);
  auto after = *boot_->Store->GetProxy(id);
  EXPECT_EQ(after.PasswordEnc, before);  // an empty password keeps the stored one
  EXPECT_EQ(after.Type, "http");
  EXPECT_EQ(json(req("PUT", path, R"({"name":"","host":"h","type":"http"})"))["error"], "名称和主机不能为空");
  EXPECT_EQ(json(req("PUT", "/api/proxies/555", R"({"name":"a","host":"h","type":"http"})"))["error"],
            "proxy not found");
  EXPECT_EQ(json(req("DELETE", "/api/proxies/"))["error"], "invalid id");
  EXPECT_EQ(req("POST", "/api/proxies", R"({"name":"p1","host":"h","type":"http"})").status,
            500);  // duplicate name

  int64_t srv =
      createServer(R"({"name":"a","host":"h","username":"u","proxy_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(req("DELETE", path).body, "{\"ok\":true}\n");
  EXPECT_EQ(json(req("GET", "/api/servers/" + std::to_string(srv)))["proxy_id"], nullptr);
  EXPECT_EQ(json(req("DELETE", path))["error"], "proxy not found");
}

TEST_F(InventoryTest, ConnectionTestAgainstTheRealServer) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer server;
  std::string base = R"({"name":"rig","host":")" + server.host() + R"(","port":)" +
                     std::to_string(server.port()) + R"(,"username":")" + server.user() +
                     R"(","auth_type":"password","password":")" + server.password() + "\"}";
  int64_t id = createServer(base);
  std::string path = "/api/servers/" + std::to_string(id);
  EXPECT_EQ(req("POST", path + "/test").body, "{\"ok\":true}\n");

  // An update with no secret keeps the stored one: the test still works.
  std::string noSecret = R"({"name":"rig2","host":")" + server.host() + R"(","port":)" +
                         std::to_string(server.port()) + R"(,"username":")" + server.user() +
                         R"(","auth_type":"password","password":"","key":""})";
  ASSERT_EQ(req("PUT", path, noSecret).status, 200);
  EXPECT_EQ(req("GET", path + "/test").body, "{\"ok\":true}\n");

  // Switching to a key without giving one keeps the password but leaves no usable key.
  std::string toKey = noSecret;
  toKey.replace(toKey.find("\"auth_type\":\"password\""), 22, "\"auth_type\":\"key\"");
  ASSERT_EQ(req("PUT", path, toKey).status, 200);
  auto noKey = req("GET", path + "/test");
  EXPECT_EQ(noKey.status, 400);
  EXPECT_EQ(json(noKey)["error"], "ciphertext too short");

  // A real key, then a wrong password on another server: the failure comes back inside a 200.
  std::string withKey = R"({"name":"rig3","host":")" + server.host() + R"(","port":)" +
                        std::to_string(server.port()) + R"(,"username":")" + server.user() +
                        R"(","auth_type":"key","key":)" +
                        encodeJSON(Json(test::readFile(server.ed25519KeyPath()))) + "}";
  ASSERT_EQ(req("PUT", path, withKey).status, 200);
  EXPECT_EQ(req("GET", path + "/test").body, "{\"ok\":true}\n");
  std::string wrong = base;
  wrong.replace(wrong.find(server.user()), server.user().size(), "nobody-here");
  int64_t bad = createServer(wrong);
  auto failed = req("GET", "/api/servers/" + std::to_string(bad) + "/test");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "{\"error\":\"连接失败: 验证失败\",\"ok\":false}\n");

  // The password changed to a wrong one while the right one's connection is still pooled: the test logs in
  // anew with what is stored now, and fails, instead of borrowing the live connection.
  std::string wrongPassword = base;
  wrongPassword.replace(wrongPassword.find(server.password()), server.password().size(), "not-the-password");
  int64_t twin = createServer(base);
  std::string twinPath = "/api/servers/" + std::to_string(twin);
  EXPECT_EQ(req("POST", twinPath + "/test").body, "{\"ok\":true}\n");
  ASSERT_EQ(req("PUT", twinPath, wrongPassword).status, 200);
  EXPECT_EQ(req("POST", twinPath + "/test").body, "{\"error\":\"连接失败: 验证失败\",\"ok\":false}\n");
  ASSERT_EQ(req("PUT", twinPath, base).status, 200);
  EXPECT_EQ(req("POST", twinPath + "/test").body, "{\"ok\":true}\n");
}
