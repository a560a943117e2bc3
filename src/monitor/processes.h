#pragma once
// A server's processes as top and ps print them: the list sorted by CPU, and the details of one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ssh/service.h"

namespace hostdeck::monitor {

struct ProcessInfo {
  int64_t pid = 0;
  std::string user;
  double cpuPercent = 0, memPercent = 0, rssMB = 0;
  std::string command;
  OrderedJson toJSON() const;
};

struct ProcessDetail {
  int64_t pid = 0, ppid = 0;
  std::string user, stat, elapsed, cpuTime;
  double vszMB = 0, rssMB = 0;
  std::string command;
  OrderedJson toJSON() const;
};

// The command whose output ParseTopProcesses reads: two batch iterations a second apart, by CPU.
inline constexpr const char* kTopCommand = "LANG=C top -bn 2 -d 1 -o %CPU -w 512";

// KiB from top's memory column ("123456", "1.5g", "20m").
double parseMemKiB(std::string_view text);
// The table of top's last iteration, highest CPU first.
Result<std::vector<ProcessInfo>> ParseTopProcesses(std::string_view text);
// The line of `ps -o ppid=,user=,stat=,etime=,time=,vsz=,rss=,args=` for `pid`.
Result<ProcessDetail> ParseProcessDetail(std::string_view text, int64_t pid);
// At most `limit` processes (all when limit is 0), highest CPU first.
Result<std::vector<ProcessInfo>> collectProcessList(const Context& ctx, size_t limit,
                                                    ssh::CommandRunner& runner);

}  // namespace hostdeck::monitor
