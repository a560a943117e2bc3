#pragma once
// A server's firewall behind one interface: ufw, firewalld or plain iptables, detected afresh on each
// request. Inbound port rules, start and stop, and blocking single source addresses. Every value that reaches
// a command is a number, a fixed word, a validated address or a cleaned comment.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "admin/distro.h"
#include "base/json.h"
#include "ssh/service.h"

namespace hostdeck::admin {

struct PortRange {
  int Start = 0, End = 0;
  // "80" or "80-90".
  std::string String() const;
  bool operator==(const PortRange&) const = default;
};

struct Rule {
  int port = 0, portEnd = 0;
  std::string proto, comment;
  OrderedJson toJSON() const;
  bool operator==(const Rule&) const = default;
};

// The refusal for a port, or nullopt.
std::optional<std::string> ValidatePort(int64_t port);
std::optional<std::string> ValidateProto(std::string_view proto);
// A list of ports and ranges as typed ("80, 443，8000-8100"): merged, sorted, at most 100 ranges.
Result<std::vector<PortRange>> ParsePortSpec(std::string_view typed);
// The comment without shell-special characters, trimmed, at most 64 characters.
std::string SanitizeComment(std::string_view comment);

// Parsers of the tools' listings.
std::vector<Rule> parseUfwRules(std::string_view output);
std::vector<std::string> parseUfwBlockedIPs(std::string_view output);
std::vector<Rule> parseFirewalldPorts(std::string_view output);
std::vector<std::string> parseFirewalldBlockedIPs(std::string_view output);
std::vector<Rule> parseIptablesRules(std::string_view output);
std::vector<std::string> parseIptablesBlockedIPs(std::string_view output);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Allow(const Context& ctx, ssh::CommandRunner& r, const std::vector<PortRange>& ports,
                       std::string_view proto, std::string_view comment) = 0;
  // `address` must be a plain IP address (isPlainIP).
  virtual Status Block(const Context& ctx, ssh::CommandRunner& r, std::string_view address) = 0;
  virtual Result<std::vector<std::string>> ListBlockedIPs(const Context& ctx, ssh::CommandRunner& r) = 0;
  // nullopt: ufw found no rule (the answer's list is then null).
  virtual Result<std::optional<std::vector<Rule>>> ListRules(const Context& ctx, ssh::CommandRunner& r) = 0;
  virtual std::string Name() const = 0;
  virtual Status Remove(const Context& ctx, ssh::CommandRunner& r, PortRange port,
                        std::string_view proto) = 0;
  virtual Status Start(const Context& ctx, ssh::CommandRunner& r) = 0;
  // "active"/"inactive" or "running"/"not running".
  virtual Result<std::string> StatusText(const Context& ctx, ssh::CommandRunner& r) = 0;
  virtual Status Stop(const Context& ctx, ssh::CommandRunner& r) = 0;
  virtual Status Unblock(const Context& ctx, ssh::CommandRunner& r, std::string_view address) = 0;
};

std::unique_ptr<Backend> makeBackend(std::string_view name);  // "ufw", "firewalld", "iptables"

inline constexpr const char* kNoFirewall = "未检测到可用的防火墙（ufw / firewalld / iptables）";
// The first of ufw, firewall-cmd and iptables the server has.
Result<std::unique_ptr<Backend>> Detect(const Context& ctx, ssh::CommandRunner& r);

struct FirewallInstall {
  std::string command, backend;
};
// The install command for the first identifier that has one.
std::optional<FirewallInstall> firewallInstallFor(const std::vector<std::string>& ids);

}  // namespace hostdeck::admin
