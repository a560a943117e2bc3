// A server only its jump host can reach: OpenSSH servers in two network namespaces, the jump host's linked to
// this one, the last one linked to the jump host's only (no route from here, no forwarding there). Commands,
// a terminal, a file transfer and the connection test reach it through the jump host, as saved servers of a
// whole application; a failing jump host is named, and a changed key on it is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "integration/app_fixture.h"
#include "integration/ws_client.h"
#include "ssh/dial.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

// One namespaced sshd on port 22 of `address`, sharing the test account and client keys of `keys`.
class NamespacedSshd {
 public:
  NamespacedSshd(const test::SshServer& keys, std::string ns, std::string address)
      : ns_(std::move(ns)), address_(std::move(address)), dir_("hostdeck-netns-sshd") {
    newHostKey();
    std::ostringstream c;
    c << "ListenAddress " << address_ << "\nPort 22\n"
      << "HostKey " << (dir_.path() / "host_key").string() << "\n"
      << "PidFile none\n"
      << "AuthorizedKeysFile " << (keys.dir() / "authorized_keys").string() << "\n"
      << "UsePAM no\nPasswordAuthentication yes\nPubkeyAuthentication yes\nStrictModes no\n"
      << "PermitRootLogin no\nAllowUsers " << test::SshServer::kUser << "\n"
      << "LogLevel VERBOSE\nUseDNS no\nPrintMotd no\nPrintLastLog no\nAllowTcpForwarding yes\n"
      << "Subsystem sftp internal-sftp\n";
    test::writeFile(dir_.path() / "sshd_config", c.str());
    start();
  }

  void start() {
    sshd_.reset();
    sshd_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "/usr/sbin/sshd", "-D", "-e", "-f",
                                 (dir_.path() / "sshd_config").string()},
        dir_.path(), "sshd-" + std::to_string(++starts_));
    // Not reachable from here (that is the point): its own log says when it listens.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
      if (sshd_->stderrText().find("Server listening on " + address_) != std::string::npos) return;
      if (!sshd_->running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("sshd in " + ns_ + " did not start: " + sshd_->describe());
      std::this_thread::sleep_for(20ms);
    }
  }
  // A new host key, and a restart that drops every connection.
  void replaceHostKey() {
    stop();
    newHostKey();
    start();
  }
  // sshd ends, and so does every connection it holds (each runs in its own session, out of the listener's
  // process group).
  void stop() {
    test::runCommand({"pkill", "-TERM", "-P", std::to_string(sshd_->pid())});
    sshd_->stop();
  }
  const std::string& address() const { return address_; }

 private:
  void newHostKey() {
    std::filesystem::remove(dir_.path() / "host_key");
    std::filesystem::remove(dir_.path() / "host_key.pub");
    auto r = test::runCommand(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_.path() / "host_key").string()});
    if (r.exitCode != 0) throw std::runtime_error("ssh-keygen: " + r.output);
  }

  std::string ns_, address_;
  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> sshd_;
  int starts_ = 0;
};

// "" when network namespaces can be made here, else why not.
std::string netnsSkipReason() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) return why;
  if (test::runCommand({"ip", "netns", "list"}).exitCode != 0) return "ip netns is not available";
  return {};
}

class SshNetnsTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = netnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string tag = std::to_string(::getpid() % 100000);
    jumpNs_ = "hd-jump-" + tag;
    innerNs_ = "hd-inner-" + tag;
    // Link addresses from the pid, so concurrent runs do not meet.
    const int n = 4 * (::getpid() % 60);
    const std::string outer = "10.233." + std::to_string(n / 4) + ".",
                      inner = "10.234." + std::to_string(n / 4) + ".";
    jumpAddr_ = outer + "2";
    innerAddr_ = inner + "2";
    const std::string hostSide = "hdj" + tag, jumpSide = "hdi" + tag;
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", jumpNs_},
             {"ip", "netns", "add", innerNs_},
             {"ip", "link", "add", hostSide, "type", "veth", "peer", "name", "j0", "netns", jumpNs_},
             {"ip", "addr", "add", outer + "1/30", "dev", hostSide},
             {"ip", "link", "set", hostSide, "up"},
             {"ip", "-n", jumpNs_, "addr", "add", jumpAddr_ + "/30", "dev", "j0"},
             {"ip", "-n", jumpNs_, "link", "set", "j0", "up"},
             {"ip", "-n", jumpNs_, "link", "set", "lo", "up"},
             {"ip", "-n", jumpNs_, "link", "add", jumpSide, "type", "veth", "peer", "name", "i0", "netns",
              innerNs_},
             {"ip", "-n", jumpNs_, "addr", "add", inner + "1/30", "dev", jumpSide},
             {"ip", "-n", jumpNs_, "link", "set", jumpSide, "up"},
             {"ip", "-n", innerNs_, "addr", "add", innerAddr_ + "/30", "dev", "i0"},
             {"ip", "-n", innerNs_, "link", "set", "i0", "up"},
             {"ip", "-n", innerNs_, "link", "set", "lo", "up"},
         }) {
      auto r = test::runCommand(cmd);
      if (r.exitCode != 0) {
        removeNamespaces();
        GTEST_SKIP() << "cannot set up the namespaces (" << cmd[1] << " " << cmd[2] << "): " << r.output;
      }
    }
    hostLink_ = hostSide;
    keys_ = std::make_unique<test::SshServer>();
    jump_ = std::make_unique<NamespacedSshd>(*keys_, jumpNs_, jumpAddr_);
    inner_ = std::make_unique<NamespacedSshd>(*keys_, innerNs_, innerAddr_);
    start(true);
  }
  void TearDown() override {
    AppFixture::TearDown();
    inner_.reset();
    jump_.reset();
    removeNamespaces();
  }
  void removeNamespaces() {
    if (!hostLink_.empty()) test::runCommand({"ip", "link", "del", hostLink_});
    test::runCommand({"ip", "netns", "del", innerNs_});
    test::runCommand({"ip", "netns", "del", jumpNs_});
  }
  int64_t server(const std::string& name, const std::string& host, std::optional<int64_t> jump) {
    Json j{{"name", name},
           {"host", host},
           {"port", 22},
           {"username", keys_->user()},
           {"auth_type", "password"},
           {"password", keys_->password()}};
    j["jump_server_id"] = jump ? Json(*jump) : Json();
    auto r = req("POST", "/api/servers", encodeJSON(j));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["id"];
  }

  std::string jumpNs_, innerNs_, jumpAddr_, innerAddr_, hostLink_;
  std::unique_ptr<test::SshServer> keys_;
  std::unique_ptr<NamespacedSshd> jump_, inner_;
};

}  // namespace

TEST_F(SshNetnsTest, TheLastServerIsReachedOnlyThroughItsJumpHost) {
  // From here the inner server cannot be reached at all.
  int64_t direct = server("ns-direct", innerAddr_, std::nullopt);
  Json alone = json(req("POST", "/api/servers/" + std::to_string(direct) + "/test"));
  EXPECT_EQ(alone["ok"], false) << alone.dump();

  int64_t jump = server("ns-jump", jumpAddr_, std::nullopt);
  int64_t inner = server("ns-inner", innerAddr_, jump);
  const std::string base = "/api/servers/" + std::to_string(inner);
  EXPECT_EQ(req("POST", base + "/test").body, "{\"ok\":true}\n");

  // A command: the inner server sees the connection come from the jump host's side of their link.
  auto ran = req("POST", base + "/run-command", R"({"command":"echo $SSH_CONNECTION"})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const std::string seen = json(ran)["output"];
  EXPECT_TRUE(seen.starts_with(innerAddr_.substr(0, innerAddr_.size() - 1) + "1 ")) << seen;
  EXPECT_NE(seen.find(" " + innerAddr_ + " 22"), std::string::npos) << seen;

  // A file downloaded through both hops (the namespaces share this machine's files).
  test::TempDir files("hostdeck-netns-files");
  std::filesystem::permissions(files.path(), std::filesystem::perms::all);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 11);
  test::writeFile(files.path() / "blob.bin", data, 0644);
  auto got = req(
      "GET", "/api/sftp/" + std::to_string(inner) + "/download?path=" + (files.path() / "blob.bin").string());
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == data) << "the downloaded bytes differ (" << got.body.size() << " bytes)";

  // A terminal.
  apptest::WsClient term;
  ASSERT_FALSE(term.connect(port_, "/ws/terminal/" + std::to_string(inner) + "?sid=netns"));
  term.type("echo inner-$((6*7))\n");
  EXPECT_FALSE(term.readUntil("inner-42", 20s));
  term.ws.next_layer().close();

  // The jump host's key changes: refused, named after the hop, with nothing replaced.
  jump_->replaceHostKey();
  Json changed = json(req("POST", base + "/test"));
  EXPECT_EQ(changed["ok"], false);
  EXPECT_TRUE(changed["error"].get<std::string>().starts_with(
      "连接失败: 跳板机 ns-jump: 主机密钥已改变: " + jumpAddr_ + ":22"))
      << changed.dump();
  EXPECT_EQ(changed["host_key"]["addr"], jumpAddr_ + ":22");

  // The jump host down: the failing hop is named.
  jump_->stop();
  ASSERT_EQ(req("POST", "/api/known-hosts/trust",
                encodeJSON(Json{{"addr", jumpAddr_ + ":22"},
                                {"fingerprint", changed["host_key"]["presented"]["fingerprint"]}}))
                .status,
            200);
  EXPECT_EQ(json(req("POST", base + "/test"))["error"].get<std::string>().rfind("连接失败: 跳板机 ns-jump: 主机连接失败: ", 0), 0u);
}
