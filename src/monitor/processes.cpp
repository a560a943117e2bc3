/*
 * Runs top on a server and turns its table into process records, and separately reads one process
 * from ps output. collectProcessList runs the command and passes the text to ParseTopProcesses,
 * which keeps top's own order, so cutting the list later leaves the heaviest CPU users. Memory
 * columns of both commands go through parseMemKiB and are stored in MB.
 */
#include "monitor/processes.h"

#include <charconv>

#include "base/strings.h"

namespace hostdeck::monitor {

namespace {

std::optional<double> toFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string joinFrom(const std::vector<std::string_view>& f, size_t from) {
  std::string out;
  for (size_t i = from; i < f.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += f[i];
  }
  return out;
}

}  // namespace

OrderedJson ProcessInfo::toJSON() const {
  return OrderedJson{
      {"pid", pid},      {"user", user},      {"cpu_percent", cpuPercent}, {"mem_percent", memPercent},
      {"rss_mb", rssMB}, {"command", command}};
}

OrderedJson ProcessDetail::toJSON() const {
  return OrderedJson{{"pid", pid},      {"ppid", ppid},       {"user", user},
                     {"stat", stat},    {"elapsed", elapsed}, {"cpu_time", cpuTime},
                     {"vsz_mb", vszMB}, {"rss_mb", rssMB},    {"command", command}};
}

// The suffix picks the factor to KiB: "1.5g" is 1.5 * 1048576 = 1572864 and "20m" is 20480. Text
// without a known suffix has to be a plain number, and unreadable text gives 0.
double parseMemKiB(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return 0;
  double scale = 1;
  switch (text.back()) {
    case 'g':
    case 'G':
      scale = 1048576;
      break;
    case 'm':
    case 'M':
      scale = 1024;
      break;
    case 'k':
    case 'K':
      break;
    default:
      return toFloat(text).value_or(0);
  }
  text.remove_suffix(1);
  return toFloat(text).value_or(0) * scale;
}

Result<std::vector<ProcessInfo>> ParseTopProcesses(std::string_view text) {
  auto lines = split(text, '\n');
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Each top iteration prints its own header and the last one wins. The first iteration has no
    // earlier sample to compare with, so its CPU figures do not describe current load.
    if (trimSpace(lines[i]).starts_with("PID")) header = i;
  }
  if (header == lines.size()) return Error("no top header found");
  std::vector<ProcessInfo> out;
  for (size_t i = header + 1; i < lines.size(); ++i) {
    auto f = splitFields(lines[i]);
    // The command starts at field 11 and may contain spaces, so a row has at least 12 fields and
    // the rest is joined again.
    if (f.size() < 12) continue;
    auto pid = parseInt64(f[0]);
    auto cpu = toFloat(f[8]), mem = toFloat(f[9]);
    if (!pid || !cpu || !mem) continue;
    out.push_back({*pid, std::string(f[1]), *cpu, *mem, parseMemKiB(f[5]) / 1024, joinFrom(f, 11)});
  }
  if (out.empty()) return Error("no process rows parsed");
  return out;
}

Result<ProcessDetail> ParseProcessDetail(std::string_view text, int64_t pid) {
  auto lines = split(trimSpace(text), '\n');
  if (lines.empty() || trimSpace(lines[0]).empty()) return Error("empty ps output");
  std::vector<std::string_view> f = splitFields(lines[0]);
  // Output may be wrapped over several lines, so lines are added until the seven fixed fields are
  // there. Later lines are then ignored.
  for (size_t i = 1; f.size() < 7 && i < lines.size(); ++i) {
    auto more = splitFields(lines[i]);
    f.insert(f.end(), more.begin(), more.end());
  }
  if (f.size() < 7) {
    std::string shown(text.substr(0, 200));
    if (text.size() > 200) shown += "...";
    return Error("unexpected ps output: " + quote(shown));
  }
  auto ppid = parseInt64(f[0]);
  if (!ppid) return Error("invalid ppid: " + quote(f[0]));
  ProcessDetail d;
  // The ps format has no pid column, so the caller's value is used.
  d.pid = pid;
  d.ppid = *ppid;
  d.user = std::string(f[1]);
  d.stat = std::string(f[2]);
  d.elapsed = std::string(f[3]);
  d.cpuTime = std::string(f[4]);
  d.vszMB = parseMemKiB(f[5]) / 1024;
  d.rssMB = parseMemKiB(f[6]) / 1024;
  d.command = joinFrom(f, 7);
  return d;
}

Result<std::vector<ProcessInfo>> collectProcessList(const Context& ctx, size_t limit,
                                                    ssh::CommandRunner& runner) {
  auto res = runner.RunCommand(ctx, kTopCommand, std::chrono::seconds(15));
  // Any failed status ends the call here, even if top printed something.
  if (!res.status) return res.status.error();
  auto list = ParseTopProcesses(res.output);
  if (!list) return list.error();
  // A limit of 0 means no cut.
  if (limit > 0 && list->size() > limit) list->resize(limit);
  return list;
}

}  // namespace hostdeck::monitor
