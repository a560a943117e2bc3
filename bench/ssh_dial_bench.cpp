// Median time of 20 authenticated dials, direct and through SOCKS5 and HTTP CONNECT proxies, beside OpenSSH's
// `ssh -o BatchMode=yes ... true` against the same server through the same proxies (netcat as ProxyCommand).
// Our figure is given twice: the dial alone, and the dial plus running `true`, which is what ssh does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_util.h"
#include "ssh/dial.h"

using namespace hostdeck;
using namespace hostdeck::bench;

namespace {

// The result is dropped because the caller times only how long this blocks, at most the 10 s limit
// given here.
void runTrue(ssh::Client& c) {
  (void)c.RunCommand(Context::background(), "true", std::chrono::seconds(10));
}

}  // namespace

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // The server and both proxies stay up until main returns, since the modes below copy their hosts
  // and ports once.
  test::SshServer server;
  test::Socks5Proxy socks;
  test::HttpProxy http;
  ssh::Credential base{server.host(), server.port(), server.user()};
  base.KeyPEM = test::readFile(server.ed25519KeyPath());
  ssh::KnownHosts hosts;

  // Each mode describes one route twice: `proxy` for our dial and `proxyCommand` for ssh, which
  // replaces %h and %p with the target's host and port. Both must name the same proxy, or a row
  // compares different paths. An empty command means direct.
  struct Mode {
    const char* name;
    std::optional<ssh::ProxyConfig> proxy;
    std::string proxyCommand;
  } modes[] = {
      {"direct", std::nullopt, ""},
      {"SOCKS5", ssh::ProxyConfig{"socks", socks.host(), socks.port()},
       "nc -X 5 -x " + socks.host() + ":" + std::to_string(socks.port()) + " %h %p"},
      {"HTTP CONNECT", ssh::ProxyConfig{"http", http.host(), http.port()},
       "nc -X connect -x " + http.host() + ":" + std::to_string(http.port()) + " %h %p"},
  };
  const int n = 20;
  std::printf("%-13s %12s %14s %12s %8s\n", "mode", "dial (ms)", "dial+true (ms)", "ssh true (ms)", "ratio");
  for (const auto& m : modes) {
    // A fresh copy per mode, so base never carries a proxy setting.
    auto cred = base;
    cred.Proxy = m.proxy;
    std::vector<double> dial, dialTrue, openssh;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto c = ssh::Dial(Context::background(), std::chrono::seconds(10), cred, hosts);
      auto t1 = Clock::now();
      if (!c) {
        std::printf("dial failed: %s\n", c.error().cause() ? c.error().cause()->message().c_str() : "");
        return 1;
      }
      // Runs on the connection just dialled, so t2 - t0 covers both steps: a 30 ms dial and a 5 ms
      // command give 30 and 35. The client is destroyed after t2, outside both figures.
      runTrue(**c);
      auto t2 = Clock::now();
      dial.push_back(ms(t1 - t0));
      dialTrue.push_back(ms(t2 - t0));
    }
    for (int i = 0; i < n; ++i) {
      // The arguments are built before t0, so only the ssh process's run is timed, from start to
      // exit.
      std::vector<std::string> argv = bench::opensshArgs(server);
      if (!m.proxyCommand.empty()) {
        argv.push_back("-o");
        argv.push_back("ProxyCommand=" + m.proxyCommand);
      }
      argv.push_back(server.user() + "@" + server.host());
      argv.push_back("true");
      auto t0 = Clock::now();
      auto r = test::runCommand(argv);
      auto t1 = Clock::now();
      // ssh passes on the remote status, and `true` gives 0, so anything else ends the benchmark.
      if (r.exitCode != 0) {
        std::printf("ssh failed: %s\n", r.output.c_str());
        return 1;
      }
      openssh.push_back(ms(t1 - t0));
    }
    // The ratio uses b because ssh's time also includes running `true`: 40 ms against 50 ms prints
    // 0.80.
    double a = bench::stats(dial).median, b = bench::stats(dialTrue).median, o = bench::stats(openssh).median;
    std::printf("%-13s %12.2f %14.2f %12.2f %8.2f\n", m.name, a, b, o, b / o);
  }
  std::printf("ratio = (dial+true) / ssh true, median of %d each; lower is faster\n", n);
  return 0;
}
