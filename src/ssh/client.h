#pragma once
// One open, authenticated SSH connection. libssh is not thread-safe for one session, so every libssh call on
// the session and its channels goes through this object and is serialised by it.
#include <libssh/libssh.h>

#include <atomic>
#include <mutex>
#include <string>

namespace hostdeck::ssh {

class Client {
 public:
  Client(ssh_session session, std::string addr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection; later calls fail as closed. Safe to call more than once.
  void Close();
  bool closed() const { return closed_.load(); }
  const std::string& addr() const { return addr_; }

  // Runs fn(session) with the session lock held. For code inside the ssh folder and for tests.
  template <class F>
  auto withSession(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(session_);
  }

 private:
  std::mutex mu_;
  ssh_session session_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace hostdeck::ssh
