#pragma once
// A short in-memory history of samples per monitored target, for the charts.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "monitor/snapshot.h"

namespace hostdeck::monitor {

struct HistorySample {
  double t = 0;  // whole seconds since 1970-01-01 UTC
  double cpuPercent = 0, memPercent = 0, swapPercent = 0, load1 = 0, rxBps = 0, txBps = 0;
  std::vector<std::pair<std::string, double>> disks;  // mount, used percent
  std::vector<DiskIOInfo> diskIO;
  std::vector<TempInfo> temps;

  OrderedJson toJSON() const;
};

// The chart figures of a snapshot, stamped with the local clock now.
HistorySample sampleFromSnapshot(const Snapshot& s);

class HistoryStore {
 public:
  static constexpr size_t kCapacity = 240;
  // Appends; a full buffer drops its oldest sample.
  void Append(const std::string& key, HistorySample sample);
  // Oldest first; empty for an unknown key.
  std::vector<HistorySample> Series(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<HistorySample>> buffers_;  // guarded by mu_
};

}  // namespace hostdeck::monitor
