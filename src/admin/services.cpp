#include "admin/services.h"

#include <algorithm>

#include "base/strings.h"

namespace hostdeck::admin {

OrderedJson ServiceEntry::toJSON() const {
  return OrderedJson{{"name", name}, {"load", load},       {"active", active},
                     {"sub", sub},   {"enabled", enabled}, {"description", description}};
}

bool validServiceName(std::string_view name) {
  // A leading "-" would be read as an option by systemctl and journalctl.
  if (!name.ends_with(".service") || name.starts_with("-")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '.' || c == '_' || c == '-';
  });
}

bool validServiceAction(std::string_view action) {
  return std::find(kServiceActions.begin(), kServiceActions.end(), action) != kServiceActions.end();
}

std::vector<ServiceEntry> parseSystemctlListUnits(std::string_view output) {
  std::vector<ServiceEntry> out;
  for (const auto& line : split(output, '\n')) {
    auto f = splitFields(line);
    if (f.size() < 4) continue;
    ServiceEntry e{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), "", ""};
    for (size_t i = 4; i < f.size(); i++) {
      if (i > 4) e.description += ' ';
      e.description += f[i];
    }
    out.push_back(std::move(e));
  }
  return out;
}

void enabledStates(const Context& ctx, ssh::CommandRunner& run, std::vector<ServiceEntry>& entries,
                   std::chrono::milliseconds timeout) {
  // A unit without a unit file has no enabled state, and asking for one would stop systemctl at that
  // name (and put its complaint among the answers): it is "unknown" without asking.
  std::vector<ServiceEntry*> asked;
  for (auto& e : entries) {
    e.enabled = "unknown";
    if (e.load != "not-found") asked.push_back(&e);
  }
  for (size_t start = 0; start < asked.size(); start += kEnabledBatch) {
    size_t end = std::min(asked.size(), start + kEnabledBatch);
    // The names come from the server's own listing: quoted, and after "--" so none is taken for an option.
    std::string cmd = "systemctl is-enabled --";
    for (size_t i = start; i < end; i++) cmd += " " + shellQuote(asked[i]->name);
    auto r = run.RunCommand(ctx, cmd, timeout);
    std::string_view answer = trimSpace(r.output);
    std::vector<std::string> lines = split(answer, '\n');
    if (answer.empty()) lines.clear();
    // systemctl exits non-zero when no unit of the batch is enabled, yet answers for each: a failure that
    // still gave one line per name is an answer.
    if (!r.status && lines.size() != end - start) continue;
    for (size_t i = start; i < end; i++) {
      size_t j = i - start;
      if (j < lines.size() && !trimSpace(lines[j]).empty())
        asked[i]->enabled = std::string(trimSpace(lines[j]));
    }
  }
}

std::string serviceActionCommand(std::string_view action, std::string_view name) {
  return "systemctl " + std::string(action) + " -- " + shellQuote(name);
}

std::string serviceStatusCommand(std::string_view name) {
  return "systemctl status --no-pager --lines=30 -- " + shellQuote(name);
}

std::string serviceLogsCommand(std::string_view name, int tail) {
  return "journalctl --no-pager -u " + shellQuote(name) + " -n " + std::to_string(tail);
}

}  // namespace hostdeck::admin
