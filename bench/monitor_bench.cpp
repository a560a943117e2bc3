// What monitoring costs a server, each figure beside its reference measured in the same run:
//   1. one sample on a warm connection: wall time (median of 30) and bytes moved — the same /proc and /sys
//      files read raw with one `cat` through an OpenSSH ControlMaster;
//   2. CPU time the server spends per sample (the shell's `times` around 20 runs) — the same raw `cat`;
//   3. SSH commands ten browser viewers of one server cost over 30 s — ten times what one viewer costs, the
//      price of a sampler per viewer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "base/strings.h"
#include "bench/bench_util.h"
#include "integration/ws_client.h"
#include "monitor/sampler.h"
#include "ssh/dial.h"

using namespace hostdeck;
using namespace hostdeck::bench;

namespace {

// The files a sample reads, as one plain read.
constexpr const char* kRawRead =
    "cat /etc/os-release /proc/cpuinfo /proc/loadavg /proc/meminfo /proc/uptime /sys/fs/cgroup/memory.max "
    "/sys/fs/cgroup/memory.current /sys/class/thermal/thermal_zone*/type "
    "/sys/class/thermal/thermal_zone*/temp "
    "/sys/class/dmi/id/product_name /sys/class/dmi/id/sys_vendor /sys/class/hwmon/hwmon*/name /proc/stat "
    "/proc/net/dev /proc/net/route /proc/diskstats 2>/dev/null";

// Counts what goes through a connection's commands.
struct CountingRunner : ssh::CommandRunner {
  explicit CountingRunner(ssh::Client& c) : client(c) {}
  ssh::CommandResult RunCommand(const Context& ctx, const std::string& command,
                                std::chrono::milliseconds timeout) override {
    sent += command.size();
    auto r = client.RunCommand(ctx, command, timeout);
    received += r.output.size();
    return r;
  }
  ssh::Client& client;
  size_t sent = 0, received = 0;
};

// Children's user + system seconds from the second line of the shell's `times`.
double childCPU(const std::string& timesOutput) {
  // The last line of `times` is the children's; anything the loop printed before it is ignored.
  std::string text(trimSpace(timesOutput));
  std::string line = text.substr(text.rfind('\n') + 1);
  auto secondsOf = [](const std::string& field) {
    auto m = field.find('m');
    return std::stod(field.substr(0, m)) * 60 + std::stod(field.substr(m + 1));
  };
  std::istringstream f(line);
  std::string user, sys;
  f >> user >> sys;
  if (user.empty() || sys.empty()) die("cannot read times: " + timesOutput);
  return secondsOf(user) + secondsOf(sys);
}

size_t commandsRun(const test::SshServer& server) {
  std::istringstream log(server.log());
  size_t n = 0;
  for (std::string line; std::getline(log, line);)
    n += line.find("Starting session: command") != std::string::npos;
  return n;
}

}  // namespace

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  test::SshServer server;
  test::TempDir tmp("hostdeck-monitor-bench");
  ssh::Credential cred{server.host(), server.port(), server.user()};
  cred.KeyPEM = test::readFile(server.ed25519KeyPath());
  ssh::KnownHosts hosts;
  auto client = ssh::Dial(Context::background(), std::chrono::seconds(10), cred, hosts);
  if (!client) die("dial failed: " + client.error().message());
  const std::string target = server.user() + "@" + server.host();
  const std::string ctl = (tmp.path() / "ctl").string();
  auto master = opensshArgs(server);
  master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + ctl, "-N", "-f", target});
  if (test::runCommand(master).exitCode != 0) die("ssh ControlMaster failed");
  // The master runs in the background: it is told to leave when the bench ends.
  struct stopMaster {
    std::vector<std::string> args;
    ~stopMaster() { (void)test::runCommand(args); }
  } stopAtEnd{[&] {
    auto a = opensshArgs(server, ctl);
    a.insert(a.end(), {"-O", "exit", target});
    return a;
  }()};
  auto viaMaster = [&](const std::string& cmd) {
    auto a = opensshArgs(server, ctl);
    a.push_back(target);
    a.push_back(cmd);
    return a;
  };
  const std::vector<std::string> services{"sshd", "docker"};

  // 1. One sample, warm.
  CountingRunner counting(**client);
  monitor::Sampler sampler;
  std::vector<double> ours, raw;
  for (int i = 0; i < 35; ++i) {
    if (i == 5) counting.sent = counting.received = 0;
    auto t0 = Clock::now();
    auto snap = sampler.Collect(Context::background(), counting, services);
    if (!snap.error.empty()) die("sample failed: " + snap.error);
    if (i >= 5) ours.push_back(ms(Clock::now() - t0));  // the first has the one-second CPU measure
  }
  size_t rawBytes = 0;
  for (int i = 0; i < 35; ++i) {
    auto t0 = Clock::now();
    auto r = test::runCommand(viaMaster(kRawRead));
    if (i >= 5) {
      raw.push_back(ms(Clock::now() - t0));
      rawBytes = r.output.size();
    }
  }
  auto o = stats(ours), t = stats(raw);
  std::printf(
      "one sample, warm connection     ours %7.1f ms median  (p99 %6.1f)   raw cat via ssh -S  %7.1f ms "
      "median  (p99 %6.1f)\n",
      o.median, o.p99, t.median, t.p99);
  std::printf(
      "bytes per sample                ours %7zu out + %zu script   raw cat             %7zu out + %zu "
      "command\n",
      counting.received / 30, counting.sent / 30, rawBytes, std::string(kRawRead).size());

  // 2. Server CPU per sample.
  // A steady sample: the identity sections ride along only every kIdentityEvery samples.
  const std::string script = monitor::collectScript(services, false, false);
  const std::string identityScript = monitor::collectScript(services, false, true);
  auto cpuPer = [&](const std::string& one) {
    auto r = (*client)->RunCommand(Context::background(),
                                   "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do sh -c " +
                                       shellQuote(one) + " >/dev/null; done; times",
                                   std::chrono::seconds(120));
    if (!r.status) die("times run failed: " + r.status.error().message());
    return childCPU(r.output) / 20 * 1000;
  };
  double cpuOurs = cpuPer(script), cpuIdentity = cpuPer(identityScript), cpuRaw = cpuPer(kRawRead);
  // What no file read can replace: disk usage and the services' state each take their own program.
  double cpuTools =
      cpuPer(std::string(kRawRead) + "; df -P -B1M; systemctl is-active --no-legend sshd docker 2>/dev/null");
  double cpuMean = (cpuOurs * (monitor::kIdentityEvery - 1) + cpuIdentity) / monitor::kIdentityEvery;
  std::printf("server CPU per sample           ours %7.2f ms (%.2f with identity; %.2f mean)\n", cpuOurs,
              cpuIdentity, cpuMean);
  std::printf(
      "                                raw cat %.2f ms (ours %.1f×); raw cat + df + systemctl %.2f ms (ours "
      "%.1f×)\n",
      cpuRaw, cpuMean / cpuRaw, cpuTools, cpuMean / cpuTools);

  // 3. Ten viewers of one server through the whole application.
  ::setenv("HOSTDECK_SERVICE_URL", "http://127.0.0.1:9", 1);
  test::TempDir appDir("hostdeck-monitor-bench-app");
  auto boot = app::New((appDir.path() / "hostdeck.db").string());
  if (!boot) die(boot.error().message());
  auto running = app::startServer(*boot, appDir.path().string(), true, "127.0.0.1:0");
  if (!running) die(running.error().message());
  const auto port =
      static_cast<uint16_t>(std::stoi((*running)->baseURL.substr((*running)->baseURL.rfind(':') + 1)));
  apptest::WsClientCookie::value = std::string(api::App::kLaunchCookie) + "=" + (*running)->launchSecret;
  store::Server rec;
  rec.Name = "bench";
  rec.Host = server.host();
  rec.Port = server.port();
  rec.Username = server.user();
  rec.PasswordEnc = *boot->Crypto.Encrypt(server.password());
  auto created = boot->Store->CreateServer(rec);
  if (!created) die(created.error().message());
  const std::string path = "/ws/monitor/" + std::to_string(created->ID) + "?interval=2&pinterval=5";
  auto watch = [&](int viewers, std::chrono::seconds span) {
    std::vector<std::unique_ptr<apptest::WsClient>> clients;
    size_t before = commandsRun(server);
    for (int i = 0; i < viewers; ++i) {
      clients.push_back(std::make_unique<apptest::WsClient>());
      if (clients.back()->connect(port, path)) die("WebSocket connect failed");
    }
    size_t messages = 0;
    auto until = Clock::now() + span;
    while (Clock::now() < until) {
      for (auto& c : clients) {
        while (c->nextText(std::chrono::milliseconds(1))) ++messages;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::pair{commandsRun(server) - before, messages};
  };
  auto [one, oneMessages] = watch(1, std::chrono::seconds(30));
  auto [ten, tenMessages] = watch(10, std::chrono::seconds(30));
  std::printf(
      "SSH commands in 30 s (2 s / 5 s) ten viewers %4zu (%zu messages)   one viewer %zu; a sampler per "
      "viewer %zu\n",
      ten, tenMessages, one, one * 10);
  return 0;
}
