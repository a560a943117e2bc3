#pragma once
// The monitor's parsers: pure functions over the sections of the sampling script's output (see sampler.h).
// Every section is optional; a parser that cannot read its section leaves the snapshot's fields as they were.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sections.h"
#include "monitor/snapshot.h"

namespace hostdeck::monitor {

using hostdeck::splitSections;

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
};
Result<LoadAvg> parseLoadAvg(std::string_view text);

// Memory (and swap, when /proc/meminfo has SwapTotal) from /proc/meminfo.
Status parseMemInfo(std::string_view text, MemoryInfo& mem, SwapInfo& swap, bool& haveSwap);
// `free -m`: memory from its "Mem:" line, swap from its "Swap:" line.
Status parseFreeM(std::string_view text, MemoryInfo& mem);
Status parseSwapM(std::string_view text, SwapInfo& swap);
// A memory-limited container: cgroup v2 (memory.max, memory.current) or v1 limit and usage.
void applyCgroupLimit(std::string_view text, MemoryInfo& mem);
Result<std::vector<DiskInfo>> parseDF(std::string_view text);
std::vector<TempInfo> parseTemps(std::string_view types, std::string_view temps);
// Machine type and the hwmon sensor lines (kind, base, name, value separated by tabs).
void applyHardware(std::string_view machine, std::string_view hardware, Snapshot& s);
std::vector<ServiceStatus> parseSystemctlIsActive(const std::vector<std::string>& services,
                                                  std::string_view output);

struct CPUReading {
  uint64_t idle = 0, total = 0;
};
std::optional<CPUReading> parseProcStatCPU(std::string_view text);

struct ByteCounters {
  uint64_t rx = 0, tx = 0;
};
std::map<std::string, ByteCounters> parseNetDev(std::string_view text);
// The interface of the default route with the lowest metric; "" when none.
std::string parseMainIface(std::string_view text);
// Marks the busiest interface, or the route's main one when none carried traffic, or the first.
void markMain(std::vector<NetInfo>& nets, const std::string& mainIface);

struct SectorCounters {
  uint64_t read = 0, written = 0;
};
std::map<std::string, SectorCounters> parseDiskstats(std::string_view text);
bool isPhysicalDisk(std::string_view name);

}  // namespace hostdeck::monitor
