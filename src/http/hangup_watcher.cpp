#include "http/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hostdeck::http {

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (wakefd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wakefd_, &one, sizeof one);
    }
  }
  if (thread_.joinable()) thread_.join();
  if (epfd_ >= 0) ::close(epfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
}

bool HangupWatcher::startLocked() {
  if (epfd_ >= 0) return true;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(ep);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    ::close(ep);
    ::close(wake);
    return false;
  }
  epfd_ = ep;
  wakefd_ = wake;
  thread_ = std::thread([this] { loop(); });
  return true;
}

bool HangupWatcher::watch(int fd, const Context& ctx) {
  std::lock_guard lk(mu_);
  if (stopping_ || !startLocked()) return false;
  epoll_event ev{};
  // Only the hang-up conditions: body bytes arriving must not wake the watcher. One shot, since a closed
  // peer stays closed and would otherwise be reported on every wait.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watched_.insert_or_assign(fd, ctx);
  return true;
}

void HangupWatcher::unwatch(int fd) {
  std::lock_guard lk(mu_);
  if (watched_.erase(fd) > 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatcher::loop() {
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 32, -1);
    std::lock_guard lk(mu_);
    if (stopping_) return;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakefd_) continue;
      // Looked up under the mutex: an fd unwatched (and perhaps reused) meanwhile is no longer in the map.
      if (auto it = watched_.find(fd); it != watched_.end()) it->second.cancel();
    }
  }
}

}  // namespace hostdeck::http
