#include "api/sessions.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/random.h"

namespace hostdeck::api {

namespace {

bool sameToken(const std::string& a, const std::string& b) {
  // Tokens all have one length, so comparing the lengths first gives nothing away.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Sessions::issue() {
  auto t = randomHex(32);
  if (!t) return {};
  std::lock_guard lk(mu_);
  dropExpired();
  if (live_.size() >= kMaxSessions) {
    live_.erase(std::min_element(live_.begin(), live_.end(),
                                 [](const Entry& a, const Entry& b) { return a.expires < b.expires; }));
  }
  live_.push_back({*t, Clock::now() + kLifetime});
  return *t;
}

bool Sessions::validate(const std::string& token) const {
  if (token.empty()) return false;
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  bool found = false;
  // Every entry is compared, so the time taken does not tell which one matched.
  for (const auto& e : live_) found |= sameToken(e.token, token) && now < e.expires;
  return found;
}

void Sessions::revoke(const std::string& token) {
  std::lock_guard lk(mu_);
  std::erase_if(live_, [&](const Entry& e) { return sameToken(e.token, token); });
}

void Sessions::revokeAll() {
  std::lock_guard lk(mu_);
  live_.clear();
}

size_t Sessions::size() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

void Sessions::dropExpired() {
  const auto now = Clock::now();
  std::erase_if(live_, [&](const Entry& e) { return now >= e.expires; });
}

}  // namespace hostdeck::api
