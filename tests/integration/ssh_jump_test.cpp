// Connections through jump hosts, against three real OpenSSH servers on this machine: commands, SFTP and a
// terminal through one and two hops, each hop's own login and host key, the hop that failed named in the
// error, chains that are too long, and the jump connections ending with the connection they carry.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ssh/client.h"
#include "ssh/dial.h"
#include "ssh/known_hosts.h"
#include "ssh/pool.h"
#include "ssh/sftp.h"
#include "ssh/terminal.h"
#include "support/peers.h"

using namespace hostdeck;
using namespace hostdeck::ssh;
using namespace std::chrono_literals;

namespace {

// TCP peers of this process's sockets with the given port: a connection made through a jump host leaves
// none towards its target.
int connectionsToPort(uint16_t port) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == port) ++n;
  }
  return n;
}

size_t descriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits up to 10 s for the descriptors of ended connections (closed by their loops) to go.
bool descriptorsBackTo(size_t before) {
  for (auto until = std::chrono::steady_clock::now() + 10s; descriptorCount() > before;) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class SshJumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::SshServer::skipReason().empty()) return;
    for (auto*& s : servers_) s = new test::SshServer();
  }
  static void TearDownTestSuite() {
    for (auto*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }
  void SetUp() override {
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  }

  // The password login of server i, named for errors.
  static Credential cred(int i, const std::string& label) {
    Credential c{servers_[i]->host(), servers_[i]->port(), servers_[i]->user(), servers_[i]->password()};
    c.Label = label;
    return c;
  }
  static std::shared_ptr<const Credential> hop(Credential c) {
    return std::make_shared<const Credential>(std::move(c));
  }
  Result<std::shared_ptr<Client>> dial(const Credential& c) {
    return Dial(Context::background(), 10s, c, hosts_);
  }

  static test::SshServer* servers_[3];  // two jump hosts and a target
  KnownHosts hosts_;
};
test::SshServer* SshJumpTest::servers_[3] = {};

TEST_F(SshJumpTest, CommandsFilesAndATerminalThroughOneAndTwoHops) {
  Credential viaOne = cred(2, "target");
  viaOne.Jump = hop(cred(0, "bastion"));
  Credential viaTwo = cred(2, "target");
  Credential second = cred(1, "inner");
  second.Jump = hop(cred(0, "bastion"));
  viaTwo.Jump = hop(second);
  EXPECT_NE(viaOne.key(), viaTwo.key());  // a different path is a different pooled connection
  EXPECT_NE(viaOne.key(), cred(2, "").key());

  for (const Credential* c : {&viaOne, &viaTwo}) {
    auto client = dial(*c);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(connectionsToPort(servers_[2]->port()), 0);  // nothing of ours speaks to the target directly
    auto r = (*client)->RunCommand(Context::background(), "echo $SSH_CONNECTION", 10s);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_NE(r.output.find(" " + std::to_string(servers_[2]->port())), std::string::npos) << r.output;

    // A file moved both ways, byte for byte, over the SFTP channel the jump streams carry.
    test::TempDir dir("hostdeck-jump");
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
    test::writeFile(dir.file("in"), content);
    ::chmod(dir.path().c_str(), 0777);
    auto sf = newSftpSession(*client, Context::withTimeout(Context::background(), 10s));
    ASSERT_TRUE(sf) << sf.error().message();
    auto reader = (*sf)->OpenReader(Context::background(), dir.file("in"));
    ASSERT_TRUE(reader) << reader.error().message();
    std::string got;
    ASSERT_TRUE(
        reader->first->ReadAll(Context::withTimeout(Context::background(), 30s), 0, [&](std::string_view d) {
          got.append(d);
          return Status{};
        }));
    EXPECT_TRUE(got == content) << got.size();
    auto writer = (*sf)->CreateWriter(Context::background(), dir.file("out"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->WriteAt(Context::withTimeout(Context::background(), 30s), content, 0));
    ASSERT_TRUE((*writer)->Close(Context::background()));
    EXPECT_TRUE(test::readFile(dir.file("out")) == content);

    // A terminal: typed input and its echo.
    auto term = (*client)->NewTerminal();
    ASSERT_TRUE(term) << term.error().message();
    ASSERT_TRUE((*term)->Start("xterm-256color", 24, 80));
    ASSERT_TRUE((*term)->Write("echo through-$((6*7))\n"));
    std::string screen;
    char buf[4096];
    for (auto until = std::chrono::steady_clock::now() + 10s;
         screen.find("through-42") == std::string::npos && std::chrono::steady_clock::now() < until;) {
      auto n = (*term)->readUntil(buf, sizeof buf, std::chrono::steady_clock::now() + 200ms);
      if (n) screen.append(buf, *n);
    }
    (*term)->Close();
    EXPECT_NE(screen.find("through-42"), std::string::npos) << screen;
  }
}

TEST_F(SshJumpTest, TheHopThatFailedIsNamed) {
  // Every failed dial below leaves nothing open: the sockets handed to libssh are closed by it.
  const size_t fdsBefore = descriptorCount();
  // A wrong password at the second jump host of two.
  Credential wrongInner = cred(1, "inner");
  wrongInner.Password = "wrong";
  wrongInner.Jump = hop(cred(0, "bastion"));
  Credential target = cred(2, "target");
  target.Jump = hop(wrongInner);
  auto r = dial(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("跳板机 inner: 验证失败: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(r.error().is(kKindJump));
  EXPECT_TRUE(r.error().is(kKindAuthFailed));

  // The first of two unreachable: named alone, not once per hop.
  Credential deadFirst = cred(1, "inner");
  deadFirst.Jump = hop(Credential{"127.0.0.1", 1, "nobody", "x", {}, {}, nullptr, "bastion"});
  target.Jump = hop(deadFirst);
  r = dial(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "跳板机 bastion: 主机连接失败: 127.0.0.1:1 拒绝连接（该端口上没有服务在监听）");

  // The jump host is fine, the target behind it is not: the target's own failure, with the hop in the cause.
  Credential closed{"127.0.0.1", 1, "nobody", "x"};
  closed.Jump = hop(cred(0, "bastion"));
  r = dial(closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("主机连接失败: 跳板机 bastion 报告 127.0.0.1:1 ", 0), 0u) << r.error().message();
  EXPECT_FALSE(r.error().is(kKindJump));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("跳板机 bastion"), std::string::npos)
      << r.error().cause()->message();

  // The target's wrong password is the target's failure.
  Credential wrongTarget = cred(2, "target");
  wrongTarget.Password = "wrong";
  wrongTarget.Jump = hop(cred(0, "bastion"));
  r = dial(wrongTarget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("验证失败: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(descriptorsBackTo(fdsBefore)) << descriptorCount() << " descriptors, before: " << fdsBefore;
}

TEST_F(SshJumpTest, EachHopIsCheckedAgainstItsOwnRememberedKey) {
  Credential target = cred(2, "target");
  target.Jump = hop(cred(1, "inner"));
  ASSERT_TRUE(dial(target));  // both keys remembered now
  const std::string inner = servers_[1]->host() + ":" + std::to_string(servers_[1]->port());
  auto known = hosts_.lookup(inner);
  ASSERT_TRUE(known);
  EXPECT_TRUE(hosts_.lookup(servers_[2]->host() + ":" + std::to_string(servers_[2]->port())));

  servers_[1]->replaceHostKey();
  auto r = dial(target);
  ASSERT_FALSE(r);
  // The user is told which hop, and both fingerprints, and the new key waits to be trusted.
  auto presented = hosts_.presented(inner);
  ASSERT_TRUE(presented);
  const std::string& msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("跳板机 inner: 主机密钥已改变: " + inner + " ")) << msg;
  EXPECT_NE(msg.find(presented->fingerprint()), std::string::npos) << msg;
  EXPECT_NE(msg.find(known->fingerprint()), std::string::npos) << msg;
  EXPECT_TRUE(r.error().is(kKindHostKeyChanged));
  EXPECT_TRUE(r.error().is(kKindConnectFailed));
  EXPECT_EQ(hosts_.lookup(inner), known);  // nothing replaced silently
}

TEST_F(SshJumpTest, ChainsLongerThanEightAreRefusedBeforeAnythingIsDialled) {
  // Nine hops towards nowhere: refused at once, before the first would be tried.
  Credential c{"127.0.0.1", 1, "nobody", "x"};
  for (int i = 0; i < kMaxJumps; ++i) {
    Credential next{"127.0.0.1", 1, "nobody", "x"};
    next.Jump = hop(c);
    c = next;
  }
  Credential target = cred(2, "target");
  target.Jump = hop(c);
  auto r = dial(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连接失败");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "跳板机链过长：最多 8 级跳板机");

  // Eight are allowed: the same jump host eight times over, each hop through the one before.
  Credential eight = cred(0, "j1");
  for (int i = 2; i <= kMaxJumps; ++i) {
    Credential next = cred(0, "j" + std::to_string(i));
    next.Jump = hop(eight);
    eight = next;
  }
  target.Jump = hop(eight);
  auto ok = dial(target);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->RunCommand(Context::background(), "echo far", 10s).output, "far");
}

TEST_F(SshJumpTest, TheJumpConnectionEndsWithTheConnectionItCarries) {
  Credential target = cred(2, "target");
  target.Jump = hop(cred(0, "bastion"));
  size_t jumpBefore = servers_[0]->sessionCount();
  // One connection first, so threads that live for the whole process (the deadline timer) count as before.
  ASSERT_TRUE(dial(target));
  for (auto until = std::chrono::steady_clock::now() + 5s;
       servers_[0]->sessionCount() > jumpBefore && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  size_t threadsBefore = threadCount();
  const size_t fdsBefore = descriptorCount();
  for (int round = 0; round < 5; ++round) {
    auto client = dial(target);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->RunCommand(Context::background(), "echo r" + std::to_string(round), 10s).output,
              "r" + std::to_string(round));
  }
  // Dropped clients end their loops and the pumps under them; the jump host sees its connections go.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (threadCount() > threadsBefore || servers_[0]->sessionCount() > jumpBefore) &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threadCount(), threadsBefore);
  EXPECT_LE(servers_[0]->sessionCount(), jumpBefore);
  EXPECT_TRUE(descriptorsBackTo(fdsBefore)) << descriptorCount() << " descriptors, before: " << fdsBefore;

  // A jump connection from elsewhere (a pool's): given back once the connection through it has ended, and
  // its end ends that connection.
  std::shared_ptr<Client> jump;
  std::atomic<int> released{0};
  JumpDialer lend = [&](const Context& ctx, std::chrono::milliseconds timeout,
                        const Credential& j) -> Result<JumpLink> {
    auto c = Dial(ctx, timeout, j, hosts_);
    if (!c) return c.error();
    jump = *c;
    return JumpLink{*c, [&] { ++released; }};
  };
  auto client = Dial(Context::background(), 10s, target, hosts_, lend);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->RunCommand(Context::background(), "echo lent", 10s).output, "lent");
  EXPECT_EQ(released, 0);
  jump->Close();
  auto r = (*client)->RunCommand(Context::background(), "echo late", 10s);
  EXPECT_FALSE(r.status);
  client->reset();
  EXPECT_EQ(released, 1);
}

// Through a pool, a jump host's connection is pooled like any other: the servers behind it share it, each
// borrowing it while its own connection lives, and it goes once the last of them is gone and it idled.
TEST_F(SshJumpTest, APoolSharesTheJumpConnectionBetweenTheServersBehindIt) {
  Pool::Options o;
  o.ttl = 300ms;
  o.reaperInterval = 100ms;
  Pool pool(o);
  Credential bastion = cred(0, "bastion");
  Credential a = cred(1, "a"), b = cred(2, "b");
  a.Jump = b.Jump = hop(bastion);
  auto ca = pool.Get(Context::background(), 10s, a);
  auto cb = pool.Get(Context::background(), 10s, b);
  ASSERT_TRUE(ca && cb) << (ca ? cb.error().message() : ca.error().message());
  EXPECT_EQ(pool.connections(bastion.key()), 1u);
  EXPECT_EQ(pool.inUse(bastion.key()), 2);  // one channel for each server behind it
  EXPECT_EQ((*ca)->RunCommand(Context::background(), "echo a", 10s).output, "a");
  EXPECT_EQ((*cb)->RunCommand(Context::background(), "echo b", 10s).output, "b");

  pool.Put(*ca);
  pool.Put(*cb);
  ca->reset();
  cb->reset();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       pool.size() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pool.size(), 0u);  // the servers idled out, and then the jump host they had given back
}

}  // namespace
