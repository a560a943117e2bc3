/*
 * Holds back logins after repeated failures. The caller asks waitLeft before trying a password and
 * reports the outcome through failed or succeeded; one mutex guards the shared counters.
 */
#include "api/login_throttle.h"

#include <algorithm>

namespace hostdeck::api {

std::optional<std::chrono::seconds> LoginThrottle::waitLeft() const {
  std::lock_guard lk(mu_);
  const auto now = now_();
  if (now >= until_) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::seconds>(until_ - now);
  return std::max(left, std::chrono::seconds(1));
}

void LoginThrottle::failed() {
  std::lock_guard lk(mu_);
  if (++failures_ < kFreeFailures) return;
  // The fifth failure waits 2 seconds, later ones 4, 8, 16, 32 and then 60, as 64 is capped.
  wait_ = wait_.count() == 0 ? kFirstWait : std::min(wait_ * 2, kMaxWait);
  until_ = now_() + wait_;
}

void LoginThrottle::succeeded() {
  std::lock_guard lk(mu_);
  failures_ = 0;
  wait_ = std::chrono::seconds(0);
  until_ = {};
}

}  // namespace hostdeck::api
