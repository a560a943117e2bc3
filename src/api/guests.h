#pragma once
// Guest sessions: unsaved SSH connections registered by token. A token lives 24 hours after its last use;
// expired entries are dropped when looked up, or swept when the map holds 256 or more at a creation.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "ssh/credential.h"

namespace hostdeck::api {

class guestSessions {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::hours kLifetime{24};
  static constexpr size_t kSweepThreshold = 256;

  Result<std::string> create(const ssh::Credential& cred);
  // The credential of a live token (its expiry slides to now + 24 h); nullopt for empty, unknown or expired.
  std::optional<ssh::Credential> resolve(const std::string& token);
  size_t size();

  // The time source; tests move it forward.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct guestEntry {
    ssh::Credential cred;
    Clock::time_point exp;
  };
  std::mutex mu_;
  std::map<std::string, guestEntry> entries_;
};

}  // namespace hostdeck::api
