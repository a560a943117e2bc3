/*
 * Flattens a snapshot into one chart sample and keeps a bounded series of samples per key.
 * MonitorHub builds the sample with sampleFromSnapshot and hands it to Append; Series gives back a
 * copy, so callers hold no reference into the buffers. One mutex covers both calls for every key.
 */
#include "monitor/history.h"

#include <chrono>

namespace hostdeck::monitor {

OrderedJson HistorySample::toJSON() const {
  OrderedJson j;
  j["t"] = t;
  j["cpu_percent"] = cpuPercent;
  j["mem_percent"] = memPercent;
  j["swap_percent"] = swapPercent;
  j["load1"] = load1;
  j["rx_bps"] = rxBps;
  j["tx_bps"] = txBps;
  OrderedJson d = OrderedJson::array();
  for (const auto& [mount, pct] : disks) d.push_back(OrderedJson{{"mount", mount}, {"used_percent", pct}});
  j["disks"] = std::move(d);
  OrderedJson io = OrderedJson::array();
  for (const auto& x : diskIO)
    io.push_back(OrderedJson{{"device", x.device}, {"rbps", x.rbps}, {"wbps", x.wbps}});
  j["disk_io"] = std::move(io);
  OrderedJson temp = OrderedJson::array();
  for (const auto& x : temps)
    temp.push_back(OrderedJson{{"zone", x.zone}, {"type", x.type}, {"temp_c", x.tempC}});
  j["temps"] = std::move(temp);
  return j;
}

HistorySample sampleFromSnapshot(const Snapshot& s) {
  HistorySample h;
  h.t = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  h.cpuPercent = s.cpuPercent;
  h.memPercent = s.memory.usedPercent;
  h.swapPercent = s.swap.usedPercent;
  h.load1 = s.load1;
  bool marked = false;
  for (const auto& n : s.nets) {
    if (n.main) {
      h.rxBps = n.rxBps;
      h.txBps = n.txBps;
      marked = true;
      break;
    }
  }
  // With no interface marked main, the rates of all are summed instead: 100 and 50 give 150, and
  // an empty list leaves 0.
  if (!marked) {
    for (const auto& n : s.nets) {
      h.rxBps += n.rxBps;
      h.txBps += n.txBps;
    }
  }
  for (const auto& d : s.disks) h.disks.emplace_back(d.mount, d.usedPercent);
  h.diskIO = s.diskIO;
  h.temps = s.temps;
  return h;
}

void HistoryStore::Append(const std::string& key, HistorySample sample) {
  std::lock_guard lk(mu_);
  // The first sample of a key creates its buffer.
  auto& b = buffers_[key];
  // Dropping before adding keeps the deque at kCapacity at most: sample 241 pushes out sample 1.
  if (b.size() >= kCapacity) b.pop_front();
  b.push_back(std::move(sample));
}

std::vector<HistorySample> HistoryStore::Series(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = buffers_.find(key);
  if (it == buffers_.end()) return {};
  // The copy is made while the lock is held, because an Append could change the deque under the
  // iterators.
  return {it->second.begin(), it->second.end()};
}

}  // namespace hostdeck::monitor
