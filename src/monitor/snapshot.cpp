/*
 * Builds the JSON object for one Snapshot. toJSON writes the plain fields directly and passes each
 * vector to list, which calls a small converter for each element; fans and power share one.
 * Nothing is kept between calls and the Snapshot is only read, so fields that were not filled in
 * go out with their defaults, such as 0 or an empty string.
 */
#include "monitor/snapshot.h"

namespace hostdeck::monitor {

namespace {

template <class T, class F>
OrderedJson list(const std::vector<T>& items, F one) {
  // Starting from an explicit array makes an empty vector come out as [] instead of null.
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(one(i));
  return a;
}

OrderedJson reading(const HardwareReading& r) {
  return OrderedJson{{"id", r.id}, {"name", r.name}, {"value", r.value}};
}

}  // namespace

OrderedJson Snapshot::toJSON() const {
  OrderedJson j;
  j["machine_type"] = machineType;
  j["fans"] = list(fans, reading);
  j["power"] = list(power, reading);
  j["hostname"] = hostname;
  j["os"] = os;
  j["cpu_model"] = cpuModel;
  j["kernel"] = kernel;
  j["uptime"] = uptime;
  j["load1"] = load1;
  j["load5"] = load5;
  j["load15"] = load15;
  j["cores"] = cores;
  j["cpu_percent"] = cpuPercent;
  j["cpu_ready"] = cpuReady;
  j["memory"] = OrderedJson{{"total_mb", memory.totalMB},
                            {"used_mb", memory.usedMB},
                            {"free_mb", memory.freeMB},
                            {"available_mb", memory.availableMB},
                            {"used_percent", memory.usedPercent}};
  j["swap"] = OrderedJson{{"total_mb", swap.totalMB},
                          {"used_mb", swap.usedMB},
                          {"free_mb", swap.freeMB},
                          {"used_percent", swap.usedPercent}};
  j["disks"] = list(disks, [](const DiskInfo& d) {
    return OrderedJson{{"mount", d.mount},    {"fs", d.fs},          {"total_gb", d.totalGB},
                       {"used_gb", d.usedGB}, {"free_gb", d.freeGB}, {"used_percent", d.usedPercent}};
  });
  j["services"] = list(services, [](const ServiceStatus& s) {
    return OrderedJson{{"name", s.name}, {"active", s.active}, {"state", s.state}};
  });
  j["nets"] = list(nets, [](const NetInfo& n) {
    OrderedJson o{{"interface", n.iface}, {"rx_bps", n.rxBps}, {"tx_bps", n.txBps}};
    // The key is present only for the main interface, so a reader must take a missing key as
    // false.
    if (n.main) o["main"] = true;
    return o;
  });
  j["disk_io"] = list(diskIO, [](const DiskIOInfo& d) {
    return OrderedJson{{"device", d.device}, {"rbps", d.rbps}, {"wbps", d.wbps}};
  });
  j["temps"] = list(temps, [](const TempInfo& t) {
    return OrderedJson{{"zone", t.zone}, {"type", t.type}, {"temp_c", t.tempC}};
  });
  // A sample without an error has no error key at all, so its presence alone marks a problem.
  if (!error.empty()) j["error"] = error;
  return j;
}

}  // namespace hostdeck::monitor
