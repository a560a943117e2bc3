#pragma once
// A TCP relay that holds every byte for a fixed time in each direction: a link with that one-way latency and
// no bandwidth limit of its own, for measuring protocols whose speed depends on round trips. (This machine's
// kernel has no netem; the relay acknowledges at TCP level at once, so what it models is the application's
// round trips — request pipelining and SSH channel windows — not TCP's congestion control.)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostdeck::test {

class DelayLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on 127.0.0.1 (a free port) and relays each connection to 127.0.0.1:`targetPort`.
  DelayLine(uint16_t targetPort, std::chrono::milliseconds oneWay) : target_(targetPort), delay_(oneWay) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~DelayLine() {
    stopping_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    acceptor_.join();
    // Relayed connections end with the line, whether or not their ends have hung up.
    {
      std::lock_guard lk(fdsMu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;
    bool eof = false;
  };

  static void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void acceptLoop() {
    for (;;) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stopping_) {
        ::close(c);
        return;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      noDelay(c);
      noDelay(s);
      auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
      {
        std::lock_guard lk(fdsMu_);
        open_.push_back(c);
        open_.push_back(s);
      }
      auto done = std::make_shared<std::atomic<int>>(0);
      auto finish = [this, c, s, done] {
        if (++*done == 4) {
          std::lock_guard lk(fdsMu_);
          std::erase(open_, c);
          std::erase(open_, s);
          ::close(c);
          ::close(s);
        }
      };
      threads_.emplace_back([=, this] { reader(c, up, s), finish(); });
      threads_.emplace_back([=, this] { writer(s, up), finish(); });
      threads_.emplace_back([=, this] { reader(s, down, c), finish(); });
      threads_.emplace_back([=, this] { writer(c, down), finish(); });
    }
  }

  void reader(int from, const std::shared_ptr<Pipe>& p, int peer) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      std::lock_guard lk(p->mu);
      if (n <= 0) {
        p->eof = true;
        p->cv.notify_all();
        (void)peer;
        return;
      }
      p->q.emplace_back(Clock::now() + delay_, std::string(buf.data(), static_cast<size_t>(n)));
      p->cv.notify_all();
    }
  }

  void writer(int to, const std::shared_ptr<Pipe>& p) {
    for (;;) {
      std::unique_lock lk(p->mu);
      p->cv.wait(lk, [&] { return !p->q.empty() || p->eof; });
      if (p->q.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      auto due = p->q.front().first;
      lk.unlock();
      std::this_thread::sleep_until(due);
      lk.lock();
      // Everything already due goes out in one write.
      std::string out;
      auto now = Clock::now();
      while (!p->q.empty() && p->q.front().first <= now) {
        out += p->q.front().second;
        p->q.pop_front();
      }
      lk.unlock();
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(to, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          ::shutdown(to, SHUT_RDWR);
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
  }

  uint16_t target_;
  std::chrono::milliseconds delay_;
  uint16_t port_ = 0;
  int lfd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex fdsMu_;
  std::vector<int> open_;  // relayed sockets not yet closed; guarded by fdsMu_
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace hostdeck::test
