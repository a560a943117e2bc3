/*
 * Samples a server with one shell script per round and turns the output into a Snapshot.
 * collectScript writes the script with a marker before each section, collectBatch runs it,
 * parseBatch reads the sections, and Sampler::apply compares the raw counters with those of the
 * previous round to get CPU, network and disk rates. The Sampler therefore carries state between
 * calls: earlier counters with their times, and the identity fields, which are fetched only now
 * and then.
 */
#include "monitor/sampler.h"

#include <algorithm>

#include "base/strings.h"

namespace hostdeck::monitor {

namespace {

// Has to leave room for the one-second sleep in a script that takes two CPU readings.
constexpr auto kSampleTimeout = std::chrono::seconds(10);

// hwmon sensors: kind, base path, chip name and label, raw value, tab-separated. The files are read with the
// shell's own read, not cat: a server with many sensors would otherwise fork three processes per sensor on
// every sample.
constexpr const char* kHardwareScript = R"SH(echo '>>HARDWARE<<'
for d in /sys/class/hwmon/hwmon*; do
  [ -d "$d" ] || continue
  chip=; read -r chip 2>/dev/null < "$d/name"
  for f in "$d"/temp*_input "$d"/fan*_input "$d"/power*_average "$d"/power*_input; do
    [ -r "$f" ] || continue
    base=${f%_*}
    case ${f##*/} in temp*) kind=temp ;; fan*) kind=fan ;; *) kind=power ;; esac
    if [ "$kind" = power ] && [ "${f##*_}" = input ] && [ -r "${base}_average" ]; then continue; fi
    fault=; read -r fault 2>/dev/null < "${base}_fault"
    [ "$fault" = 1 ] && continue
    label=; read -r label 2>/dev/null < "${base}_label"
    [ -n "$label" ] || label=${base##*/}
    val=; read -r val 2>/dev/null < "$f" || continue
    printf '%s\t%s\t%s\t%s\n' "$kind" "$base" "$chip $label" "$val"
  done
done
)SH";

// Prints virtual, physical or unknown. systemd-detect-virt decides when it names a technology;
// otherwise the CPU flags, the DMI names and the Xen and container marker files are tried.
// "physical" needs the tool's explicit "none", so a server without the tool and without any such
// sign is "unknown".
constexpr const char* kMachineScript = R"SH(echo '>>MACHINE<<'
v=$(systemd-detect-virt 2>/dev/null)
if [ -n "$v" ] && [ "$v" != none ]; then echo virtual
elif grep -qi hypervisor /proc/cpuinfo 2>/dev/null ||
  cat /sys/class/dmi/id/product_name /sys/class/dmi/id/sys_vendor 2>/dev/null |
    grep -qiE 'kvm|qemu|vmware|virtualbox|virtual machine|xen|bochs|parallels' ||
  [ -d /proc/xen ] || [ -f /.dockerenv ] || [ -f /run/.containerenv ]; then echo virtual
elif [ "$v" = none ]; then echo physical
else echo unknown
fi
)SH";

// A counter lower than before is taken as restarted, and its new value counts as the whole
// increase: 100 to 150 gives 50, 100 to 40 gives 40.
double lessOrZero(uint64_t newer, uint64_t older) {
  return newer >= older ? static_cast<double>(newer - older) : static_cast<double>(newer);
}

}  // namespace

// identity adds the facts that rarely change, and secondCPU adds a second CPU reading one second
// after the first. Each command sits under its own marker, so one that prints nothing leaves an
// empty section and does not disturb the others.
std::string collectScript(const std::vector<std::string>& services, bool secondCPU, bool identity) {
  std::string s;
  auto section = [&](const char* marker, const std::string& body) {
    s += "echo '";
    s += marker;
    s += "'\n";
    s += body;
    s += '\n';
  };
  if (identity) {
    section(">>HOST<<", "hostname 2>/dev/null");
    section(">>OS<<",
            "grep '^PRETTY_NAME=' /etc/os-release 2>/dev/null | head -n 1 | cut -d= -f2- | tr -d '\"'");
    section(">>CPU_MODEL<<",
            "grep -m 1 -E 'model name|Hardware|model :' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | "
            "sed 's/^[[:space:]]*//'");
    section(">>KERNEL<<", "uname -r 2>/dev/null");
  }
  section(">>UPTIME<<", "uptime -p 2>/dev/null");
  section(">>LOAD<<", "cat /proc/loadavg 2>/dev/null");
  if (identity) section(">>NPROC<<", "nproc 2>/dev/null");
  section(">>MEMINFO<<", "cat /proc/meminfo 2>/dev/null");
  // The version 2 files come first and the version 1 files second; applyCgroupLimit uses the first
  // two values it finds.
  section(">>CGROUP<<",
          "cat /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory.current 2>/dev/null\n"
          "cat /sys/fs/cgroup/memory/memory.limit_in_bytes /sys/fs/cgroup/memory/memory.usage_in_bytes "
          "2>/dev/null");
  // free only stands in for an unreadable /proc/meminfo.
  section(">>FREE<<", identity ? "free -m 2>/dev/null" : "[ -r /proc/meminfo ] || free -m 2>/dev/null");
  section(">>DF<<", "df -P -B1M 2>/dev/null");
  section(">>THERM_TYPE<<", "cat /sys/class/thermal/thermal_zone*/type 2>/dev/null");
  section(">>THERM_TEMP<<", "cat /sys/class/thermal/thermal_zone*/temp 2>/dev/null");
  if (identity) s += kMachineScript;
  s += kHardwareScript;
  if (!services.empty()) {
    std::string cmd = "systemctl is-active --no-legend";
    // Service names become shell arguments, so each is quoted.
    for (const auto& name : services) cmd += " " + shellQuote(name);
    section(">>SERVICES<<", cmd + " 2>/dev/null");
  }
  section(">>STAT<<", "cat /proc/stat 2>/dev/null");
  if (secondCPU) section(">>STAT2<<", "sleep 1; cat /proc/stat 2>/dev/null");
  section(">>NET_DEV<<", "cat /proc/net/dev 2>/dev/null");
  section(">>ROUTE<<", "cat /proc/net/route 2>/dev/null");
  section(">>DISKSTATS<<", "cat /proc/diskstats 2>/dev/null");
  // Without this the script would end with the status of its last command, and an unreadable file
  // there would look like a failed sample.
  s += "exit 0\n";
  return s;
}

Batch parseBatch(std::string_view output, const std::vector<std::string>& services, const Identity* known) {
  Batch b;
  Snapshot& s = b.snap;
  auto sec = splitSections(output);
  // Returns a pointer so that a missing section (null) differs from an empty one. Missing counter
  // sections leave their Batch fields unset, and apply then keeps its previous readings.
  auto get = [&](const char* k) -> const std::string* {
    auto it = sec.find(k);
    return it == sec.end() ? nullptr : &it->second;
  };
  auto text = [&](const char* k) { return get(k) ? *get(k) : std::string(); };
  Identity id;
  // Remembered identity is used only when the output has no host section; fresh values take
  // precedence.
  if (known != nullptr && !get(">>HOST<<")) {
    id = *known;
  } else {
    id.hostname = text(">>HOST<<");
    id.cpuModel = text(">>CPU_MODEL<<");
    id.kernel = text(">>KERNEL<<");
    const std::string osText = text(">>OS<<");
    std::string_view os = trimSpace(osText);
    while (!os.empty() && (os.front() == '"' || os.front() == '\'')) os.remove_prefix(1);
    while (!os.empty() && (os.back() == '"' || os.back() == '\'')) os.remove_suffix(1);
    id.os = std::string(os);
    id.cores = parseInt64(text(">>NPROC<<")).value_or(0);
    id.machine = text(">>MACHINE<<");
    // Only output that really held the host section is offered for remembering, so a cut-off
    // script cannot store blank identity.
    if (get(">>HOST<<")) b.identity = id;
  }
  s.hostname = id.hostname;
  s.cpuModel = id.cpuModel;
  s.kernel = id.kernel;
  s.os = id.os;
  s.uptime = text(">>UPTIME<<");

  if (auto l = parseLoadAvg(text(">>LOAD<<"))) {
    s.load1 = l->load1;
    s.load5 = l->load5;
    s.load15 = l->load15;
  }
  s.cores = id.cores;
  // A rough figure from the load: load 2 on 4 cores gives 50%, capped at 100. apply overwrites it
  // when the batch holds a CPU reading.
  if (s.cores > 0 && s.load1 > 0)
    s.cpuPercent = std::min(100.0, s.load1 / static_cast<double>(s.cores) * 100);

  bool haveSwap = false;
  // The second test catches a total below 1 MiB, which rounds to 0.
  if (!parseMemInfo(text(">>MEMINFO<<"), s.memory, s.swap, haveSwap) || s.memory.totalMB == 0) {
    (void)parseFreeM(text(">>FREE<<"), s.memory);
    (void)parseSwapM(text(">>FREE<<"), s.swap);
  }
  // Comes after the memory parsers because it compares the limit with the total they stored.
  applyCgroupLimit(text(">>CGROUP<<"), s.memory);
  if (auto d = parseDF(text(">>DF<<"))) s.disks = std::move(*d);
  std::string types = text(">>THERM_TYPE<<");
  if (!types.empty() && types.substr(0, types.find('\n')) != "")
    s.temps = parseTemps(types, text(">>THERM_TEMP<<"));
  // Comes after parseTemps, since it may clear or replace those temperatures.
  applyHardware(id.machine, text(">>HARDWARE<<"), s);
  if (get(">>SERVICES<<")) s.services = parseSystemctlIsActive(services, *get(">>SERVICES<<"));

  if (get(">>STAT<<")) b.cpu1 = parseProcStatCPU(*get(">>STAT<<"));
  if (get(">>STAT2<<")) b.cpu2 = parseProcStatCPU(*get(">>STAT2<<"));
  if (get(">>NET_DEV<<")) b.net = parseNetDev(*get(">>NET_DEV<<"));
  if (get(">>ROUTE<<")) b.mainIface = parseMainIface(*get(">>ROUTE<<"));
  if (get(">>DISKSTATS<<")) b.disks = parseDiskstats(*get(">>DISKSTATS<<"));
  return b;
}

Batch collectBatch(const Context& ctx, ssh::CommandRunner& runner, const std::vector<std::string>& services,
                   bool secondCPU, const Identity* known) {
  auto res = runner.RunCommand(ctx, collectScript(services, secondCPU, known == nullptr), kSampleTimeout);
  // A failed command that still printed something is parsed, so the sections that arrived are
  // kept. Only a failure with no output becomes an error snapshot.
  if (!res.status && trimSpace(res.output).empty()) {
    Batch b;
    b.snap.error = res.status.error().message();
    return b;
  }
  return parseBatch(res.output, services, known);
}

Snapshot Sampler::Collect(const Context& ctx, ssh::CommandRunner& runner,
                          const std::vector<std::string>& services) {
  // Identity is asked for when none is stored and then once every kIdentityEvery calls. With a
  // period of 3, that would be calls 1, 4 and 7.
  bool fresh = !identity_ || sinceIdentity_ + 1 >= kIdentityEvery;
  // Only the first sample asks for the second CPU reading, as it has no earlier one to compare
  // with; later samples avoid the extra second.
  auto b = collectBatch(ctx, runner, services, !cpuSampled_, fresh ? nullptr : &*identity_);
  if (b.identity) {
    identity_ = b.identity;
    // If identity was asked for but did not arrive, the counter stays as it is and the next call
    // asks again.
    sinceIdentity_ = 0;
  } else if (!fresh) {
    ++sinceIdentity_;
  }
  return apply(std::move(b), Clock::now());
}

Snapshot Sampler::apply(Batch b, Clock::time_point now) {
  Snapshot s = std::move(b.snap);
  s.cpuReady = true;
  if (b.cpu1) {
    auto usage = [](CPUReading a, CPUReading z) {
      // Busy share of the interval: idle 800 to 875 and total 1000 to 1100 gives 1 - 75/100, or
      // 25%. Callers first check that the total grew, which rules out dividing by zero.
      double idle = static_cast<double>(z.idle - a.idle), total = static_cast<double>(z.total - a.total);
      return std::clamp((1 - idle / total) * 100, 0.0, 100.0);
    };
    // After a reboot the total is lower than the stored one, so the old reading cannot be used.
    if (cpuPrev_ && cpuPrev_->total > 0 && cpuPrev_->total < b.cpu1->total) {
      s.cpuPercent = usage(*cpuPrev_, *b.cpu1);
    } else if (b.cpu2 && b.cpu2->total > b.cpu1->total) {
      s.cpuPercent = usage(*b.cpu1, *b.cpu2);
    } else {
      s.cpuPercent = 0;
      // With nothing to compare, the figure is marked as not ready and MonitorHub leaves the
      // sample out of the history.
      s.cpuReady = false;
    }
    // The later reading is stored, so the next interval starts where this one ended.
    cpuPrev_ = b.cpu2 ? b.cpu2 : b.cpu1;
  }
  cpuSampled_ = true;

  if (b.net) {
    // Network and disks each keep their own time, so a round that lacked one section only
    // lengthens that section's next interval.
    if (netPrev_ && now > netTime_) {
      double dt = std::chrono::duration<double>(now - netTime_).count();
      for (const auto& [name, c] : *b.net) {
        if (name.starts_with("lo")) continue;
        auto old = netPrev_->find(name);
        // An interface that appeared since the last round has no rate yet and is listed from the
        // next one, if it carries traffic.
        if (old == netPrev_->end()) continue;
        double rx = dt > 0 ? lessOrZero(c.rx, old->second.rx) / dt : 0;
        double tx = dt > 0 ? lessOrZero(c.tx, old->second.tx) / dt : 0;
        if (rx > 0 || tx > 0) s.nets.push_back({name, rx, tx, false});
      }
    } else if (!netPrev_) {
      // The first round lists every non-loopback interface at zero, which lets markMain fall back
      // to the default route's interface. Later rounds list only those with traffic.
      for (const auto& [name, c] : *b.net) {
        if (!name.starts_with("lo")) s.nets.push_back({name, 0, 0, false});
      }
    }
    markMain(s.nets, b.mainIface);
    netPrev_ = std::move(b.net);
    netTime_ = now;
  }

  if (b.disks) {
    if (diskPrev_ && now > diskTime_) {
      double dt = std::chrono::duration<double>(now - diskTime_).count();
      for (const auto& [name, c] : *b.disks) {
        auto old = diskPrev_->find(name);
        if (old == diskPrev_->end()) continue;
        // Counters are in 512-byte sectors: 2048 more sectors in 2 seconds is 524288 bytes per
        // second. A counter that went backwards gives 0 here, unlike the network rates.
        double r = dt > 0 && c.read >= old->second.read
                       ? static_cast<double>(c.read - old->second.read) * 512 / dt
                       : 0;
        double w = dt > 0 && c.written >= old->second.written
                       ? static_cast<double>(c.written - old->second.written) * 512 / dt
                       : 0;
        if (r > 0 || w > 0) s.diskIO.push_back({name, r, w});
      }
    }
    // The first round only stores its counters, so its snapshot lists no disk activity.
    diskPrev_ = std::move(b.disks);
    diskTime_ = now;
  }
  return s;
}

}  // namespace hostdeck::monitor
