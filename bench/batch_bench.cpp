// One batch of `echo ok` over 100 saved servers (POST /api/servers/batch-run-command, ten at a time), each
// with its own credential so no pooled connection is shared, beside two references measured in the same run:
//   - the ideal: ten rounds of one cold run-command (POST /api/servers/{id}/run-command on an address the app
//     has never reached), the median of several;
//   - the ssh loop: OpenSSH's client over the same 100 addresses, `xargs -P 10`, a fresh `ssh` per server,
//     with the same key (and the options of bench_util.h, so both sides do the same handshake).
// One sshd listening on every loopback address stands in for the 100 servers: 127.0.0.2 ... 127.0.0.101 for
// the batch and the loop, 127.0.0.150 and up for the cold runs. Each run has its own application instance
// (database, host-key store, connection pool), so every connection of a run is a first contact. The whole
// comparison runs three times; the medians come last. Beside each wall time: the CPU the client side spent
// (the app's process, or the ssh processes), the CPU sshd spent, and the CPU the whole machine spent, which
// says whether the cores, not the waiting, set the pace.
//
// With sshd on the same machine the ideal assumes cores that are not there: ten rounds of one cold run
// means ten handshakes at once as fast as one. On two cores sshd alone spent about 40 ms of CPU per
// connection one at a time and 60-80 ms ten at a time, the app 4-6 ms, so a batch of 100 needs 3.3-3.8 s
// of the two cores even with nothing else running, four to five times the ideal; the batch kept the
// machine busy (99 %) throughout. Against servers that each have their own CPU that cost is spread out.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "base/json.h"
#include "bench/bench_util.h"

using namespace hostdeck;
using namespace hostdeck::bench;

namespace {

constexpr int kServers = 100;
constexpr int kSlots = 10;  // the batch's parallelism, and so the loop's
constexpr int kColdRuns = 7;
constexpr int kRuns = 3;
const std::string kCommand = "echo ok";

std::string loopback(int last) {
  return "127.0.0." + std::to_string(last);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU seconds of this process (every thread: the app serves in-process) and of its reaped children.
double selfCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double childrenCPU() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// CPU seconds of the sshd this process started and of everything under it. A connection's processes add their
// time to the listener's (as reaped children's time) only once they end, so the live ones are read too.
double sshdCPU() {
  struct Proc {
    pid_t ppid = 0;
    double cpu = 0;  // own time and that of reaped children
    bool sshd = false;
  };
  std::map<pid_t, Proc> procs;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = test::readFile(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state (field 3), ppid (4), ... utime (14), stime (15), cutime (16), cstime (17).
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    Proc p;
    long long ticks = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i) {
      if (i == 4) p.ppid = static_cast<pid_t>(std::stol(field));
      if (i >= 14) ticks += std::stoll(field);
    }
    p.cpu = static_cast<double>(ticks) / tick;
    p.sshd = stat.compare(open + 1, close - open - 1, "sshd") == 0;
    procs[static_cast<pid_t>(std::stol(name))] = p;
  }
  auto under = [&](pid_t pid, pid_t root) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      if (pid == root) return true;
      auto it = procs.find(pid);
      if (it == procs.end()) return false;
      pid = it->second.ppid;
    }
    return false;
  };
  double total = 0;
  for (const auto& [pid, p] : procs) {
    if (!p.sshd || p.ppid != ::getpid()) continue;
    for (const auto& [other, q] : procs) total += under(other, pid) ? q.cpu : 0;
  }
  return total;
}

// CPU seconds the whole machine spent busy (all cores), from /proc/stat.
double machineCPU() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Wall and CPU time of one measured stretch.
struct Span {
  double wallMs = 0, clientCPUMs = 0, sshdCPUMs = 0, machineCPUMs = 0;
};
struct Meter {
  Clock::time_point t0 = Clock::now();
  double self = selfCPU(), children = childrenCPU(), server = sshdCPU(), machine = machineCPU();
  // clientIsChildren: the client side is the processes this one ran (the ssh loop), not this process.
  Span stop(bool clientIsChildren) const {
    Span s;
    s.wallMs = ms(Clock::now() - t0);
    s.clientCPUMs = 1000 * (clientIsChildren ? childrenCPU() - children : selfCPU() - self);
    s.sshdCPUMs = 1000 * (sshdCPU() - server);
    s.machineCPUMs = 1000 * (machineCPU() - machine);
    return s;
  }
};

struct RunFigures {
  Span batch, loop;
  Span cold;  // the cold runs together
  std::vector<double> coldMs;
  double ideal() const { return kSlots * median(coldMs); }
};

// One application instance with its own data directory.
class Instance {
 public:
  Instance() : dir_("hostdeck-batch-bench-app") {
    auto b = app::New((dir_.path() / "hostdeck.db").string());
    if (!b) die(b.error().message());
    boot_ = std::make_unique<app::Bootstrap>(std::move(*b));
    auto r = app::startServer(*boot_, dir_.path().string(), /*desktop=*/true, "127.0.0.1:0");
    if (!r) die(r.error().message());
    running_ = std::move(*r);
    port_ = static_cast<uint16_t>(std::stoi(running_->baseURL.substr(running_->baseURL.rfind(':') + 1)));
  }
  ~Instance() {
    running_.reset();
    boot_->Store->Close();
  }

  Json post(const std::string& path, const Json& body, test::Millis timeout = test::Millis(30000)) {
    auto r = test::httpRequest(
        "127.0.0.1", port_, "POST", path, encodeJSON(body),
        {{"Content-Type", "application/json"},
         {"Cookie", std::string(api::App::kLaunchCookie) + "=" + running_->launchSecret}},  // as the window
        timeout);
    if (r.status != 200) die("POST " + path + ": " + std::to_string(r.status) + " " + r.body);
    auto j = parseJSON(r.body);
    if (!j) die("POST " + path + ": not JSON: " + r.body);
    return *j;
  }

  // A saved server at `host` with the sshd's key.
  int64_t addServer(const test::SshServer& sshd, const std::string& host, const std::string& keyPEM) {
    auto j = post("/api/servers", Json{{"name", "bench-" + host},
                                       {"host", host},
                                       {"port", sshd.port()},
                                       {"username", sshd.user()},
                                       {"auth_type", "key"},
                                       {"key", keyPEM}});
    return j["id"].get<int64_t>();
  }

  // run-command on one saved server; dies unless it printed "ok".
  void runOne(int64_t id) {
    auto j = post("/api/servers/" + std::to_string(id) + "/run-command", Json{{"command", kCommand}});
    if (j["error"] != "" || j["output"].get<std::string>().find("ok") == std::string::npos)
      die("run-command on server " + std::to_string(id) + ": " + j.dump());
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<app::Bootstrap> boot_;
  std::unique_ptr<app::Running> running_;
  uint16_t port_ = 0;
};

RunFigures runOnce(const test::SshServer& sshd, const std::string& keyPEM) {
  RunFigures f;
  Instance app;
  std::vector<int64_t> batchIDs, coldIDs;
  for (int i = 0; i < kServers; ++i) batchIDs.push_back(app.addServer(sshd, loopback(2 + i), keyPEM));
  for (int i = 0; i < kColdRuns; ++i) coldIDs.push_back(app.addServer(sshd, loopback(150 + i), keyPEM));
  // What a process pays once (libssh and its crypto set up, the first host key written) is paid here, on an
  // address the measured runs do not use.
  app.runOne(app.addServer(sshd, loopback(1), keyPEM));
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };

  // The ideal's unit: one cold run-command at a time.
  settle();
  Meter cold;
  for (int64_t id : coldIDs) {
    auto t0 = Clock::now();
    app.runOne(id);
    f.coldMs.push_back(ms(Clock::now() - t0));
  }
  f.cold = cold.stop(false);

  // The batch.
  settle();
  Json ids = Json::array();
  for (int64_t id : batchIDs) ids.push_back(id);
  Meter batch;
  auto j = app.post("/api/servers/batch-run-command", Json{{"server_ids", ids}, {"command", kCommand}},
                    test::Millis(300000));
  f.batch = batch.stop(false);
  const auto& results = j["results"];
  if (results.size() != static_cast<size_t>(kServers)) die("batch: " + j.dump());
  for (const auto& r : results) {
    if (r["error"] != "" || r["output"].get<std::string>().find("ok") == std::string::npos)
      die("batch result: " + r.dump());
  }

  // The ssh loop over the same addresses.
  settle();
  std::string addresses;
  for (int i = 0; i < kServers; ++i) addresses += loopback(2 + i) + "\n";
  std::vector<std::string> argv{"xargs", "-P", std::to_string(kSlots), "-I{}"};
  auto ssh = opensshArgs(sshd);
  argv.insert(argv.end(), ssh.begin(), ssh.end());
  argv.push_back(sshd.user() + "@{}");
  argv.push_back(kCommand);
  Meter loop;
  auto out = test::runCommand(argv, {}, addresses, test::Millis(300000));
  f.loop = loop.stop(true);
  std::istringstream lines(out.output);
  int oks = 0;
  for (std::string line; std::getline(lines, line);) oks += line == "ok";
  if (out.exitCode != 0 || oks != kServers)
    die("ssh loop: exit " + std::to_string(out.exitCode) + ", " + std::to_string(oks) + " ok\n" + out.output);
  return f;
}

const char* verdict(bool met) {
  return met ? "met" : "NOT met";
}

}  // namespace

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // The product's web service is not part of this measure: nothing listens there.
  ::setenv("HOSTDECK_SERVICE_URL", "http://127.0.0.1:9", 1);
  test::SshServer sshd(test::SshServer::Listen::AllLoopback);
  if (!test::canConnect(sshd.port(), loopback(2 + kServers - 1)))
    die("sshd does not answer on " + loopback(2 + kServers - 1));
  const std::string keyPEM = test::readFile(sshd.ed25519KeyPath());
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("%d servers, %d at a time, `%s`; %ld cores, load average %.2f at start\n\n", kServers, kSlots,
              kCommand.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), load[0]);

  std::printf("%-4s %11s %22s %12s %13s %13s\n", "run", "batch (ms)", "ideal (ms)", "ssh loop", "batch/ideal",
              "batch/loop");
  std::vector<RunFigures> runs;
  for (int r = 0; r < kRuns; ++r) {
    auto f = runOnce(sshd, keyPEM);
    std::printf("%-4d %11.0f %9.0f (10 × %5.1f) %9.0f ms %13.2f %13.2f\n", r + 1, f.batch.wallMs, f.ideal(),
                median(f.coldMs), f.loop.wallMs, f.batch.wallMs / f.ideal(), f.batch.wallMs / f.loop.wallMs);
    runs.push_back(std::move(f));
  }

  auto med = [&](auto pick) {
    std::vector<double> v;
    for (const auto& f : runs) v.push_back(pick(f));
    return median(v);
  };
  double batch = med([](const RunFigures& f) { return f.batch.wallMs; });
  double ideal = med([](const RunFigures& f) { return f.ideal(); });
  double loop = med([](const RunFigures& f) { return f.loop.wallMs; });
  double one = med([](const RunFigures& f) { return median(f.coldMs); });
  double toIdeal = med([](const RunFigures& f) { return f.batch.wallMs / f.ideal(); });
  double toLoop = med([](const RunFigures& f) { return f.batch.wallMs / f.loop.wallMs; });

  std::printf("\nmedians of %d runs\n", kRuns);
  std::printf("  batch over %d servers        %7.0f ms  (%.1f ms a server)\n", kServers, batch,
              batch / kServers);
  std::printf("  ideal: 10 × one cold run     %7.0f ms  (one: %.1f ms, median of %d)\n", ideal, one,
              kColdRuns);
  std::printf("  ssh loop (xargs -P %d)       %7.0f ms  (%.1f ms a server)\n", kSlots, loop, loop / kServers);
  std::printf("  batch / ideal     %5.2f   goal <= 1.2: %s\n", toIdeal, verdict(toIdeal <= 1.2));
  std::printf("  batch / ssh loop  %5.2f   goal <  1:   %s\n", toLoop, verdict(toLoop < 1));

  // Where the time goes: CPU per server of the client side, of sshd (with the shells it starts) and of
  // whatever else the machine ran meanwhile; how busy the machine was (near 100 %, the cores set the pace,
  // not the waiting); and the shortest wall time the client's and sshd's CPU alone allow on these cores.
  const double cores = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "\nCPU per server (ms), medians  client    sshd   rest of machine   machine busy   CPU-bound wall\n");
  auto cpuLine = [&](const char* name, Span RunFigures::*span, double per) {
    auto pick = [&](auto field) { return med([&](const RunFigures& f) { return field(f.*span); }); };
    double client = pick([&](const Span& s) { return s.clientCPUMs / per; });
    double server = pick([&](const Span& s) { return s.sshdCPUMs / per; });
    double rest = pick([&](const Span& s) { return (s.machineCPUMs - s.clientCPUMs - s.sshdCPUMs) / per; });
    double busy = pick([&](const Span& s) { return 100 * s.machineCPUMs / (s.wallMs * cores); });
    std::printf("  %-26s %7.1f %7.1f   %15.1f   %10.0f %%   %11.0f ms\n", name, client, server, rest, busy,
                (client + server) * kServers / cores);
  };
  cpuLine("one cold run (app)", &RunFigures::cold, kColdRuns);
  cpuLine("batch (app)", &RunFigures::batch, kServers);
  cpuLine("ssh loop (ssh processes)", &RunFigures::loop, kServers);
  std::printf(
      "  (CPU-bound wall: %d servers' client and sshd CPU spread over %.0f cores, nothing else running)\n",
      kServers, cores);
  return 0;
}
