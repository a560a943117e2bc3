#pragma once
// What the benchmarks share: timing helpers, a child process on pipes, /proc readings and the OpenSSH client
// command line they measure against.
//
// The OpenSSH reference is configured to do what our own client does and no more. Our libssh client reads no
// ssh_config, asks no agent, reads and writes no known_hosts file (the app keeps its own), offers exactly one
// authentication method with exactly one key, never tries GSSAPI, and negotiates curve25519-sha256.
// `ssh -o BatchMode=yes ... true` against the rig's sshd was taken apart with `ssh -vvv` timestamps, strace
// and a packet capture on lo. Median of 25, interleaved, on a quiet machine: 269 ms with the old options,
// 193 ms with KexAlgorithms=curve25519-sha256 alone, 194 ms with everything below (under load: 358 -> 260).
//   - The key exchange: OpenSSH 9.2 prefers sntrup761x25519-sha512, the post-quantum hybrid, whose key
//     generation cost the client 60-70 ms of CPU; libssh 0.10 (and so our client) settles on
//     curve25519-sha256 with the same server, which took 16 ms on the wire. KexAlgorithms=curve25519-sha256
//     makes both do the same exchange (both then use chacha20-poly1305, the default of each). This was the
//     whole measurable difference.
//   - Configuration: Debian's /etc/ssh/ssh_config adds GSSAPIAuthentication yes, SendEnv LANG LC_* and
//     HashKnownHosts yes, and ssh opens both global known_hosts files. -F /dev/null, GSSAPIAuthentication=no,
//     GlobalKnownHostsFile=/dev/null, CheckHostIP=no and UpdateHostKeys=no remove that work. It cost nothing
//     measurable here (the rig's sshd offers no GSSAPI, so it was never tried; the files do not exist), but
//     our client never does it.
//   - IdentityAgent=none, IdentitiesOnly=yes, PreferredAuthentications=publickey: no agent and only the
//     given key, as ours. No agent runs here, so this changes no figure; it keeps the figures independent of
//     the shell that runs the benchmark.
//   - No name lookup on either side: 127.0.0.1 is an address, and the rig's sshd sets UseDNS no.
// What stays, because no client option changes it (193 ms, of which our client needs about 70):
//   - about 20 ms to start the ssh process (loading, OpenSSL, reading the key) before it connects;
//   - about 22 ms until sshd's banner (its fork and re-exec per connection; ours waits for it too);
//   - two Nagle stalls of about 41 ms each. ssh sets TCP_NODELAY only once its session is set up, so its
//     SERVICE_REQUEST waits behind its NEWKEYS for the server's delayed ACK; and sshd's own Nagle holds the
//     packets after its hostkeys-00 notice until ssh's delayed ACK. Our client sets TCP_NODELAY when it
//     connects and TCP_QUICKACK while it waits;
//   - the "none" authentication probe and the key query before signing: round trips ours does not make.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers.h"

namespace hostdeck::bench {

using Clock = std::chrono::steady_clock;

// Ends the benchmark: `why` on standard error after the program's name, and exit status 1.
[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

inline double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
inline double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}
inline double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Stats {
  double median, p99;
};
inline Stats stats(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// `ssh` with the rig's key, no prompts and nothing our own client does not do either (see the top of this
// file); through a ControlMaster socket when given.
inline std::vector<std::string> opensshArgs(const test::SshServer& s, const std::string& controlPath = {}) {
  std::vector<std::string> a{"ssh",
                             "-F",
                             "/dev/null",
                             "-o",
                             "BatchMode=yes",
                             "-o",
                             "StrictHostKeyChecking=no",
                             "-o",
                             "UserKnownHostsFile=/dev/null",
                             "-o",
                             "GlobalKnownHostsFile=/dev/null",
                             "-o",
                             "CheckHostIP=no",
                             "-o",
                             "UpdateHostKeys=no",
                             "-o",
                             "GSSAPIAuthentication=no",
                             "-o",
                             "IdentityAgent=none",
                             "-o",
                             "IdentitiesOnly=yes",
                             "-o",
                             "PreferredAuthentications=publickey",
                             "-o",
                             "KexAlgorithms=curve25519-sha256",
                             "-o",
                             "LogLevel=ERROR",
                             "-i",
                             s.ed25519KeyPath().string(),
                             "-p",
                             std::to_string(s.port())};
  if (!controlPath.empty()) {
    a.push_back("-S");
    a.push_back(controlPath);
  }
  return a;
}

// A child process with pipes on its standard input and output (standard error goes to /dev/null).
struct Piped {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Piped(const std::vector<std::string>& argv) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0) return;
    if (::pipe2(b, O_CLOEXEC) != 0) {
      ::close(a[0]);
      ::close(a[1]);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(a[0], 0);
      ::dup2(b[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(a[0]);
    ::close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~Piped() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Piped(const Piped&) = delete;
  Piped& operator=(const Piped&) = delete;

  // Reads until `want` bytes arrived, the output ends or the time is up.
  size_t readN(size_t want, std::chrono::milliseconds limit) {
    char buf[65536];
    size_t got = 0;
    auto end = Clock::now() + limit;
    while (got < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::read(out, buf, std::min(sizeof buf, want - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }
};

// Readings of a running process from /proc; -1 when the process is gone.
// CPU time (user + system) in seconds.
inline double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name, counted from 3 (state): utime is field 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name:   N kB" line of /proc/PID/status (VmRSS, VmHWM) or /proc/PID/smaps_rollup (Pss), in KiB.
inline long procKiB(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}
inline long rssKiB(pid_t pid) {
  return procKiB(pid, "status", "VmRSS");
}
// The proportional set size: shared pages (the libraries every ssh process maps) counted once overall.
inline long pssKiB(pid_t pid) {
  return procKiB(pid, "smaps_rollup", "Pss");
}

}  // namespace hostdeck::bench
