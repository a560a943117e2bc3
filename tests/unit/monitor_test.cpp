// The sampler's parsers and rate computation on captured and hand-checked outputs.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "monitor/connections.h"
#include "monitor/pacing.h"
#include "monitor/parsers.h"
#include "monitor/processes.h"
#include "monitor/sampler.h"
#include "support/peers.h"
#include "support/paths.h"

// The libFuzzer entry point, defined elsewhere and called directly by a test below. It needs C
// linkage here to match the name the fuzzer looks for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace hostdeck;
using namespace hostdeck::monitor;
using namespace std::chrono_literals;

namespace {

// Returns the captured script output without its header. A file that cannot be opened reads as
// empty text, so a missing fixture shows up as failed expectations in the caller and not as an
// error here.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(hostdeck::test::sourceDir()) + "/tests/fixtures/monitor/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  // The first lines say how the capture was made; the script's output follows the blank line.
  std::string all = ss.str();
  // The first blank line ends the header; adding 2 skips both newlines. Later blank lines belong
  // to the output and stay.
  auto start = all.find("\n\n");
  return start == std::string::npos ? all : all.substr(start + 2);
}

// Builds /proc/stat text in which only user and idle are non-zero, so the total is their sum and
// percentages can be worked out by hand. The cpu0 line is there to be ignored.
std::string statLine(uint64_t user, uint64_t idle) {
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n";
}

// Builds /proc/net/dev text. Received bytes are the first of the 16 columns and sent bytes the
// ninth; the other columns hold filler values that must not be picked up.
std::string netDev(uint64_t ethRx, uint64_t ethTx, uint64_t loRx) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
         "colls "
         "carrier compressed\n"
         "    lo: " +
         std::to_string(loRx) + " 1 0 0 0 0 0 0 " + std::to_string(loRx) +
         " 1 0 0 0 0 0 0\n"
         "  eth0: " +
         std::to_string(ethRx) + " 10 0 0 0 0 0 0 " + std::to_string(ethTx) + " 10 0 0 0 0 0 0\n";
}

}  // namespace

// A marker is a whole line of the form >>NAME<<. Text before the first marker is dropped, and
// carriage returns at line ends are tolerated. A marker with nothing after it still yields a
// section, so an empty answer can be told from one that never came.
TEST(MonitorSections, SplitAtMarkersTrimmedAndTolerant) {
  auto s = splitSections(
      "noise before\r\n>>HOST<<\r\n  web-01 \r\n>>X<\n>>LOAD<<\n0.5 0.4 0.3 1/2 3\n>><<\n>>EMPTY<<\n");
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s[">>HOST<<"],
            "web-01 \n>>X<");  // trimmed around the section; short or unclosed markers are content
  // ">><<" has no name between its signs, so it stays as content of the LOAD section.
  EXPECT_EQ(s[">>LOAD<<"], "0.5 0.4 0.3 1/2 3\n>><<");
  EXPECT_EQ(s[">>EMPTY<<"], "");
}

TEST(MonitorParsers, MemoryFromMeminfoFreeAndCgroup) {
  MemoryInfo m;
  SwapInfo sw;
  bool haveSwap = false;
  ASSERT_TRUE(parseMemInfo(
      "MemTotal: 16777216 kB\nMemFree: 8388608 kB\nMemAvailable: 12582912 kB\nBuffers: 1048576 kB\n"
      "Cached: 2097152 kB\nSReclaimable: 0 kB\nShmem: 1048576 kB\nSwapTotal: 2097152 kB\n"
      "SwapFree: 1048576 kB\nbogus line\n",
      m, sw, haveSwap));
  // The kernel reports KiB: 16777216 / 1024 = 16384.
  EXPECT_EQ(m.totalMB, 16384u);
  EXPECT_EQ(m.freeMB, 8192u);
  // 16384 - 8192 - (1024 + 2048 - 1024) = 6144, which is 37.5% of the total. Shared memory is
  // counted in Cached but cannot be given back, so it stays in the used figure.
  EXPECT_EQ(m.usedMB, 6144u);  // total - free - (buffers + cached - shmem)
  EXPECT_EQ(m.availableMB, 12288u);
  EXPECT_DOUBLE_EQ(m.usedPercent, 37.5);
  EXPECT_TRUE(haveSwap);
  EXPECT_EQ(sw.usedMB, 1024u);
  EXPECT_DOUBLE_EQ(sw.usedPercent, 50);
  EXPECT_EQ(parseMemInfo("MemFree: 1 kB\n", m, sw, haveSwap).error().message(),
            "no MemTotal in /proc/meminfo");

  // A memory-limited container on a 16 GiB host; "max" and a limit above the host change nothing.
  MemoryInfo host{16384, 4096, 12288, 12288, 25};
  // Each call works on a copy because applyCgroupLimit changes the figures in place.
  MemoryInfo c = host;
  // The first line is the limit and the second the usage, both in bytes: 512 MiB and 128 MiB. Free
  // and available both become 512 - 128 = 384, replacing the host's larger numbers.
  applyCgroupLimit("536870912\n134217728", c);
  EXPECT_EQ(c.totalMB, 512u);
  EXPECT_EQ(c.usedMB, 128u);
  EXPECT_EQ(c.freeMB, 384u);
  EXPECT_EQ(c.availableMB, 384u);
  EXPECT_DOUBLE_EQ(c.usedPercent, 25);
  // In order: no limit, a limit near 2^63 bytes and so above the host's memory, a zero limit, a
  // missing usage line, and text that is not a number. Each must leave the host's total alone.
  for (const char* none : {"max\n134217728", "9223372036854771712\n134217728", "0\n1", "12", "x y"}) {
    MemoryInfo same = host;
    applyCgroupLimit(none, same);
    EXPECT_EQ(same.totalMB, 16384u) << none;
  }

  MemoryInfo f;
  ASSERT_TRUE(parseFreeM(
      "               total        used        free\nMem:            1000         250         750\n", f));
  EXPECT_EQ(f.totalMB, 1000u);
  EXPECT_DOUBLE_EQ(f.usedPercent, 25);
  // The message quotes the offending line without its newline.
  EXPECT_EQ(parseFreeM("Mem: 1 2\n", f).error().message(), "unexpected free output: \"Mem: 1 2\"");
  EXPECT_EQ(parseFreeM("", f).error().message(), "no Mem line in free output");
  SwapInfo s2;
  // Output without a swap line is accepted, unlike free output without a Mem line, which is an
  // error.
  EXPECT_TRUE(parseSwapM("nothing", s2));
}

TEST(MonitorParsers, DisksTemperaturesServicesAndHardware) {
  auto d = parseDF(
      "Filesystem 1048576-blocks Used Available Capacity Mounted on\n"
      "/dev/vda1 10240 2560 7680 25% /\n\n"
      "tmpfs 1000 250 750 - /run/my dir\n"
      "short line\n");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].mount, "/");
  // df was asked for 1 MiB blocks, so 10240 / 1024 = 10.
  EXPECT_DOUBLE_EQ((*d)[0].totalGB, 10);
  EXPECT_DOUBLE_EQ((*d)[0].usedPercent, 25);
  EXPECT_EQ((*d)[1].mount, "/run/my");        // only the first word of a mount point with spaces
  EXPECT_DOUBLE_EQ((*d)[1].usedPercent, 25);  // no "%": from used / size
  // A header with no disk rows is a failure, not an empty list.
  EXPECT_FALSE(parseDF("header only\n"));

  // Types and readings come as two lists and are paired by position; the zone name is built from
  // that position. Readings are in thousandths of a degree, and the third pair is dropped because
  // its reading is not a number.
  auto t = parseTemps("x86_pkg_temp\nacpitz\nthird", "45000 38500 notanumber");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].zone, "thermal_zone1");
  EXPECT_EQ(t[1].type, "acpitz");
  EXPECT_DOUBLE_EQ(t[1].tempC, 38.5);

  // States are matched to the asked names by order alone. A name with no line left in the output
  // becomes "unknown", so the result has one entry for each name asked.
  auto svc = parseSystemctlIsActive({"nginx", "it's", "ssh"}, "active\ninactive\n");
  ASSERT_EQ(svc.size(), 3u);
  EXPECT_TRUE(svc[0].active);
  EXPECT_EQ(svc[1].state, "inactive");
  EXPECT_EQ(svc[2].state, "unknown");

  Snapshot s;
  // The thermal zones are set first, so the checks can show that sensor readings push them out.
  s.temps = t;
  // Each line has four fields split by tabs: kind, path, label and raw value. Temperatures are
  // divided by 1000 and power by 1000000, so 45000000 becomes 45. The fan at -1, the line with too
  // few fields and the "nan" reading are skipped.
  applyHardware("physical\n",
                "temp\t/sys/class/hwmon/hwmon1/temp1\tcoretemp Package id 0\t52000\n"
                "fan\t/sys/class/hwmon/hwmon2/fan1\tnct6775 fan1\t1200\n"
                "fan\t/sys/class/hwmon/hwmon2/fan2\tnct6775 fan2\t-1\n"
                "power\t/sys/class/hwmon/hwmon3/power1\tamdgpu PPT\t45000000\n"
                "temp\tbroken line\n"
                "temp\t/x\ty\tnan\n",
                s);
  EXPECT_EQ(s.machineType, "physical");
  ASSERT_EQ(s.temps.size(), 1u);  // the sensors replace the thermal zones
  EXPECT_EQ(s.temps[0].zone, "/sys/class/hwmon/hwmon1/temp1");
  EXPECT_DOUBLE_EQ(s.temps[0].tempC, 52);
  ASSERT_EQ(s.fans.size(), 1u);
  ASSERT_EQ(s.power.size(), 1u);
  EXPECT_DOUBLE_EQ(s.power[0].value, 45);
  Snapshot v;
  v.temps = t;
  // On a virtual machine both the thermal zones already stored and the sensor lines that arrive
  // are discarded.
  applyHardware("virtual", "fan\t/a\tb\t100\n", v);
  EXPECT_TRUE(v.temps.empty());
  EXPECT_TRUE(v.fans.empty());
}

TEST(MonitorParsers, CountersRoutesAndDisks) {
  // At least eight counters are needed, and all eight must be numbers.
  EXPECT_FALSE(parseProcStatCPU("cpu  1 2 3\n"));
  EXPECT_FALSE(parseProcStatCPU("cpu  1 2 3 4 5 6 7 x\n"));
  auto c = parseProcStatCPU("cpu0 9 9 9 9 9 9 9 9\ncpu  10 1 5 100 4 1 1 2 7 7\n");
  ASSERT_TRUE(c);
  // Waiting for I/O counts as idle: 100 + 4 = 104. The total is 10 + 1 + 5 + 100 + 4 + 1 + 1 + 2 =
  // 124. The cpu0 line comes first in the text and is still not taken for the summary line.
  EXPECT_EQ(c->idle, 104u);
  EXPECT_EQ(c->total, 124u);  // guest columns are not added

  auto n = parseNetDev(netDev(1000, 2000, 5));
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n["eth0"].rx, 1000u);
  EXPECT_EQ(n["eth0"].tx, 2000u);

  // A candidate needs destination 0 and the gateway flag, and the lowest metric wins. eth2 has
  // metric 1 but flags 0001, without the gateway bit 2, and eth3 is a route to one network. Of the
  // other two, eth0 at 100 beats eth1 at 200.
  EXPECT_EQ(parseMainIface("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                           "eth1\t00000000\t0102A8C0\t0003\t0\t0\t200\t00000000\n"
                           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n"
                           "eth2\t00000000\t0101A8C0\t0001\t0\t0\t1\t00000000\n"
                           "eth3\t0001A8C0\t00000000\t0003\t0\t0\t0\t00FFFFFF\n"),
            "eth0");
  EXPECT_EQ(parseMainIface(""), "");

  struct Case {
    const char* name;
    bool disk;
  } cases[] = {{"nvme0n1", true}, {"sda", true},    {"vda", true},    {"xvda", true}, {"nvme0n1p2", false},
               {"sda1", false},   {"dm-0", false},  {"loop3", false}, {"md0", false}, {"mmcblk0", false},
               {"sr0", false},    {"zram0", false}, {"", false}};
  for (auto& k : cases) EXPECT_EQ(isPhysicalDisk(k.name), k.disk) << k.name;
  // Sectors read are the third value after the name and sectors written the seventh. The partition
  // and the loop device are filtered by name, and vda is dropped because its read count is not a
  // number.
  auto ds = parseDiskstats(
      "   8       0 sda 100 0 2048 0 50 0 4096 0 0 0 0\n"
      "   8       1 sda1 1 0 2 0 3 0 4 0 0 0 0\n"
      "   7       0 loop0 1 0 2 0 3 0 4 0 0 0 0\n"
      " 253       0 vda 1 0 x 0 3 0 4 0 0 0 0\n");
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds["sda"].read, 2048u);
  EXPECT_EQ(ds["sda"].written, 4096u);

  // With no traffic anywhere, the interface from the routing table is marked.
  std::vector<NetInfo> quiet{{"eth0", 0, 0}, {"eth1", 0, 0}};
  markMain(quiet, "eth1");
  EXPECT_TRUE(quiet[1].main);
  EXPECT_FALSE(quiet[0].main);
  // Once there is traffic the busier interface wins, 10 + 1 against 5, even over the routed one,
  // and the mark set earlier is cleared.
  std::vector<NetInfo> busy{{"eth0", 5, 0, true}, {"eth1", 10, 1}};
  markMain(busy, "eth0");
  EXPECT_FALSE(busy[0].main);
  EXPECT_TRUE(busy[1].main);
  // With neither traffic nor a known name the first entry is marked, so a list with entries still
  // gets a main interface.
  std::vector<NetInfo> unknown{{"a", 0, 0}, {"b", 0, 0}};
  markMain(unknown, "zz");
  EXPECT_TRUE(unknown[0].main);
}

// One Sampler is fed four times with growing timestamps. Each call is measured against the
// counters kept from the call before, so the order of the steps and the values in them depend on
// each other.
TEST(MonitorSampler, RatesFromConsecutiveSamples) {
  Sampler sampler;
  auto t0 = Sampler::Clock::now();
  // Joins the pieces into script output and parses it. The second CPU reading is left out when
  // stat2 is empty, as in the samples after the first.
  auto batch = [](const std::string& stat, const std::string& stat2, const std::string& net,
                  const std::string& disk) {
    std::string out = ">>LOAD<<\n2.0 1.0 0.5 1/100 1\n>>NPROC<<\n4\n>>STAT<<\n" + stat;
    if (!stat2.empty()) out += ">>STAT2<<\n" + stat2;
    out += ">>NET_DEV<<\n" + net + ">>DISKSTATS<<\n" + disk;
    return parseBatch(out, {});
  };
  // First sample: CPU over the in-script second (25% busy), interfaces listed with zero rates, no disks.
  auto s1 = sampler.apply(batch(statLine(100, 1000), statLine(125, 1075), netDev(1000, 2000, 5),
                                "8 0 sda 1 0 100 0 1 0 200 0 0 0 0\n"),
                          t0);
  EXPECT_TRUE(s1.cpuReady);
  // User grew by 25 and idle by 75 between the two readings in the script, so 25 of 100 ticks were
  // busy.
  EXPECT_DOUBLE_EQ(s1.cpuPercent, 25);
  ASSERT_EQ(s1.nets.size(), 1u);  // lo is never listed
  EXPECT_EQ(s1.nets[0].iface, "eth0");
  EXPECT_TRUE(s1.nets[0].main);
  EXPECT_TRUE(s1.diskIO.empty());

  // Two seconds later: CPU against the previous reading (50%), byte and sector rates.
  auto s2 = sampler.apply(
      batch(statLine(175, 1125), "", netDev(5000, 2000, 99), "8 0 sda 1 0 140 0 1 0 200 0 0 0 0\n"), t0 + 2s);
  // The earlier reading is the second one of the first sample: user 125 to 175 and idle 1075 to
  // 1125, so 50 of 100. Against the first reading it would be 75 of 200, or 37.5%.
  EXPECT_DOUBLE_EQ(s2.cpuPercent, 50);
  ASSERT_EQ(s2.nets.size(), 1u);
  // (5000 - 1000) bytes over 2 seconds.
  EXPECT_DOUBLE_EQ(s2.nets[0].rxBps, 2000);
  EXPECT_DOUBLE_EQ(s2.nets[0].txBps, 0);
  ASSERT_EQ(s2.diskIO.size(), 1u);
  // 140 - 100 = 40 sectors of 512 bytes over 2 seconds, or 10240 bytes a second.
  EXPECT_DOUBLE_EQ(s2.diskIO[0].rbps, 40 * 512 / 2.0);

  // Counters that went backwards: an idle count that dropped clamps CPU at 0; a restarted byte counter counts
  // from zero; a sector counter that dropped gives no disk rate.
  auto s3 = sampler.apply(
      batch("cpu  500 0 0 1000 0 0 0 0\n", "", netDev(400, 2000, 0), "8 0 sda 1 0 10 0 1 0 200 0 0 0 0\n"),
      t0 + 4s);
  // The total still grew, from 1300 to 1500, so the reading is usable although idle fell from 1125
  // to 1000.
  EXPECT_TRUE(s3.cpuReady);
  EXPECT_DOUBLE_EQ(s3.cpuPercent, 0);
  ASSERT_EQ(s3.nets.size(), 1u);
  // 400 is below the earlier 5000, so the whole 400 counts as new: 400 / 2 = 200.
  EXPECT_DOUBLE_EQ(s3.nets[0].rxBps, 200);
  EXPECT_TRUE(s3.diskIO.empty());
  // A smaller total (the server rebooted) leaves no usable earlier reading.
  auto s4 = sampler.apply(batch("cpu  1 0 0 2 0 0 0 0\n", "", netDev(400, 2000, 0), ""), t0 + 6s);
  // The total is now 3 against 1500, so the figure is marked as not ready and 0 is only a
  // placeholder.
  EXPECT_FALSE(s4.cpuReady);
  EXPECT_DOUBLE_EQ(s4.cpuPercent, 0);

  // Without /proc/stat the load-based figure stays: 2.0 over 4 cores.
  Sampler other;
  auto s5 = other.apply(parseBatch(">>LOAD<<\n2.0 1.0 0.5 1/2 3\n>>NPROC<<\n4\n", {}), t0);
  EXPECT_TRUE(s5.cpuReady);
  // 2.0 / 4 = 50%.
  EXPECT_DOUBLE_EQ(s5.cpuPercent, 50);
}

// Feeds whole captures through parseBatch, so sections are checked together and not one by one.
// Values that depend on the captured machine are only tested for being present, while the known
// ones are compared exactly.
TEST(MonitorSampler, CapturedOutputsParse) {
  // This machine, as captured.
  auto vm = parseBatch(fixture("debian12-vm.txt"), {"ssh", "cron"});
  EXPECT_FALSE(vm.snap.hostname.empty());
  EXPECT_EQ(vm.snap.os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_GT(vm.snap.cores, 0);
  EXPECT_GT(vm.snap.memory.totalMB, 0u);
  EXPECT_FALSE(vm.snap.disks.empty());
  EXPECT_EQ(vm.snap.machineType, "virtual");
  ASSERT_TRUE(vm.cpu1 && vm.cpu2);
  // The counters only add up while a machine runs, so the later reading cannot be smaller.
  EXPECT_GE(vm.cpu2->total, vm.cpu1->total);
  ASSERT_TRUE(vm.net);
  // The parser keeps the loopback interface; it is the Sampler that leaves it out of the listed
  // rates.
  EXPECT_TRUE(vm.net->count("lo"));

  // A memory-limited container cut short in the middle of /proc/net/dev.
  auto ct = parseBatch(fixture("container-cut.txt"), {"ssh", "cron"});
  EXPECT_EQ(ct.snap.memory.totalMB, 512u);
  EXPECT_EQ(ct.snap.memory.usedMB, 128u);
  EXPECT_TRUE(ct.snap.temps.empty());
  ASSERT_EQ(ct.snap.services.size(), 2u);
  EXPECT_TRUE(ct.snap.services[0].active);
  // A section that was cut in the middle still yields what it had, so net is set even though one
  // interface is missing. A section that never started leaves its optional unset, as disks shows.
  ASSERT_TRUE(ct.net);
  EXPECT_FALSE(ct.net->count("eth0"));  // its line was cut
  EXPECT_FALSE(ct.disks);               // never arrived
  EXPECT_EQ(ct.mainIface, "");

  // A physical server with many interfaces and disks and its sensors.
  auto ph = parseBatch(fixture("physical-many.txt"), {"ssh", "cron"});
  EXPECT_EQ(ph.snap.machineType, "physical");
  ASSERT_TRUE(ph.net);
  EXPECT_EQ(ph.net->size(), 7u);
  EXPECT_EQ(ph.mainIface, "bond0");
  ASSERT_TRUE(ph.disks);
  EXPECT_EQ(ph.disks->size(), 3u);      // nvme0n1, sda, sdb: no partitions, RAID, mapper or loop devices
  EXPECT_EQ(ph.snap.temps.size(), 3u);  // the sensors replace the thermal zone
  EXPECT_EQ(ph.snap.fans.size(), 2u);
  ASSERT_EQ(ph.snap.power.size(), 1u);
  EXPECT_DOUBLE_EQ(ph.snap.power[0].value, 112);
  ASSERT_EQ(ph.snap.disks.size(), 4u);
  EXPECT_EQ(ph.snap.disks[1].mount, "/srv/data");
  // The WireGuard counter wraps past its 64-bit end: the new value counts as the difference.
  Sampler s;
  auto t0 = Sampler::Clock::now();
  // ph is moved from here and must not be read afterwards.
  s.apply(std::move(ph), t0);
  // Parsing the same capture again gives equal counters, so the two changed below are the only
  // ones with a difference. The samples are one second apart, which makes each difference equal to
  // its rate.
  auto again = parseBatch(fixture("physical-many.txt"), {});
  (*again.net)["wg0"].rx = 1000;
  (*again.net)["bond0"].rx += 2000;
  auto snap = s.apply(std::move(again), t0 + 1s);
  // Starting at 0 makes an interface that is missing from the list fail the checks below.
  double wg = 0, bond = 0;
  for (auto& n : snap.nets) {
    if (n.iface == "wg0") wg = n.rxBps;
    if (n.iface == "bond0") bond = n.rxBps;
  }
  EXPECT_DOUBLE_EQ(wg, 1000);
  EXPECT_DOUBLE_EQ(bond, 2000);
  // The capture has seven interfaces, but only wg0 and bond0 moved, and the JSON carries two
  // entries.
  EXPECT_EQ(snap.toJSON()["nets"].size(), 2u);
}

// A single quote inside a name is written as '\'' in the script: close the quoting, add an escaped
// quote, open it again. The shell then sees the whole name as one argument, and the semicolon in
// it does not start a second command.
TEST(MonitorSampler, TheScriptQuotesServiceNames) {
  auto s = collectScript({"nginx", "a'b; rm -rf /"}, false);
  EXPECT_NE(s.find("systemctl is-active --no-legend 'nginx' 'a'\\''b; rm -rf /' 2>/dev/null"),
            std::string::npos);
  EXPECT_EQ(s.find(">>STAT2<<"), std::string::npos);
  // The flag asks for a second CPU reading one second after the first, which gives a sample with
  // no predecessor something to compare with.
  EXPECT_NE(collectScript({}, true).find("sleep 1; cat /proc/stat"), std::string::npos);
  // With no names to ask about, the services section is left out altogether.
  EXPECT_EQ(collectScript({}, true).find(">>SERVICES<<"), std::string::npos);
}

// Runs the fuzz entry point over damaged forms of the real captures, so its checks are also made
// in an ordinary test run without a fuzzer.
TEST(MonitorSampler, TheFuzzChecksHoldOverCutsAndFlipsOfTheCaptures) {
  for (const char* name : {"debian12-vm.txt", "container-cut.txt", "physical-many.txt"}) {
    std::string text = fixture(name);
    auto run = [](const std::string& t) {
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    };
    // Cuts begin at length 0, so empty input is covered, and move on by 97 bytes to end in many
    // different sections and columns.
    for (size_t cut = 0; cut < text.size(); cut += 97) run(text.substr(0, cut));
    for (size_t at = 0; at < text.size(); at += 61) {
      std::string flipped = text;
      // XOR with a non-zero value changes the byte for certain. A newline, 0x0a, becomes "P",
      // 0x50, which joins two lines, and the digit "0" becomes "j", which spoils a number.
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
      run(flipped);
    }
  }
}

TEST(MonitorProcesses, TopAndPsOutputs) {
  struct Mem {
    const char* in;
    double kib;
  } mems[] = {{"123456", 123456}, {"1.5g", 1572864}, {"20M", 20480}, {"64k", 64},
              {" 7 ", 7},         {"x", 0},          {"", 0}};
  // A plain number is already in KiB, and units are powers of 1024: "1.5g" is 1.5 * 1024 * 1024 =
  // 1572864. Text that cannot be read counts as 0 and is not reported as an error.
  for (auto& m : mems) EXPECT_DOUBLE_EQ(parseMemKiB(m.in), m.kib) << m.in;

  // This machine's top: the second iteration's table is the one read.
  auto top = ParseTopProcesses(fixture("top-debian12.txt"));
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_GT(top->size(), 10u);
  bool sawInit = false;
  for (const auto& p : *top) {
    EXPECT_GT(p.pid, 0);
    EXPECT_GE(p.cpuPercent, 0);
    if (p.pid == 1) sawInit = true;
  }
  EXPECT_TRUE(sawInit);
  // Rows come back sorted by CPU use, highest first; equal values may stand side by side.
  for (size_t i = 1; i < top->size(); ++i) EXPECT_GE((*top)[i - 1].cpuPercent, (*top)[i].cpuPercent);

  // Each header line starts the table anew, so process 7 from the first table is gone. Of the
  // second table, row 43 is dropped for its CPU value and the last row for having too few fields.
  auto two = ParseTopProcesses(
      "  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n"
      "    7 root 20 0 1 1.2g 1 S 99.5 2.0 0:01 old table\n"
      "  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n"
      "   42 www-data 20 0 100 2048 10 R 12.5 0.4 1:02.03 nginx: worker   process\n"
      "   43 root 20 0 100 2048 10 R x 0.4 1:02.03 bad cpu\n"
      "   short line\n");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].pid, 42);
  EXPECT_EQ((*two)[0].user, "www-data");
  // RES is in KiB: 2048 / 1024 = 2.
  EXPECT_DOUBLE_EQ((*two)[0].rssMB, 2);
  // The command is put together from the remaining words with single spaces, so the original
  // spacing is lost.
  EXPECT_EQ((*two)[0].command, "nginx: worker process");
  EXPECT_EQ(ParseTopProcesses("nothing").error().message(), "no top header found");
  // A line with "PID" is enough to count as a header, so this input fails one step later than the
  // one above.
  EXPECT_EQ(ParseTopProcesses("PID\n").error().message(), "no process rows parsed");

  // The text starts with the parent's id and does not hold the process's own, so the caller passes
  // that in. The order is parent, user, state, elapsed time, CPU time, virtual and resident size
  // in KiB, then the command.
  auto d = ParseProcessDetail("    1 root S<Ll 07:55:24 00:02:44 58120 12396 /usr/bin/app --flag  x\n", 4321);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pid, 4321);
  EXPECT_EQ(d->ppid, 1);
  EXPECT_EQ(d->stat, "S<Ll");
  EXPECT_EQ(d->elapsed, "07:55:24");
  // 58120 / 1024 is about 56.758, within 0.01 of the expected value.
  EXPECT_NEAR(d->vszMB, 56.75, 0.01);
  EXPECT_EQ(d->command, "/usr/bin/app --flag x");
  // Seven fields are the minimum; here the command is missing and the output is still accepted.
  EXPECT_TRUE(ParseProcessDetail("1 root S 01:00\n00:00 10 20\n", 9));  // fields gathered across lines
  EXPECT_EQ(ParseProcessDetail("  \n", 1).error().message(), "empty ps output");
  EXPECT_EQ(ParseProcessDetail("x root S 1 2 3 4 cmd", 1).error().message(), "invalid ppid: \"x\"");
  EXPECT_EQ(ParseProcessDetail("1 2 3", 1).error().message().rfind("unexpected ps output: ", 0), 0u);
}

TEST(MonitorConnections, IftopTextAndItsPieces) {
  struct Rate {
    const char* in;
    std::optional<double> v;
  } rates[] = {{"1.5KB", 1536},        {"2MB", 2097152},     {"900B", 900},        {" 1gb ", 1073741824},
               {"-1KB", std::nullopt}, {"KB", std::nullopt}, {"12", std::nullopt}, {"1.5Kb/s", std::nullopt}};
  // Units are powers of 1024 in either case and must be there: "1.5KB" is 1536 and "12" is
  // refused. A sign, a missing number or text after the unit gives no value instead of 0.
  for (auto& r : rates) EXPECT_EQ(parseRate(r.in), r.v) << r.in;
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and they
  // are removed from the result.
  EXPECT_EQ(splitAddrPort("[2001:db8::1]:443"), std::make_pair(std::string("2001:db8::1"), int64_t{443}));
  EXPECT_EQ(splitAddrPort("10.0.0.5:22"), std::make_pair(std::string("10.0.0.5"), int64_t{22}));
  EXPECT_FALSE(splitAddrPort(":22"));
  EXPECT_FALSE(splitAddrPort("10.0.0.5:"));
  EXPECT_FALSE(splitAddrPort("10.0.0.5:ssh"));

  // As `iftop -t -s 2 -n -N -B -p -P` prints: numbered lines, the local side with "=>", the remote with "<=".
  auto pairs = parseIFTop(
      "interface: eth0\nIP address is: 10.0.0.5\n"
      "   # Host name (port/service if enabled)            last 2s   last 10s   last 40s cumulative\n"
      "--------------------------------------------------------------------------------------------\n"
      "   1 10.0.0.5:22                              =>      1.5KB      1.5KB      1.5KB      3.0KB\n"
      "     203.0.113.7:51234                        <=       900B       900B       900B     1.76KB\n"
      "   2 [2001:db8::5]:443                        =>        2MB        2MB        2MB        4MB\n"
      "     [2001:db8::9]:60000                      <=       10KB       10KB       10KB       20KB\n"
      "   3 10.0.0.5:22                              =>       100B       100B       100B       200B\n"
      "     203.0.113.7:51234                        <=       100B       100B       100B       200B\n"
      "   4 broken-side                              =>       100B\n"
      "     203.0.113.8:1                            <=       100B\n"
      "--------------------------------------------------------------------------------------------\n"
      "Total send rate:                                     2.1MB      2.1MB      2.1MB\n");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].sourceIP, "10.0.0.5");
  EXPECT_DOUBLE_EQ(pairs[0].txBps, 100);  // a later line with the same pair replaces the values
  EXPECT_EQ(pairs[1].destIP, "2001:db8::9");
  EXPECT_EQ(pairs[1].destPort, 60000);
  EXPECT_DOUBLE_EQ(pairs[1].rxBps, 10240);
  auto sorted = connPairs(pairs);
  // 2 MB plus 10 KB outweighs the 100 + 100 bytes of the first pair.
  EXPECT_EQ(sorted[0].sourcePort, 443);  // the busiest first

  // A semicolon or space would split a shell command, and a leading dash would be read as an
  // option. The last name has 34 characters and is too long.
  for (const char* bad : {"eth0;reboot", "eth 0", "", "-eth0", "a234567890123456789012345678901234"})
    EXPECT_FALSE(validInterfaceName(bad)) << bad;
  for (const char* good : {"eth0", "enp3s0.100", "br-1a2b:0", "wg_0"})
    EXPECT_TRUE(validInterfaceName(good)) << good;
  // The name is the last part of the path that was found, with blank lines skipped. A manager that
  // is not supported gives an empty name.
  EXPECT_EQ(detectPackageManager("\n/usr/bin/apt-get\n"), "apt-get");
  EXPECT_EQ(detectPackageManager("/sbin/apk"), "apk");
  EXPECT_EQ(detectPackageManager("/usr/bin/pacman"), "");
  EXPECT_EQ(installIftopCommand("apk"), "apk add --no-cache iftop");
  EXPECT_EQ(installIftopCommand("dnf"), "dnf install -y iftop");
}

// The delay is the larger of the interval and twice the collection time, then held between 1 and
// 30 seconds. For example, 2 * 20000 = 40000 ms is cut to 30000.
TEST(MonitorPacing, TheNextSampleWaitsForTheSlowerOfTheIntervalAndTwiceTheLastSample) {
  using std::chrono::milliseconds;
  struct Case {
    int interval, took, want;
  } cases[] = {
      {2000, 100, 2000},     // a quick server keeps the asked interval
      {2000, 4000, 8000},    // 4 s to collect at 2 s: the next one 8 s later
      {2000, 20000, 30000},  // never more than 30 s
      {60000, 100, 30000},   // an interval above the cap is capped too
      {500, 10, 1000},       // and never below a second
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor::nextDelay(milliseconds(c.interval), milliseconds(c.took)), milliseconds(c.want))
        << c.interval << " " << c.took;
  }
}

// Snapshots default to 2 seconds and process lists to 5. A value below the minimum falls back to
// the default and is not raised to the minimum: "1" is fine for snapshots but gives 5 for
// processes. Values above 60 are cut to 60, and text that is not a whole number gives the default.
TEST(MonitorPacing, StreamIntervalsFromTheQuery) {
  struct Case {
    const char* text;
    int snapshots, processes;
  } cases[] = {{"0", 2, 5}, {"1", 1, 5},   {"2", 2, 2},  {"120", 60, 60}, {"60", 60, 60},
               {"", 2, 5},  {"abc", 2, 5}, {"-3", 2, 5}, {"7", 7, 7},     {"2.5", 2, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(monitor::snapshotInterval(c.text).count(), c.snapshots) << c.text;
    EXPECT_EQ(monitor::processInterval(c.text).count(), c.processes) << c.text;
  }
}

namespace {

// Runs each script with this machine's own sh, the way a server's shell would, and keeps what it was sent.
struct LocalShell : ssh::CommandRunner {
  ssh::CommandResult RunCommand(const Context&, const std::string& command,
                                std::chrono::milliseconds) override {
    // Recorded before the run, so a script that fails is kept too. The tests use the position in
    // this list as the sample number, which holds while each sample sends one command.
    scripts.push_back(command);
    auto r = test::runCommand({"sh", "-c", command});
    ssh::CommandResult out;
    out.output = r.output;
    // A non-zero exit sets the status but keeps the output, so the caller can still read what was
    // printed.
    if (r.exitCode != 0) out.status = Error("exit status " + std::to_string(r.exitCode));
    return out;
  }
  std::vector<std::string> scripts;
};

}  // namespace

// Takes one sample more than the interval, so that both the first request for the machine's
// identity and the next one are seen. The scripts in between must leave it out, and their
// snapshots must repeat the remembered values.
TEST(MonitorSampler, IdentityIsAskedForOnTheFirstSampleAndThenEveryThirtieth) {
  LocalShell sh;
  Sampler sampler;
  std::vector<Snapshot> snaps;
  for (int i = 0; i < kIdentityEvery + 1; ++i)
    snaps.push_back(sampler.Collect(Context::background(), sh, {}));
  auto asked = [&](size_t i) { return sh.scripts[i].find(">>HOST<<") != std::string::npos; };
  EXPECT_TRUE(asked(0));
  for (int i = 1; i < kIdentityEvery; ++i) EXPECT_FALSE(asked(i)) << i;
  EXPECT_TRUE(asked(kIdentityEvery));
  EXPECT_EQ(sh.scripts[1].find("systemd-detect-virt"), std::string::npos);
  // The zeroed buffer and the length one short of its size keep the name terminated even if it is
  // cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (const auto& s : snaps) {
    // Every snapshot says the same about the machine, asked or remembered.
    EXPECT_EQ(s.hostname, host);
    EXPECT_EQ(s.os, snaps[0].os);
    EXPECT_EQ(s.kernel, snaps[0].kernel);
    EXPECT_EQ(s.cpuModel, snaps[0].cpuModel);
    EXPECT_EQ(s.cores, snaps[0].cores);
    EXPECT_EQ(s.machineType, snaps[0].machineType);
    // Memory is measured in each sample, unlike the identity fields above.
    EXPECT_GT(s.memory.totalMB, 0u);
  }
  // The loop compares with the first snapshot only, so empty values would match each other; these
  // two checks rule that out.
  EXPECT_GT(snaps[0].cores, 0);
  EXPECT_FALSE(snaps[0].os.empty());
}

// Runs the real shell text of the hardware section against made-up files and passes its output
// through splitSections and applyHardware, so the script and its parser are tested as a pair.
TEST(MonitorSampler, TheHardwareSectionReadsSensorsOfAHwmonTree) {
  // A sysfs-like tree: a temperature with a label, one whose sensor reports a fault, a fan, and a power
  // meter with both an average and an instant reading (the average wins).
  test::TempDir sys("hostdeck-hwmon");
  auto chip = sys.path() / "hwmon0";
  std::filesystem::create_directories(chip);
  test::writeFile(chip / "name", "coretemp\n");
  test::writeFile(chip / "temp1_input", "45000\n");
  test::writeFile(chip / "temp1_label", "Package id 0\n");
  test::writeFile(chip / "temp2_input", "99000\n");
  test::writeFile(chip / "temp2_fault", "1\n");
  test::writeFile(chip / "fan1_input", "1200\n");
  test::writeFile(chip / "power1_average", "15000000\n");
  test::writeFile(chip / "power1_input", "17000000\n");
  std::string script = collectScript({}, false);
  std::string section = script.substr(script.find("echo '>>HARDWARE<<'"));
  // Starting at 10 skips the section's own echo at position 0 and finds the next one. If there is
  // none, the rest of the script is kept.
  section = section.substr(0, section.find("echo '>>", 10));
  // Each round searches from the start again, so the loop ends only because the temporary path
  // does not contain the text it replaces.
  for (size_t at; (at = section.find("/sys/class/hwmon")) != std::string::npos;)
    section.replace(at, std::string("/sys/class/hwmon").size(), sys.path().string());
  auto r = test::runCommand({"sh", "-c", section});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Snapshot s;
  applyHardware("physical", splitSections(r.output)[">>HARDWARE<<"], s);
  // Only the first temperature is left, since temp2 has its fault file set to 1.
  ASSERT_EQ(s.temps.size(), 1u) << r.output;
  // The type joins the chip's name file with the sensor's label file.
  EXPECT_EQ(s.temps[0].type, "coretemp Package id 0");
  EXPECT_DOUBLE_EQ(s.temps[0].tempC, 45);
  ASSERT_EQ(s.fans.size(), 1u) << r.output;
  EXPECT_EQ(s.fans[0].value, 1200);
  // The meter has two readings but must appear once.
  ASSERT_EQ(s.power.size(), 1u) << r.output;
}
