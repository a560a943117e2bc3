// Quick commands through a whole application against the real OpenSSH server on this machine: templates
// stored and listed per scope, a finished command run on a saved server and on a guest connection, and
// batches over good and failing servers, at most ten at a time as measured on the server.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "integration/app_fixture.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

// One SSH server is shared by the whole suite through the static server_, while SetUp starts the
// application again before each test. Templates and saved servers are therefore made by the test
// that needs them. Requests pass through the application's HTTP routes, and the commands they
// trigger run over SSH against server_, so a test can compare a reply with what the machine really
// did.
class QuickCommandsTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so server_ stays null and the test body does not run either.
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    if (!server_) server_ = new test::SshServer();
    start(true);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer is harmless when every test was skipped. The reset lets a repeated
    // run of the suite build a new server.
    delete server_;
    server_ = nullptr;
  }
  test::HttpResponse post(const std::string& path, const Json& body) {
    return req("POST", path, encodeJSON(body));
  }

  static test::SshServer* server_;
};

test::SshServer* QuickCommandsTest::server_ = nullptr;

}  // namespace

TEST_F(QuickCommandsTest, TemplatesAreStoredListedInOrderAndOfferedToGuestsByScope) {
  // The template's {{ dir }} placeholder has spaces inside the braces and still has to match the
  // declared variable dir.
  auto make = [&](const std::string& name, const std::string& scope, int order) {
    return post("/api/quick-commands",
                Json{{"name", name},
                     {"command", "du -sh {{ dir }}"},
                     {"variables", Json::array({{{"name", "dir"}, {"default", "/var/log"}}})},
                     {"scope", scope},
                     {"sort_order", order}});
  };
  auto first = make("  disk  ", "all", 2);
  ASSERT_EQ(first.status, 200) << first.body;
  auto created = json(first);
  EXPECT_EQ(created["name"], "disk");
  EXPECT_EQ(created["terminal_enabled"], true);
  EXPECT_EQ(created["online_enabled"], true);
  EXPECT_EQ(created["variables"][0]["default"], "/var/log");
  // This row is created second but has order 1, so it lists first. The two rows with order 2 tie
  // and come out in creation order: disk, then also-all.
  ASSERT_EQ(make("admin-only", "admin", 1).status, 200);
  ASSERT_EQ(make("also-all", "all", 2).status, 200);

  auto names = [&](const std::string& path) {
    std::vector<std::string> out;
    auto list = json(req("GET", path));
    for (const auto& c : list["commands"]) out.push_back(c["name"]);
    return out;
  };
  EXPECT_EQ(names("/api/quick-commands"), (std::vector<std::string>{"admin-only", "disk", "also-all"}));
  EXPECT_EQ(names("/api/guest/quick-commands"), (std::vector<std::string>{"disk", "also-all"}));

  // Refusals come back with the rule's message; an update of a missing row is 404.
  auto bad =
      post("/api/quick-commands", Json{{"name", "x"},
                                       {"command", "echo {{a}}"},
                                       {"scope", "all"},
                                       {"variables", Json::array({{{"name", "a"}}, {{"name", "b"}}})}});
  EXPECT_EQ(bad.status, 400);
  // The command uses a but not b, so the refusal names b.
  EXPECT_EQ(json(bad)["error"], "变量 b 未在命令中使用");
  EXPECT_EQ(json(req("POST", "/api/quick-commands", "{nope"))["error"], "invalid JSON");
  std::string id = std::to_string(created["id"].get<int64_t>());
  // Order 9 moves the row behind also-all, which is why back() finds it in the listing below.
  auto off = Json{{"name", "disk"},       {"command", "df -h"},        {"scope", "all"},
                  {"variables", nullptr}, {"terminal_enabled", false}, {"sort_order", 9}};
  ASSERT_EQ(req("PUT", "/api/quick-commands/" + id, encodeJSON(off)).status, 200);
  auto after = json(req("GET", "/api/quick-commands"))["commands"].back();
  EXPECT_EQ(after["command"], "df -h");
  EXPECT_EQ(after["terminal_enabled"], false);
  // Variables sent as null read back as an empty array, so clients can loop over the field without
  // a null check.
  EXPECT_EQ(after["variables"], Json::array());
  // Id 999 is well formed but has no row, while 0 is refused as an id.
  EXPECT_EQ(json(req("PUT", "/api/quick-commands/999", encodeJSON(off)))["error"], "快捷命令不存在");
  EXPECT_EQ(json(req("PUT", "/api/quick-commands/0", encodeJSON(off)))["error"], "invalid id");
  EXPECT_EQ(req("DELETE", "/api/quick-commands/" + id).status, 200);
  EXPECT_EQ(req("DELETE", "/api/quick-commands/" + id).status, 404);
  EXPECT_EQ(req("PATCH", "/api/quick-commands").status, 405);
}

TEST_F(QuickCommandsTest, RunCommandOnASavedServerAndOnAGuestConnection) {
  int64_t id = addPasswordServer(*server_, "rig");
  auto ran =
      post("/api/servers/" + std::to_string(id) + "/run-command", Json{{"command", "echo out; id -un"}});
  ASSERT_EQ(ran.status, 200);
  EXPECT_EQ(json(ran)["error"], "");
  // The shell prints a newline after the user name too; the reply drops that last one and keeps
  // the one in between.
  EXPECT_EQ(json(ran)["output"], "out\n" + server_->user());

  auto failed =
      post("/api/servers/" + std::to_string(id) + "/run-command", Json{{"command", "echo partial; exit 3"}});
  // A non-zero exit keeps the output printed before it and also fills in the error.
  EXPECT_EQ(json(failed)["output"], "partial");
  // rfind with position 0 can only match at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(json(failed)["error"].get<std::string>().rfind("执行失败: ", 0), 0u) << failed.body;

  EXPECT_EQ(
      json(post("/api/servers/" + std::to_string(id) + "/run-command", Json{{"command", "  "}}))["error"],
      "命令不能为空");
  EXPECT_EQ(post("/api/servers/999/run-command", Json{{"command", "true"}}).status, 400);

  auto guest = post("/api/guest/session", Json{{"host", server_->host()},
                                               {"port", server_->port()},
                                               {"username", server_->user()},
                                               {"password", server_->password()}});
  std::string token = json(guest)["token"];
  // The path has no server id; the token alone selects the connection.
  auto asGuest = post("/api/guest/run-command?guest=" + token, Json{{"command", "echo guest-ran"}});
  ASSERT_EQ(asGuest.status, 200) << asGuest.body;
  EXPECT_EQ(json(asGuest)["output"], "guest-ran");
}

TEST_F(QuickCommandsTest, ABatchReportsEachServerAndRunsAtMostTenAtOnce) {
  // Good servers, a wrong password, a closed port and an unknown id, with a duplicate.
  std::vector<int64_t> good;
  // All 24 entries point at the same SSH server. With ten at a time they need at least three
  // rounds, so a missing limit would show in the measured peak.
  for (int i = 0; i < 24; ++i) good.push_back(addPasswordServer(*server_, "good-" + std::to_string(i)));
  store::Server wrong;
  wrong.Name = "wrong-password";
  wrong.Host = server_->host();
  wrong.Port = server_->port();
  wrong.Username = server_->user();
  // The row goes straight into the store, so the password has to be encrypted here first.
  wrong.PasswordEnc = *boot_->Crypto.Encrypt("not-the-password");
  int64_t wrongID = boot_->Store->CreateServer(wrong)->ID;
  int64_t closedID = addPasswordServer(*server_, "closed-port", test::freePort());

  // Each command counts itself in and out under a lock on the server, and logs the count it saw.
  test::TempDir dir("hostdeck-batch");
  // The commands run as the SSH login, which must be able to create the counter, log and lock
  // files in this folder.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::string f = (dir.path() / "n").string();
  // Descriptor 9 holds the lock only until its subshell ends, so the sleep runs unlocked and
  // commands can overlap. The first finds no file, takes 0 and writes 1; a second arriving during
  // that sleep writes 2, and each subtracts one when it leaves. The shell expands the inner cat
  // before the redirection truncates the file, so the old count is still read.
  std::string command = "( flock 9; n=$(( $(cat " + f + " 2>/dev/null || echo 0) + 1 )); echo $n > " + f +
                        "; echo $n >> " + f + ".log ) 9>" + f +
                        ".lock; sleep 0.6; ( flock 9; echo $(( $(cat " + f + ") - 1 )) > " + f + " ) 9>" + f +
                        ".lock; echo ran";

  Json ids = Json::array();
  for (int64_t g : good) ids.push_back(g);
  ids.push_back(wrongID);
  ids.push_back(closedID);
  ids.push_back(good[0]);  // dropped: the first occurrence stays
  ids.push_back(99999);
  auto r = post("/api/servers/batch-run-command", Json{{"server_ids", ids}, {"command", command}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = json(r)["results"];
  // The 28 ids sent give 27 results: 24 good, the wrong password, the closed port and the unknown
  // id. The assertion also guards the indexing below.
  ASSERT_EQ(results.size(), good.size() + 3);
  // Results follow the order of the request, not the order in which commands finish.
  for (size_t i = 0; i < good.size(); ++i) {
    EXPECT_EQ(results[i]["server_id"], good[i]);
    EXPECT_EQ(results[i]["name"], "good-" + std::to_string(i));
    EXPECT_EQ(results[i]["output"], "ran");
    EXPECT_EQ(results[i]["error"], "");
  }
  EXPECT_EQ(results[good.size()]["name"], "wrong-password");
  EXPECT_EQ(results[good.size()]["error"].get<std::string>().rfind("执行失败: ", 0), 0u);
  EXPECT_EQ(results[good.size() + 1]["name"], "closed-port");
  EXPECT_EQ(results[good.size() + 1]["error"].get<std::string>().rfind("执行失败: ", 0), 0u);
  // An unknown id gets its own row with an empty host and does not fail the batch.
  EXPECT_EQ(results[good.size() + 2]["server_id"], 99999);
  EXPECT_EQ(results[good.size() + 2]["error"], "主机不存在");
  EXPECT_EQ(results[good.size() + 2]["host"], "");

  int peak = 0;
  std::ifstream log(f + ".log");
  // Each command logged one number on entry, so the largest is the peak. An unreadable log leaves
  // 0 and fails the lower bound.
  for (int n; log >> n;) peak = std::max(peak, n);
  std::cout << "[          ] concurrency peak measured on the server: " << peak << "\n";
  EXPECT_LE(peak, 10);
  EXPECT_GE(peak, 5) << "the batch should run servers side by side";

  // The request's own refusals.
  auto refused = [&](const Json& body) {
    return json(post("/api/servers/batch-run-command", body))["error"];
  };
  EXPECT_EQ(refused(Json{{"server_ids", Json::array({1})}, {"command", " "}}), "命令不能为空");
  EXPECT_EQ(refused(Json{{"server_ids", Json::array()}, {"command", "true"}}), "至少选择一台主机");
  // 101 copies of one id are refused although only one would remain without duplicates, so the
  // limit counts the ids as sent.
  EXPECT_EQ(refused(Json{{"server_ids", std::vector<int64_t>(101, good[0])}, {"command", "true"}}),
            "单次批量执行最多 100 台主机");
  // Unlike the unknown 99999 above, an id of 0 refuses the whole request, even beside a good one.
  EXPECT_EQ(refused(Json{{"server_ids", Json::array({good[0], 0})}, {"command", "true"}}),
            "invalid server id");
}
