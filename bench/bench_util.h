#pragma once
// What the benchmarks share: timing helpers and the OpenSSH client command line they measure against.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/peers.h"

namespace hostdeck::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
inline double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
  double median, p99;
};
inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// `ssh` with the rig's key, no prompts and no host-key bookkeeping; through a ControlMaster socket when
// given.
inline std::vector<std::string> opensshArgs(const test::SshServer& s, const std::string& controlPath = {}) {
  std::vector<std::string> a{"ssh",
                             "-o",
                             "BatchMode=yes",
                             "-o",
                             "StrictHostKeyChecking=no",
                             "-o",
                             "UserKnownHostsFile=/dev/null",
                             "-o",
                             "LogLevel=ERROR",
                             "-i",
                             s.ed25519KeyPath().string(),
                             "-p",
                             std::to_string(s.port())};
  if (!controlPath.empty()) {
    a.push_back("-S");
    a.push_back(controlPath);
  }
  return a;
}

}  // namespace hostdeck::bench
