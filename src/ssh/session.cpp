/*
 * Works out how a remote command ended and carries output bytes between threads through a bounded
 * queue. A producer pushes what fits; a reader pops, sleeping until there are bytes, an end, an
 * interrupt or a deadline. A push that is cut short or fills the queue leaves a mark, and the pop
 * that drains the queue to half its capacity clears it and runs the callback that resumes the
 * producer.
 */
#include "ssh/session.h"

#include "ssh/errors.h"

namespace hostdeck::ssh {

Status Session::exitErrorLocked() const {
  // The server's own word comes first: a command that reported status 0 counts as done even if the
  // connection failed afterwards.
  if (exitStatus && *exitStatus == 0) return {};
  if (exitStatus) return Error("Process exited with status " + std::to_string(*exitStatus), kKindExitStatus);
  if (exitSignal) return Error("Process exited with signal " + *exitSignal, kKindExitStatus);
  if (failure) return *failure;
  return Error("wait: remote command exited without exit status or exit signal", kKindExitMissing);
}

size_t ByteQueue::push(std::string_view data) {
  std::lock_guard lk(mu_);
  size_t room = size_ >= cap_ ? 0 : cap_ - size_;
  size_t n = std::min(room, data.size());
  if (n > 0) {
    chunks_.emplace_back(data.substr(0, n));
    size_ += n;
    cv_.notify_all();
  }
  // Whoever is refused now, or will be because the queue is full, must hear when there is room again.
  if (n < data.size() || size_ >= cap_) full_ = true;
  return n;
}

std::optional<std::string> ByteQueue::pop(size_t n,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::function<void()> room;
  std::string out;
  {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !chunks_.empty() || ended_ || interrupted_; };
    if (deadline) {
      cv_.wait_until(lk, *deadline, ready);
    } else {
      cv_.wait(lk, ready);
    }
    interrupted_ = false;
    // With no bytes to give, an empty string means the end and nullopt means a timeout or an
    // interrupt.
    if (chunks_.empty()) return ended_ ? std::optional<std::string>(std::string()) : std::nullopt;
    while (!chunks_.empty() && out.size() < n) {
      std::string& front = chunks_.front();
      size_t take = std::min(n - out.size(), front.size() - front_);
      out.append(front, front_, take);
      front_ += take;
      if (front_ == front.size()) {
        chunks_.pop_front();
        front_ = 0;
      }
    }
    size_ -= out.size();
    if (full_ && size_ <= cap_ / 2) {
      full_ = false;
      room = onRoom_;
    }
  }
  // Runs with mu_ released, so the callback may call back into this queue without deadlocking.
  if (room) room();
  return out;
}

void ByteQueue::end() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool ByteQueue::ended() const {
  std::lock_guard lk(mu_);
  return ended_ && chunks_.empty();
}

size_t ByteQueue::room() const {
  std::lock_guard lk(mu_);
  if (size_ >= cap_) {
    full_ = true;
    return 0;
  }
  return cap_ - size_;
}

void ByteQueue::interrupt() {
  std::lock_guard lk(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

}  // namespace hostdeck::ssh
