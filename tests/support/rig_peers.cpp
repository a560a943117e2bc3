// The test peers as a stand-alone process, for test drivers written in other languages (the browser tests,
// the web benchmarks). Starts one SshServer and prints one JSON line on stdout:
//   {"ssh":{"host","port","user","password","key_path","key"}}
// ("key" is the unencrypted ed25519 private key in OpenSSH format, "key_path" its file), or, when the
// server cannot run here, {"skip":"<why>"} and exits with status 3.
//
// It then stays until its stdin reaches EOF (the driver exited or closed the pipe) or it gets SIGTERM,
// SIGINT or SIGHUP, and stops the peers on the way out, so a driver that dies leaves nothing behind.
// While running it answers one-line requests on stdin with one JSON line:
//   sessions   {"sessions":N}, the connections sshd holds now
// Anything else is answered {"error":"unknown request"}.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "peers.h"

using hostdeck::test::SshServer;

namespace {

void printLine(const nlohmann::json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string answer(const std::string& request, const SshServer& ssh) {
  if (request == "sessions") return nlohmann::json{{"sessions", ssh.sessionCount()}}.dump();
  return nlohmann::json{{"error", "unknown request"}}.dump();
}

}  // namespace

int main() {
  // The stop signals are taken through a signalfd, so they are seen between requests and the peers'
  // destructors run. Blocked before the peers start: a signal during start-up waits until they are up.
  // (Children reset their signal mask before exec.)
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  // A driver that closes its end early must not kill us with SIGPIPE before the clean-up.
  signal(SIGPIPE, SIG_IGN);
  int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    std::perror("signalfd");
    return 1;
  }

  if (std::string why = SshServer::skipReason(); !why.empty()) {
    printLine({{"skip", why}});
    return 3;
  }
  std::unique_ptr<SshServer> ssh;
  try {
    ssh = std::make_unique<SshServer>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rig_peers: %s\n", e.what());
    return 1;
  }
  printLine({{"ssh",
              {{"host", ssh->host()},
               {"port", ssh->port()},
               {"user", ssh->user()},
               {"password", ssh->password()},
               {"key_path", ssh->ed25519KeyPath().string()},
               {"key", hostdeck::test::readFile(ssh->ed25519KeyPath())}}}});

  std::string pending;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EOF: the driver is gone
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string request = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!request.empty() && request.back() == '\r') request.pop_back();
        if (request.empty()) continue;
        std::string reply = answer(request, *ssh) + "\n";
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        std::fflush(stdout);
      }
    }
  }
  ssh.reset();  // stops sshd and removes its directory
  close(sigFd);
  return 0;
}
