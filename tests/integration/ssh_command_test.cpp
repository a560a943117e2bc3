// Remote commands and terminal sessions on one connection to the real OpenSSH server.
#include <atomic>
#include <thread>

#include "integration/ssh_fixture.h"
#include "ssh/command.h"
#include "ssh/dial.h"
#include "ssh/errors.h"
#include "ssh/terminal.h"

using namespace hostdeck;
using namespace hostdeck::ssh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class SshCommandTest : public sshtest::SshSuite {
 protected:
  void SetUp() override {
    SshSuite::SetUp();
    if (IsSkipped()) return;
    client_ = dialWithKey();
    ASSERT_TRUE(client_);
  }
  CommandResult run(const std::string& cmd, std::chrono::milliseconds timeout = 10s) {
    return client_->RunCommand(Context::background(), cmd, timeout);
  }
  std::shared_ptr<Client> client_;
};

}  // namespace

TEST_F(SshCommandTest, OutputIsCappedCleanedAndTrimmed) {
  auto big = run("head -c 200000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big.status) << big.status.error().message();
  EXPECT_EQ(big.output, std::string(131072, 'a') + kTruncatedNotice);

  auto exact = run("head -c 131072 /dev/zero | tr '\\0' b");
  EXPECT_EQ(exact.output, std::string(131072, 'b'));

  auto bytes = run("printf '  a\\377\\376b\\n\\n'");
  EXPECT_EQ(bytes.output, "a?b");

  // Standard output and standard error land in one text, in the order they arrived.
  auto mixed = run("echo one; sleep 0.05; echo two >&2; sleep 0.05; echo three; sleep 0.05; echo four >&2");
  EXPECT_EQ(mixed.output, "one\ntwo\nthree\nfour");
}

TEST_F(SshCommandTest, ExitStatusKeepsOutputAndTheConnection) {
  auto r = run("echo partial; exit 3");
  EXPECT_EQ(r.output, "partial");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "Process exited with status 3");
  EXPECT_TRUE(r.status.error().is(kKindExitStatus));
  EXPECT_EQ(run("echo still").output, "still");
}

TEST_F(SshCommandTest, DeadlineReturnsOnTimeAndLeavesTheConnectionUsable) {
  auto t0 = Clock::now();
  auto r = run("echo started; sleep 30", 1s);
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.output, "started");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context deadline exceeded");
  EXPECT_FALSE(r.status.error().is(kKindClosedTransport));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);  // well before the connection-closing fallback (2 s + 2 s more)
  EXPECT_EQ(run("echo after").output, "after");

  // A caller's cancellation ends a command the same way.
  auto ctx = Context::withCancel(Context::background());
  std::thread([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  }).detach();
  auto cancelled = client_->RunCommand(ctx, "sleep 30", 30s);
  EXPECT_EQ(cancelled.status.error().message(), "context canceled");
}

TEST_F(SshCommandTest, CommandOutlivingItsCloseLeavesAHealthyConnectionToTheOthers) {
  // The command ignores the signal its close sends, so its channel stays open for seconds more; the
  // server still answers, so the connection is kept for the command running beside it.
  std::thread other;
  CommandResult beside;
  other = std::thread([&] { beside = run("sleep 3; echo beside", 10s); });
  auto ctx = Context::withCancel(Context::background());
  std::thread([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  }).detach();
  auto t0 = Clock::now();
  auto r = client_->RunCommand(ctx, "trap '' TERM; sleep 8", 30s);
  auto took = Clock::now() - t0;
  other.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context canceled");
  EXPECT_FALSE(r.status.error().is(kKindClosedTransport));
  EXPECT_LT(took, 6s);
  EXPECT_FALSE(client_->closed());
  EXPECT_TRUE(beside.status) << beside.status.error().message();
  EXPECT_EQ(beside.output, "beside");
  EXPECT_EQ(run("echo after").output, "after");
}

TEST_F(SshCommandTest, SessionThatCannotBeClosedClosesTheConnection) {
  std::thread freezer;
  std::unique_ptr<sshtest::Freeze> frozen;
  freezer = std::thread([&] {
    std::this_thread::sleep_for(300ms);
    frozen = std::make_unique<sshtest::Freeze>(serverPidsFor(client_->localPort()));
  });
  auto t0 = Clock::now();
  auto r = run("sleep 30", 1s);
  auto took = Clock::now() - t0;
  freezer.join();
  ASSERT_GT(frozen->size(), 0u);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(kKindClosedTransport)) << r.status.error().message();
  EXPECT_EQ(r.status.error().message(), "context deadline exceeded");
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(client_->closed());
  // A session open on a frozen connection is bounded the same way.
  auto c = Dial(Context::background(), 5s, keyCred(), knownHosts_);
  ASSERT_TRUE(c);
  // Let the server settle after the login, stop it, and give the stop time to take hold.
  ASSERT_TRUE((*c)->RunCommand(Context::background(), "true", 5s).status);
  std::this_thread::sleep_for(100ms);
  sshtest::Freeze again(serverPidsFor((*c)->localPort()));
  ASSERT_GT(again.size(), 0u);
  std::this_thread::sleep_for(50ms);
  auto open = (*c)->RunCommand(Context::background(), "true", 1s);
  ASSERT_FALSE(open.status);
  EXPECT_TRUE(open.status.error().is(kKindClosedTransport)) << open.status.error().message();
}

TEST_F(SshCommandTest, ManyConcurrentCommandsShareOneConnection) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i) {
    ts.emplace_back([&, i] {
      auto r = run("echo n" + std::to_string(i));
      if (r.status && r.output == "n" + std::to_string(i)) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 50);
}

TEST_F(SshCommandTest, StreamDeliversEverythingInOrderOneCallAtATime) {
  std::string got;
  std::atomic<int> inside{0};
  bool overlapped = false;
  auto s =
      client_->RunStream(Context::background(), "seq 1 200000; echo done >&2", 30s, [&](std::string_view c) {
        if (inside++ != 0) overlapped = true;
        got.append(c);
        inside--;
      });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(overlapped);
  // Standard output arrives whole and in order. Standard error travels on its own stream, which
  // the server may forward before the last piece of standard output, so it is checked apart.
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  auto at = got.find("done\n");
  ASSERT_NE(at, std::string::npos);
  got.erase(at, 5);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  // A consumer slower than the producer pauses the channel instead of buffering without bound.
  size_t total = 0;
  auto slow =
      client_->RunStream(Context::background(), "head -c 20000000 /dev/zero", 60s, [&](std::string_view c) {
        total += c.size();
        if (total < 8000000) std::this_thread::sleep_for(1ms);
      });
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(total, 20000000u);
  EXPECT_FALSE(client_->RunStream(Context::background(), "exit 2", 5s, [](std::string_view) {}));
}

TEST_F(SshCommandTest, PtyMergesStandardErrorAndInterruptsAtTheDeadline) {
  std::string out;
  auto s = client_->RunStreamPTY(Context::background(), "echo to-out; echo to-err >&2", 10s,
                                 [&](std::string_view c) { out.append(c); });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(out.find("to-out"), std::string::npos);
  EXPECT_NE(out.find("to-err"), std::string::npos);

  // A program that ignores its input but dies on Ctrl-C ends soon after the deadline: the terminal echoes
  // the interrupt, and the call returns within the extra second.
  auto t0 = Clock::now();
  std::string seen;
  auto r = client_->RunStreamPTY(Context::background(), "cat >/dev/null", 1s,
                                 [&](std::string_view c) { seen.append(c); });
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_NE(seen.find("^C"), std::string::npos) << seen;
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(run("echo alive").output, "alive");
}

TEST_F(SshCommandTest, InteractiveTerminal) {
  auto t = client_->NewTerminal();
  ASSERT_TRUE(t) << t.error().message();
  auto& term = **t;
  ASSERT_TRUE(term.Start("xterm-256color", 24, 80));
  // The marker is computed by the shell, so the echo of the typed line does not match it.
  ASSERT_TRUE(term.Write("stty size; echo $TERM; tty >/dev/null && echo is-$((6*7))\n"));
  std::string seen;
  char buf[4096];
  auto deadline = Clock::now() + 5s;
  while (seen.find("is-42") == std::string::npos && Clock::now() < deadline) {
    auto n = term.readUntil(buf, sizeof buf, Clock::now() + 200ms);
    ASSERT_TRUE(n);
    seen.append(buf, *n);
  }
  EXPECT_NE(seen.find("24 80"), std::string::npos) << seen;
  EXPECT_NE(seen.find("xterm-256color"), std::string::npos) << seen;
  ASSERT_TRUE(term.Resize(40, 120));
  ASSERT_TRUE(term.Write("stty size; exit 7\n"));
  std::string rest;
  for (;;) {
    auto n = term.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  EXPECT_NE(rest.find("40 120"), std::string::npos) << rest;
  auto w = term.Wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Process exited with status 7");
  term.Close();
  EXPECT_FALSE(client_->closed());  // a terminal of a shared connection leaves it open
}

TEST_F(SshCommandTest, ClosedConnectionFailsEverythingAtOnce) {
  auto t = client_->NewTerminal();
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Start("xterm", 24, 80));
  std::thread reader([&] {
    char buf[256];
    while (true) {
      auto n = (*t)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  });
  auto killed = std::make_unique<sshtest::Freeze>(serverPidsFor(client_->localPort()));
  killed.reset();  // SIGKILL: the server side goes away
  reader.join();   // the reader sees the end
  auto deadline = Clock::now() + 5s;
  while (!client_->closed() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_->closed());
  auto r = run("true");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(kKindClosed) || r.status.error().is(kKindTransport))
      << r.status.error().message();
}

TEST_F(SshCommandTest, AStuckConnectionHoldsUpOnlyItsOwnCallers) {
  auto other = Dial(Context::background(), 5s, keyCred(), knownHosts_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(run("true").status);
  sshtest::Freeze frozen(serverPidsFor(client_->localPort()));
  std::thread stuck([&] { (void)run("echo never", 3s); });
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  auto r = (*other)->RunCommand(Context::background(), "echo free", 5s);
  EXPECT_EQ(r.output, "free");
  EXPECT_LT(Clock::now() - t0, 2s);  // the frozen one is held for its whole 3 s
  stuck.join();
}

TEST_F(SshCommandTest, TerminalFloodWithASlowReaderArrivesWhole) {
  auto t = client_->NewTerminal();
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->StartCommand("head -c 6000000 /dev/zero | base64 -w 0; echo; echo END-$((2*3))", "xterm",
                                 24, 80));
  std::string tail;
  size_t total = 0;
  char buf[4096];
  auto deadline = Clock::now() + 60s;
  while (tail.find("END-6") == std::string::npos && Clock::now() < deadline) {
    auto n = (*t)->readUntil(buf, sizeof buf, Clock::now() + 1s);
    ASSERT_TRUE(n);
    total += *n;
    tail = (tail + std::string(buf, *n)).substr(tail.size() + *n > 64 ? tail.size() + *n - 64 : 0);
    if (total % (256 * 1024) < 4096) std::this_thread::sleep_for(20ms);  // a reader slower than the shell
  }
  EXPECT_NE(tail.find("END-6"), std::string::npos) << "stopped after " << total << " bytes";
  EXPECT_GE(total, 8000000u);
}
