// The pool and the service facade against the real OpenSSH server, with short intervals.
#include <thread>

#include "integration/ssh_fixture.h"
#include "ssh/errors.h"
#include "ssh/service.h"

using namespace hostdeck;
using namespace hostdeck::ssh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class SshPoolTest : public sshtest::SshSuite {
 protected:
  std::shared_ptr<Pool> makePool(std::chrono::milliseconds ttl = 60s,
                                 std::chrono::milliseconds keepalive = 15s,
                                 std::chrono::milliseconds keepaliveTimeout = 5s,
                                 std::chrono::milliseconds reaper = 10s) {
    return std::make_shared<Pool>(Pool::Options{ttl, keepalive, keepaliveTimeout, reaper, {}});
  }
  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds within = 5s) {
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (p()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return p();
  }
};

}  // namespace

TEST(IsConnectionError, Rules) {
  struct Case {
    Status s;
    bool want;
  } cases[] = {
      {Status{}, false},
      {closedTransportError(Error("context deadline exceeded", "deadline")), true},
      {Error("Process exited with status 1", kKindExitStatus), false},
      {Error("context deadline exceeded", "deadline"), false},
      {Error("context canceled", "canceled"), false},
      {Error("ssh: rejected", kKindOpenRefused), false},
      {Error("wait: remote command exited without exit status or exit signal", kKindExitMissing), false},
      {Error("EOF", kKindTransport), true},
      {closedConnectionError(), true},
      {Error("something else"), false},
      {Error::wrap("run: ", Error("EOF", kKindTransport)), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsConnectionError(c.s), c.want) << (c.s ? "ok" : c.s.error().message());
}

TEST_F(SshPoolTest, ConcurrentColdGetsEndWithOnePooledConnection) {
  auto pool = makePool();
  auto cred = keyCred();
  std::shared_ptr<Client> a, b;
  std::thread ta([&] { a = *pool->Get(Context::background(), 5s, cred); });
  std::thread tb([&] { b = *pool->Get(Context::background(), 5s, cred); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->inUse(cred.key()), 2);
  pool->Put(a);
  pool->Put(b);
  pool->Put(b);  // never below zero
  EXPECT_EQ(pool->inUse(cred.key()), 0);
  // Only identical credentials share it: one that knows the host and the user but not the secret must log in
  // for itself, and fails; another that logs in rightly in another way gets a connection of its own.
  EXPECT_EQ(*pool->Get(Context::background(), 5s, keyCred()), a);
  pool->Put(a);
  auto intruder = cred;
  intruder.KeyPEM.clear();
  intruder.Password = "wrong";
  SSHService svc(pool);
  auto r = svc.Run(Context::background(), intruder, "echo riding", 5s);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message().rfind("验证失败: ", 0), 0u) << r.status.error().message();
  EXPECT_EQ(r.output, "");
  auto byPassword = pool->Get(Context::background(), 5s, passwordCred());
  ASSERT_TRUE(byPassword);
  EXPECT_NE(*byPassword, a);
  EXPECT_EQ(pool->size(), 2u);
}

TEST_F(SshPoolTest, FacadeKeepsConnectionAcrossExitStatusAndReplacesABrokenOne) {
  auto pool = makePool();
  SSHService svc(pool);
  auto cred = keyCred();
  auto first = svc.Run(Context::background(), cred, "echo hi; exit 1", 10s);
  EXPECT_EQ(first.output, "hi");
  EXPECT_TRUE(first.status.error().is(kKindExitStatus));
  auto c1 = *pool->Get(Context::background(), 5s, cred);
  pool->Put(c1);
  EXPECT_EQ(pool->size(), 1u);

  // The server side dies: the running command fails with a connection error, and the next dials anew.
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    sshtest::Freeze k(serverPidsFor(c1->localPort()));
  });
  auto broken = svc.Run(Context::background(), cred, "sleep 5", 10s);
  killer.join();
  ASSERT_FALSE(broken.status);
  EXPECT_TRUE(IsConnectionError(broken.status)) << broken.status.error().message();
  EXPECT_EQ(pool->size(), 0u);
  auto next = svc.Run(Context::background(), cred, "echo fresh", 10s);
  EXPECT_EQ(next.output, "fresh");
  auto c2 = *pool->Get(Context::background(), 5s, cred);
  EXPECT_NE(c1, c2);
  pool->Put(c2);

  // Dial failures come back as they are (another user, so no pooled connection answers for it).
  auto wrong = passwordCred();
  wrong.Username = "no-such-user";
  wrong.Password = "nope";
  EXPECT_EQ(svc.Run(Context::background(), wrong, "true", 5s).status.error().message().rfind("验证失败: ", 0), 0u);
}

TEST_F(SshPoolTest, FrozenSessionIsDroppedFromThePool) {
  auto pool = makePool();
  SSHService svc(pool);
  auto cred = keyCred();
  ASSERT_TRUE(svc.Run(Context::background(), cred, "true", 5s).status);
  auto c = *pool->Get(Context::background(), 5s, cred);
  pool->Put(c);
  std::unique_ptr<sshtest::Freeze> frozen;
  std::thread freezer([&] {
    std::this_thread::sleep_for(300ms);
    frozen = std::make_unique<sshtest::Freeze>(serverPidsFor(c->localPort()));
  });
  auto t0 = Clock::now();
  auto r = svc.Run(Context::background(), cred, "sleep 30", 1s);
  freezer.join();
  EXPECT_TRUE(r.status.error().is(kKindClosedTransport));
  EXPECT_LT(Clock::now() - t0, 8s);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(SshPoolTest, KeepaliveDropsDeadAndSilentConnections) {
  auto pool = makePool(60s, 200ms, 500ms);
  auto cred = keyCred();
  auto c = *pool->Get(Context::background(), 5s, cred);
  pool->Put(c);
  EXPECT_TRUE(c->Probe(2s));  // a live server answers
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(pool->size(), 1u);  // probes keep a healthy connection
  { sshtest::Freeze killed(serverPidsFor(c->localPort())); }
  EXPECT_TRUE(eventually([&] { return pool->size() == 0; }, 3s));
  EXPECT_TRUE(c->closed());

  // A server that stops answering (frozen, socket still open) is dropped after the probe time-out.
  auto d = *pool->Get(Context::background(), 5s, cred);
  pool->Put(d);
  // Let the server finish what it sends after a login, then stop it and let the stop take hold.
  ASSERT_TRUE(d->RunCommand(Context::background(), "true", 5s).status);
  std::this_thread::sleep_for(100ms);
  sshtest::Freeze frozen(serverPidsFor(d->localPort()));
  ASSERT_GT(frozen.size(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(d->Probe(300ms));
  EXPECT_TRUE(eventually([&] { return pool->size() == 0; }, 3s));
}

TEST_F(SshPoolTest, ReaperClosesIdleConnectionsButNeverBorrowedOnes) {
  auto pool = makePool(300ms, 15s, 5s, 100ms);
  SSHService svc(pool);
  auto cred = keyCred();
  std::thread longCommand(
      [&] { EXPECT_TRUE(svc.Run(Context::background(), cred, "sleep 1.5", 10s).status); });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pool->size(), 1u);  // borrowed for over three ttls
  EXPECT_EQ(pool->inUse(cred.key()), 1);
  longCommand.join();
  EXPECT_TRUE(eventually([&] { return pool->size() == 0; }, 2s));
}

TEST_F(SshPoolTest, OpenTerminalOwnsItsConnectionAndCloseEndsEverything) {
  auto pool = makePool(60s, 100ms, 1s);
  SSHService svc(pool);
  auto cred = keyCred();
  auto t = svc.OpenTerminal(Context::background(), cred, 5s);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE((*t)->Start("xterm-256color", 24, 80));
  EXPECT_EQ(pool->size(), 0u);  // not pooled
  (*t)->Close();
  ASSERT_TRUE(svc.Run(Context::background(), cred, "true", 5s).status);
  pool->Close();  // orderly shutdown: tasks end, connections close
  EXPECT_EQ(pool->size(), 0u);
}

// A server opens only so many sessions on one connection (MaxSessions): the pool spreads commands over more
// connections, whether it stays under the limit (10, OpenSSH's default) or learns it from a refusal (3).
TEST_F(SshPoolTest, ManyConcurrentCommandsStayWithinTheServersSessionLimit) {
  for (int maxSessions : {10, 3}) {
    SCOPED_TRACE(maxSessions);
    test::SshServer server(test::SshServer::Listen::Localhost, maxSessions);
    ssh::Credential cred{server.host(), server.port(), server.user()};
    cred.KeyPEM = test::readFile(server.ed25519KeyPath());
    auto pool = makePool();
    SSHService svc(pool);
    constexpr int kCommands = 30;
    std::vector<CommandResult> results(kCommands);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCommands; i++)
      threads.emplace_back([&, i] {
        results[i] = svc.Run(Context::background(), cred, "sleep 1; echo " + std::to_string(i), 20s);
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCommands; i++) {
      EXPECT_TRUE(results[i].status) << i << ": " << results[i].status.error().message();
      EXPECT_EQ(results[i].output, std::to_string(i));
    }
    // One connection cannot have carried them; a few did, and every borrow was returned.
    EXPECT_GE(pool->connections(cred.key()), 2u);
    EXPECT_LE(pool->connections(cred.key()), static_cast<size_t>(kCommands / 2));
    EXPECT_EQ(pool->inUse(cred.key()), 0);
  }
}

// Callers of a key being dialled wait for that one dial, each within its own context and time-out, and
// share its failure.
TEST_F(SshPoolTest, CallersShareOneDialAndStillKeepTheirOwnDeadlines) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int dials = 0;
  Pool::Options o{60s, 15s, 5s, 10s, {}};
  o.dial = [&](const Context&, std::chrono::milliseconds,
               const Credential&) -> Result<std::shared_ptr<Client>> {
    std::unique_lock lk(mu);
    dials++;
    cv.wait(lk, [&] { return release; });
    return Error("主机连接失败", kKindConnectFailed);
  };
  auto pool = std::make_shared<Pool>(o);
  auto cred = keyCred();
  std::optional<Error> first, cancelled, timedOut, sharer;
  std::thread dialer([&] { first = pool->Get(Context::background(), 10s, cred).error(); });
  std::this_thread::sleep_for(100ms);
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  std::thread waiterA([&] { cancelled = pool->Get(ctx, 10s, cred).error(); });
  std::thread waiterB([&] { timedOut = pool->Get(Context::background(), 200ms, cred).error(); });
  std::thread waiterC([&] { sharer = pool->Get(Context::background(), 10s, cred).error(); });
  waiterA.join();
  waiterB.join();
  canceller.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(cancelled->message(), Context::kCanceled);
  EXPECT_TRUE(timedOut->is(kKindHostUnreachable)) << timedOut->message();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  dialer.join();
  waiterC.join();
  EXPECT_EQ(first->message(), "主机连接失败");
  EXPECT_EQ(sharer->message(), "主机连接失败");
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->connections(cred.key()), 0u);
}
