// Snapshots and their history through a whole application against the real OpenSSH server on this machine:
// the figures match this machine's own, the history grows per target, guests have their own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "delay_line.h"
#include "integration/app_fixture.h"
#include "integration/ws_client.h"
#include "monitor/history.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

class MonitorApiTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    if (!server_) server_ = new test::SshServer();
    start(true);
    id_ = addServer("rig", server_->port());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  int64_t addServer(const std::string& name, uint16_t port) {
    return addPasswordServer(*server_, name, port);
  }
  std::string path(int64_t id, const std::string& rest = "") {
    return "/api/servers/" + std::to_string(id) + "/monitor" + rest;
  }
  static uint64_t memTotalMB() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    f >> key >> kb;
    return kb / 1024;
  }

  // Remote commands the server has started so far (its log names each session's command).
  static size_t commandsRun() {
    std::istringstream log(server_->log());
    size_t n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find("Starting session: command") != std::string::npos;
    return n;
  }
  std::string streamPath(int64_t id, const std::string& query = "") {
    return "/ws/monitor/" + std::to_string(id) + query;
  }

  static test::SshServer* server_;
  int64_t id_ = 0;
};

test::SshServer* MonitorApiTest::server_ = nullptr;

}  // namespace

TEST_F(MonitorApiTest, SnapshotsOfThisMachineAndTheirHistory) {
  auto first = req("GET", path(id_));
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = json(first);
  EXPECT_FALSE(j.contains("error")) << first.body;
  EXPECT_TRUE(j["cpu_ready"].get<bool>());  // measured over the script's second
  double cpu = j["cpu_percent"];
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);
  EXPECT_EQ(j["cores"].get<int64_t>(), static_cast<int64_t>(std::thread::hardware_concurrency()));
  std::ifstream cg("/sys/fs/cgroup/memory.max");
  if (!cg) {
    EXPECT_EQ(j["memory"]["total_mb"].get<uint64_t>(), memTotalMB());
  }
  EXPECT_FALSE(j["disks"].empty());
  EXPECT_FALSE(j["hostname"].get<std::string>().empty());
  // The members in their order.
  EXPECT_EQ(first.body.find("{\"machine_type\":"), 0u);

  ASSERT_EQ(req("POST", path(id_)).status, 200);  // any method
  auto h = json(req("GET", path(id_, "/history")));
  ASSERT_EQ(h["series"].size(), 2u);
  EXPECT_GT(h["series"][1]["t"].get<double>(), 1.7e9);
  EXPECT_TRUE(h["series"][0].contains("rx_bps"));

  // Another server's history is its own; one never polled is empty; history answers GET only.
  int64_t other = addServer("other", server_->port());
  EXPECT_EQ(req("GET", path(other, "/history")).body, "{\"series\":[]}\n");
  EXPECT_EQ(req("POST", path(id_, "/history")).status, 405);
  auto unknown = req("GET", path(999, "/history"));
  EXPECT_EQ(unknown.status, 400);

  // A guest's samples go to the guest's own key.
  auto created = req("POST", "/api/guest/session",
                     encodeJSON(Json{{"host", server_->host()},
                                     {"port", server_->port()},
                                     {"username", server_->user()},
                                     {"password", server_->password()}}));
  std::string token = json(created)["token"];
  ASSERT_EQ(req("GET", "/api/guest/monitor?guest=" + token).status, 200);
  EXPECT_EQ(json(req("GET", "/api/guest/monitor/history?guest=" + token))["series"].size(), 1u);
  EXPECT_EQ(json(req("GET", path(id_, "/history")))["series"].size(), 2u);
}

TEST_F(MonitorApiTest, AnUnreachableServerAnswersItsErrorInTheSnapshot) {
  int64_t gone = addServer("gone", 9);
  auto r = req("GET", path(gone));
  ASSERT_EQ(r.status, 200);
  auto j = json(r);
  EXPECT_FALSE(j.value("error", "").empty()) << r.body;
  EXPECT_EQ(j["memory"]["total_mb"], 0);
}

TEST_F(MonitorApiTest, ProcessesAreListedDetailedAndEnded) {
  // Two processes of the server's account, with names nothing else has (top shows the program's name).
  test::TempDir bin("hostdeck-probe");
  ::chmod(bin.path().c_str(), 0755);
  auto spawn = [&](const std::string& tag) {
    auto exe = bin.file("hdprobe" + tag).string();
    std::filesystem::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    test::runCommand(
        {"su", "-s", "/bin/sh", test::SshServer::kUser, "-c", "nohup " + exe + " 300 >/dev/null 2>&1 &"});
  };
  spawn("term");
  spawn("kill");
  auto find = [&](const std::string& tag) -> int64_t {
    auto r = req("GET", "/api/servers/" + std::to_string(id_) + "/processes?search=hdprobe" + tag);
    if (r.status != 200) return 0;
    auto j = json(r);
    for (auto& p : j["processes"]) return p["pid"].get<int64_t>();
    return 0;
  };
  int64_t termPid = find("term"), killPid = find("kill");
  ASSERT_GT(termPid, 0);
  ASSERT_GT(killPid, 0);
  auto base = "/api/servers/" + std::to_string(id_) + "/processes/";
  auto detail = req("GET", base + std::to_string(termPid));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(json(detail)["user"], "hostdec+");  // as ps prints a name longer than its column
  EXPECT_NE(json(detail)["command"].get<std::string>().find("hdprobeterm 300"), std::string::npos);

  EXPECT_EQ(req("POST", base + std::to_string(termPid) + "/kill").status, 200);  // TERM by default
  EXPECT_EQ(req("POST", base + std::to_string(killPid) + "/kill", R"({"signal":" kill "})").status, 200);
  for (int i = 0; i < 50 && (find("term") || find("kill")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(find("term"), 0);
  EXPECT_EQ(find("kill"), 0);
  EXPECT_EQ(req("GET", base + std::to_string(termPid)).status, 502);  // ps fails for a pid that is gone

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", base + "abc", "", 400, "invalid pid"},
      {"POST", base + "abc/kill", "", 400, "invalid pid"},
      {"GET", base + "1/kill", "", 405, "method not allowed"},
      {"POST", base + "0/kill", "", 400, "invalid pid"},
      {"POST", base + "1/kill", R"({"signal":"HUP"})", 400, "signal 仅支持 TERM 或 KILL"},
      {"POST", base + std::to_string(termPid) + "/kill", "", 404, "进程不存在"},
  };
  for (auto& c : cases) {
    auto r = req(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json(r).value("error", ""), c.error) << c.target;
  }
  auto limited = json(req("GET", "/api/servers/" + std::to_string(id_) + "/processes?limit=0"));
  EXPECT_EQ(limited["processes"].size(), 1u);  // below 1 counts as 1
}

TEST_F(MonitorApiTest, ConnectionsAndTheNetworkTool) {
  auto base = "/api/servers/" + std::to_string(id_) + "/monitor/";
  auto bad = req("GET", base + "connections?nic=" + "eth0%3Breboot");
  ASSERT_EQ(bad.status, 200);
  EXPECT_EQ(json(bad)["error"], "无效的网卡名");
  EXPECT_EQ(json(bad)["nic"], "eth0;reboot");
  EXPECT_EQ(json(req("GET", base + "connections"))["error"], "nic 参数必填");
  EXPECT_EQ(req("POST", base + "connections?nic=lo").status, 405);
  auto lo = json(req("GET", base + "connections?nic=lo"));
  if (std::system("command -v iftop >/dev/null 2>&1") != 0) {
    EXPECT_EQ(lo["error"], "未安装网络工具 iftop，可一键安装");
  } else {
    EXPECT_EQ(lo["error"], "iftop 需要 root 权限");  // the server's account is not root
  }
  // The account may not install packages: the package manager's refusal comes back.
  EXPECT_EQ(req("GET", base + "install-net-tool").status, 405);
  auto install = req("POST", base + "install-net-tool");
  EXPECT_EQ(install.status, 502);
  EXPECT_EQ(json(install)["error"].get<std::string>().rfind("安装失败: ", 0), 0u) << install.body;
}

TEST(MonitorHistory, KeepsTheLast240OldestFirst) {
  monitor::HistoryStore store;
  for (int i = 0; i < 241; ++i) {
    monitor::HistorySample s;
    s.t = i;
    store.Append("server:1", s);
  }
  auto series = store.Series("server:1");
  ASSERT_EQ(series.size(), 240u);
  EXPECT_EQ(series.front().t, 1);
  EXPECT_EQ(series.back().t, 240);
  EXPECT_TRUE(store.Series("server:2").empty());

  // The main interface's rates, else the sums.
  monitor::Snapshot snap;
  snap.nets = {{"eth0", 10, 20, false}, {"eth1", 1, 2, false}};
  EXPECT_EQ(monitor::sampleFromSnapshot(snap).rxBps, 11);
  snap.nets[1].main = true;
  EXPECT_EQ(monitor::sampleFromSnapshot(snap).txBps, 2);
}

namespace {

// The stream's messages, split into snapshots and process lists.
struct StreamLog {
  std::vector<Json> snapshots, processes;
  std::vector<std::chrono::steady_clock::time_point> snapshotTimes;
  void take(const std::string& text) {
    auto j = parseJSON(text);
    ASSERT_TRUE(j && j->is_object()) << text;
    if (j->value("type", "") == "processes") {
      processes.push_back(*j);
    } else {
      snapshots.push_back(*j);
      snapshotTimes.push_back(std::chrono::steady_clock::now());
    }
  }
};

std::string thisHost() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

TEST_F(MonitorApiTest, TheStreamSendsSnapshotsAndProcessLists) {
  apptest::WsClient c;
  ASSERT_FALSE(c.connect(port_, streamPath(id_, "?interval=1&pinterval=2")));
  StreamLog log;
  while (log.snapshots.size() < 3 || log.processes.empty()) {
    auto m = c.nextText(15s);
    ASSERT_TRUE(m) << "stream ended";
    log.take(*m);
  }
  const Json& first = log.snapshots.front();
  EXPECT_EQ(first["hostname"], thisHost());  // the probe's answer
  EXPECT_TRUE(first["cpu_ready"].get<bool>());
  EXPECT_FALSE(first.contains("error")) << first.dump();
  EXPECT_FALSE(first.contains("type"));
  EXPECT_EQ(first["memory"]["total_mb"].get<uint64_t>(), memTotalMB());
  const Json& procs = log.processes.front()["processes"];
  ASSERT_FALSE(procs.empty());
  EXPECT_TRUE(procs[0].contains("pid") && procs[0].contains("command"));
  // The stream feeds the history too (the side bar's summary is often the only viewer): a chart opened
  // later starts with every sample the stream took.
  size_t ready = 0;
  for (const auto& snap : log.snapshots) ready += snap["cpu_ready"].get<bool>() ? 1 : 0;
  EXPECT_GE(json(req("GET", path(id_, "/history")))["series"].size(), ready);
}

TEST_F(MonitorApiTest, TenViewersOfOneServerShareOneSampler) {
  std::vector<std::unique_ptr<apptest::WsClient>> viewers;
  size_t before = commandsRun();
  for (int i = 0; i < 10; ++i) {
    viewers.push_back(std::make_unique<apptest::WsClient>());
    ASSERT_FALSE(viewers.back()->connect(port_, streamPath(id_, "?interval=1&pinterval=2")));
  }
  std::vector<StreamLog> logs(viewers.size());
  // Every viewer sees samples arriving; the later ones got the latest sample the moment they joined.
  for (size_t i = 0; i < viewers.size(); ++i) {
    while (logs[i].snapshots.size() < 3) {
      auto m = viewers[i]->nextText(15s);
      ASSERT_TRUE(m) << "viewer " << i << " ended";
      logs[i].take(*m);
    }
  }
  EXPECT_EQ(running_->app->monitorFeeds().feeds(), 1u);
  // One probe plus one command per sample or process list, whatever the number of viewers: ten samplers
  // would have run at least ten commands per sample.
  size_t commands = commandsRun() - before;
  size_t expected = 1 + logs[0].snapshots.size() + logs[0].processes.size();
  EXPECT_LE(commands, expected + 3) << "viewers' snapshots: " << logs[0].snapshots.size();

  // The feed ends with its last viewer.
  viewers.clear();
  for (int i = 0; i < 100 && running_->app->monitorFeeds().feeds() != 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running_->app->monitorFeeds().feeds(), 0u);
}

TEST_F(MonitorApiTest, AStreamSlowsDownWhenTheServerAnswersSlowly) {
  // Every byte to and from the server waits 300 ms each way, so one sample's round trips take about two
  // seconds. Asked for one sample a second, an unpaced stream would send one every 1 s + d; paced, it waits
  // twice the last sample's duration, so samples come 3 × d apart.
  test::DelayLine slow(server_->port(), 300ms);
  int64_t far = addServer("far", slow.port());
  apptest::WsClient c;
  ASSERT_FALSE(c.connect(port_, streamPath(far, "?interval=1&pinterval=60")));
  StreamLog log;
  while (log.snapshots.size() < 4) {
    auto m = c.nextText(30s);
    ASSERT_TRUE(m) << "stream ended after " << log.snapshots.size() << " snapshots";
    log.take(*m);
  }
  for (const auto& snap : log.snapshots) EXPECT_FALSE(snap.contains("error")) << snap.dump();
  auto meanGap = (log.snapshotTimes.back() - log.snapshotTimes.front()) / 3;
  EXPECT_GE(meanGap, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(meanGap).count() << " ms";
}

TEST_F(MonitorApiTest, AStreamThatCannotReachItsServerSaysSoOnceAndCloses) {
  store::Server s;
  s.Name = "wrong";
  s.Host = server_->host();
  s.Port = server_->port();
  s.Username = server_->user();
  s.PasswordEnc = *boot_->Crypto.Encrypt("not-the-password");
  int64_t wrong = boot_->Store->CreateServer(s)->ID;
  apptest::WsClient c;
  ASSERT_FALSE(c.connect(port_, streamPath(wrong)));
  auto m = c.nextText(20s);
  ASSERT_TRUE(m);
  auto j = parseJSON(*m).value_or(Json());
  EXPECT_EQ(j.size(), 1u) << *m;
  EXPECT_EQ(j.value("error", "").rfind("无法连接服务器: 验证失败", 0), 0u) << *m;
  EXPECT_FALSE(c.nextText(10s));
  EXPECT_TRUE(c.isClosed());

  // Bad ids are refused before the upgrade.
  for (const char* bad : {"abc", "", "1x"}) {
    auto r = req("GET", std::string("/ws/monitor/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json(r)["error"], "invalid server id") << bad;
  }
}

TEST_F(MonitorApiTest, ChangingAServerEndsItsStreamsSoTheyReconnect) {
  apptest::WsClient c;
  ASSERT_FALSE(c.connect(port_, streamPath(id_, "?interval=1")));
  ASSERT_TRUE(c.nextText(15s));
  auto r = req("PUT", "/api/servers/" + std::to_string(id_),
               R"({"name":"rig2","host":"127.0.0.1","port":)" + std::to_string(server_->port()) +
                   R"(,"username":")" + server_->user() + R"(","auth_type":"password"})");
  ASSERT_EQ(r.status, 200) << r.body;
  while (c.nextText(10s)) {
  }
  EXPECT_TRUE(c.isClosed());
  apptest::WsClient again;
  ASSERT_FALSE(again.connect(port_, streamPath(id_, "?interval=1")));
  auto m = again.nextText(15s);
  ASSERT_TRUE(m);
  EXPECT_FALSE(parseJSON(*m).value_or(Json()).contains("error")) << *m;
}

TEST_F(MonitorApiTest, ASampleAbandonedByItsAskerStaysOutOfTheHistory) {
  auto& hub = running_->app->monitor();
  ssh::runner r(*running_->ssh, *running_->app->credentialFor(id_));
  auto gone = Context::withCancel(Context::background());
  gone.cancel();
  auto s = hub.collect("server:abandoned", gone, r, {"sshd"});
  EXPECT_FALSE(s.error.empty());
  EXPECT_TRUE(hub.history().Series("server:abandoned").empty());
  // A sample that ran out of time is the server's failure, and the chart shows it.
  auto late = Context::withTimeout(Context::background(), 1ms);
  std::this_thread::sleep_for(5ms);
  s = hub.collect("server:abandoned", late, r, {"sshd"});
  EXPECT_FALSE(s.error.empty());
  EXPECT_EQ(hub.history().Series("server:abandoned").size(), 1u);
}

namespace {

size_t entries(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

TEST_F(MonitorApiTest, ViewersComingAndGoingInALoopLeaveNothingBehind) {
  auto cycle = [&](bool waitForData) {
    std::vector<std::unique_ptr<apptest::WsClient>> viewers;
    for (int i = 0; i < 5; ++i) {
      viewers.push_back(std::make_unique<apptest::WsClient>());
      ASSERT_FALSE(viewers.back()->connect(port_, streamPath(id_, "?interval=1&pinterval=2")));
    }
    // Some cycles leave while the first sample is still running on the server, which cancels it.
    // A sample can take long under ThreadSanitizer beside the emulated test machine; the test is about leaks.
    if (waitForData) {
      ASSERT_TRUE(viewers.front()->nextText(40s));
    }
  };
  cycle(true);  // the pooled connection and its loop now exist
  ASSERT_TRUE(eventually([&] { return running_->app->monitorFeeds().feeds() == 0; }));
  const size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) cycle(i % 2 == 0);
  EXPECT_TRUE(eventually([&] { return running_->app->monitorFeeds().feeds() == 0; }));
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/task") <= threads; }))
      << entries("/proc/self/task") << " threads, before: " << threads;
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") <= fds; }))
      << entries("/proc/self/fd") << " descriptors, before: " << fds;
  EXPECT_LE(server_->sessionCount(), 1u);  // the one pooled connection
}

TEST_F(MonitorApiTest, AStreamWhoseServerGoesAwayKeepsSendingWhatWentWrong) {
  auto line = std::make_unique<test::DelayLine>(server_->port(), 0ms);
  int64_t flaky = addServer("flaky", line->port());
  apptest::WsClient c;
  ASSERT_FALSE(c.connect(port_, streamPath(flaky, "?interval=1&pinterval=60")));
  StreamLog log;
  while (log.snapshots.empty()) {
    auto m = c.nextText(15s);
    ASSERT_TRUE(m);
    log.take(*m);
  }
  EXPECT_FALSE(log.snapshots.back().contains("error"));
  line.reset();  // the server's address stops answering, and the pooled connection is cut
  size_t failed = 0;
  while (failed < 2) {
    auto m = c.nextText(20s);
    ASSERT_TRUE(m) << "the stream closed";
    auto j = parseJSON(*m).value_or(Json());
    if (!j.contains("type") && j.contains("error")) ++failed;
  }
  EXPECT_FALSE(c.isClosed());
}
