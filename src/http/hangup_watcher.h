#pragma once
// Notices clients that hang up while their request is still being handled, so the request's context ends
// and whatever the handler waits on (a stuck server, a long copy) is abandoned. One epoll thread per HTTP
// server, started on first use; a socket is watched only while a handler asked for its request's context.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace hostdeck::http {

class HangupWatcher {
 public:
  HangupWatcher() = default;
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Cancels `ctx` when the peer of `fd` closes or resets the connection. False when watching failed (the
  // context then ends only with its request).
  bool watch(int fd, const Context& ctx);
  // Stops watching `fd`; once this returns the watcher no longer touches its context.
  void unwatch(int fd);

 private:
  bool startLocked();
  void loop();

  std::mutex mu_;
  int epfd_ = -1;
  int wakefd_ = -1;
  bool stopping_ = false;
  std::map<int, Context> watched_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace hostdeck::http
