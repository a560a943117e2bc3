#pragma once
// A bounded queue between threads. A capacity of 1 makes it a one-place queue. close() wakes every waiter;
// receivers drain what is left before they see the end.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace hostdeck {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the channel is closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. False when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // Like recv(), giving up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace hostdeck
