// The SFTP session hub against the real OpenSSH server: sessions cached per prefix and credential, one kept
// when two requests dial at once, operations under the caller's cancellation, connection errors and idle
// sessions dropping their session, and prefix close.
#include <atomic>
#include <future>
#include <thread>

#include "api/files/sftp_hub.h"
#include "integration/ssh_fixture.h"
#include "ssh/errors.h"

using namespace hostdeck;
using namespace hostdeck::api;
using namespace std::chrono_literals;

namespace {

Status listRoot(ssh::SFTP& sf) {
  auto r = sf.List(Context::background(), "/");
  return r ? Status{} : Status(r.error());
}

class SftpHubTest : public sshtest::SshSuite {
 protected:
  Context ctx(std::chrono::milliseconds d = 20s) { return Context::withTimeout(Context::background(), d); }
  static bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 100; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }
};

TEST_F(SftpHubTest, SessionsAreCachedPerPrefixAndCredentialAndClosedByPrefix) {
  sftpHub hub;
  auto a = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(a) << a.error().message();
  auto again = hub.acquire(ctx(), "srv:1:", keyCred());
  ASSERT_TRUE(again);
  EXPECT_EQ(*a, *again);
  auto other = hub.acquire(ctx(), "srv:1:", passwordCred());  // another secret: another session
  auto ten = hub.acquire(ctx(), "srv:10:", keyCred());
  ASSERT_TRUE(other && ten);
  EXPECT_NE(*other, *a);
  EXPECT_EQ(hub.size(), 3u);
  EXPECT_TRUE(hub.run(ctx(), *a, listRoot));

  hub.closePrefix("srv:1:");
  EXPECT_EQ(hub.size(), 1u);  // srv:10: stays
  // A closed session fails its next operation with a connection error.
  auto dead = hub.run(ctx(), *a, listRoot);
  EXPECT_FALSE(dead);
  auto refused = hub.run(ctx(), *ten, [](ssh::SFTP& sf) { return sf.Mkdir(Context::background(), "/"); });
  EXPECT_FALSE(refused);
  EXPECT_EQ(hub.size(), 1u);  // a refusal is not a connection error
}

TEST_F(SftpHubTest, TwoRequestsDialingAtOnceKeepOneSession) {
  std::atomic<int> dials{0};
  sftpHub hub([&](const Context& c, const ssh::Credential& cred,
                  std::chrono::milliseconds t) -> Result<std::unique_ptr<ssh::SFTP>> {
    ++dials;
    std::this_thread::sleep_for(300ms);  // both find no session before either stores one
    auto client = ssh::Dial(c, t, cred);
    if (!client) return client.error();
    return ssh::newSftpSession(*client, c);
  });
  std::shared_ptr<sftpEntry> got[2];
  std::thread t1([&] { got[0] = *hub.acquire(ctx(), "srv:2:", keyCred()); });
  std::thread t2([&] { got[1] = *hub.acquire(ctx(), "srv:2:", keyCred()); });
  t1.join();
  t2.join();
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_TRUE(hub.run(ctx(), got[0], listRoot));
}

TEST_F(SftpHubTest, AStuckOperationCostsTheSessionNotTheRequest) {
  sftpHub hub;
  auto e = hub.acquire(ctx(), "srv:3:", keyCred());
  ASSERT_TRUE(e);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto start = std::chrono::steady_clock::now();
  auto st = hub.run(ctx(300ms), *e, [released](ssh::SFTP&) {
    released.wait();
    return Status{};
  });
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(hub.size(), 0u);
  release.set_value();

  // Connection errors drop the session; other failures keep it.
  auto f = hub.acquire(ctx(), "srv:3:", keyCred());
  ASSERT_TRUE(f);
  EXPECT_NE(*f, *e);
  EXPECT_FALSE(hub.run(ctx(), *f, [](ssh::SFTP&) -> Status { return Error("sftp: No such file"); }));
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_FALSE(
      hub.run(ctx(), *f, [](ssh::SFTP&) -> Status { return Error("read: connection reset by peer"); }));
  EXPECT_EQ(hub.size(), 0u);
}

TEST_F(SftpHubTest, IdleSessionsAreReaped) {
  sftpHub hub({}, 200ms, 50ms);
  auto e = hub.acquire(ctx(), "quick:tok:", passwordCred());
  ASSERT_TRUE(e);
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_TRUE(eventually([&] { return hub.size() == 0; }));
}

TEST(SftpConnErrors, ByKindAndByText) {
  EXPECT_TRUE(isSFTPConnError(Error("sftp: the channel was closed")));
  EXPECT_TRUE(isSFTPConnError(Error("Connection LOST")));
  EXPECT_TRUE(isSFTPConnError(Error("x", ssh::kKindClosed)));
  EXPECT_FALSE(isSFTPConnError(Error("sftp: Permission denied")));
  EXPECT_FALSE(isSFTPConnError(Error("sftp: No such file")));
}

}  // namespace
