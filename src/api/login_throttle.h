#pragma once
// Slows down password guessing at /api/login: after kFreeFailures wrong passwords in a row every attempt is
// refused (429) until a wait is over; each failure after a wait doubles it, up to kMaxWait. A right password
// once the wait is over clears it all.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace hostdeck::api {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstWait{2};
  static constexpr std::chrono::seconds kMaxWait{60};

  explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // The whole seconds left to wait (at least 1) while attempts are refused; nothing when one may be tried.
  std::optional<std::chrono::seconds> waitLeft() const;
  void failed();
  void succeeded();

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  int failures_ = 0;              // wrong passwords in a row
  std::chrono::seconds wait_{0};  // the current wait, 0 before the first
  Clock::time_point until_{};     // attempts are refused before this
};

}  // namespace hostdeck::api
