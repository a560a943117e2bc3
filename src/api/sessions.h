#pragma once
// Login sessions: each login (or first-run setup) issues a token of its own, valid 24 hours; logout ends
// only the token it is made with. Tokens are compared in constant time.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace hostdeck::api {

class Sessions {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::hours kLifetime{24};
  // Beyond this many live sessions the one closest to its expiry is ended, so logins in a loop cannot grow
  // the table without bound.
  static constexpr size_t kMaxSessions = 64;

  // A new random token, valid for kLifetime; empty when no randomness could be had (then nothing validates).
  std::string issue();
  bool validate(const std::string& token) const;
  // Ends this token alone.
  void revoke(const std::string& token);
  // Ends every token.
  void revokeAll();
  size_t size() const;

 private:
  struct Entry {
    std::string token;
    Clock::time_point expires;
  };
  void dropExpired();  // mu_ held

  mutable std::mutex mu_;
  std::vector<Entry> live_;  // unordered; expired entries are dropped on the next issue
};

}  // namespace hostdeck::api
