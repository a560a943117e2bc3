#pragma once
// The login session: one token per process, valid 24 hours from the last login, replaced at logout.
#include <chrono>
#include <mutex>
#include <string>

namespace hostdeck::api {

class Sessions {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::hours kLifetime{24};

  Sessions();

  bool validate(const std::string& token) const;
  // Moves the expiry to now + 24 h.
  void refresh();
  // Replaces the token, so every cookie handed out so far stops working.
  void replace();
  std::string token() const;

 private:
  mutable std::mutex mu_;
  std::string token_;
  Clock::time_point exp_;
};

}  // namespace hostdeck::api
