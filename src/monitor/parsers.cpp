/*
 * Turns the text of single script sections into numbers, rates' raw counters and sensor lists.
 * Most parsers cut the text into lines, split each on whitespace and pick fields by position,
 * skipping rows that are too short or unreadable. They keep no state, but some write into a
 * structure passed in, and there the order matters: applyCgroupLimit compares against memory
 * figures already filled in, and applyHardware may replace temperatures that parseTemps produced.
 */
#include "monitor/parsers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace hostdeck::monitor {

namespace {

// The views point into the caller's text, which must outlive them. Empty lines are kept so
// positions still count, and text ending in a newline yields one last empty line.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<uint64_t> parseU64(std::string_view s, int base = 10) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Stopping before the end of the field is a failure too, so "12kB" gives nothing rather than 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number as /proc, df and the sensors print it; locale-independent. Accepts a leading sign, a
// fraction and an exponent; the whole field must be the number.
std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    // from_chars takes a minus sign but no plus, so the plus is cut off and the rest tried again.
    if (s.front() == '+') return parseFloat(s.substr(1));
    return std::nullopt;
  }
  return v;
}

double orZero(std::string_view s) {
  return parseFloat(s).value_or(0);
}

}  // namespace

Result<LoadAvg> parseLoadAvg(std::string_view text) {
  auto f = splitFields(text);
  if (f.size() < 3) return Error("unexpected loadavg: " + quote(text));
  return LoadAvg{orZero(f[0]), orZero(f[1]), orZero(f[2])};
}

// Works in the KiB that /proc/meminfo prints and divides by 1024 only when storing. On an error
// mem and swap are untouched, so the caller can fall back to free. haveSwap is set to true when
// SwapTotal is present and is otherwise left alone.
Status parseMemInfo(std::string_view text, MemoryInfo& mem, SwapInfo& swap, bool& haveSwap) {
  std::map<std::string, uint64_t, std::less<>> kv;
  for (auto line : lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = splitFields(line.substr(colon + 1));
    if (f.empty()) continue;
    auto v = parseU64(f[0]);
    if (!v) continue;
    kv[std::string(trimSpace(line.substr(0, colon)))] = *v;
  }
  auto get = [&](std::string_view k) -> std::optional<uint64_t> {
    auto it = kv.find(k);
    return it == kv.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  };
  uint64_t total = get("MemTotal").value_or(0);
  if (total == 0) return Error("no MemTotal in /proc/meminfo");
  uint64_t free = get("MemFree").value_or(0);
  uint64_t sum = get("Buffers").value_or(0) + get("Cached").value_or(0) + get("SReclaimable").value_or(0);
  uint64_t shmem = get("Shmem").value_or(0);
  // Shmem is counted inside Cached but cannot be dropped like file cache, so it is taken out and
  // ends up as used. With total 1000, free 200, a cache sum of 400 and Shmem 100, cache is 300 and
  // used 500, or 50%. The comparisons here keep the unsigned subtractions from wrapping.
  uint64_t cache = shmem < sum ? sum - shmem : 0;
  uint64_t used = free + cache < total ? total - free - cache : 0;
  // Kernels that print no MemAvailable get free plus cache as an estimate.
  uint64_t available = get("MemAvailable").value_or(free + cache);
  available = std::min(available, total);
  mem.totalMB = total / 1024;
  mem.usedMB = used / 1024;
  mem.freeMB = free / 1024;
  mem.availableMB = available / 1024;
  mem.usedPercent = static_cast<double>(used) / static_cast<double>(total) * 100;
  if (auto st = get("SwapTotal")) {
    haveSwap = true;
    uint64_t sfree = get("SwapFree").value_or(0);
    uint64_t sused = sfree < *st ? *st - sfree : 0;
    swap.totalMB = *st / 1024;
    swap.usedMB = sused / 1024;
    swap.freeMB = sfree / 1024;
    // A server without swap reports SwapTotal 0, which must not become a division by zero.
    swap.usedPercent = *st == 0 ? 0 : static_cast<double>(sused) / static_cast<double>(*st) * 100;
  }
  return {};
}

namespace {
// The first line starting with `label` in `free -m` output: total, used, free.
Result<std::optional<std::array<uint64_t, 3>>> freeLine(std::string_view text, std::string_view label,
                                                        const char* shortError) {
  for (auto line : lines(text)) {
    line = trimSpace(line);
    if (!line.starts_with(label)) continue;
    auto f = splitFields(line);
    if (f.size() < 4) return Error(std::string(shortError) + quote(line));
    std::array<uint64_t, 3> v{};
    for (int i = 0; i < 3; ++i) v[i] = parseU64(f[i + 1]).value_or(0);
    return std::optional<std::array<uint64_t, 3>>(v);
  }
  return std::optional<std::array<uint64_t, 3>>();
}
}  // namespace

Status parseFreeM(std::string_view text, MemoryInfo& mem) {
  auto l = freeLine(text, "Mem:", "unexpected free output: ");
  if (!l) return l.error();
  if (!*l) return Error("no Mem line in free output");
  auto [total, used, free] = **l;
  mem.totalMB = total;
  mem.usedMB = used;
  mem.freeMB = free;
  // This parser does not read an available figure, so the field is reset to 0.
  mem.availableMB = 0;
  mem.usedPercent = total == 0 ? 0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  return {};
}

Status parseSwapM(std::string_view text, SwapInfo& swap) {
  auto l = freeLine(text, "Swap:", "unexpected swap line: ");
  if (!l) return l.error();
  // No "Swap:" line is not an error; swap keeps its earlier values.
  if (!*l) return {};
  auto [total, used, free] = **l;
  swap.totalMB = total;
  swap.usedMB = used;
  swap.freeMB = free;
  swap.usedPercent = total == 0 ? 0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  return {};
}

// Replaces the host's memory figures with the container's when a real limit applies. Limit and
// usage are in bytes: 536870912 and 134217728 give 512 MB total, 128 used, 384 free and 25%. Call
// it after mem.totalMB is known; with a total of 0 it changes nothing.
void applyCgroupLimit(std::string_view text, MemoryInfo& mem) {
  auto f = splitFields(text);
  if (f.size() < 2 || f[0] == "max") return;
  auto limit = parseU64(f[0]), usage = parseU64(f[1]);
  if (!limit || !usage || *limit == 0 || *usage == 0) return;
  // A limit at or above the host's memory restricts nothing, which also covers the huge number
  // cgroup v1 shows for "unlimited". Floating point keeps the multiplication from overflowing.
  if (static_cast<long double>(*limit) >= static_cast<long double>(mem.totalMB) * 1048576) return;
  constexpr uint64_t MiB = 1048576;
  uint64_t used = std::min(*limit, *usage);
  mem.totalMB = *limit / MiB;
  mem.usedMB = used / MiB;
  mem.freeMB = mem.availableMB = (*limit - used) / MiB;
  // Below 1 MiB the total rounds to 0, so the division is skipped and the earlier percentage
  // stays.
  if (*limit >= MiB)
    mem.usedPercent = static_cast<double>(mem.usedMB) / static_cast<double>(mem.totalMB) * 100;
}

Result<std::vector<DiskInfo>> parseDF(std::string_view text) {
  std::vector<DiskInfo> out;
  auto ls = lines(text);
  // Row 0 is df's header.
  for (size_t i = 1; i < ls.size(); ++i) {
    auto f = splitFields(ls[i]);
    if (f.size() < 6) continue;
    DiskInfo d;
    d.fs = std::string(f[0]);
    double size = orZero(f[1]), used = orZero(f[2]), avail = orZero(f[3]);
    double pct = 0;
    if (f[4].ends_with("%")) pct = orZero(f[4].substr(0, f[4].size() - 1));
    // A printed 0% is worked out again from the sizes, so 40 used of 10000 shows as 0.4. Sizes
    // arrive in MiB, hence the division by 1024 below.
    if (pct == 0 && size > 0) pct = used / size * 100;
    d.mount = std::string(f[5]);
    d.totalGB = size / 1024;
    d.usedGB = used / 1024;
    d.freeGB = avail / 1024;
    d.usedPercent = pct;
    out.push_back(std::move(d));
  }
  if (out.empty()) return Error("no disk rows parsed");
  return out;
}

std::vector<TempInfo> parseTemps(std::string_view types, std::string_view temps) {
  auto t = lines(types);
  auto v = splitFields(temps);
  std::vector<TempInfo> out;
  // Type and reading are paired by position, up to the shorter list. An unreadable value is
  // skipped without shifting the later pairs. Readings are in thousandths of a degree: 45000
  // becomes 45.
  for (size_t i = 0; i < t.size() && i < v.size(); ++i) {
    auto c = parseFloat(v[i]);
    if (!c) continue;
    out.push_back({"thermal_zone" + std::to_string(i), std::string(trimSpace(t[i])), *c / 1000});
  }
  return out;
}

void applyHardware(std::string_view machine, std::string_view hardware, Snapshot& s) {
  s.machineType = std::string(trimSpace(machine));
  // A virtual machine ends up with no temperatures, fans or power at all, even if the script
  // printed some.
  if (s.machineType == "virtual") {
    s.temps.clear();
    return;
  }
  std::vector<TempInfo> temps;
  for (auto line : lines(hardware)) {
    auto parts = split(line, '\t');
    if (parts.size() != 4) continue;
    auto v = parseFloat(trimSpace(parts[3]));
    if (!v || !std::isfinite(*v)) continue;
    const std::string &kind = parts[0], &base = parts[1], &name = parts[2];
    if (kind == "temp") {
      // hwmon gives temperatures in thousandths of a degree and, below, power in microwatts:
      // 15000000 becomes 15 W. Temperatures may be negative; negative fan and power values are
      // dropped.
      temps.push_back({base, name, *v / 1000});
    } else if (kind == "fan" && *v >= 0) {
      s.fans.push_back({base, name, *v});
    } else if (kind == "power" && *v >= 0) {
      s.power.push_back({base, name, *v / 1000000});
    }
  }
  // Thermal zone readings survive only when hwmon supplied no usable temperature.
  if (!temps.empty()) s.temps = std::move(temps);
}

std::vector<ServiceStatus> parseSystemctlIsActive(const std::vector<std::string>& services,
                                                  std::string_view output) {
  auto words = splitFields(output);
  std::vector<ServiceStatus> out;
  // systemctl prints one state per unit in the order asked, so the names are matched by index; a
  // missing answer becomes "unknown".
  for (size_t i = 0; i < services.size(); ++i) {
    std::string state = i < words.size() ? std::string(words[i]) : "unknown";
    out.push_back({services[i], state == "active", state});
  }
  return out;
}

std::optional<CPUReading> parseProcStatCPU(std::string_view text) {
  for (auto line : lines(text)) {
    // The trailing space selects the line for the whole machine and passes over "cpu0", "cpu1" and
    // so on.
    if (!line.starts_with("cpu ")) continue;
    auto f = splitFields(line);
    if (f.size() < 9) return std::nullopt;
    uint64_t v[8];
    for (int i = 0; i < 8; ++i) {
      auto n = parseU64(f[i + 1]);
      if (!n) return std::nullopt;
      v[i] = *n;
    }
    CPUReading r;
    // Idle is the idle and iowait columns. The total stops at the eighth column because the guest
    // times after it are already contained in user and nice.
    r.idle = v[3] + v[4];
    for (auto x : v) r.total += x;
    return r;
  }
  return std::nullopt;
}

std::map<std::string, ByteCounters> parseNetDev(std::string_view text) {
  std::map<std::string, ByteCounters> out;
  for (auto line : lines(text)) {
    line = trimSpace(line);
    if (line.empty() || line.starts_with("Inter-") || line.starts_with("face")) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Splitting at the colon first matters, since a counter may follow it without a space. Field 0
    // is bytes received and field 8 bytes sent.
    auto f = splitFields(line.substr(colon + 1));
    if (f.size() < 9) continue;
    out[std::string(trimSpace(line.substr(0, colon)))] = {parseU64(f[0]).value_or(0),
                                                          parseU64(f[8]).value_or(0)};
  }
  return out;
}

std::string parseMainIface(std::string_view text) {
  std::string best;
  uint64_t bestMetric = std::numeric_limits<uint64_t>::max();
  bool found = false;
  for (auto line : lines(text)) {
    auto f = splitFields(line);
    if (f.size() < 7 || f[0] == "Iface" || f[1] != "00000000") continue;
    auto flags = parseU64(f[3], 16);
    // The flags are hexadecimal, and bit 2 means the route goes through a gateway: 0003 passes,
    // 0001 does not.
    if (!flags || (*flags & 2) == 0) continue;
    uint64_t metric = parseU64(f[6]).value_or(0);
    // Strictly less, so the first of two routes with equal metrics wins.
    if (!found || metric < bestMetric) {
      best = std::string(f[0]);
      bestMetric = metric;
      found = true;
    }
  }
  return best;
}

void markMain(std::vector<NetInfo>& nets, const std::string& mainIface) {
  if (nets.empty()) return;
  for (auto& n : nets) n.main = false;
  size_t busiest = 0;
  for (size_t i = 1; i < nets.size(); ++i) {
    // Equal traffic keeps the earlier interface.
    if (nets[i].rxBps + nets[i].txBps > nets[busiest].rxBps + nets[busiest].txBps) busiest = i;
  }
  if (nets[busiest].rxBps + nets[busiest].txBps > 0) {
    nets[busiest].main = true;
    return;
  }
  for (auto& n : nets) {
    if (n.iface == mainIface) {
      n.main = true;
      return;
    }
  }
  nets.front().main = true;
}

std::map<std::string, SectorCounters> parseDiskstats(std::string_view text) {
  std::map<std::string, SectorCounters> out;
  for (auto line : lines(text)) {
    auto f = splitFields(line);
    if (f.size() < 10 || !isPhysicalDisk(f[2])) continue;
    // Fields 5 and 9 are sectors read and written, not bytes.
    auto r = parseU64(f[5]), w = parseU64(f[9]);
    if (!r || !w) continue;
    out[std::string(f[2])] = {*r, *w};
  }
  return out;
}

bool isPhysicalDisk(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view p : {"loop", "ram", "zram", "dm-", "sr", "fd", "md"}) {
    if (name.starts_with(p)) return false;
  }
  // An NVMe disk name itself ends in a digit, so the "p" tells partitions apart: nvme0n1 is kept,
  // nvme0n1p1 is not. For other names a final digit marks a partition, as in sda1 against sda.
  if (name.starts_with("nvme")) return name.find('p') == std::string_view::npos;
  return !std::isdigit(static_cast<unsigned char>(name.back()));
}

}  // namespace hostdeck::monitor
