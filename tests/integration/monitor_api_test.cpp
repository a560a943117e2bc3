// Snapshots and their history through a whole application against the real OpenSSH server on this machine:
// the figures match this machine's own, the history grows per target, guests have their own.
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/app_fixture.h"
#include "monitor/history.h"

using namespace hostdeck;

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
    store::Server s;
    s.Name = name;
    s.Host = server_->host();
    s.Port = port;
    s.Username = server_->user();
    s.PasswordEnc = *boot_->Crypto.Encrypt(server_->password());
    auto created = boot_->Store->CreateServer(s);
    EXPECT_TRUE(created);
    return created ? created->ID : 0;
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
