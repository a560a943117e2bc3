#pragma once
// A shared OpenSSH server for a test suite, key-based credentials for it, and a way to reach the server-side
// processes of one of our connections (to freeze or kill them).
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/credential.h"
#include "ssh/dial.h"
#include "ssh/known_hosts.h"
#include "support/peers.h"

namespace hostdeck::sshtest {

class SshSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::SshServer::skipReason().empty()) server_ = new test::SshServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  }
  static ssh::Credential keyCred() {
    ssh::Credential c{server_->host(), server_->port(), server_->user()};
    c.KeyPEM = test::readFile(server_->ed25519KeyPath());
    return c;
  }
  // A connection to the suite's server with the key credential; null after recording why it failed.
  std::shared_ptr<ssh::Client> dialWithKey() {
    auto c = ssh::Dial(Context::background(), std::chrono::seconds(5), keyCred(), knownHosts_);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return *c;
  }
  static ssh::Credential passwordCred() {
    return ssh::Credential{server_->host(), server_->port(), server_->user(), server_->password()};
  }

  // Processes on this machine that hold the server side of the TCP connection whose client port is given.
  static std::vector<pid_t> serverPidsFor(uint16_t clientPort) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);
      while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        auto port = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
        if (port(local) == server_->port() && port(remote) == clientPort) inodes.insert(inode);
      }
    }
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
      DIR* fds = ::opendir(fdDir.c_str());
      if (!fds) continue;
      while (dirent* fd = ::readdir(fds)) {
        char target[256];
        ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        std::string t = target;
        if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) {
          pids.push_back(pid);
          break;
        }
      }
      ::closedir(fds);
    }
    ::closedir(proc);
    return pids;
  }

  static test::SshServer* server_;
  ssh::KnownHosts knownHosts_;  // host keys learned by this test's dials
};

inline test::SshServer* SshSuite::server_ = nullptr;

// Stops (or kills) the server side of one connection and lets it go again at the end of the scope.
class Freeze {
 public:
  explicit Freeze(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
  }
  ~Freeze() {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::kill(p, SIGCONT);
    }
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace hostdeck::sshtest
