// Groups, servers and proxies over the API, and the connection test against the real OpenSSH server.
#include <gtest/gtest.h>

#include "integration/app_fixture.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

// Drives the group, server, proxy, known-host and SSH-config endpoints with HTTP requests and
// checks the replies, looking into the store directly where a reply must not show a secret. Each
// test gets its own started app, and data moves through it by id: a create call returns the id,
// later paths are built from it, and deletes are checked by reading back the record that pointed
// at the deleted one. The tests that log in over SSH start their own test servers and are skipped
// when those cannot run. Their steps build on each other, so a password or key broken on purpose
// is put right before the next step.
class InventoryTest : public apptest::AppFixture {
 protected:
  void SetUp() override { start(true); }
  // A refused body is reported here together with the reply, but EXPECT does not end the test:
  // gtest's ASSERT macros cannot be used in a function that returns a value.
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
  // A body that does not parse is answered like a blank name, whereas the server endpoint answers
  // "invalid JSON".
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
  // The trailing slash makes the id unreadable here. Server paths differ: they drop empty pieces,
  // as the //crontab/0/ request in the next test shows.
  EXPECT_EQ(json(req("PUT", path + "/", R"({"name":"x"})"))["error"], "invalid id");
  EXPECT_EQ(json(req("PUT", "/api/groups/999", R"({"name":"x"})"))["error"], "group not found");
  EXPECT_EQ(req("PATCH", path).status, 405);

  // This server exists only to point at the group. Deleting the group must clear the reference and
  // leave the server in place.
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
  // A port sent as a string is not converted: one field of the wrong type refuses the whole body.
  EXPECT_EQ(json(req("POST", "/api/servers", R"({"port":"22"})"))["error"], "invalid JSON");
  // An unknown proxy is refused with its own message, unlike an unknown group, which ends in the
  // 500 checked at the end of the previous test.
  EXPECT_EQ(
      json(req("POST", "/api/servers", R"({"name":"a","host":"h","username":"u","proxy_id":77})"))["error"],
      "代理不存在");
  auto created = req(
      "POST", "/api/servers",
      R"({"name":"web","host":"10.0.0.1","port":0,"username":"root","auth_type":"password","password":"hunter2"})");
  ASSERT_EQ(created.status, 200);
  auto j = json(created);
  // The request sent port 0, which stands for "not given" and is saved as the SSH default.
  EXPECT_EQ(j["port"], 22);
  // The fields must be absent, not merely blank, so the check is on the key and not on its value.
  for (const char* secret : {"password", "password_enc", "key", "key_enc"})
    EXPECT_FALSE(j.contains(secret)) << secret;
  // Searching the whole reply also catches the password if it turns up under a name the loop above
  // does not list.
  EXPECT_EQ(created.body.find("hunter2"), std::string::npos);
  int64_t id = j["id"];
  std::string path = "/api/servers/" + std::to_string(id);
  auto got = req("GET", path);
  EXPECT_EQ(got.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(got.body.find("_enc"), std::string::npos);
  // The API gives no way to see the saved password, so the record is read from the store and
  // decrypted with the app's own key.
  auto stored = boot_->Store->GetServer(id);
  EXPECT_EQ(*boot_->Crypto.Decrypt(stored->PasswordEnc), "hunter2");  // encrypted at rest

  EXPECT_EQ(json(req("GET", "/api/servers/x/test"))["error"], "invalid id");
  EXPECT_EQ(json(req("GET", "/api/servers/"))["error"], "invalid id");
  EXPECT_EQ(json(req("GET", "/api/servers/999"))["error"], "server not found");
  EXPECT_EQ(json(req("DELETE", path + "/monitor/other"))["error"], "not found");  // deletes nothing
  // The server still being there proves that the unknown path below it was not taken for a delete
  // of the server itself.
  EXPECT_EQ(req("GET", path).status, 200);
  EXPECT_EQ(json(req("GET", path + "/processes/abc"))["error"], "invalid pid");
  EXPECT_EQ(json(req("GET", path + "//crontab/0/"))["error"], "invalid line index");  // empty pieces dropped
  // "method not allowed" instead of "not found" shows that the path is known and that only the
  // method was refused.
  EXPECT_EQ(json(req("PUT", path + "/disks"))["error"], "method not allowed");        // routed to its handler
  EXPECT_EQ(req("DELETE", path).body, "{\"ok\":true}\n");
  EXPECT_EQ(json(req("DELETE", path))["error"], "server not found");
}

TEST_F(InventoryTest, Proxies) {
  EXPECT_EQ(req("GET", "/api/proxies").body, "{\"proxies\":[]}\n");
  // A name of one space counts as empty because proxy fields are trimmed. Group names are not, so
  // " web " kept its spaces there.
  EXPECT_EQ(json(req("POST", "/api/proxies", R"({"name":" ","host":"h","type":"socks"})"))["error"],
            "名称和主机不能为空");
  EXPECT_EQ(json(req("POST", "/api/proxies", R"({"name":"p","host":"h","type":"https"})"))["error"],
            "类型只能是 socks 或 http");
  // Name, host and type are sent with spaces around them and the type in capitals, and no port is
  // sent. The checks below expect "p1", "socks" and the default port 1080.
  auto p =
      req("POST", "/api/proxies", R"({"name":" p1 ","host":" 127.0.0.1 ","type":" SOCKS ","password":"pw"})");
  ASSERT_EQ(p.status, 200) << p.body;
  auto j = json(p);
  EXPECT_EQ(j["type"], "socks");
  EXPECT_EQ(j["name"], "p1");
  EXPECT_EQ(j["port"], 1080);
  // The closing quote is part of the search, so it matches a JSON value that ends in the password.
  EXPECT_EQ(p.body.find("pw\""), std::string::npos);
  int64_t id = j["id"];
  std::string path = "/api/proxies/" + std::to_string(id);
  // The encrypted text is kept from before the update, so the comparison below shows that the
  // stored value itself was left alone.
  std::string before = boot_->Store->GetProxy(id)->PasswordEnc;
  // This body has no password field at all, while host, type and port all change.
  ASSERT_EQ(req("PUT", path, R"({"name":"p1","host":"127.0.0.2","type":"http","port":3128})").status, 200);
  auto after = *boot_->Store->GetProxy(id);
  EXPECT_EQ(after.PasswordEnc, before);  // an empty password keeps the stored one
  EXPECT_EQ(after.Type, "http");
  // An update goes through the same check for blank fields as a create.
  EXPECT_EQ(json(req("PUT", path, R"({"name":"","host":"h","type":"http"})"))["error"], "名称和主机不能为空");
  EXPECT_EQ(json(req("PUT", "/api/proxies/555", R"({"name":"a","host":"h","type":"http"})"))["error"],
            "proxy not found");
  EXPECT_EQ(json(req("DELETE", "/api/proxies/"))["error"], "invalid id");
  EXPECT_EQ(req("POST", "/api/proxies", R"({"name":"p1","host":"h","type":"http"})").status,
            500);  // duplicate name

  // As with groups, deleting a proxy that is in use succeeds and sets the server's reference to
  // null.
  int64_t srv =
      createServer(R"({"name":"a","host":"h","username":"u","proxy_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(req("DELETE", path).body, "{\"ok\":true}\n");
  EXPECT_EQ(json(req("GET", "/api/servers/" + std::to_string(srv)))["proxy_id"], nullptr);
  EXPECT_EQ(json(req("DELETE", path))["error"], "proxy not found");
}

TEST_F(InventoryTest, ConnectionTestAgainstTheRealServer) {
  // An empty reason means the SSH server can run. GTEST_SKIP returns from the test body, so
  // nothing below it is reached.
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer server;
  // The body is pasted together as text, so host, user and password must not need JSON escaping.
  // The wrong-login cases below are made from it by replacing one value.
  std::string base = R"({"name":"rig","host":")" + server.host() + R"(","port":)" +
                     std::to_string(server.port()) + R"(,"username":")" + server.user() +
                     R"(","auth_type":"password","password":")" + server.password() + "\"}";
  int64_t id = createServer(base);
  std::string path = "/api/servers/" + std::to_string(id);
  // The test endpoint takes POST as well as GET; both are used in this test.
  EXPECT_EQ(req("POST", path + "/test").body, "{\"ok\":true}\n");

  // An update with no secret keeps the stored one: the test still works.
  std::string noSecret = R"({"name":"rig2","host":")" + server.host() + R"(","port":)" +
                         std::to_string(server.port()) + R"(,"username":")" + server.user() +
                         R"(","auth_type":"password","password":"","key":""})";
  ASSERT_EQ(req("PUT", path, noSecret).status, 200);
  EXPECT_EQ(req("GET", path + "/test").body, "{\"ok\":true}\n");

  // Switching to a key without giving one keeps the password but leaves no usable key.
  std::string toKey = noSecret;
  // 22 is the length of "auth_type":"password" with its quotes: 11 for the name, 1 for the colon,
  // 10 for the value. If the text were not found, replace() would throw std::out_of_range.
  toKey.replace(toKey.find("\"auth_type\":\"password\""), 22, "\"auth_type\":\"key\"");
  ASSERT_EQ(req("PUT", path, toKey).status, 200);
  auto noKey = req("GET", path + "/test");
  // With no key to decrypt there is nothing to log in with, so this is a 400. A login the server
  // refuses comes back as a 200 with ok set to false, as shown below.
  EXPECT_EQ(noKey.status, 400);
  EXPECT_EQ(json(noKey)["error"], "ciphertext too short");

  // A real key, then a wrong password on another server: the failure comes back inside a 200.
  std::string withKey = R"({"name":"rig3","host":")" + server.host() + R"(","port":)" +
                        std::to_string(server.port()) + R"(,"username":")" + server.user() +
                        R"(","auth_type":"key","key":)" +
                        encodeJSON(Json(test::readFile(server.ed25519KeyPath()))) + "}";
  // The key's text has line breaks, so it went through encodeJSON, which also adds the quotes; the
  // other values are pasted in as they are.
  ASSERT_EQ(req("PUT", path, withKey).status, 200);
  EXPECT_EQ(req("GET", path + "/test").body, "{\"ok\":true}\n");
  std::string wrong = base;
  // find() takes the first match, so the user's name must not occur earlier in the body, for
  // instance inside the host or a field name.
  wrong.replace(wrong.find(server.user()), server.user().size(), "nobody-here");
  int64_t bad = createServer(wrong);
  auto failed = req("GET", "/api/servers/" + std::to_string(bad) + "/test");
  EXPECT_EQ(failed.status, 200);
  // The refused login is named with its user and server.
  EXPECT_EQ(json(failed)["ok"], false);
  EXPECT_EQ(json(failed)["error"], "连接失败: 验证失败: " + server.host() + ":" + std::to_string(server.port()) +
                                       " 拒绝了用户 nobody-here 的密码登录");

  // The password changed to a wrong one while the right one's connection is still pooled: the test logs in
  // anew with what is stored now, and fails, instead of borrowing the live connection.
  std::string wrongPassword = base;
  wrongPassword.replace(wrongPassword.find(server.password()), server.password().size(), "not-the-password");
  // The server made from the wrong-user body is also called "rig", so this create shows that
  // server names may repeat, unlike group and proxy names.
  int64_t twin = createServer(base);
  std::string twinPath = "/api/servers/" + std::to_string(twin);
  EXPECT_EQ(req("POST", twinPath + "/test").body, "{\"ok\":true}\n");
  ASSERT_EQ(req("PUT", twinPath, wrongPassword).status, 200);
  // rfind with position 0 can match only at the very start, so this is a prefix check; the rest of
  // the message is left open.
  EXPECT_EQ(json(req("POST", twinPath + "/test"))["error"].get<std::string>().rfind("连接失败: 验证失败: ", 0), 0u);
  // Saving the right password again must be enough for the next test to pass: the failed login
  // leaves nothing behind that blocks it.
  ASSERT_EQ(req("PUT", twinPath, base).status, 200);
  EXPECT_EQ(req("POST", twinPath + "/test").body, "{\"ok\":true}\n");
}

TEST_F(InventoryTest, ServersReachedThroughJumpHosts) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer bastionServer, innerServer;
  auto body = [](const std::string& name, const test::SshServer& s, const std::string& password,
                 std::optional<int64_t> jump, std::optional<int64_t> proxy = std::nullopt) {
    Json j{{"name", name},         {"host", s.host()},        {"port", s.port()},
           {"username", s.user()}, {"auth_type", "password"}, {"password", password}};
    // Without a jump host an explicit null is sent, which on an update clears the saved one. The
    // last update of this test relies on that to detach inner.
    j["jump_server_id"] = jump ? Json(*jump) : Json();
    j["proxy_id"] = proxy ? Json(*proxy) : Json();
    return encodeJSON(j);
  };
  int64_t bastion = createServer(body("bastion", bastionServer, bastionServer.password(), std::nullopt));
  // Two separate SSH servers run here, and inner's record names the bastion's id, so reaching
  // inner takes two logins.
  int64_t inner = createServer(body("inner", innerServer, innerServer.password(), bastion));
  std::string innerPath = "/api/servers/" + std::to_string(inner);
  EXPECT_EQ(json(req("GET", innerPath))["jump_server_id"], bastion);
  EXPECT_EQ(req("POST", innerPath + "/test").body, "{\"ok\":true}\n");
  // The file manager's own connection goes through the jump host too.
  auto listing = req("GET", "/api/sftp/" + std::to_string(inner) + "/list?path=/");
  EXPECT_EQ(listing.status, 200) << listing.body;

  // The failing hop is named.
  std::string bastionPath = "/api/servers/" + std::to_string(bastion);
  // Only the bastion's password is broken. Inner's record stays correct, so the error must come
  // from the first hop.
  ASSERT_EQ(req("PUT", bastionPath, body("bastion", bastionServer, "wrong", std::nullopt)).status, 200);
  EXPECT_EQ(json(req("POST", innerPath + "/test"))["error"].get<std::string>().rfind("连接失败: 跳板机 bastion: 验证失败: ", 0),
            0u);
  ASSERT_EQ(
      req("PUT", bastionPath, body("bastion", bastionServer, bastionServer.password(), std::nullopt)).status,
      200);
  EXPECT_EQ(req("POST", innerPath + "/test").body, "{\"ok\":true}\n");

  // What cannot be a jump host, and a jump host that cannot be deleted.
  auto proxy = req("POST", "/api/proxies", R"({"name":"p","type":"socks","host":"127.0.0.1","port":1})");
  // Nothing has to listen on this port: the proxy is needed only for its id, in a request that is
  // refused when saving.
  ASSERT_EQ(proxy.status, 200) << proxy.body;
  int64_t proxyID = json(proxy)["id"];
  // In the loop case inner already jumps through bastion, so giving bastion inner as its jump host
  // would lead from bastion to inner and back to bastion. An empty password keeps the stored one,
  // so each error concerns the jump host or proxy alone.
  struct Case {
    std::string path, body, error;
  } refused[] = {
      {innerPath, body("inner", innerServer, "", inner), "跳板机不能是服务器自己"},
      {bastionPath, body("bastion", bastionServer, "", inner), "跳板机形成循环: bastion → inner → bastion"},
      {innerPath, body("inner", innerServer, "", 999), "跳板机不存在"},
      {innerPath, body("inner", innerServer, "", bastion, proxyID),
       "使用跳板机的服务器不能再设置代理：代理只用于第一跳"},
      {"/api/servers", body("new", innerServer, "x", 999), "跳板机不存在"},
  };
  for (const auto& c : refused) {
    auto r = req(c.path == "/api/servers" ? "POST" : "PUT", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.body;
  }
  EXPECT_EQ(json(req("GET", innerPath))["jump_server_id"], bastion);  // nothing refused was saved
  auto del = req("DELETE", bastionPath);
  // A jump host in use cannot be deleted, whereas deleting a group or a proxy clears the
  // references to it. The message lists the servers that depend on it.
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(json(del)["error"], "该服务器是以下服务器的跳板机，不能删除: inner");

  // Eight jump hosts in a row are allowed, a ninth is not.
  int64_t last = bastion;
  // The bastion is the first jump host and j2 to j8 add seven, each jumping through the one
  // before, which makes eight. All of them log in to the same SSH server.
  for (int i = 2; i <= 8; ++i)
    last = createServer(body("j" + std::to_string(i), bastionServer, bastionServer.password(), last));
  int64_t far = createServer(body("far", innerServer, innerServer.password(), last));
  // This logs in through all eight hops, so the longest allowed chain is shown to work and not
  // only to be accepted.
  EXPECT_EQ(req("POST", "/api/servers/" + std::to_string(far) + "/test").body, "{\"ok\":true}\n");
  // Jumping through far would make far the ninth jump host, so the limit already applies when the
  // server is saved.
  auto tooFar = req("POST", "/api/servers", body("too-far", innerServer, "x", far));
  EXPECT_EQ(tooFar.status, 400);
  EXPECT_EQ(json(tooFar)["error"], "跳板机链过长：最多 8 级跳板机");

  // Once nothing jumps through it, it goes.
  ASSERT_EQ(req("PUT", innerPath, body("inner", innerServer, "", std::nullopt)).status, 200);
  // Inner is now reached directly, still with its stored password, since the update sent an empty
  // one.
  EXPECT_EQ(req("POST", innerPath + "/test").body, "{\"ok\":true}\n");
}

namespace {

// What the API knows of `addr`'s remembered key, or null.
Json knownKey(const Json& list, const std::string& addr) {
  for (const auto& k : list["keys"])
    if (k["addr"] == addr) return k;
  // Null lets callers tell an address that is not remembered from a listed one with is_null().
  return nullptr;
}

}  // namespace

TEST_F(InventoryTest, ChangedHostKeysAreShownTrustedOnlyAsSeenAndForgotten) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer bastionServer, innerServer;
  auto body = [](const std::string& name, const test::SshServer& s, std::optional<int64_t> jump) {
    Json j{{"name", name},         {"host", s.host()},        {"port", s.port()},
           {"username", s.user()}, {"auth_type", "password"}, {"password", s.password()}};
    j["jump_server_id"] = jump ? Json(*jump) : Json();
    return encodeJSON(j);
  };
  int64_t bastion = createServer(body("kh-bastion", bastionServer, std::nullopt));
  int64_t inner = createServer(body("kh-inner", innerServer, bastion));
  const std::string test = "/api/servers/" + std::to_string(inner) + "/test";
  // The first connection remembers the host keys without asking; the rest of the test changes the
  // bastion's.
  ASSERT_EQ(req("POST", test).body, "{\"ok\":true}\n");
  const std::string addr = bastionServer.host() + ":" + std::to_string(bastionServer.port());
  Json before = knownKey(json(req("GET", "/api/known-hosts")), addr);
  ASSERT_FALSE(before.is_null());
  EXPECT_TRUE(before["fingerprint"].get<std::string>().starts_with("SHA256:"));
  EXPECT_EQ(before["type"], "ssh-ed25519");
  EXPECT_EQ(before["port"], bastionServer.port());
  // "presented" stays null until the host shows a key other than the remembered one.
  EXPECT_TRUE(before["presented"].is_null());
  EXPECT_FALSE(before["first_seen"].get<std::string>().empty());

  // The jump host's key changes: the test names the hop and both fingerprints, and nothing is replaced.
  bastionServer.dropConnections();  // no pooled connection hides the change
  // The order matters: the pooled connections are dropped first, so that the next test has to
  // shake hands again and meets the new key.
  bastionServer.replaceHostKey();
  Json failed = json(req("POST", test));
  EXPECT_EQ(failed["ok"], false);
  const std::string error = failed["error"];
  EXPECT_TRUE(error.starts_with("连接失败: 跳板机 kh-bastion: 主机密钥已改变: " + addr)) << error;
  EXPECT_NE(error.find(before["fingerprint"].get<std::string>()), std::string::npos) << error;
  ASSERT_TRUE(failed["host_key"].is_object()) << failed.dump();
  EXPECT_EQ(failed["host_key"]["addr"], addr);
  EXPECT_EQ(failed["host_key"]["known"]["fingerprint"], before["fingerprint"]);
  const std::string presented = failed["host_key"]["presented"]["fingerprint"];
  EXPECT_NE(presented, before["fingerprint"]);
  EXPECT_NE(error.find(presented), std::string::npos) << error;
  // The list now holds both keys: the old one is still the trusted one, and the new one stands
  // beside it as "presented" until someone decides.
  Json listed = knownKey(json(req("GET", "/api/known-hosts")), addr);
  EXPECT_EQ(listed["fingerprint"], before["fingerprint"]);
  EXPECT_EQ(listed["presented"]["fingerprint"], presented);
  // A second try fails as well: having been shown once does not make the new key accepted.
  EXPECT_EQ(req("POST", test).body.find("\"ok\":true"), std::string::npos);

  // Only the key the user was shown can be trusted.
  auto wrong =
      req("POST", "/api/known-hosts/trust", encodeJSON(Json{{"addr", addr}, {"fingerprint", "SHA256:x"}}));
  // Trust must quote the fingerprint last presented, so a key that changes between being shown and
  // being confirmed is not accepted by mistake.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json(wrong)["error"], addr + " 出示的主机密钥已不是确认时的那一个");
  auto none = req("POST", "/api/known-hosts/trust",
                  encodeJSON(Json{{"addr", "127.0.0.9:1"}, {"fingerprint", presented}}));
  // The fingerprint is a real one but was presented by another address, so it cannot be trusted
  // for this one.
  EXPECT_EQ(none.status, 400);
  ASSERT_EQ(
      req("POST", "/api/known-hosts/trust", encodeJSON(Json{{"addr", addr}, {"fingerprint", presented}}))
          .status,
      200);
  EXPECT_EQ(req("POST", test).body, "{\"ok\":true}\n");
  listed = knownKey(json(req("GET", "/api/known-hosts")), addr);
  EXPECT_EQ(listed["fingerprint"], presented);
  // Trusting moves the presented key into the remembered place and empties "presented".
  EXPECT_TRUE(listed["presented"].is_null());

  // Forgotten, the key is remembered afresh at the next connection.
  EXPECT_EQ(req("DELETE", "/api/known-hosts?addr=" + addr).status, 200);
  EXPECT_TRUE(knownKey(json(req("GET", "/api/known-hosts")), addr).is_null());
  // Forgetting a key twice gives 404, and leaving out the address gives 400.
  EXPECT_EQ(req("DELETE", "/api/known-hosts?addr=" + addr).status, 404);
  EXPECT_EQ(req("DELETE", "/api/known-hosts").status, 400);
  // A pooled connection would skip the handshake, and then no key would be remembered for the
  // check below.
  bastionServer.dropConnections();
  EXPECT_EQ(req("POST", test).body, "{\"ok\":true}\n");
  EXPECT_EQ(knownKey(json(req("GET", "/api/known-hosts")), addr)["fingerprint"], presented);
}

TEST_F(InventoryTest, ServersImportedFromAnSshConfigWithTheirKeysAndJumpChains) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer bastionServer, innerServer;
  // A home directory made for this test stands in for the user's, so that the default config path,
  // ~/ paths and default key names all lead to files written here.
  test::TempDir home("hostdeck-import-home");
  const auto ssh = home.path() / ".ssh";
  std::filesystem::create_directories(ssh / "conf.d");
  std::filesystem::copy_file(bastionServer.ed25519KeyPath(), ssh / "bastion_key");
  std::filesystem::copy_file(innerServer.ed25519KeyPath(), ssh / "id_ed25519");  // the default key
  std::filesystem::copy_file(innerServer.encryptedEd25519KeyPath(), ssh / "locked_key");
  const std::string user = bastionServer.user();
  auto port = [](const test::SshServer& s) { return std::to_string(s.port()); };
  // The host inner is defined only in this included file, so finding it later proves that Include
  // was followed.
  test::writeFile(ssh / "conf.d" / "inner.conf", "Host inner\n  HostName 127.0.0.1\n  Port " +
                                                     port(innerServer) + "\n  ProxyJump bastion\n");
  // ssh takes the first value it finds for each setting, so the final "Host *" block gives the
  // user to hosts that set none. The loop-a and loop-b entries name each other on purpose.
  test::writeFile(ssh / "config",
                  "Include conf.d/*.conf\n"
                  "Host bastion\n  HostName 127.0.0.1\n  Port " +
                      port(bastionServer) +
                      "\n  IdentityFile ~/.ssh/bastion_key\n"
                      "Host locked\n  HostName 127.0.0.1\n  IdentityFile ~/.ssh/locked_key\n"
                      "Host by-address\n  HostName 127.0.0.1\n  Port " +
                      port(innerServer) + "\n  ProxyJump " + user + "@127.0.0.1:" + port(bastionServer) +
                      "\n"
                      "Host loop-a\n  ProxyJump loop-b\nHost loop-b\n  ProxyJump loop-a\n"
                      // A chain: mid is reached through the bastion, chained through mid.
                      "Host mid\n  HostName 127.0.0.1\n  Port " +
                      port(innerServer) +
                      "\n"
                      "Host chained\n  HostName 127.0.0.1\n  Port " +
                      port(bastionServer) +
                      "\n  IdentityFile ~/.ssh/bastion_key\n  ProxyJump bastion,mid\n"
                      "Match user nobody\n  Port 1\n"
                      "Host *.internal\n  User nobody\n"
                      "Host *\n  User " +
                      user + "\n");
  const char* oldHome = std::getenv("HOME");
  // The value is copied now because the pointer from getenv may no longer be valid once setenv has
  // run.
  std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // The destructor puts HOME back even when an ASSERT leaves the test early. Being declared after
  // the temporary directory, it runs before that directory is removed. "had" tells an unset HOME
  // from an empty one.
  struct Restore {
    std::string home;
    bool had;
    ~Restore() { had ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME"); }
  } restore{savedHome, oldHome != nullptr};

  // What the file offers.
  Json read = json(req("POST", "/api/ssh-config/read", "{\"path\":\"\"}"));
  // An empty path means the config file in the home directory.
  EXPECT_EQ(read["path"], (ssh / "config").string());
  ASSERT_EQ(read["notes"].size(), 1u) << read.dump();
  std::map<std::string, Json> offered;
  for (const auto& h : read["hosts"]) offered[h["alias"]] = h;
  // Seven named hosts come from the main file (bastion, locked, by-address, loop-a, loop-b, mid
  // and chained) and inner from the included one, which makes eight.
  ASSERT_EQ(offered.size(), 8u) << read.dump();  // no wildcard host is offered
  EXPECT_EQ(offered["bastion"]["key_status"], "ok");
  EXPECT_EQ(offered["bastion"]["username"], user);
  EXPECT_EQ(offered["inner"]["key_status"], "ok");  // the default key
  EXPECT_EQ(offered["inner"]["identity_file"], (ssh / "id_ed25519").string());
  EXPECT_EQ(offered["inner"]["proxy_jump"], "bastion");
  EXPECT_EQ(offered["locked"]["key_status"], "encrypted");
  EXPECT_EQ(offered["locked"]["importable"], false);
  EXPECT_NE(read.dump().find("bastion_key"), std::string::npos);
  EXPECT_EQ(read.dump().find("PRIVATE KEY"), std::string::npos);  // key text never leaves

  // The picked hosts, with the jump host they need, in a group; the passphrase-protected one is skipped.
  auto group = req("POST", "/api/groups", "{\"name\":\"imported\"}");
  int64_t groupID = json(group)["id"];
  // This server shares only its name with the config's by-address entry, so the conflict below is
  // decided by name and not by address.
  createServer(encodeJSON(Json{{"name", "by-address"},
                               {"host", "10.9.9.9"},
                               {"username", "x"},
                               {"auth_type", "password"},
                               {"password", "x"}}));
  // Neither bastion nor mid is in the list; they must be brought in because picked hosts jump
  // through them.
  Json imported = json(req("POST", "/api/ssh-config/import",
                           encodeJSON(Json{{"path", ""},
                                           {"aliases", {"inner", "locked", "by-address", "loop-a", "chained"}},
                                           {"group_id", groupID},
                                           {"on_conflict", "skip"}})));
  std::map<std::string, Json> made, skipped;
  for (const auto& i : imported["imported"]) made[i["alias"]] = i;
  for (const auto& s : imported["skipped"]) skipped[s["alias"]] = s;
  // inner and the bastion it jumps through; chained and mid, the second hop of its chain
  EXPECT_EQ(made.size(), 4u) << imported.dump();
  EXPECT_EQ(skipped["locked"]["reason"], "私钥 " + (ssh / "locked_key").string() + " 受密码保护，已跳过");
  EXPECT_EQ(skipped["by-address"]["reason"], "已存在同名服务器，已跳过");
  EXPECT_TRUE(skipped["loop-a"]["reason"].get<std::string>().find("循环") != std::string::npos)
      << imported.dump();
  Json innerRecord = json(req("GET", "/api/servers/" + std::to_string(made["inner"]["id"].get<int64_t>())));
  EXPECT_EQ(innerRecord["jump_server_id"], made["bastion"]["id"]);
  EXPECT_EQ(innerRecord["group_id"], groupID);
  EXPECT_EQ(innerRecord["auth_type"], "key");
  EXPECT_EQ(innerRecord["username"], user);
  // The imported keys work: the inner server through the imported bastion.
  EXPECT_EQ(req("POST", "/api/servers/" + std::to_string(made["inner"]["id"].get<int64_t>()) + "/test").body,
            "{\"ok\":true}\n");

  // The chain: the bastion, then mid (which names no jump host of its own), then chained.
  const std::string chained = "/api/servers/" + std::to_string(made["chained"]["id"].get<int64_t>());
  // "ProxyJump bastion,mid" lists the hops from the outside in, but a saved server holds only one
  // jump host. The list therefore becomes a chain of records: chained points to mid, and mid to
  // bastion.
  EXPECT_EQ(json(req("GET", chained))["jump_server_id"], made["mid"]["id"]);
  EXPECT_EQ(json(req("GET", "/api/servers/" + std::to_string(made["mid"]["id"].get<int64_t>())))["jump_server_id"],
            made["bastion"]["id"]);
  EXPECT_EQ(req("POST", chained + "/test").body, "{\"ok\":true}\n");

  // Renamed on a second import; a jump given by address reaches the saved server at that address.
  Json again = json(req("POST", "/api/ssh-config/import",
                        encodeJSON(Json{{"aliases", {"by-address"}}, {"on_conflict", "rename"}})));
  ASSERT_EQ(again["imported"].size(), 1u) << again.dump();
  // The first by-address is still there, so the rename policy adds a number to the new one.
  EXPECT_EQ(again["imported"][0]["name"], "by-address (2)");
  Json byAddress =
      json(req("GET", "/api/servers/" + std::to_string(again["imported"][0]["id"].get<int64_t>())));
  // The ProxyJump was given as user@address:port and ends up at the imported bastion, though
  // chained has the same address and user. The single imported entry above shows that no second
  // bastion was made.
  EXPECT_EQ(byAddress["jump_server_id"], made["bastion"]["id"]);
  // This import named no group, so the server is in none.
  EXPECT_TRUE(byAddress["group_id"].is_null());
  EXPECT_EQ(req("POST", "/api/servers/" + std::to_string(byAddress["id"].get<int64_t>()) + "/test").body,
            "{\"ok\":true}\n");

  // Bad requests.
  EXPECT_EQ(req("POST", "/api/ssh-config/read", "{\"path\":\"/nonexistent/config\"}").status, 400);
  EXPECT_EQ(req("POST", "/api/ssh-config/import", "{\"aliases\":[]}").status, 400);
  // An unknown conflict policy is refused and does not fall back to skip or rename.
  EXPECT_EQ(
      req("POST", "/api/ssh-config/import", "{\"aliases\":[\"inner\"],\"on_conflict\":\"merge\"}").status,
      400);
  // Here an unknown group is a 400, while creating a server directly with one ends in a 500.
  EXPECT_EQ(req("POST", "/api/ssh-config/import", "{\"aliases\":[\"inner\"],\"group_id\":9999}").status, 400);
}
