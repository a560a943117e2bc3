#pragma once
// One sample of a server's resources, as the monitor views show it, with its JSON form.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace hostdeck::monitor {

struct HardwareReading {
  std::string id;    // the sensor's path without its suffix
  std::string name;  // chip name and label
  double value = 0;
};

struct MemoryInfo {
  uint64_t totalMB = 0, usedMB = 0, freeMB = 0, availableMB = 0;
  double usedPercent = 0;
};

struct SwapInfo {
  uint64_t totalMB = 0, usedMB = 0, freeMB = 0;
  double usedPercent = 0;
};

struct DiskInfo {
  std::string mount, fs;
  double totalGB = 0, usedGB = 0, freeGB = 0, usedPercent = 0;
};

struct ServiceStatus {
  std::string name;
  bool active = false;
  std::string state;
};

struct NetInfo {
  std::string iface;
  double rxBps = 0, txBps = 0;
  bool main = false;
};

struct DiskIOInfo {
  std::string device;
  double rbps = 0, wbps = 0;
};

struct TempInfo {
  std::string zone, type;
  double tempC = 0;
};

struct Snapshot {
  std::string machineType;
  std::vector<HardwareReading> fans, power;
  std::string hostname, os, cpuModel, kernel, uptime;
  double load1 = 0, load5 = 0, load15 = 0;
  int64_t cores = 0;
  double cpuPercent = 0;
  bool cpuReady = false;
  MemoryInfo memory;
  SwapInfo swap;
  std::vector<DiskInfo> disks;
  std::vector<ServiceStatus> services;
  std::vector<NetInfo> nets;
  std::vector<DiskIOInfo> diskIO;
  std::vector<TempInfo> temps;
  std::string error;

  OrderedJson toJSON() const;
};

}  // namespace hostdeck::monitor
