/*
 * Keeps SSH credentials in memory under random tokens. create files a credential and hands out its
 * token; resolve turns the token back into the credential and extends its life. One mutex guards
 * the map, since both calls change it.
 */
#include "api/guests.h"

#include "base/random.h"

namespace hostdeck::api {

Result<std::string> guestSessions::create(const ssh::Credential& cred) {
  auto token = randomHex(32);
  if (!token) return token.error();
  std::lock_guard lk(mu_);
  auto t = now();
  if (entries_.size() >= kSweepThreshold) {
    std::erase_if(entries_, [&](const auto& e) { return t >= e.second.exp; });
  }
  entries_[*token] = guestEntry{cred, t + kLifetime};
  return *token;
}

std::optional<ssh::Credential> guestSessions::resolve(const std::string& token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  auto t = now();
  // An entry is already expired at the exact moment exp names, as in the sweep.
  if (t >= it->second.exp) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.exp = t + kLifetime;
  return it->second.cred;
}

size_t guestSessions::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace hostdeck::api
