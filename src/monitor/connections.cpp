/*
 * Lists the busiest connections of a network interface by running iftop through a command runner
 * and parsing its text report. CollectConnections sends one script whose marker lines separate the
 * tool lookup from the report; parseIFTop joins the report's line pairs into connections, and
 * connPairs sorts and caps them. When nothing could be parsed, the lookup tells a missing tool
 * from one that lacks rights. The last two functions choose a package manager from lookup output
 * and build the command that installs iftop.
 */
#include "monitor/connections.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/strings.h"
#include "monitor/parsers.h"

namespace hostdeck::monitor {

namespace {

// Fields that are no rate are skipped, so the leftmost rate column wins.
std::optional<double> firstRate(const std::vector<std::string_view>& f, size_t from) {
  for (size_t i = from; i < f.size(); ++i) {
    if (auto r = parseRate(f[i])) return r;
  }
  return std::nullopt;
}

}  // namespace

OrderedJson ConnectionsResult::toJSON() const {
  OrderedJson j;
  j["nic"] = nic;
  if (!source.empty()) j["source"] = source;
  // "pairs" is written even when empty, as [], while "source" and "error" are left out when empty.
  OrderedJson a = OrderedJson::array();
  for (const auto& p : pairs) {
    a.push_back(OrderedJson{{"source_ip", p.sourceIP},
                            {"source_port", p.sourcePort},
                            {"dest_ip", p.destIP},
                            {"dest_port", p.destPort},
                            {"tx_bps", p.txBps},
                            {"rx_bps", p.rxBps}});
  }
  j["pairs"] = std::move(a);
  if (!error.empty()) j["error"] = error;
  return j;
}

std::optional<std::pair<std::string, int64_t>> splitAddrPort(std::string_view text) {
  text = trimSpace(text);
  std::string_view addr, port;
  if (text.starts_with("[") && text.find("]:") != std::string_view::npos) {
    size_t close = text.find("]:");
    addr = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so an IPv6 address without brackets keeps its own: "fe80::1:443"
    // gives "fe80::1" and 443. Text with no colon, or with nothing on one side of it, is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    addr = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parseInt64(port);
  // Digits only: a service name or a signed number is refused. The upper limit of a port is not
  // checked here.
  if (!p || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(addr), *p);
}

std::optional<double> parseRate(std::string_view text) {
  std::string t(trimSpace(text));
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double scale = 0;
  size_t cut = 0;
  // The two-letter units come first because they also end in "B". "1.5KB" gives 1536. A number
  // without a unit is refused, so a row number such as "12" is not taken for a rate.
  if (t.ends_with("GB")) {
    scale = 1073741824, cut = 2;
  } else if (t.ends_with("MB")) {
    scale = 1048576, cut = 2;
  } else if (t.ends_with("KB")) {
    scale = 1024, cut = 2;
  } else if (t.ends_with("B")) {
    scale = 1, cut = 1;
  } else {
    return std::nullopt;
  }
  std::string_view n(t.data(), t.size() - cut);
  double v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared to refuse text
  // such as "1.2.3KB".
  if (n.empty() || ec != std::errc() || p != n.data() + n.size() || v < 0) return std::nullopt;
  return v * scale;
}

// A connection takes two lines, source with "=>" and then destination with "<=". "1 a:22 => 2KB"
// sets pending to a, 22 and 2048 sent; "b:5000 <= 300B" completes it with b, 5000 and 300
// received.
std::vector<ConnPair> parseIFTop(std::string_view text) {
  std::vector<ConnPair> order;
  std::map<std::string, size_t> index;
  std::optional<ConnPair> pending;
  for (auto& rawLine : split(text, '\n')) {
    auto line = trimSpace(rawLine);
    if (line.empty()) continue;
    auto f = splitFields(line);
    auto out = std::find(f.begin(), f.end(), "=>");
    if (out != f.end() && out != f.begin()) {
      // A new "=>" line discards an earlier one that found no partner.
      pending.reset();
      if (auto a = splitAddrPort(*(out - 1))) {
        ConnPair p;
        p.sourceIP = a->first;
        p.sourcePort = a->second;
        p.txBps = firstRate(f, static_cast<size_t>(out - f.begin()) + 1).value_or(0);
        pending = p;
      }
      continue;
    }
    auto in = std::find(f.begin(), f.end(), "<=");
    // Titles, rulers and totals have no arrow and are skipped here, leaving pending as it was.
    if (in == f.end() || !pending) continue;
    size_t at = static_cast<size_t>(in - f.begin());
    std::optional<std::pair<std::string, int64_t>> b;
    size_t ratesFrom = at + 1;
    if (at > 0) b = splitAddrPort(f[at - 1]);
    // When the field before the arrow is no address, or repeats the source, the destination is
    // looked for after the arrow, and the rates then start one field later.
    if (!b || (b->first == pending->sourceIP && b->second == pending->sourcePort)) {
      b = at + 1 < f.size() ? splitAddrPort(f[at + 1]) : std::nullopt;
      ratesFrom = at + 2;
    }
    if (b) {
      ConnPair p = *pending;
      p.destIP = b->first;
      p.destPort = b->second;
      p.rxBps = firstRate(f, ratesFrom).value_or(0);
      std::string key =
          p.sourceIP + "|" + std::to_string(p.sourcePort) + "|" + p.destIP + "|" + std::to_string(p.destPort);
      // A connection reported again takes the newer figures but keeps its first position.
      if (auto it = index.find(key); it != index.end()) {
        order[it->second] = p;
      } else {
        index[key] = order.size();
        order.push_back(p);
      }
    }
    // Cleared even when no address was found, so one "=>" line serves at most one "<=" line.
    pending.reset();
  }
  return order;
}

std::vector<ConnPair> connPairs(std::vector<ConnPair> pairs) {
  // Busiest first by both directions together; equal sums keep their report order. The cut comes
  // after the sort, so it drops the quietest.
  std::stable_sort(pairs.begin(), pairs.end(), [](const ConnPair& a, const ConnPair& b) {
    return a.txBps + a.rxBps > b.txBps + b.rxBps;
  });
  if (pairs.size() > 1000) pairs.resize(1000);
  return pairs;
}

bool validInterfaceName(std::string_view name) {
  // A first character that is a letter or digit keeps a name like "-x" from being read as an
  // option by iftop.
  if (name.empty() || name.size() > 32 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

ConnectionsResult CollectConnections(const Context& ctx, ssh::CommandRunner& runner, const std::string& nic) {
  ConnectionsResult r;
  r.nic = nic;
  if (!validInterfaceName(nic)) {
    r.error = "无效的网卡名";
    return r;
  }
  // iftop's error text is merged into its section because the permission check below reads it. The
  // final exit 0 hides iftop's own failure from the status, and its 5-second limit ends well
  // within the 15 seconds given to the runner.
  std::string script =
      "echo '>>CONN_TOOLS<<'\ncommand -v iftop 2>/dev/null\necho '>>CONN_IFTOP<<'\n"
      "timeout 5 iftop -t -s 2 -n -N -B -p -P -L 1000 -i " +
      shellQuote(nic) + " 2>&1 || true\nexit 0\n";
  auto res = runner.RunCommand(ctx, script, std::chrono::seconds(15));
  // A failed run that still printed something is parsed; only one without output is reported as a
  // run error.
  if (!res.status && trimSpace(res.output).empty()) {
    r.error = res.status.error().message();
    return r;
  }
  auto sec = splitSections(res.output);
  const std::string& out = sec[">>CONN_IFTOP<<"];
  auto pairs = parseIFTop(out);
  if (!pairs.empty()) {
    r.source = "iftop";
    r.pairs = connPairs(std::move(pairs));
    return r;
  }
  bool installed = false;
  // The lookup prints a path or a bare name when iftop exists and nothing when it does not.
  for (auto& line : split(sec[">>CONN_TOOLS<<"], '\n')) {
    auto l = trimSpace(line);
    if (l == "iftop" || l.ends_with("/iftop")) installed = true;
  }
  if (installed) {
    // If none of these words appear, error stays empty: iftop ran but gave no pairs, as on an idle
    // interface.
    std::string lower = toLower(out);
    for (const char* word : {"permitted", "siocsifflags", "pcap"}) {
      if (lower.find(word) != std::string::npos) r.error = "iftop 需要 root 权限";
    }
  } else {
    r.error = "未安装网络工具 iftop，可一键安装";
  }
  return r;
}

// The first known name wins, so the order of the lines decides when several managers exist.
// "/usr/bin/dnf" gives "dnf"; no match gives "".
std::string detectPackageManager(std::string_view output) {
  for (auto& line : split(output, '\n')) {
    auto l = trimSpace(line);
    if (l.empty()) continue;
    size_t slash = l.rfind('/');
    std::string name(slash == std::string_view::npos ? l : l.substr(slash + 1));
    if (name == "apt-get" || name == "dnf" || name == "yum" || name == "apk") return name;
  }
  return "";
}

// manager goes into the command unquoted, so pass a non-empty name returned by
// detectPackageManager.
std::string installIftopCommand(const std::string& manager) {
  if (manager == "apk") return "apk add --no-cache iftop";
  return manager + " install -y iftop";
}

}  // namespace hostdeck::monitor
