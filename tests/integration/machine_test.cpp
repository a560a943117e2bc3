// The throw-away test machine as the administration tests rely on it: the product's own SSH logs in as root
// by key and as both accounts by password, with the host key the state file names; sudo is what each
// account's role says; systemd has booted; the tools the features drive are there; apt installs from the
// host's repository; and a second client address of this host reaches the guest over its real link. Under
// QEMU (a machine started by hand, named by HOSTDECK_TEST_MACHINE_QEMU) the guest also has its two blank
// disks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "ssh/dial.h"
#include "ssh/known_hosts.h"
#include "support/machine.h"

using namespace hostdeck;
using namespace std::chrono_literals;
using test::TestMachine;

namespace {

class MachineTest : public ::testing::Test {
 protected:
  // The machine named by `variable`; null after marking the test skipped with the reason.
  const TestMachine* need(const char* variable = TestMachine::kVariable) {
    if (auto why = TestMachine::skipReason(variable); !why.empty()) {
      skipped_ = why;
      return nullptr;
    }
    return TestMachine::get(variable);
  }

  // Dials with the guest's host key already known, so a guest presenting another key fails the dial.
  static std::shared_ptr<ssh::Client> dial(const TestMachine& m, const ssh::Credential& c) {
    ssh::KnownHosts hosts;
    m.trustHostKey(hosts);
    auto client = ssh::Dial(Context::background(), 10s, c, hosts);
    if (!client) {
      const Error* cause = client.error().cause();
      ADD_FAILURE() << c.Username << "@" << c.addr() << ": " << client.error().message()
                    << (cause ? ": " + cause->message() : "");
      return nullptr;
    }
    return *client;
  }

  std::string skipped_;
};

#define NEED_MACHINE(var, ...)                \
  const TestMachine* var = need(__VA_ARGS__); \
  if (!var) GTEST_SKIP() << skipped_;

// A TCP connection to the guest's sshd bound to `source`, one of this host's addresses; -1 when refused.
int connectFrom(const std::string& source, const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST_F(MachineTest, ProductLogsInAsEachAccountAndSudoFollowsTheRoles) {
  NEED_MACHINE(m);
  struct Case {
    ssh::Credential cred;
    std::string user;
    bool sudo;
  };
  const Case cases[] = {
      {m->rootCredential(), "root", true},
      {m->userCredential("opsadmin"), "opsadmin", true},
      {m->userCredential("opsuser"), "opsuser", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto client = dial(*m, c.cred);
    if (!client) continue;
    auto who = client->RunCommand(Context::background(), "id -un", 10s);
    ASSERT_TRUE(who.status) << who.status.error().message();
    EXPECT_EQ(who.output, c.user);
    auto sudo = client->RunCommand(Context::background(), "sudo -n true", 10s);
    EXPECT_EQ(static_cast<bool>(sudo.status), c.sudo) << sudo.output;
    if (!c.sudo) {
      EXPECT_NE(sudo.output.find("password is required"), std::string::npos) << sudo.output;
    }
  }
  // Root has no password login at all, and the accounts' passwords are the ones the state file gives.
  ssh::Credential rootByPassword{m->host, m->port, "root", m->users.at("opsadmin")};
  ssh::KnownHosts hosts;
  m->trustHostKey(hosts);
  EXPECT_FALSE(ssh::Dial(Context::background(), 10s, rootByPassword, hosts));
  ssh::Credential wrong = m->userCredential("opsuser");
  wrong.Password += "x";
  EXPECT_FALSE(ssh::Dial(Context::background(), 10s, wrong, hosts));
}

TEST_F(MachineTest, BootedWithTheToolsTheFeaturesDrive) {
  NEED_MACHINE(m);
  auto [code, state] = m->root("systemctl is-system-running");
  EXPECT_TRUE(state == "running" || state == "degraded") << state;
  for (const char* tool : {"ufw", "firewall-cmd", "iptables", "crontab", "journalctl", "systemctl", "sshd"}) {
    auto [found, path] = m->root(std::string("command -v ") + tool);
    EXPECT_EQ(found, 0) << tool << " is missing: " << path;
  }
  // Login records: rsyslog keeps auth.log, and lastb has its file.
  EXPECT_EQ(m->root("systemctl is-active rsyslog ssh cron").second, "active\nactive\nactive");
  EXPECT_EQ(m->root("test -f /var/log/auth.log && test -f /var/log/btmp").first, 0);
}

TEST_F(MachineTest, AptInstallsFromTheHostsRepositoryOnly) {
  NEED_MACHINE(m);
  auto [code, out] = m->root("apt-get update 2>&1", 90s);
  ASSERT_EQ(code, 0) << out;
  ASSERT_FALSE(m->repo.empty());
  EXPECT_NE(out.find(m->repo.substr(0, m->repo.size() - 1)), std::string::npos) << out;
  EXPECT_EQ(out.find("Err:"), std::string::npos) << out;
  // iftop is offered but not installed, so a test can install it for real.
  EXPECT_NE(m->root("dpkg-query -W -f='${Status}' iftop").second, "install ok installed");
  auto policy = m->root("apt-cache policy iftop ufw docker.io").second;
  EXPECT_EQ(policy.find("Candidate: (none)"), std::string::npos) << policy;
  EXPECT_NE(policy.find("iftop:"), std::string::npos) << policy;
}

TEST_F(MachineTest, SecondClientAddressReachesTheGuestOverItsLink) {
  NEED_MACHINE(m);
  if (m->clientAddresses.size() < 2)
    GTEST_SKIP() << "the " << m->kind << " machine has no second client address";
  for (const auto& source : m->clientAddresses) {
    SCOPED_TRACE(source);
    int fd = connectFrom(source, m->host, m->port);
    ASSERT_GE(fd, 0) << "connect from " << source << ": " << std::strerror(errno);
    char banner[64] = {};
    ssize_t n = ::recv(fd, banner, sizeof banner - 1, 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(banner).rfind("SSH-2.0-", 0), 0u) << banner;
    // The guest sees the connection as coming from that address, not from a forward.
    auto peers = m->root("ss -Htn state established '( sport = :" + std::to_string(m->port) + " )'").second;
    EXPECT_NE(peers.find(source + ":"), std::string::npos) << peers;
    ::close(fd);
  }
}

TEST_F(MachineTest, QemuGuestHasTwoBlankDisks) {
  NEED_MACHINE(m, TestMachine::kQemuVariable);
  ASSERT_EQ(m->kind, "qemu");
  auto client = dial(*m, m->rootCredential());
  ASSERT_TRUE(client);
  ASSERT_EQ(m->disks.size(), 2u);
  for (const auto& disk : m->disks) {
    SCOPED_TRACE(disk);
    // A whole 1 GiB disk with nothing on it: no partitions below it either.
    auto lsblk = client->RunCommand(Context::background(), "lsblk -nb -o SIZE,TYPE " + disk, 20s);
    ASSERT_TRUE(lsblk.status) << lsblk.output;
    EXPECT_EQ(lsblk.output, "1073741824 disk");
    // Blank: no partition table or file system signature (blkid -p exits 2 when it finds none).
    auto probe = client->RunCommand(Context::background(), "blkid -p " + disk, 20s);
    EXPECT_FALSE(probe.status) << probe.output;
    EXPECT_TRUE(probe.output.empty()) << probe.output;
  }
}
