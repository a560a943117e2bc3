#pragma once
// How often a live monitor stream samples: the interval the viewer asked for, stretched to twice the time
// the last collection took so a slow server is never handed overlapping scripts, within 1 to 30 seconds.
#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/strings.h"

namespace hostdeck::monitor {

inline std::chrono::milliseconds nextDelay(std::chrono::milliseconds interval,
                                           std::chrono::milliseconds took) {
  using std::chrono::milliseconds;
  return std::clamp(std::max(interval, 2 * took), milliseconds(1000), milliseconds(30000));
}

// The snapshot interval of a stream from its query text: whole seconds above 0, at most 60; else 2.
inline std::chrono::seconds snapshotInterval(std::string_view text) {
  auto v = parseInt64(text);
  if (!v || *v <= 0) return std::chrono::seconds(2);
  return std::chrono::seconds(std::min<int64_t>(*v, 60));
}

// The process-list interval: whole seconds above 1, at most 60; else 5.
inline std::chrono::seconds processInterval(std::string_view text) {
  auto v = parseInt64(text);
  if (!v || *v <= 1) return std::chrono::seconds(5);
  return std::chrono::seconds(std::min<int64_t>(*v, 60));
}

}  // namespace hostdeck::monitor
