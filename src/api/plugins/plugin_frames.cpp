/*
 * Issues and resolves the tokens in one map under a mutex, clearing lapsed ones on each issue and
 * on lookup.
 */
#include "api/plugins/plugin_frames.h"

#include <algorithm>

#include "base/random.h"

namespace hostdeck::api {

Result<std::string> pluginFrameTokens::Issue(const std::string& pluginID, clock::time_point now) {
  auto token = randomHex(16);
  if (!token) return token.error();
  std::lock_guard lk(mu_);
  dropLapsed(now);
  // Evicts before inserting, so the map stays within 256 entries.
  if (tokens_.size() >= kMaxTokens) {
    auto oldest = std::min_element(tokens_.begin(), tokens_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    tokens_.erase(oldest);
  }
  tokens_[*token] = entry{pluginID, now};
  return *token;
}

std::optional<std::string> pluginFrameTokens::Resolve(const std::string& token, clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  // A token idle for exactly ten minutes still works.
  if (now - it->second.lastUsed > kIdleLifetime) {
    tokens_.erase(it);
    return std::nullopt;
  }
  // The caller's time is read before the lock is taken, so it can be older than the stored one;
  // the maximum keeps lastUsed from moving back.
  it->second.lastUsed = std::max(it->second.lastUsed, now);
  return it->second.pluginID;
}

void pluginFrameTokens::dropLapsed(clock::time_point now) {
  std::erase_if(tokens_, [&](const auto& kv) { return now - kv.second.lastUsed > kIdleLifetime; });
}

}  // namespace hostdeck::api
