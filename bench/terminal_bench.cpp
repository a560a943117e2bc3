// Browser terminals end to end: the release binary in -serve mode with a fresh database, a guest session for
// the rig's OpenSSH server, and a WebSocket client in this process playing the browser. Each figure is
// printed beside `ssh -tt` against the same server in the same run, doing the same job on a remote PTY:
//   1. output throughput: `head -c N /dev/zero | base64` typed into the shell and read to an end marker,
//      MB/s, median of three rounds in which ours and ssh take turns;
//   2. CPU per MB of that output, median of the rounds: the hostdeck process against the ssh client
//      (user + system time from /proc/PID/stat);
//   3. keystroke echo: one byte through `cat` on the remote PTY and back, median and p99 of 500, in blocks
//      of 100 that take turns;
//   4. resident memory of the hostdeck process: at start, with ten idle terminals, after each of the ten
//      printed 20 MB, and five seconds after all ten were closed; beside ten `ssh -tt` clients (their summed
//      proportional set size, so the libraries they share count once).
// Every wait has a deadline. A WebSocket the server drops is reported with the bytes that arrived before.
// TERMINAL_BENCH_MB sets N in megabytes (default 30, about 41 MB of base64 output per round).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"

using namespace hostdeck;
using namespace hostdeck::bench;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// What one read of a terminal gave.
struct Chunk {
  enum Kind { Data, Timeout, Closed } kind;
  std::string data;  // the output, or why the terminal closed
};

// A terminal as a user drives it: keystrokes in, output out.
class Term {
 public:
  virtual ~Term() = default;
  virtual bool send(std::string_view keys) = 0;
  virtual Chunk read(Clock::time_point deadline) = 0;
};

// The browser side of /ws/quick/: binary messages carry keystrokes and output; a text message from the server
// ends the terminal ({"error": ...}). One asynchronous read stays armed between calls, so a read that runs
// into its deadline loses nothing and a write never races it.
class WsTerm : public Term {
 public:
  // Empty on success, else why not.
  std::string connect(uint16_t port, const std::string& target, std::chrono::milliseconds limit = 15s) {
    bool done = false;
    beast::error_code result;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().async_connect(ep, [&](beast::error_code ec) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      ws_.async_handshake("127.0.0.1:" + std::to_string(port), target, [&](beast::error_code ec2) {
        result = ec2;
        done = true;
      });
    });
    if (!runUntil(done, Clock::now() + limit)) {
      abort();
      return "no WebSocket handshake within " + std::to_string(limit.count()) + " ms";
    }
    if (result) return "WebSocket handshake: " + result.message();
    ws_.binary(true);
    return {};
  }

  bool send(std::string_view keys) override {
    if (closed_) return false;
    bool done = false;
    beast::error_code result;
    ws_.async_write(asio::buffer(keys.data(), keys.size()), [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    if (!runUntil(done, Clock::now() + 10s)) {
      abort();
      return false;
    }
    return !result;
  }

  Chunk read(Clock::time_point deadline) override {
    for (;;) {
      if (!inbox_.empty()) {
        Chunk c = std::move(inbox_.front());
        inbox_.pop_front();
        return c;
      }
      if (closed_) return {Chunk::Closed, why_};
      if (Clock::now() >= deadline) return {Chunk::Timeout, {}};
      arm();
      ioc_.restart();
      ioc_.run_one_until(deadline);
    }
  }

  // Drops the connection without a close handshake, like a closed browser tab.
  void abort() {
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    closed_ = true;
    if (why_.empty()) why_ = "closed here";
    // Let the cancelled operations finish, so nothing refers to this object afterwards.
    ioc_.restart();
    ioc_.run_for(100ms);
  }
  ~WsTerm() override {
    if (!closed_) abort();
  }

 private:
  bool runUntil(const bool& done, Clock::time_point deadline) {
    while (!done && Clock::now() < deadline) {
      ioc_.restart();
      ioc_.run_one_until(deadline);
    }
    return done;
  }
  void arm() {
    if (reading_ || closed_) return;
    reading_ = true;
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        closed_ = true;
        if (why_.empty()) why_ = ec.message();
        return;
      }
      std::string data = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      if (ws_.got_binary()) {
        inbox_.push_back({Chunk::Data, std::move(data)});
        arm();
      } else if (data.find("\"type\":\"replay\"") != std::string::npos) {
        arm();  // the history that follows is output like any other here
      } else {
        // The server's last word: the terminal ended or could not open.
        closed_ = true;
        why_ = "server said " + data;
      }
    });
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buf_;
  bool reading_ = false;
  bool closed_ = false;
  std::string why_;
  std::deque<Chunk> inbox_;
};

// `ssh -tt` on pipes: the reference terminal.
class SshTerm : public Term {
 public:
  explicit SshTerm(const std::vector<std::string>& argv) : p_(argv) {}
  pid_t pid() const { return p_.pid; }

  bool send(std::string_view keys) override {
    while (!keys.empty()) {
      ssize_t n = ::write(p_.in, keys.data(), keys.size());
      if (n <= 0) return false;
      keys.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  Chunk read(Clock::time_point deadline) override {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{p_.out, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r == 0) return {Chunk::Timeout, {}};
    if (r < 0) return {Chunk::Closed, "poll failed"};
    std::string buf(65536, '\0');
    ssize_t n = ::read(p_.out, buf.data(), buf.size());
    if (n <= 0) return {Chunk::Closed, "ssh exited"};
    buf.resize(static_cast<size_t>(n));
    return {Chunk::Data, std::move(buf)};
  }

 private:
  Piped p_;
};

// Reads until the output has been quiet for `quiet` (a shell prompt has arrived); false when the terminal
// closed or nothing arrived within `limit`.
bool settle(Term& t, std::string* why = nullptr, std::chrono::milliseconds quiet = 400ms,
            std::chrono::milliseconds limit = 15s) {
  auto end = Clock::now() + limit;
  bool any = false;
  for (;;) {
    auto c = t.read(std::min(end, Clock::now() + quiet));
    if (c.kind == Chunk::Closed) {
      if (why) *why = c.data;
      return false;
    }
    if (c.kind == Chunk::Timeout) {
      if (any) return true;
      if (Clock::now() >= end) {
        if (why) *why = "no output within " + std::to_string(limit.count()) + " ms";
        return false;
      }
    }
    if (c.kind == Chunk::Data) any = true;
  }
}

// One command's output read to its end marker.
struct Flood {
  bool ok = false;
  size_t bytes = 0;  // output bytes received, the echoed command line included
  double seconds = 0;
  std::string why;  // when not ok
};

// Several floods of one side: their rates, and the CPU one process spent per MB of each complete one.
struct Series {
  std::vector<double> mbps, cpuMsPerMB;  // per complete round
  std::vector<std::string> lines;        // one per round, for the details
  std::vector<std::string> failures;     // rounds that did not complete

  void add(const Flood& f, double cpuSpent, int round) {
    char b[200];
    std::snprintf(b, sizeof b, "round %d: %s, %.1f MB in %.2f s, CPU %.2f s", round + 1,
                  f.ok ? "complete" : "INCOMPLETE", static_cast<double>(f.bytes) / 1e6, f.seconds, cpuSpent);
    lines.push_back(b);
    if (!f.ok) {
      failures.push_back("round " + std::to_string(round + 1) + ": " + std::to_string(f.bytes) +
                         " bytes arrived, then " + f.why);
      return;
    }
    mbps.push_back(static_cast<double>(f.bytes) / 1e6 / f.seconds);
    cpuMsPerMB.push_back(cpuSpent * 1000 / (static_cast<double>(f.bytes) / 1e6));
  }
  double medianMBps() const { return mbps.empty() ? -1 : stats(mbps).median; }
  double medianCpuPerMB() const { return cpuMsPerMB.empty() ? -1 : stats(cpuMsPerMB).median; }
  void print(const char* side, const char* process) const {
    for (const auto& l : lines) std::printf("  flood %s %s (%s)\n", side, l.c_str(), process);
    for (const auto& f : failures) std::printf("  flood %s FAILED %s\n", side, f.c_str());
  }
};

// The marker is printed from pieces, so the echoed command line never contains it.
constexpr const char* kMarker = "__FLOOD_END__";

std::string floodCommand(size_t inputBytes) {
  return "head -c " + std::to_string(inputBytes) + " /dev/zero | base64; echo __FLOOD\"\"_END__\r";
}

Flood flood(Term& t, size_t inputBytes, std::chrono::seconds limit, std::chrono::seconds stall = 20s) {
  Flood f;
  const std::string marker = kMarker;
  std::string tail;  // the last bytes of output, for a marker split across reads
  auto t0 = Clock::now();
  auto end = t0 + limit;
  if (!t.send(floodCommand(inputBytes))) {
    f.why = "could not send the command";
    return f;
  }
  for (;;) {
    auto c = t.read(std::min(end, Clock::now() + stall));
    if (c.kind == Chunk::Closed) {
      f.why = "the terminal ended: " + c.data;
      break;
    }
    if (c.kind == Chunk::Timeout) {
      f.why = Clock::now() >= end ? "not finished within " + std::to_string(limit.count()) + " s"
                                  : "no output for " + std::to_string(stall.count()) + " s";
      break;
    }
    f.bytes += c.data.size();
    tail += c.data;
    if (tail.find(marker) != std::string::npos) {
      f.ok = true;
      break;
    }
    if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
  }
  f.seconds = secs(Clock::now() - t0);
  return f;
}

// Echo round trips of single bytes through `cat` on a raw, non-echoing PTY, in microseconds; the first 20
// warm up and are not kept. Stops early (fewer results) when a byte does not come back within 5 s.
std::vector<double> echoRoundTrips(Term& t, int n, std::string* why) {
  std::vector<double> out;
  for (int i = 0; i < n + 20; ++i) {
    auto s = Clock::now();
    if (!t.send("x")) {
      *why = "send failed";
      break;
    }
    auto c = t.read(Clock::now() + 5s);
    if (c.kind != Chunk::Data) {
      *why = c.kind == Chunk::Timeout ? "no echo within 5 s" : "connection ended: " + c.data;
      break;
    }
    if (i >= 20) out.push_back(us(Clock::now() - s));
  }
  return out;
}

// The release binary in -serve mode on a fresh database.
class Hostdeck {
 public:
  explicit Hostdeck(const test::TempDir& dir) {
    // An existing key file: no first-run notice before the address line.
    test::writeFile(dir.path() / "bench.key", "terminal-bench-master-key", 0600);
    proc_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{HOSTDECK_BINARY, "-serve", "-db", (dir.path() / "bench.db").string()},
        dir.path(), "hostdeck",
        std::vector<std::string>{"HOME=" + dir.path().string(),
                                 "XDG_CONFIG_HOME=" + (dir.path() / ".config").string(),
                                 // Only loopback is ever dialled: the product service points nowhere.
                                 "HOSTDECK_SERVICE_URL=http://127.0.0.1:9"});
    std::string line = proc_->waitForFirstStdoutLine(std::chrono::milliseconds(15000));
    if (line.rfind("http://127.0.0.1:", 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  pid_t pid() const { return proc_->pid(); }
  uint16_t port() const { return port_; }
  bool running() { return proc_->running(); }
  std::string describe() { return proc_->describe(); }

  test::HttpResponse post(const std::string& target, const nlohmann::json& body) {
    return test::httpRequest("127.0.0.1", port_, "POST", target, body.dump(),
                             {{"Content-Type", "application/json"}}, std::chrono::milliseconds(10000));
  }

 private:
  std::unique_ptr<test::ChildProcess> proc_;
  uint16_t port_ = 0;
};

// How many TCP connections `pid` holds to 127.0.0.1:`port` (from its descriptors and /proc/net/tcp).
int connectionsTo(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto link = std::filesystem::read_symlink(e.path(), ec).string();
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::istringstream tcp(test::readFile("/proc/net/tcp"));
  std::string line;
  std::getline(tcp, line);  // the column titles
  int n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == want && inodes.count(inode))
      ++n;
  }
  return n;
}

// The per-connection processes of the rig's sshd: children of the listener started with its sshd_config.
int sshdSessions(const test::SshServer& server) {
  const std::string config = (server.dir() / "sshd_config").string();
  auto ppidOf = [](const std::filesystem::path& proc) {
    std::string stat = test::readFile(proc / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1L;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    return state == "Z" ? -1L : ppid;
  };
  std::vector<std::pair<long, long>> procs;  // pid, ppid
  long listener = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(name);
    procs.emplace_back(pid, ppidOf(e.path()));
    std::string cmd = test::readFile(e.path() / "cmdline");
    // The listener names itself "sshd: /usr/sbin/sshd -D -e -f CONFIG [listener] ..."; the connections'
    // processes take other titles ("sshd: USER [priv]").
    if (cmd.find(config) != std::string::npos && cmd.find("[listener]") != std::string::npos) listener = pid;
  }
  int n = 0;
  for (auto [pid, ppid] : procs) n += listener > 0 && ppid == listener;
  return n;
}

// The table: figure, ours, reference, ratio.
void header() {
  std::printf("%-52s %14s %14s %8s\n", "figure", "ours", "ssh -tt", "ratio");
}
void row(const std::string& figure, const std::string& ours, const std::string& ref,
         const std::string& ratio) {
  std::printf("%-52s %14s %14s %8s\n", figure.c_str(), ours.c_str(), ref.c_str(), ratio.c_str());
  std::fflush(stdout);
}
std::string num(double v, int digits = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}
std::string ratio(double a, double b) {
  return b > 0 && a >= 0 ? num(a / b, 2) : "-";
}
std::string mib(long kib) {
  return kib < 0 ? "-" : num(static_cast<double>(kib) / 1024.0, 1) + " MiB";
}

size_t envMB() {
  const char* v = std::getenv("TERMINAL_BENCH_MB");
  long mb = v != nullptr ? std::atol(v) : 0;
  return mb > 0 ? static_cast<size_t>(mb) : 30;
}

int run() {
  test::SshServer server;
  test::TempDir tmp("hostdeck-terminal-bench");
  Hostdeck hd(tmp);
  const std::string target = server.user() + "@" + server.host();
  const pid_t hdPid = hd.pid();

  // A guest session for the rig: the same key the ssh reference uses.
  auto created = hd.post("/api/guest/session", {{"host", server.host()},
                                                {"port", server.port()},
                                                {"username", server.user()},
                                                {"auth_type", "key"},
                                                {"key", test::readFile(server.ed25519KeyPath())}});
  if (created.status != 200) {
    std::printf("guest session failed: %d %s\n", created.status, created.body.c_str());
    return 1;
  }
  const std::string token = nlohmann::json::parse(created.body).at("token").get<std::string>();
  std::vector<std::string> notes;
  auto wsTarget = [&](const std::string& sid) { return "/ws/quick/?guest=" + token + "&sid=" + sid; };
  auto closeTerminal = [&](const std::string& sid) {
    auto r = hd.post("/api/terminal/close?guest=" + token, {{"server_id", 0}, {"sid", sid}});
    if (r.status != 200) notes.push_back("closing terminal " + sid + " answered " + std::to_string(r.status));
  };
  auto openWs = [&](const std::string& sid, std::string* why) {
    auto t = std::make_unique<WsTerm>();
    if (auto err = t->connect(hd.port(), wsTarget(sid)); !err.empty()) {
      *why = err;
      return std::unique_ptr<WsTerm>();
    }
    if (!settle(*t, why)) return std::unique_ptr<WsTerm>();
    return t;
  };
  auto sshTtArgs = [&](const std::string& command = {}) {
    auto a = bench::opensshArgs(server);
    a.push_back("-tt");
    a.push_back(target);
    if (!command.empty()) a.push_back(command);
    return a;
  };
  auto openSsh = [&](std::string* why) {
    auto t = std::make_unique<SshTerm>(sshTtArgs());
    if (!settle(*t, why)) return std::unique_ptr<SshTerm>();
    return t;
  };

  // The state of the hostdeck process at each memory stage: resident memory, threads, SSH connections.
  std::vector<std::string> stages;
  auto snapshot = [&](const std::string& stage) {
    long rss = rssKiB(hdPid);
    char b[256];
    std::snprintf(b, sizeof b, "%-26s VmRSS %8s, %3ld threads, %2d SSH connections; sshd holds %2d sessions",
                  stage.c_str(), mib(rss).c_str(), procKiB(hdPid, "status", "Threads"),
                  connectionsTo(hdPid, server.port()), sshdSessions(server));
    stages.push_back(b);
    return rss;
  };
  const long rssStart = snapshot("at start");

  // 4. Memory: ten terminals, idle, then each printing 20 MB (15 MB of zeros in base64), then closed.
  const int kTerms = 10;
  const size_t kEach = 15000000;
  long rssIdle = -1, rssFlooded = -1, rssClosed = -1, refIdle = -1, refFlooded = -1;
  std::vector<long> rssAfterEach;
  int memFloodsFailed = 0, memRefFloodsFailed = 0;  // marked with * in the table
  {
    std::vector<std::unique_ptr<WsTerm>> ours;
    for (int i = 0; i < kTerms; ++i) {
      std::string why;
      auto t = openWs("mem" + std::to_string(i), &why);
      if (!t) {
        notes.push_back("memory: terminal " + std::to_string(i) + " did not open: " + why);
        break;
      }
      ours.push_back(std::move(t));
    }
    std::this_thread::sleep_for(1s);
    rssIdle = snapshot("ten idle terminals");
    for (size_t i = 0; i < ours.size(); ++i) {
      auto f = flood(*ours[i], kEach, 120s);
      if (!f.ok) {
        ++memFloodsFailed;
        notes.push_back("memory: terminal " + std::to_string(i) + " stopped after " +
                        num(static_cast<double>(f.bytes) / 1e6) + " MB of ~20.3 MB: " + f.why);
      }
      rssAfterEach.push_back(rssKiB(hdPid));
    }
    rssFlooded = snapshot("after each printed 20 MB");
    for (size_t i = 0; i < ours.size(); ++i) closeTerminal("mem" + std::to_string(i));
    ours.clear();
    std::this_thread::sleep_for(5s);
    rssClosed = snapshot("all ten closed + 5 s");

    std::vector<std::unique_ptr<SshTerm>> refs;
    auto pssSum = [&] {
      long sum = 0;
      for (auto& r : refs) sum += std::max(0L, pssKiB(r->pid()));
      return sum;
    };
    for (int i = 0; i < kTerms; ++i) {
      std::string why;
      auto t = openSsh(&why);
      if (!t) {
        notes.push_back("memory: ssh -tt " + std::to_string(i) + " did not open: " + why);
        break;
      }
      refs.push_back(std::move(t));
    }
    std::this_thread::sleep_for(1s);
    refIdle = pssSum();
    for (auto& r : refs) {
      auto f = flood(*r, kEach, 120s);
      if (!f.ok) {
        ++memRefFloodsFailed;
        notes.push_back("memory: an ssh -tt flood stopped after " + num(static_cast<double>(f.bytes) / 1e6) +
                        " MB: " + f.why);
      }
    }
    refFlooded = pssSum();
  }

  // 1 and 2. Throughput and CPU per MB: rounds of one flood each, ours and ssh taking turns, so a load that
  // comes and goes on the machine falls on both alike. A terminal that fails is replaced for the next round.
  const size_t mb = envMB();
  const size_t input = mb * 1000000;
  const int kRounds = 3;
  Series oursFlood, refFlood;
  {
    std::unique_ptr<WsTerm> ours;
    std::string oursSid;
    std::unique_ptr<SshTerm> ref;
    for (int r = 0; r < kRounds; ++r) {
      std::string why;
      if (!ours) {
        oursSid = "flood" + std::to_string(r);
        ours = openWs(oursSid, &why);
      }
      if (!ours) {
        oursFlood.failures.push_back("round " + std::to_string(r + 1) + ": terminal did not open: " + why);
      } else {
        double c0 = cpuSeconds(hdPid);
        auto f = flood(*ours, input, 300s);
        oursFlood.add(f, cpuSeconds(hdPid) - c0, r);
        if (!f.ok) {
          ours.reset();
          closeTerminal(oursSid);
        }
      }
      if (!ref) ref = openSsh(&why);
      if (!ref) {
        refFlood.failures.push_back("round " + std::to_string(r + 1) + ": ssh -tt did not open: " + why);
      } else {
        double c0 = cpuSeconds(ref->pid());
        auto f = flood(*ref, input, 300s);
        refFlood.add(f, cpuSeconds(ref->pid()) - c0, r);
        if (!f.ok) ref.reset();
      }
    }
    ours.reset();
    if (!oursSid.empty()) closeTerminal(oursSid);
  }

  // 3. Keystroke echo through cat, in blocks of 100 that take turns.
  std::vector<double> echoOurs, echoRef;
  std::string echoOursWhy, echoRefWhy;
  {
    std::string why;
    auto ours = openWs("echo", &why);
    if (!ours) {
      echoOursWhy = "terminal did not open: " + why;
    } else if (!ours->send("stty raw -echo; cat\r") || !settle(*ours, &echoOursWhy, 300ms)) {
      echoOursWhy = "could not start cat: " + echoOursWhy;
      ours.reset();
    }
    SshTerm ref(sshTtArgs("stty raw -echo; cat"));
    // The command runs without a prompt, so there may be nothing to settle on: just wait a moment.
    std::this_thread::sleep_for(500ms);
    settle(ref, nullptr, 200ms, 500ms);
    bool oursOk = ours != nullptr, refOk = true;
    for (int block = 0; block < 5; ++block) {
      if (oursOk) {
        auto v = echoRoundTrips(*ours, 100, &echoOursWhy);
        echoOurs.insert(echoOurs.end(), v.begin(), v.end());
        oursOk = echoOursWhy.empty();
      }
      if (refOk) {
        auto v = echoRoundTrips(ref, 100, &echoRefWhy);
        echoRef.insert(echoRef.end(), v.begin(), v.end());
        refOk = echoRefWhy.empty();
      }
    }
    ours.reset();
    closeTerminal("echo");
  }

  std::this_thread::sleep_for(2s);  // the ssh references' sessions on the server end too
  snapshot("end of run");

  // The table.
  std::printf(
      "hostdeck %s (pid %d) on 127.0.0.1:%u; OpenSSH server on port %u; floods of %zu MB of zeros "
      "in base64\n",
      HOSTDECK_BINARY, static_cast<int>(hdPid), hd.port(), server.port(), mb);
  header();
  double a = oursFlood.medianMBps(), b = refFlood.medianMBps();
  row("1. output throughput, MB/s, median of " + std::to_string(kRounds), a < 0 ? "failed" : num(a),
      b < 0 ? "failed" : num(b), ratio(a, b));
  double oursPerMB = oursFlood.medianCpuPerMB(), refPerMB = refFlood.medianCpuPerMB();
  row("2. CPU per MB of output, ms, median (hostdeck/ssh)", oursPerMB < 0 ? "failed" : num(oursPerMB, 2),
      refPerMB < 0 ? "failed" : num(refPerMB, 2), ratio(oursPerMB, refPerMB));
  auto e1 = stats(echoOurs), e2 = stats(echoRef);
  bool e1ok = echoOurs.size() >= 100, e2ok = echoRef.size() >= 100;
  row("3. keystroke echo through cat, median us", e1ok ? num(e1.median, 0) : "failed",
      e2ok ? num(e2.median, 0) : "failed", e1ok && e2ok ? ratio(e1.median, e2.median) : "-");
  row("   keystroke echo through cat, p99 us", e1ok ? num(e1.p99, 0) : "failed",
      e2ok ? num(e2.p99, 0) : "failed", e1ok && e2ok ? ratio(e1.p99, e2.p99) : "-");
  row("4. memory at start (hostdeck VmRSS)", mib(rssStart), "-", "-");
  row("   memory, ten idle terminals (ref: 10 ssh, sum PSS)", mib(rssIdle), mib(refIdle),
      ratio(rssIdle, refIdle));
  row("   memory, after each printed 20 MB", mib(rssFlooded) + (memFloodsFailed > 0 ? "*" : ""),
      mib(refFlooded) + (memRefFloodsFailed > 0 ? "*" : ""), ratio(rssFlooded, refFlooded));
  row("   memory, all ten closed + 5 s (ref: at start)", mib(rssClosed), mib(rssStart),
      ratio(rssClosed, rssStart));

  std::printf("ratio = ours / reference: above 1 is better for throughput, below 1 for everything else\n");
  if (memFloodsFailed + memRefFloodsFailed > 0)
    std::printf("* not every terminal printed its 20 MB: see the notes below\n");
  std::printf("details:\n");
  oursFlood.print("ours", "hostdeck");
  refFlood.print("ssh ", "ssh");
  std::printf("  echo samples: ours %zu%s%s, ssh %zu%s%s\n", echoOurs.size(),
              echoOursWhy.empty() ? "" : " - ", echoOursWhy.c_str(), echoRef.size(),
              echoRefWhy.empty() ? "" : " - ", echoRefWhy.c_str());
  std::printf("  hostdeck VmRSS after each terminal's 20 MB:");
  for (long k : rssAfterEach) std::printf(" %.1f", static_cast<double>(k) / 1024.0);
  std::printf(" MiB\n");
  for (const auto& st : stages) std::printf("  %s\n", st.c_str());
  std::printf("  hostdeck VmHWM (peak): %s\n", mib(procKiB(hdPid, "status", "VmHWM")).c_str());
  for (const auto& n : notes) std::printf("  note: %s\n", n.c_str());
  if (!hd.running()) std::printf("  note: hostdeck is no longer running: %s\n", hd.describe().c_str());
  return 0;
}

}  // namespace

int main() {
  if (auto why = test::SshServer::skipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    std::printf("terminal_bench failed: %s\n", e.what());
    return 1;
  }
}
