#pragma once
// The monitor hub: one Sampler per monitored target for the snapshots asked for over HTTP, and their
// history. Samples of one target run one at a time, so two pollers never share a Sampler at once.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/history.h"
#include "monitor/sampler.h"

namespace hostdeck::monitor {

class MonitorHub {
 public:
  // A snapshot of `key`'s target through `runner`; added to the history when its CPU figure is ready.
  Snapshot collect(const std::string& key, const Context& ctx, ssh::CommandRunner& runner,
                   const std::vector<std::string>& services);
  HistoryStore& history() { return history_; }

 private:
  struct Target {
    std::mutex mu;  // serialises samples of this target
    Sampler sampler;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Target>> targets_;  // guarded by mu_; kept for the process's life
  HistoryStore history_;
};

}  // namespace hostdeck::monitor
