// Command and terminal latency and throughput on one warm connection, each beside OpenSSH against the same
// server in the same run:
//   1. round trip of `true`, median and p99 of 200 — OpenSSH through a ControlMaster socket;
//   2. 100 concurrent `echo` on one connection, wall time — 100 `ssh -S ctl` processes at once;
//   3. `head -c 200M /dev/zero` through RunStream, MB/s — `ssh host 'head -c 200M /dev/zero' > /dev/null`;
//   4. terminal echo of one byte through `cat` in a PTY, median and p99 of 500 — `ssh -tt host cat`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "ssh/dial.h"
#include "ssh/terminal.h"

using namespace hostdeck;
using namespace hostdeck::bench;

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  test::SshServer server;
  test::TempDir tmp("hostdeck-bench");
  ssh::Credential cred{server.host(), server.port(), server.user()};
  cred.KeyPEM = test::readFile(server.ed25519KeyPath());
  ssh::KnownHosts hosts;
  auto client = ssh::Dial(Context::background(), std::chrono::seconds(10), cred, hosts);
  if (!client) {
    std::printf("dial failed\n");
    return 1;
  }
  auto& c = **client;
  std::string target = server.user() + "@" + server.host();

  // OpenSSH master connection for the references.
  std::string ctl = (tmp.path() / "ctl").string();
  auto master = bench::opensshArgs(server);
  master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + ctl, "-N", "-f", target});
  if (test::runCommand(master).exitCode != 0) {
    std::printf("ssh ControlMaster failed\n");
    return 1;
  }
  auto viaMaster = [&](const std::string& cmd) {
    auto a = bench::opensshArgs(server, ctl);
    a.push_back(target);
    a.push_back(cmd);
    return a;
  };

  // 1. Round trip of `true`.
  std::vector<double> ours, theirs;
  for (int i = 0; i < 220; ++i) {
    auto t0 = Clock::now();
    auto r = c.RunCommand(Context::background(), "true", std::chrono::seconds(10));
    if (i >= 20) ours.push_back(ms(Clock::now() - t0));  // the first ones warm up both sides
    if (!r.status) return 1;
  }
  for (int i = 0; i < 220; ++i) {
    auto t0 = Clock::now();
    test::runCommand(viaMaster("true"));
    if (i >= 20) theirs.push_back(ms(Clock::now() - t0));
  }
  auto a = stats(ours), b = stats(theirs);
  std::printf(
      "1. `true` round trip (ms)        ours median %.2f p99 %.2f | ssh -S master median %.2f p99 %.2f | "
      "ratio %.2f\n",
      a.median, a.p99, b.median, b.p99, a.median / b.median);

  // 2. 100 concurrent echo commands.
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i) {
    ts.emplace_back([&, i] {
      c.RunCommand(Context::background(), "echo " + std::to_string(i), std::chrono::seconds(30));
    });
  }
  for (auto& t : ts) t.join();
  double oursWall = ms(Clock::now() - t0);
  ts.clear();
  t0 = Clock::now();
  for (int i = 0; i < 100; ++i)
    ts.emplace_back([&, i] { test::runCommand(viaMaster("echo " + std::to_string(i))); });
  for (auto& t : ts) t.join();
  double theirWall = ms(Clock::now() - t0);
  std::printf("2. 100 concurrent echo (ms)      ours %.1f | ssh -S master x100 %.1f | ratio %.2f\n", oursWall,
              theirWall, oursWall / theirWall);

  // 3. Throughput of 200 MB.
  size_t total = 0;
  t0 = Clock::now();
  auto st = c.RunStream(Context::background(), "head -c 200000000 /dev/zero", std::chrono::seconds(120),
                        [&](std::string_view chunk) { total += chunk.size(); });
  double oursSec = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st || total != 200000000) {
    std::printf("stream failed\n");
    return 1;
  }
  auto direct = bench::opensshArgs(server);
  direct.push_back(target);
  direct.push_back("head -c 200000000 /dev/zero");
  t0 = Clock::now();
  {
    Piped p(direct);
    p.readN(200000000, std::chrono::seconds(120));
  }
  double theirSec = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("3. 200 MB stream (MB/s)          ours %.1f | ssh > /dev/null %.1f | ratio %.2f\n",
              200 / oursSec, 200 / theirSec, (200 / oursSec) / (200 / theirSec));

  // 4. Terminal echo through cat.
  auto term = c.NewTerminal();
  if (!term || !(*term)->StartCommand("stty raw -echo; cat", "xterm-256color", 24, 80)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buf[4096];
  while (*(*term)->readUntil(buf, sizeof buf, Clock::now() + std::chrono::milliseconds(50)) > 0) {
  }
  std::vector<double> echoOurs;
  for (int i = 0; i < 520; ++i) {
    auto s = Clock::now();
    (void)(*term)->Write("x");
    size_t got = 0;
    while (got < 1) got += *(*term)->readUntil(buf, 1, Clock::now() + std::chrono::seconds(5));
    if (i >= 20) echoOurs.push_back(us(Clock::now() - s));
  }
  (*term)->Close();
  auto tt = bench::opensshArgs(server);
  tt.insert(tt.end(), {"-tt", target, "stty raw -echo; cat"});
  Piped p(tt);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  p.readN(1 << 20, std::chrono::milliseconds(200));  // whatever the login printed
  std::vector<double> echoTheirs;
  for (int i = 0; i < 520; ++i) {
    auto s = Clock::now();
    (void)!::write(p.in, "x", 1);
    if (p.readN(1, std::chrono::seconds(5)) != 1) break;
    if (i >= 20) echoTheirs.push_back(us(Clock::now() - s));
  }
  auto e1 = stats(echoOurs), e2 = stats(echoTheirs);
  std::printf(
      "4. terminal echo (us)            ours median %.0f p99 %.0f | ssh -tt median %.0f p99 %.0f | ratio "
      "%.2f\n",
      e1.median, e1.p99, e2.median, e2.p99, e1.median / e2.median);

  auto exit = bench::opensshArgs(server, ctl);
  exit.insert(exit.end(), {"-O", "exit", target});
  test::runCommand(exit);
  return 0;
}
