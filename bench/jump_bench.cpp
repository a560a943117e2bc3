// A server reached through a jump host, beside OpenSSH's ProxyJump to the same two servers in the same run:
//   - dial + first command: a cold dial of the target through the jump host (both hops dialled and logged in)
//     and `true` run on it, median of 20, beside `ssh -F cfg target true` whose cfg says
//     "ProxyJump bastion" (ssh starts a second ssh for the jump, as `ssh -J` does);
//   - an SFTP download of 64 MiB through the jump host (OpenReader + ReadAll to nothing on a warm
//   connection),
//     median of 3, beside `sftp -F cfg -b` get to /dev/null, which includes its own dial of both hops, so
//     the time of `sftp` getting nothing is printed beside it.
// Both clients use the options of bench_util.h's opensshArgs (one key per host, no agent, no known_hosts,
// curve25519-sha256), given here in the configuration file, which ssh hands to the jump host's ssh too.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/bench_util.h"
#include "ssh/dial.h"
#include "ssh/sftp.h"

using namespace hostdeck;
using namespace hostdeck::bench;

namespace {

constexpr size_t kSize = 64u << 20;

Context ctx() {
  return Context::withTimeout(Context::background(), std::chrono::minutes(5));
}

std::string hostBlock(const std::string& alias, const test::SshServer& s) {
  return "Host " + alias + "\n  HostName " + s.host() + "\n  Port " + std::to_string(s.port()) + "\n  User " +
         s.user() + "\n  IdentityFile " + s.ed25519KeyPath().string() + "\n";
}

}  // namespace

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  test::SshServer bastion, target;
  test::TempDir tmp("hostdeck-jump-bench");
  ::chmod(tmp.path().c_str(), 0755);
  const std::string source = (tmp.path() / "source.bin").string();
  {
    std::string data(kSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
    test::writeFile(source, data, 0644);
  }
  const std::string config = (tmp.path() / "ssh_config").string();
  test::writeFile(config,
                  hostBlock("bastion", bastion) + hostBlock("target", target) +
                      "  ProxyJump bastion\n"
                      "Host *\n  BatchMode yes\n  StrictHostKeyChecking no\n"
                      "  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n"
                      "  CheckHostIP no\n  UpdateHostKeys no\n  GSSAPIAuthentication no\n"
                      "  IdentityAgent none\n  IdentitiesOnly yes\n  PreferredAuthentications publickey\n"
                      "  KexAlgorithms curve25519-sha256\n  LogLevel ERROR\n");

  ssh::Credential jump{bastion.host(), bastion.port(), bastion.user()};
  jump.KeyPEM = test::readFile(bastion.ed25519KeyPath());
  jump.Label = "bastion";
  ssh::Credential cred{target.host(), target.port(), target.user()};
  cred.KeyPEM = test::readFile(target.ed25519KeyPath());
  cred.Jump = std::make_shared<const ssh::Credential>(jump);
  ssh::KnownHosts hosts;

  auto openssh = [&](std::vector<std::string> argv) {
    auto t0 = Clock::now();
    auto r = test::runCommand(argv);
    if (r.exitCode != 0) die(argv[0] + " failed: " + r.output);
    return ms(Clock::now() - t0);
  };

  const int n = 20;
  std::vector<double> ours, theirs;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto c = ssh::Dial(Context::background(), std::chrono::seconds(10), cred, hosts);
    if (!c) die("dial through the jump host failed: " + c.error().message());
    auto r = (*c)->RunCommand(Context::background(), "true", std::chrono::seconds(10));
    if (!r.status) die("true failed: " + r.status.error().message());
    ours.push_back(ms(Clock::now() - t0));
    (*c)->Close();
    theirs.push_back(openssh({"ssh", "-F", config, "target", "true"}));
  }
  std::printf("dial + first command through one jump host, median of %d\n", n);
  std::printf("%-22s %10s %14s %8s\n", "", "ours (ms)", "ssh -J (ms)", "ratio");
  double o = stats(ours).median, t = stats(theirs).median;
  std::printf("%-22s %10.1f %14.1f %7.2fx\n", "dial + true", o, t, o / t);

  auto client = ssh::Dial(Context::background(), std::chrono::seconds(10), cred, hosts);
  if (!client) die(client.error().message());
  auto sf = ssh::newSftpSession(*client, ctx());
  if (!sf) die(sf.error().message());
  const std::string batch = (tmp.path() / "batch").string(), empty = (tmp.path() / "empty").string();
  test::writeFile(batch, "get " + source + " /dev/null\n");
  test::writeFile(empty, "pwd\n");
  std::vector<double> down, sftpDown, sftpLogin;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    auto r = (*sf)->OpenReader(ctx(), source);
    if (!r) die(r.error().message());
    size_t got = 0;
    auto st = r->first->ReadAll(ctx(), 0, [&](std::string_view d) {
      got += d.size();
      return Status{};
    });
    (void)r->first->Close(ctx());
    if (!st || got != kSize) die("download through the jump host failed");
    down.push_back(secs(Clock::now() - t0));
    sftpDown.push_back(openssh({"sftp", "-F", config, "-b", batch, "target"}) / 1000);
    sftpLogin.push_back(openssh({"sftp", "-F", config, "-b", empty, "target"}) / 1000);
  }
  double d = stats(down).median, s = stats(sftpDown).median, l = stats(sftpLogin).median;
  std::printf("\nSFTP download of 64 MiB through the jump host, median of 3\n");
  std::printf("%-22s %10s %14s %8s\n", "", "ours", "sftp -J", "ratio");
  std::printf("%-22s %5.1f MB/s %9.1f MB/s %7.2fx\n", "download", kSize / 1e6 / d, kSize / 1e6 / s, d / s);
  std::printf("%-22s %10s %9.1f MB/s %7.2fx\n", "  sftp without its dial", "",
              kSize / 1e6 / std::max(1e-3, s - l), d / std::max(1e-3, s - l));
  std::printf(
      "(sftp started, dialled both hops, logged in and ended, getting nothing: %.0f ms;\n"
      " ratio = ours / theirs in time, lower is faster)\n",
      l * 1000);
  (*client)->Close();
  return 0;
}
