/*
 * Turns port, address and on/off requests into ufw, firewalld or iptables commands on a server,
 * and reads the tools' listings back into rules and blocked addresses. Detect finds the installed
 * tool and returns its Backend, whose methods build the command text, run it through the caller's
 * CommandRunner and hand any listing to the parse functions. The backends keep no state, so a
 * listing always asks the server again. They put ports, protocol, comment and address into the
 * command as given, so callers have to pass them through ParsePortSpec, ValidateProto,
 * SanitizeComment and an address check first.
 */
#include "admin/firewall.h"

#include "admin/command.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/ipaddr.h"
#include "base/strings.h"

namespace hostdeck::admin {

using namespace std::chrono_literals;

namespace {

// Both timeouts hold for a single command, not for a whole operation: opening three ranges with
// ufw may take up to three times this.
constexpr auto kChangeTimeout = 15s;
constexpr auto kReadTimeout = 10s;
// Counted after merging, so 1-65535 is one range. The ufw and iptables backends run one command
// per range, which makes this the bound on commands per request as well.
constexpr size_t kMaxRanges = 100;

std::string detail(const ssh::CommandResult& r) {
  return commandDetail(r);
}

Status runOK(const Context& ctx, ssh::CommandRunner& r, const std::string& cmd) {
  return admin::runOK(ctx, r, cmd, kChangeTimeout);
}

// Plain decimal digits only, with no sign or space. The limit of 9 characters keeps the value at
// or below 999999999, so the cast to int cannot overflow and parseInt64 has a number to return.
std::optional<int> digits(std::string_view s) {
  if (s.empty() || s.size() > 9 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<int>(*parseInt64(s));
}

bool validPort(int p) {
  return p >= 1 && p <= 65535;
}

// "80" or "80<sep>90" as one range of valid ports; nullopt otherwise.
std::optional<PortRange> portOrRange(std::string_view text, char sep) {
  auto at = text.find(sep);
  if (at == std::string_view::npos) {
    auto p = digits(text);
    if (!p || !validPort(*p)) return std::nullopt;
    return PortRange{*p, *p};
  }
  // A second separator stays in the right half and fails there: "80:90:100" gives "80" and
  // "90:100", and the latter is not all digits.
  auto a = digits(text.substr(0, at)), b = digits(text.substr(at + 1));
  // Two bounds are enough: with a >= 1, b <= 65535 and b >= a, the other two limits follow.
  if (!a || !b || *a < 1 || *b > 65535 || *b < *a) return std::nullopt;
  return PortRange{*a, *b};
}

// Port text in a tool's own notation: "80", or the range with ":" (ufw, iptables) or "-" (firewalld).
std::string portText(PortRange p, char sep) {
  return p.Start == p.End ? std::to_string(p.Start) : std::to_string(p.Start) + sep + std::to_string(p.End);
}

// Keeps the first element of each key and the order of the rest; insert reports false for a key
// already seen, which marks the element for removal.
template <class T, class Key>
void dedupe(std::vector<T>& v, Key key) {
  std::set<std::string> seen;
  std::erase_if(v, [&](const T& x) { return !seen.insert(key(x)).second; });
}

// The comment is not part of the key, so two rules for the same ports and protocol collapse into
// the first, and the comment of the later one is lost.
std::string ruleKey(const Rule& r) {
  return std::to_string(r.port) + "-" + std::to_string(r.portEnd) + "/" + r.proto;
}

void dedupeStrings(std::vector<std::string>& v) {
  dedupe(v, [](const std::string& s) { return s; });
}

}  // namespace

std::string PortRange::String() const {
  return portText(*this, '-');
}

// A portEnd of 0 means no end and is left out. The parsers below set it equal to port for a single
// port, so a parsed "80/tcp" is written with port 80 and port_end 80.
OrderedJson Rule::toJSON() const {
  OrderedJson j{{"port", port}};
  if (portEnd != 0) j["port_end"] = portEnd;
  j["proto"] = proto;
  if (!comment.empty()) j["comment"] = comment;
  return j;
}

// Takes 64 bits so that a typed number is checked before it is narrowed to int. The result is the
// refusal text; nullopt means the port is valid.
std::optional<std::string> ValidatePort(int64_t port) {
  if (port < 1 || port > 65535) return "端口必须在 1-65535 之间";
  return std::nullopt;
}

// Exact lower case only: the backends place the protocol unquoted in their commands, and the
// parsers report it in the same spelling.
std::optional<std::string> ValidateProto(std::string_view proto) {
  if (proto != "tcp" && proto != "udp") return "协议仅支持 tcp 或 udp";
  return std::nullopt;
}

// Reads typed text such as "443, 80,81-90" into sorted ranges that neither overlap nor touch, here
// 80-90 and 443. One bad token refuses the whole text.
Result<std::vector<PortRange>> ParsePortSpec(std::string_view typed) {
  std::string text(typed);
  // Accepts the full-width comma of Chinese input methods as a separator. The loop ends because
  // the replacement never contains the text searched for.
  for (size_t at; (at = text.find("，")) != std::string::npos;)
    text.replace(at, std::string_view("，").size(), ",");
  std::vector<PortRange> ranges;
  for (const auto& raw : split(text, ',')) {
    std::string_view tok = trimSpace(raw);
    // Doubled or trailing commas are tolerated: "80,,443," names two ports.
    if (tok.empty()) continue;
    auto dash = tok.find('-');
    if (dash == std::string_view::npos) {
      auto p = parseInt64(tok);
      // A successful parse alone is not enough, the token must also consist of digits, so a form
      // like "+80" is refused.
      if (!p || !std::all_of(tok.begin(), tok.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Error("端口格式无效: " + quote(tok));
      if (auto bad = ValidatePort(*p)) return Error(*bad);
      ranges.push_back({static_cast<int>(*p), static_cast<int>(*p)});
      continue;
    }
    // Splits at the first dash. "-80" leaves an empty start and "80-90-100" leaves "90-100" as the
    // end; both fail isNumber, as does "80 - 90" because of its inner spaces.
    std::string_view a = tok.substr(0, dash), b = tok.substr(dash + 1);
    auto isNumber = [](std::string_view s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto start = parseInt64(a), end = parseInt64(b);
    if (!isNumber(a) || !isNumber(b) || !start || !end) return Error("端口格式无效: " + quote(tok));
    if (auto bad = ValidatePort(*start)) return Error("端口范围起点无效: " + *bad);
    if (auto bad = ValidatePort(*end)) return Error("端口范围终点无效: " + *bad);
    if (*end < *start) return Error("端口范围起点不能大于终点: " + quote(tok));
    ranges.push_back({static_cast<int>(*start), static_cast<int>(*end)});
  }
  // The merge below compares each range only with the last one kept, which is correct only when
  // the ranges are ordered by start.
  std::sort(ranges.begin(), ranges.end(), [](const PortRange& x, const PortRange& y) {
    return std::tie(x.Start, x.End) < std::tie(y.Start, y.End);
  });
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  if (ranges.empty()) return Error("请输入有效的端口或端口范围");
  std::vector<PortRange> merged;
  for (const auto& r : ranges) {
    // The + 1 joins neighbours as well as overlaps: after 80-80, the range 81-90 starts at 81 <=
    // 80 + 1 and extends it to 80-90, while 82-90 would stay separate.
    if (!merged.empty() && r.Start <= merged.back().End + 1) {
      // The larger end has to win because a range may lie inside the previous one: 1-100 followed
      // by 5-10 must stay 1-100.
      merged.back().End = std::max(merged.back().End, r.End);
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() > kMaxRanges) return Error("端口数量过多（最多 " + std::to_string(kMaxRanges) + " 个）");
  return merged;
}

// Makes a comment fit to stand between single quotes in the backends' commands: the quote itself,
// line breaks and other characters special to a shell are dropped, not escaped. IPTables::Remove
// also uses it as a test, treating a comment it would alter as unusable.
std::string SanitizeComment(std::string_view comment) {
  static constexpr std::string_view kDropped = "\t\n\r\"$&'();<>\\`|";
  std::string kept;
  for (char c : comment)
    if (kDropped.find(c) == std::string_view::npos) kept += c;
  std::string t(trimSpace(kept));
  // The first 64 code points.
  size_t n = 0, i = 0;
  for (; i < t.size() && n < 64; n++) {
    // The lead byte gives the length of the code point, so the cut never falls inside a valid
    // character: "é" starts with 0xC3, below 0xE0, and advances two bytes.
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // A sequence broken off at the end of the text can push i past it, hence the min. Invalid bytes
  // are then removed.
  return toValidUTF8(t.substr(0, std::min(i, t.size())), "");
}

// Reads the rows of "ufw status numbered". "[ 1] 22/tcp ALLOW IN Anywhere # ssh" gives port 22,
// tcp and the comment "ssh". Rows without a protocol are skipped.
std::vector<Rule> parseUfwRules(std::string_view output) {
  std::vector<Rule> out;
  for (auto line : lineViews(output)) {
    if (line.empty() || line.starts_with("Status:") || line.find("ALLOW") == std::string_view::npos) continue;
    for (auto f : splitFields(line)) {
      if (f.find('/') == std::string_view::npos) continue;
      auto parts = split(f, '/');
      if (parts.size() == 2 && (parts[1] == "tcp" || parts[1] == "udp")) {
        if (auto p = portOrRange(parts[0], ':')) {
          Rule r{p->Start, p->End, parts[1], ""};
          if (auto hash = line.find('#'); hash != std::string_view::npos)
            r.comment = std::string(trimSpace(line.substr(hash + 1)));
          out.push_back(std::move(r));
        }
      }
      break;  // only the first field with a slash is the rule's
    }
  }
  // ufw lists a rule a second time with "(v6)" for IPv6; both rows have the same key and become
  // one rule.
  dedupe(out, ruleKey);
  return out;
}

std::vector<std::string> parseUfwBlockedIPs(std::string_view output) {
  std::vector<std::string> out;
  for (auto line : lineViews(output)) {
    if (line.empty() || line.starts_with("Status:") || line.starts_with("To") || line.starts_with("--"))
      continue;
    auto f = splitFields(line);
    for (size_t i = 0; i + 1 < f.size(); i++) {
      if (!equalFold(f[i], "DENY")) continue;
      if (isPlainIP(f[i + 1])) out.emplace_back(trimSpace(f[i + 1]));
      break;
    }
  }
  dedupeStrings(out);
  return out;
}

// Reads the space-separated list of --list-ports, such as "80/tcp 8000-8010/udp". Duplicates
// remain; ListRules removes them after joining two lists.
std::vector<Rule> parseFirewalldPorts(std::string_view output) {
  std::vector<Rule> out;
  for (auto f : splitFields(output)) {
    auto parts = split(f, '/');
    if (parts.size() != 2 || (parts[1] != "tcp" && parts[1] != "udp")) continue;
    if (auto p = portOrRange(parts[0], '-')) out.push_back(Rule{p->Start, p->End, parts[1], ""});
  }
  return out;
}

std::vector<std::string> parseFirewalldBlockedIPs(std::string_view output) {
  static constexpr std::string_view kSource = "source address=\"";
  std::vector<std::string> out;
  for (auto line : lineViews(output)) {
    if (line.find("reject") == std::string_view::npos && line.find("drop") == std::string_view::npos)
      continue;
    auto at = line.find(kSource);
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + kSource.size());
    auto end = rest.find('"');
    if (end == std::string_view::npos) continue;
    if (isPlainIP(rest.substr(0, end))) out.emplace_back(rest.substr(0, end));
  }
  dedupeStrings(out);
  return out;
}

// Reads "iptables -S INPUT". An accepting rule without a destination port gives nothing, and a
// multiport rule gives one Rule per piece: "--dports 80,443,8000:8010" becomes three, all with the
// same protocol and comment.
std::vector<Rule> parseIptablesRules(std::string_view output) {
  // The space after --dport keeps this pattern from matching --dports, which has its own below.
  static const RE2 dport(R"(--dport (\d+(?::\d+)?))");
  static const RE2 dports(R"(--dports ([0-9,:]+))");
  // iptables prints a one-word comment bare and quotes any other.
  static const RE2 comment(R"re(--comment (?:"([^"]*)"|([^\s"]+)))re");
  std::vector<Rule> out;
  for (auto line : lineViews(output)) {
    if (!line.starts_with("-A INPUT") || line.find("-j ACCEPT") == std::string_view::npos) continue;
    std::string proto;
    if (line.find("-p tcp") != std::string_view::npos || line.find("-p TCP") != std::string_view::npos) {
      proto = "tcp";
    } else if (line.find("-p udp") != std::string_view::npos ||
               line.find("-p UDP") != std::string_view::npos) {
      proto = "udp";
    } else {
      continue;
    }
    std::string note, bare;
    // At most one of the two groups is filled: the first for a quoted comment, the second for a
    // bare word. Without a comment both stay empty.
    RE2::PartialMatch(line, comment, &note, &bare);
    if (note.empty()) note = bare;
    std::vector<PortRange> ports;
    std::string portsText;
    if (RE2::PartialMatch(line, dport, &portsText)) {
      if (auto p = portOrRange(portsText, ':')) ports.push_back(*p);
    }
    if (RE2::PartialMatch(line, dports, &portsText)) {
      for (const auto& piece : split(portsText, ','))
        if (auto p = portOrRange(trimSpace(piece), ':')) ports.push_back(*p);
    }
    for (auto p : ports) out.push_back(Rule{p.Start, p.End, proto, note});
  }
  dedupe(out, ruleKey);
  return out;
}

std::vector<std::string> parseIptablesBlockedIPs(std::string_view output) {
  // Our blocks are single addresses, which iptables prints with a host prefix (/32, /128); a wider
  // prefix is a network, not a blocked address.
  static const RE2 blocked(
      R"(-A INPUT -s ([0-9a-fA-F:.]+)(/32|/128)? -j (?:DROP|REJECT)(?: --reject-with \S+)?)");
  std::vector<std::string> out;
  for (auto line : lineViews(output)) {
    std::string addr, prefix;
    // The whole line has to match, so a rule narrowed by a port, protocol or interface is not
    // reported as a blocked address.
    if (!RE2::FullMatch(line, blocked, &addr, &prefix) || !isPlainIP(addr)) continue;
    bool v6 = addr.find(':') != std::string::npos;
    if ((prefix == "/32" && v6) || (prefix == "/128" && !v6)) continue;
    out.push_back(addr);
  }
  dedupeStrings(out);
  return out;
}

// --- The three tools.

namespace {

class UFW : public Backend {
 public:
  std::string Name() const override { return "ufw"; }

  Result<std::string> StatusText(const Context& ctx, ssh::CommandRunner& r) override {
    auto res = r.RunCommand(ctx, "ufw status", kReadTimeout);
    if (!res.status) return Error(detail(res));
    return res.output.find("Status: active") != std::string::npos ? std::string("active")
                                                                  : std::string("inactive");
  }
  // No rules found is returned as an empty optional, not as an empty list; the other two backends
  // return an empty list in that case.
  Result<std::optional<std::vector<Rule>>> ListRules(const Context& ctx, ssh::CommandRunner& r) override {
    auto res = r.RunCommand(ctx, "ufw status numbered", kReadTimeout);
    if (!res.status) return Error(detail(res));
    auto rules = parseUfwRules(res.output);
    if (rules.empty()) return std::optional<std::vector<Rule>>();
    return std::optional(std::move(rules));
  }
  // One command per range, stopping at the first failure; ranges opened before it stay open. The
  // comment goes between single quotes unescaped, so it must not contain one.
  Status Allow(const Context& ctx, ssh::CommandRunner& r, const std::vector<PortRange>& ports,
               std::string_view proto, std::string_view comment) override {
    for (auto p : ports) {
      std::string cmd = "ufw allow " + portText(p, ':') + "/" + std::string(proto);
      if (!comment.empty()) cmd += " comment '" + std::string(comment) + "'";
      if (auto st = runOK(ctx, r, cmd); !st) return st;
    }
    return {};
  }
  Status Remove(const Context& ctx, ssh::CommandRunner& r, PortRange p, std::string_view proto) override {
    return runOK(ctx, r, "ufw delete allow " + portText(p, ':') + "/" + std::string(proto));
  }
  Status Block(const Context& ctx, ssh::CommandRunner& r, std::string_view a) override {
    // At the top of the list: appended after an existing "allow 22/tcp" the deny would never match the
    // very connections it is meant to stop.
    return runOK(ctx, r, "ufw prepend deny from " + std::string(a) + " to any");
  }
  Status Unblock(const Context& ctx, ssh::CommandRunner& r, std::string_view a) override {
    return runOK(ctx, r, "ufw delete deny from " + std::string(a) + " to any");
  }
  Result<std::vector<std::string>> ListBlockedIPs(const Context& ctx, ssh::CommandRunner& r) override {
    auto res = r.RunCommand(ctx, "ufw status", kReadTimeout);
    if (!res.status) return Error(detail(res));
    return parseUfwBlockedIPs(res.output);
  }
  Status Start(const Context& ctx, ssh::CommandRunner& r) override {
    // --force keeps ufw from asking for confirmation, which would leave the command waiting for an
    // answer.
    return runOK(ctx, r, "ufw --force enable");
  }
  Status Stop(const Context& ctx, ssh::CommandRunner& r) override {
    return runOK(ctx, r, "ufw --force disable");
  }
};

// Lets the list methods tell a stopped daemon from a real failure: they answer with what they have
// so far, or an empty list, instead of an error.
bool firewalldNotRunning(const ssh::CommandResult& res) {
  return res.output.find("FirewallD is not running") != std::string::npos ||
         res.output.find("not running") != std::string::npos ||
         (!res.status && res.status.error().message().find("252") != std::string::npos);
}

// Block and Unblock must build the identical text, because firewalld finds a rule to remove by its
// full content. Anything that is not IPv4 is labelled ipv6, so the address has to be valid
// already. The double quotes inside are why the commands wrap the rule in single quotes.
std::string richRule(std::string_view address) {
  return std::string("rule family=\"") + (isIPv4Address(address) ? "ipv4" : "ipv6") + "\" source address=\"" +
         std::string(address) + "\" reject";
}

// Changes go to the permanent configuration, which has no effect on the running firewall until the
// reload that follows each of them.
class Firewalld : public Backend {
 public:
  std::string Name() const override { return "firewalld"; }

  Result<std::string> StatusText(const Context& ctx, ssh::CommandRunner& r) override {
    auto res = r.RunCommand(ctx, "firewall-cmd --state", kReadTimeout);
    // "not running" contains "running" too, so the command must also have succeeded. A failed
    // command is reported as not running, never as an error.
    return res.status && res.output.find("running") != std::string::npos ? std::string("running")
                                                                         : std::string("not running");
  }
  Result<std::optional<std::vector<Rule>>> ListRules(const Context& ctx, ssh::CommandRunner& r) override {
    auto permanent = r.RunCommand(ctx, "firewall-cmd --permanent --list-ports", kReadTimeout);
    if (!permanent.status) {
      if (firewalldNotRunning(permanent)) return std::optional(std::vector<Rule>{});
      return Error(detail(permanent));
    }
    auto rules = parseFirewalldPorts(permanent.output);
    // Ports opened only at runtime are missing from the permanent list, so both are read and
    // joined; a port found in both is kept once.
    auto runtime = r.RunCommand(ctx, "firewall-cmd --list-ports", kReadTimeout);
    if (!runtime.status) {
      if (firewalldNotRunning(runtime)) return std::optional(std::move(rules));
      return Error(detail(runtime));
    }
    for (auto& rule : parseFirewalldPorts(runtime.output)) rules.push_back(std::move(rule));
    dedupe(rules, ruleKey);
    return std::optional(std::move(rules));
  }
  // Puts all ranges into one command, so a single reload serves them all: 80 and 8000-8010 become
  // "--permanent --add-port=80/tcp --permanent --add-port=8000-8010/tcp". The comment is ignored,
  // as a firewalld port entry has no place for one.
  Status Allow(const Context& ctx, ssh::CommandRunner& r, const std::vector<PortRange>& ports,
               std::string_view proto, std::string_view) override {
    std::string cmd = "firewall-cmd";
    for (auto p : ports) cmd += " --permanent --add-port=" + portText(p, '-') + "/" + std::string(proto);
    if (auto st = runOK(ctx, r, cmd); !st) return st;
    return runOK(ctx, r, "firewall-cmd --reload");
  }
  Status Remove(const Context& ctx, ssh::CommandRunner& r, PortRange p, std::string_view proto) override {
    if (auto st = runOK(
            ctx, r, "firewall-cmd --permanent --remove-port=" + portText(p, '-') + "/" + std::string(proto));
        !st)
      return st;
    return runOK(ctx, r, "firewall-cmd --reload");
  }
  Status Block(const Context& ctx, ssh::CommandRunner& r, std::string_view a) override {
    std::string rule = richRule(a);
    return runOK(ctx, r,
                 "firewall-cmd --permanent --query-rich-rule='" + rule +
                     "' 2>/dev/null || firewall-cmd --permanent --add-rich-rule='" + rule +
                     "'; firewall-cmd --reload");
  }
  // Removes the rule only if the query finds it. The reload runs in either case and decides the
  // result, so unblocking an address that is not blocked is no error.
  Status Unblock(const Context& ctx, ssh::CommandRunner& r, std::string_view a) override {
    std::string rule = richRule(a);
    return runOK(ctx, r,
                 "firewall-cmd --permanent --query-rich-rule='" + rule +
                     "' 2>/dev/null && firewall-cmd --permanent --remove-rich-rule='" + rule +
                     "'; firewall-cmd --reload");
  }
  Result<std::vector<std::string>> ListBlockedIPs(const Context& ctx, ssh::CommandRunner& r) override {
    auto res = r.RunCommand(ctx, "firewall-cmd --permanent --list-rich-rules", kReadTimeout);
    if (!res.status) {
      if (firewalldNotRunning(res)) return std::vector<std::string>{};
      return Error(detail(res));
    }
    return parseFirewalldBlockedIPs(res.output);
  }
  Status Start(const Context& ctx, ssh::CommandRunner& r) override {
    return runOK(ctx, r, "systemctl start firewalld");
  }
  Status Stop(const Context& ctx, ssh::CommandRunner& r) override {
    return runOK(ctx, r, "systemctl stop firewalld");
  }
};

// Port rules go through iptables alone, while the address methods choose between iptables and
// ip6tables by the family of the address.
class IPTables : public Backend {
 public:
  std::string Name() const override { return "iptables"; }

  Result<std::string> StatusText(const Context& ctx, ssh::CommandRunner& r) override {
    auto res = r.RunCommand(ctx, "systemctl is-active iptables", kReadTimeout);
    // "inactive" contains "active", so the text alone would not do; systemctl is-active succeeds
    // only for an active unit.
    return res.status && res.output.find("active") != std::string::npos ? std::string("active")
                                                                        : std::string("inactive");
  }
  Result<std::optional<std::vector<Rule>>> ListRules(const Context& ctx, ssh::CommandRunner& r) override {
    auto res = r.RunCommand(ctx, "iptables -S INPUT", kReadTimeout);
    if (!res.status) return Error(detail(res));
    return std::optional(parseIptablesRules(res.output));
  }
  Status Allow(const Context& ctx, ssh::CommandRunner& r, const std::vector<PortRange>& ports,
               std::string_view proto, std::string_view comment) override {
    for (auto p : ports) {
      std::string cmd = "iptables -A INPUT -p " + std::string(proto) + " --dport " + portText(p, ':');
      if (!comment.empty()) cmd += " -m comment --comment '" + std::string(comment) + "'";
      if (auto st = runOK(ctx, r, cmd + " -j ACCEPT"); !st) return st;
    }
    return {};
  }
  // iptables -D needs the exact specification of the rule. The form without a comment is tried
  // first; if that fails, the listing supplies the comment, giving for example "-p tcp --dport 80
  // -m comment --comment 'web' -j ACCEPT". When no listed rule fits, the first failure is
  // returned.
  Status Remove(const Context& ctx, ssh::CommandRunner& r, PortRange p, std::string_view proto) override {
    const std::string rule = "iptables -D INPUT -p " + std::string(proto) + " --dport " + portText(p, ':');
    Status plain = runOK(ctx, r, rule + " -j ACCEPT");
    if (plain) return plain;
    // A rule opened with a comment matches only with it: take the comment from the listing, when it is one
    // that could have been written here.
    auto listed = ListRules(ctx, r);
    if (!listed || !*listed) return plain;
    for (const auto& rl : **listed) {
      // Rules without a comment are skipped because the plain form above has already been tried
      // for them.
      if (rl.port != p.Start || rl.portEnd != p.End || rl.proto != proto || rl.comment.empty()) continue;
      // This comment comes from the server and goes into a single-quoted argument; a quote inside
      // it would end the quoting early.
      if (SanitizeComment(rl.comment) != rl.comment) continue;
      return runOK(ctx, r, rule + " -m comment --comment '" + rl.comment + "' -j ACCEPT");
    }
    return plain;
  }
  Status Block(const Context& ctx, ssh::CommandRunner& r, std::string_view a) override {
    std::string tool = isIPv4Address(a) ? "iptables" : "ip6tables", addr(a);
    // -C tests for the rule first, so blocking twice adds no second copy. -I inserts at the top of
    // the chain: the first matching rule decides, and an earlier ACCEPT would otherwise let the
    // address through.
    return runOK(ctx, r,
                 tool + " -C INPUT -s " + addr + " -j DROP 2>/dev/null || " + tool + " -I INPUT -s " + addr +
                     " -j DROP");
  }
  Status Unblock(const Context& ctx, ssh::CommandRunner& r, std::string_view a) override {
    std::string tool = isIPv4Address(a) ? "iptables" : "ip6tables";
    // "|| true" makes a missing rule count as success.
    return runOK(ctx, r, tool + " -D INPUT -s " + std::string(a) + " -j DROP 2>/dev/null || true");
  }
  Result<std::vector<std::string>> ListBlockedIPs(const Context& ctx, ssh::CommandRunner& r) override {
    std::vector<std::string> out;
    for (const char* tool : {"iptables", "ip6tables"}) {
      auto res = r.RunCommand(ctx, std::string(tool) + " -S INPUT", kReadTimeout);
      // One tool may be absent: a server without ip6tables still gets its IPv4 list.
      if (!res.status) continue;
      for (auto& a : parseIptablesBlockedIPs(res.output)) out.push_back(std::move(a));
    }
    dedupeStrings(out);
    return out;
  }
  Status Start(const Context& ctx, ssh::CommandRunner& r) override {
    return runOK(ctx, r, "systemctl start iptables");
  }
  Status Stop(const Context& ctx, ssh::CommandRunner& r) override {
    return runOK(ctx, r, "systemctl stop iptables");
  }
};

}  // namespace

// Returns null for an unknown name. The names used in Detect and firewallInstallFor have to be
// among these three.
std::unique_ptr<Backend> makeBackend(std::string_view name) {
  if (name == "ufw") return std::make_unique<UFW>();
  if (name == "firewalld") return std::make_unique<Firewalld>();
  if (name == "iptables") return std::make_unique<IPTables>();
  return nullptr;
}

// Looks for an installed tool, whether or not its firewall is running. The order matters: iptables
// is often present next to ufw or firewalld, which manage its rules themselves, so it is asked for
// last.
Result<std::unique_ptr<Backend>> Detect(const Context& ctx, ssh::CommandRunner& r) {
  for (auto [tool, name] :
       {std::pair{"ufw", "ufw"}, {"firewall-cmd", "firewalld"}, {"iptables", "iptables"}}) {
    auto res = r.RunCommand(ctx, std::string("command -v ") + tool, kReadTimeout);
    if (res.status && !trimSpace(res.output).empty()) return makeBackend(name);
  }
  return Error(kNoFirewall);
}

std::optional<FirewallInstall> firewallInstallFor(const std::vector<std::string>& ids) {
  struct Choice {
    std::initializer_list<std::string_view> ids;
    const char* command;
    const char* backend;
  };
  static const Choice kChoices[] = {
      {{"ubuntu", "debian"}, "apt-get update && apt-get install -y --no-install-recommends ufw", "ufw"},
      {{"centos", "rhel", "rocky", "almalinux", "fedora", "amzn"}, "dnf install -y firewalld", "firewalld"},
      {{"sles", "opensuse", "opensuse-leap", "opensuse-tumbleweed"},
       "zypper -n install firewalld",
       "firewalld"},
      {{"arch"}, "pacman -Sy --noconfirm iptables", "iptables"},
      {{"alpine"}, "apk add --no-cache iptables", "iptables"},
  };
  // The order of the identifiers outranks that of the table. With "linuxmint", "ubuntu", "debian"
  // the first has no entry and "ubuntu" selects ufw. The comparison is exact, so identifiers must
  // be in lower case.
  for (const auto& id : ids)
    for (const auto& c : kChoices)
      if (std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end())
        return FirewallInstall{c.command, c.backend};
  return std::nullopt;
}

}  // namespace hostdeck::admin
