#pragma once
// The resource sampler: one shell script per sample prints the raw sources (mostly /proc and /sys) between
// section markers; everything is interpreted here. Rates come from the counters of consecutive samples kept
// in the Sampler; its first sample measures CPU over one second inside the script so it has a value at once.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "monitor/parsers.h"
#include "monitor/snapshot.h"
#include "ssh/service.h"

namespace hostdeck::monitor {

// What a server is rather than how it is doing: host name, system, processor, kernel, core count and the
// virtualisation test. Each takes a process or more on the server and hardly ever changes, so a Sampler asks
// for it on its first sample and then only every kIdentityEvery samples.
struct Identity {
  std::string hostname, os, cpuModel, kernel, machine;
  int64_t cores = 0;
};
inline constexpr int kIdentityEvery = 30;

// The script of one sample; `secondCPU` adds a second /proc/stat read one second after the first, and
// `identity` the identity sections.
std::string collectScript(const std::vector<std::string>& services, bool secondCPU, bool identity = true);

// One sample's parsed text and raw counters, before rates.
struct Batch {
  Snapshot snap;
  std::optional<CPUReading> cpu1, cpu2;
  std::optional<std::map<std::string, ByteCounters>> net;
  std::string mainIface;
  std::optional<std::map<std::string, SectorCounters>> disks;
  std::optional<Identity> identity;  // when the script sent the identity sections
};
// Parses the script's output (what there is of it: a sample cut short keeps its complete sections). A script
// sent without the identity sections takes them from `known`.
Batch parseBatch(std::string_view output, const std::vector<std::string>& services,
                 const Identity* known = nullptr);
Batch collectBatch(const Context& ctx, ssh::CommandRunner& runner, const std::vector<std::string>& services,
                   bool secondCPU, const Identity* known = nullptr);

class Sampler {
 public:
  using Clock = std::chrono::steady_clock;

  // One sample with rates from the previous one. Only one Collect may run at a time on a Sampler.
  Snapshot Collect(const Context& ctx, ssh::CommandRunner& runner, const std::vector<std::string>& services);
  // The rate computation alone, for a batch taken at `now` (tests feed batches directly).
  Snapshot apply(Batch b, Clock::time_point now);

 private:
  std::optional<CPUReading> cpuPrev_;
  bool cpuSampled_ = false;
  std::optional<Identity> identity_;
  int sinceIdentity_ = 0;  // samples taken with the cached identity
  std::optional<std::map<std::string, ByteCounters>> netPrev_;
  Clock::time_point netTime_{};
  std::optional<std::map<std::string, SectorCounters>> diskPrev_;
  Clock::time_point diskTime_{};
};

}  // namespace hostdeck::monitor
