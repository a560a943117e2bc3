#pragma once
// Frame tokens: the address under which one plugin frame loads the plugin's files. A plugin page runs
// sandboxed in an opaque origin, so the requests for its own files are cross-site and carry no login cookie;
// the workspace (logged in) asks for a token per frame instead, and the files are served under
// /api/plugins/frame/<token>/ to whoever holds it. A token names one plugin and lapses when unused for a
// while.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace hostdeck::api {

class pluginFrameTokens {
 public:
  using clock = std::chrono::steady_clock;
  // How long a token keeps working after its last use (a frame loading images lazily keeps it alive).
  static constexpr auto kIdleLifetime = std::chrono::minutes(10);
  // At most this many live tokens; the least recently used goes first.
  static constexpr size_t kMaxTokens = 256;

  // A new token for the plugin `pluginID`: 32 hexadecimal digits from 16 random bytes.
  Result<std::string> Issue(const std::string& pluginID, clock::time_point now = clock::now());
  // The plugin a live token names, refreshing its lifetime; nothing for an unknown or lapsed token.
  std::optional<std::string> Resolve(const std::string& token, clock::time_point now = clock::now());

 private:
  struct entry {
    std::string pluginID;
    clock::time_point lastUsed;
  };
  void dropLapsed(clock::time_point now);

  std::mutex mu_;
  std::map<std::string, entry> tokens_;  // guarded by mu_; holds no lapsed token after Issue
};

}  // namespace hostdeck::api
