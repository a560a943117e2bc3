// Dialing the real OpenSSH server of the test rig: directly and through real SOCKS5 and HTTP proxies, every
// authentication method, the failure kinds and the host-key check.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ssh/dial.h"
#include "ssh/refused_logins.h"
#include "support/peers.h"

using namespace hostdeck;
using namespace hostdeck::ssh;
using namespace std::chrono_literals;

namespace {

// Runs one command; enough to prove a dialed connection works.
std::string runOnce(Client& c, const char* cmd) {
  auto r = c.RunCommand(Context::background(), cmd, 10s);
  // RunCommand trims the trailing newline, so one is put back: "echo ok" yields "ok" and comes
  // back as "ok\n". A failure comes back as the error text in angle brackets, which equals no
  // expected output and so shows up in the failed EXPECT_EQ.
  return r.status ? r.output + "\n" : "<" + r.status.error().message() + ">";
}

// One server serves the whole suite, while each test gets its own directory and an empty host-key
// store. A test may therefore change the server's key or leave refused logins in its log without
// the stores of later tests holding a stale key.
class SshDialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // When the rig is unavailable server_ stays null. SetUp then skips each test before anything
    // dereferences it, and deleting the null pointer at the end is harmless.
    if (!test::SshServer::skipReason().empty()) return;
    server_ = new test::SshServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    dir_ = std::make_unique<test::TempDir>("hostdeck-dial");
    hosts_ = std::make_unique<KnownHosts>((dir_->path() / "known_hosts").string());
  }

  Credential password() const {
    return Credential{server_->host(), server_->port(), server_->user(), server_->password()};
  }
  // The password stays empty, so the key is the only way in.
  Credential withKey(const std::filesystem::path& key) const {
    Credential c{server_->host(), server_->port(), server_->user()};
    c.KeyPEM = test::readFile(key);
    return c;
  }
  Result<std::shared_ptr<Client>> dial(const Credential& c, std::chrono::milliseconds timeout = 5s) {
    return Dial(Context::background(), timeout, c, *hosts_);
  }

  static test::SshServer* server_;
  // Declared before hosts_: members are destroyed in reverse order, so the store goes before the
  // directory its file lies in.
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<KnownHosts> hosts_;
};
test::SshServer* SshDialTest::server_ = nullptr;

// A listener that accepts and then closes at once, or accepts and never speaks.
class MuteListener {
 public:
  // The thread starts in the constructor body, when all members, held_ included, are already
  // built.
  explicit MuteListener(bool closeAtOnce) {
    thread_ = std::thread([this, closeAtOnce] {
      for (;;) {
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        // A failing accept is the only way out of the loop; the destructor brings it about by
        // shutting the listener down.
        if (c < 0) return;
        if (closeAtOnce) {
          ::close(c);
        } else {
          // Kept open so that the client sees a connected peer that sends nothing, rather than an
          // end of stream.
          held_.push_back(c);
        }
      }
    });
  }
  ~MuteListener() {
    // The order matters: without the shutdown first, join would wait on a blocked accept, and
    // held_ has no lock, so it may be read only after the thread has ended.
    listener_.shutdown();
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return listener_.port(); }

 private:
  test::LoopbackListener listener_;
  std::thread thread_;
  std::vector<int> held_;
};

}  // namespace

TEST_F(SshDialTest, EveryAuthenticationMethodLogsIn) {
  auto byPassword = dial(password());
  ASSERT_TRUE(byPassword) << byPassword.error().cause()->message();
  EXPECT_EQ(runOnce(**byPassword, "echo ok"), "ok\n");
  for (const auto& key : {server_->ed25519KeyPath(), server_->rsaKeyPath(), server_->rsaPemKeyPath()}) {
    auto c = dial(withKey(key));
    // An error may come without a cause, so it is checked before its message is printed.
    ASSERT_TRUE(c) << key << ": " << c.error().message() << " / "
                   << (c.error().cause() ? c.error().cause()->message() : "");
    EXPECT_EQ(runOnce(**c, "whoami"), server_->user() + "\n");
  }
}

TEST_F(SshDialTest, RefusedLoginsAndKeys) {
  auto cred = password();
  cred.Password = "wrong";
  auto wrong = dial(cred);
  ASSERT_FALSE(wrong);
  // The refusal names the login and the server, so the user knows what to fix.
  EXPECT_EQ(wrong.error().message(), "验证失败: " + cred.addr() + " 拒绝了用户 " + cred.Username + " 的密码登录");
  EXPECT_TRUE(wrong.error().is(kKindAuthFailed));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(wrong.error().cause()->message().rfind("ssh handshake: ", 0), 0u);

  // Only the key is offered when there is one: a right password beside a key the server does not know fails.
  auto other = withKey(server_->ed25519KeyPath());
  other.Username = "nobody-here";
  other.Password = server_->password();
  // The text says key login (密钥登录), not password login (密码登录), which shows the key was the method
  // tried although a password was set.
  EXPECT_EQ(dial(other).error().message(), "验证失败: " + other.addr() + " 拒绝了用户 nobody-here 的密钥登录");

  auto encrypted = dial(withKey(server_->encryptedEd25519KeyPath()));
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().message().rfind("parse private key: ", 0), 0u) << encrypted.error().message();
  // The key is rejected while it is being parsed, so the failure must not look like an unreachable
  // host.
  EXPECT_FALSE(encrypted.error().is(kKindConnectFailed));
  Credential garbage = password();
  // The correct password is still set here: a key that cannot be parsed fails the dial instead of
  // falling back to the password.
  garbage.KeyPEM = "not a key";
  EXPECT_EQ(dial(garbage).error().message().rfind("parse private key: ", 0), 0u);
}

// One refusal per login: what the server refused is not offered again (each try is a failed login there,
// and fail2ban bans after five) until the user asks for another try; a changed password is a new login.
TEST_F(SshDialTest, ARefusedLoginIsNotOfferedAgainUntilTheUserAsks) {
  // Counts the refusals the server itself logged, which tells a real attempt from one answered on
  // the client's side.
  auto failures = [] {
    std::string log = server_->log();
    size_t n = 0;
    for (size_t p = log.find("Failed password for"); p != std::string::npos;
         p = log.find("Failed password for", p + 1))
      ++n;
    return n;
  };
  auto cred = password();
  // Refusals are remembered across dials, so this password must differ from the "wrong" used
  // above, or the first dial might never reach the server.
  cred.Password = "refused-once";
  // The log is shared by the suite, so only the growth from this count means anything.
  const size_t before = failures();
  ASSERT_FALSE(dial(cred));
  // The server writes its log in its own time, hence the polling.
  ASSERT_TRUE(test::eventually([&] { return failures() == before + 1; }, 5s)) << server_->log();
  for (int i = 0; i < 5; ++i) {
    auto again = dial(cred);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message().rfind("验证失败: ", 0), 0u);
    EXPECT_TRUE(again.error().is(kKindAuthFailed));
  }
  std::this_thread::sleep_for(500ms);  // a try would have reached the server's log by now
  EXPECT_EQ(failures(), before + 1);

  EXPECT_TRUE(dial(password())) << "the right password is another login";
  // Forgetting the refusal lets the same login through to the server once more, so the count moves
  // from before + 1 to before + 2.
  refusedLogins().forget(cred);
  ASSERT_FALSE(dial(cred));
  EXPECT_TRUE(test::eventually([&] { return failures() == before + 2; }, 5s));
}

TEST_F(SshDialTest, UnreachableAndSilentServers) {
  MuteListener closing(true);
  Credential c{"127.0.0.1", closing.port(), "u", "p"};
  auto closed = dial(c);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "主机连接失败: " + c.addr() + " 没有回应 SSH 握手（该端口上也许不是 SSH 服务）");

  MuteListener silent(false);
  c.Port = silent.port();
  auto t0 = std::chrono::steady_clock::now();
  auto quiet = dial(c, 700ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "主机连接失败: 连接 " + c.addr() + " 后等待 SSH 问候超时");
  EXPECT_LT(took, 3s);  // bounded by the time-out, not by the server

  // A cancelled context ends a handshake that would otherwise wait out a long time-out.
  auto ctx = Context::withCancel(Context::background());
  // The detached thread holds its own copy of the context, which shares the cancellation, so it
  // needs nothing from this stack frame.
  std::thread([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  }).detach();
  t0 = std::chrono::steady_clock::now();
  auto cancelled = Dial(ctx, 30s, c, *hosts_);
  EXPECT_FALSE(cancelled);
  // Cancellation comes after 200 ms; 5 s leaves room for a slow machine yet stays far below the 30
  // s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(SshDialTest, ThroughSocks5Proxies) {
  if (auto why = test::Socks5Proxy::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::Socks5Proxy open;
  auto creds = test::Credentials::random();
  test::Socks5Proxy guarded(creds);

  auto c = password();
  c.Proxy = ProxyConfig{"socks", open.host(), open.port()};
  auto viaOpen = dial(c);
  ASSERT_TRUE(viaOpen) << viaOpen.error().cause()->message();
  EXPECT_EQ(runOnce(**viaOpen, "echo socks"), "socks\n");

  c.Proxy = ProxyConfig{"socks", guarded.host(), guarded.port(), creds.user, creds.pass};
  auto viaGuarded = dial(c);
  ASSERT_TRUE(viaGuarded) << viaGuarded.error().cause()->message();

  c.Proxy->Password = "wrong";
  auto refused = dial(c);
  ASSERT_FALSE(refused);
  // A login refused by the proxy reads 连接失败, not the 验证失败 used when the SSH server refuses, so the
  // user can tell which credentials to correct.
  EXPECT_EQ(refused.error().message(), "连接失败: 代理 " + c.Proxy->addr() + " 拒绝了登录");
  EXPECT_NE(refused.error().cause()->message().find("socks5 proxy: SOCKS5 authentication failed"),
            std::string::npos);

  c.Proxy = ProxyConfig{"socks", guarded.host(), guarded.port()};  // no credentials offered at all
  auto noCreds = dial(c);
  ASSERT_FALSE(noCreds);
  EXPECT_EQ(noCreds.error().message(), "连接失败: 代理 " + c.Proxy->addr() + " 拒绝了登录");
}

TEST_F(SshDialTest, ThroughHttpProxies) {
  if (auto why = test::HttpProxy::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::HttpProxy open;
  auto creds = test::Credentials::random();
  test::HttpProxy guarded(creds);

  auto c = withKey(server_->ed25519KeyPath());
  c.Proxy = ProxyConfig{"http", open.host(), open.port()};
  auto viaOpen = dial(c);
  ASSERT_TRUE(viaOpen) << viaOpen.error().cause()->message();
  EXPECT_EQ(runOnce(**viaOpen, "echo http"), "http\n");

  c.Proxy = ProxyConfig{"http", guarded.host(), guarded.port(), creds.user, creds.pass};
  auto viaGuarded = dial(c);
  ASSERT_TRUE(viaGuarded) << viaGuarded.error().cause()->message();

  c.Proxy = ProxyConfig{"http", guarded.host(), guarded.port()};
  auto needsAuth = dial(c);
  ASSERT_FALSE(needsAuth);
  EXPECT_EQ(needsAuth.error().message(), "连接失败: 代理 " + c.Proxy->addr() + " 拒绝了登录");
  // 407 is the HTTP status for "Proxy Authentication Required".
  EXPECT_NE(needsAuth.error().cause()->message().find("407"), std::string::npos);

  // A proxy that cannot be reached is the host being unreachable.
  c.Proxy = ProxyConfig{"http", "127.0.0.1", 1};
  auto gone = dial(c);
  EXPECT_EQ(gone.error().message(), "主机连接失败: 代理 127.0.0.1:1 拒绝连接（该端口上没有服务在监听）");
  EXPECT_NE(gone.error().cause()->message().find("connect proxy: "), std::string::npos);
}

TEST_F(SshDialTest, ChangedHostKeyIsRefusedBeforeLogin) {
  auto first = dial(password());
  ASSERT_TRUE(first);
  (*first)->Close();
  server_->replaceHostKey();
  // Same credentials and same store as the first dial, which recorded the old key; only the
  // server's key differs, so the failure can come from nothing else.
  auto second = dial(password());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("主机密钥已改变: " + password().addr() + " "))
      << second.error().message();
  std::string cause = second.error().cause()->message();
  EXPECT_NE(cause.find(password().addr()), std::string::npos) << cause;
  EXPECT_NE(cause.find("differs from the remembered one"), std::string::npos) << cause;
  // A fresh store (another data directory) accepts the new key.
  KnownHosts fresh;
  EXPECT_TRUE(Dial(Context::background(), 5s, password(), fresh));
}

TEST_F(SshDialTest, ConcurrentFirstDialsRecordOneKey) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // All four dials may find the store empty and try to record the key; each must succeed, and
  // together they must leave one entry.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (dial(password())) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  std::ifstream f(dir_->path() / "known_hosts");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Each entry ends in a newline, so a duplicate would give 2 here.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The bracketed form is how known_hosts writes a host with a non-standard port. The trailing
  // space makes the whole port match: 2222 would not pass for 22220.
  EXPECT_EQ(text.rfind("[127.0.0.1]:" + std::to_string(server_->port()) + " ", 0), 0u) << text;
}
