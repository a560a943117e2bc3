// Service, crontab and firewall rules, commands and parsers, without a server.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "admin/crontab.h"
#include "admin/docker.h"
#include "admin/firewall.h"
#include "admin/services.h"
#include "base/strings.h"
#include "ssh/errors.h"

using namespace hostdeck;
using namespace hostdeck::admin;

namespace {

// Records the commands sent and answers each with `answer`.
class FakeRunner : public ssh::CommandRunner {
 public:
  std::function<ssh::CommandResult(const std::string&)> answer = [](const std::string&) {
    return ssh::CommandResult{"", {}};
  };
  std::vector<std::string> sent;
  ssh::CommandResult RunCommand(const Context&, const std::string& command,
                                std::chrono::milliseconds) override {
    sent.push_back(command);
    return answer(command);
  }
};

Error exitStatus(int code) {
  return Error("Process exited with status " + std::to_string(code), ssh::kKindExitStatus);
}

// A capture under tests/fixtures/admin, without the lines that say how it was made.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(HOSTDECK_SOURCE_DIR) + "/tests/fixtures/admin/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  auto start = all.find("\n\n");
  return start == std::string::npos ? all : all.substr(start + 2);
}

// The sections of a capture, each after its ">>command<<" line.
std::map<std::string, std::string> sections(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string* cur = nullptr;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(">>") && line.ends_with("<<")) {
      cur = &out[line.substr(2, line.size() - 4)];
    } else if (cur != nullptr) {
      *cur += line + "\n";
    }
  }
  return out;
}

std::string rulesText(const std::vector<Rule>& rules) {
  std::string out;
  for (const auto& r : rules) out += r.toJSON().dump() + "\n";
  return out;
}

}  // namespace

TEST(Services, NameAndActionRules) {
  for (const char* ok :
       {"nginx.service", "getty@tty1.service", "systemd-journald.service", ".service", "a_b-c.d@e.service"})
    EXPECT_TRUE(validServiceName(ok)) << ok;
  for (const char* bad : {"nginx", "my app.service", "a;b.service", "a/b.service", "a'b.service",
                          "$(id).service", "`id`.service", "-x.service\n", "nginx.service ", "", "service"})
    EXPECT_FALSE(validServiceName(bad)) << bad;
  // Every name the rule lets through is safe bare in a command: none of the shell's special characters.
  EXPECT_TRUE(validServiceAction("restart"));
  EXPECT_FALSE(validServiceAction("status"));
  EXPECT_FALSE(validServiceAction("mask"));
  EXPECT_FALSE(validServiceAction("start; reboot"));
}

TEST(Services, ListingAndEnabledBatches) {
  auto units = parseSystemctlListUnits(
      "ssh.service loaded active running OpenBSD Secure Shell server\n"
      "\n"
      "  cron.service   loaded active running Regular background program processing daemon\n"
      "short.service loaded active\n"
      "nodesc.service not-found inactive dead\n");
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].description, "OpenBSD Secure Shell server");
  EXPECT_EQ(units[1].name, "cron.service");
  EXPECT_EQ(units[2].load, "not-found");
  EXPECT_EQ(units[2].description, "");
  EXPECT_EQ(units[2].toJSON().dump(),
            R"({"name":"nodesc.service","load":"not-found","active":"inactive","sub":"dead","enabled":"",)"
            R"("description":""})");

  struct Case {
    size_t units;
    std::vector<size_t> batches;
  } cases[] = {{120, {50, 50, 20}}, {200, {50, 50, 50, 50}}, {1, {1}}, {0, {}}};
  for (const auto& c : cases) {
    std::vector<ServiceEntry> entries(c.units);
    for (size_t i = 0; i < c.units; i++) entries[i].name = "u" + std::to_string(i) + ".service";
    FakeRunner r;
    r.answer = [](const std::string& cmd) {
      // One line per name, the second batch cut short, the third failing.
      size_t names = std::count(cmd.begin(), cmd.end(), ' ') - 1;
      std::string out;
      for (size_t i = 0; i < names; i++) out += (i % 2 ? "disabled\n" : "enabled\n");
      return ssh::CommandResult{out, {}};
    };
    enabledStates(Context::background(), r, entries, std::chrono::seconds(1));
    ASSERT_EQ(r.sent.size(), c.batches.size()) << c.units;
    for (size_t b = 0; b < c.batches.size(); b++) {
      EXPECT_TRUE(r.sent[b].starts_with("systemctl is-enabled u" + std::to_string(b * 50) + ".service"));
      EXPECT_EQ(static_cast<size_t>(std::count(r.sent[b].begin(), r.sent[b].end(), ' ')) - 1, c.batches[b]);
    }
    for (size_t i = 0; i < c.units; i++) EXPECT_EQ(entries[i].enabled, i % 50 % 2 ? "disabled" : "enabled");
  }

  // A short answer leaves the rest "unknown"; a failure that still answered every name is an answer (no unit
  // of the batch enabled), one that did not leaves its batch "unknown".
  std::vector<ServiceEntry> entries(110);
  for (size_t i = 0; i < entries.size(); i++) entries[i].name = "u" + std::to_string(i) + ".service";
  FakeRunner r;
  r.answer = [](const std::string& cmd) {
    if (cmd.find(" u50.service") != std::string::npos) {
      std::string all;
      for (int i = 0; i < 50; i++) all += "disabled\n";
      return ssh::CommandResult{all, exitStatus(1)};
    }
    if (cmd.find(" u100.service") != std::string::npos) return ssh::CommandResult{"disabled", exitStatus(1)};
    return ssh::CommandResult{"enabled\nstatic", {}};
  };
  enabledStates(Context::background(), r, entries, std::chrono::seconds(1));
  EXPECT_EQ(entries[0].enabled, "enabled");
  EXPECT_EQ(entries[1].enabled, "static");
  EXPECT_EQ(entries[2].enabled, "unknown");
  EXPECT_EQ(entries[50].enabled, "disabled");
  EXPECT_EQ(entries[99].enabled, "disabled");
  EXPECT_EQ(entries[100].enabled, "unknown");
}

// A real listing has units without a unit file among the first names, on which systemctl is-enabled stops
// (and prints its complaint among the answers): they are not asked about.
TEST(Services, CapturedListingAsksOnlyForUnitsWithAFile) {
  auto units = parseSystemctlListUnits(fixture("systemctl-list-units.txt"));
  ASSERT_EQ(units.size(), 87u);
  EXPECT_EQ(units[3].name, "auditd.service");
  EXPECT_EQ(units[3].load, "not-found");
  EXPECT_EQ(units[10].description, "the Docker toolset to pack, ship, store, and deliver content");
  FakeRunner r;
  r.answer = [](const std::string& cmd) {
    std::string out;
    for (size_t i = 0; i + 1 < static_cast<size_t>(std::count(cmd.begin(), cmd.end(), ' ')); i++)
      out += "enabled\n";
    return ssh::CommandResult{out, {}};
  };
  enabledStates(Context::background(), r, units, std::chrono::seconds(1));
  for (const auto& cmd : r.sent) EXPECT_EQ(cmd.find("auditd.service"), std::string::npos);
  for (const auto& u : units) EXPECT_EQ(u.enabled, u.load == "not-found" ? "unknown" : "enabled") << u.name;
}

TEST(Services, CommandsQuoteTheName) {
  EXPECT_EQ(serviceActionCommand("restart", "getty@tty1.service"), "systemctl restart getty@tty1.service");
  EXPECT_EQ(serviceStatusCommand("ssh.service"), "systemctl status --no-pager --lines=30 'ssh.service'");
  EXPECT_EQ(serviceLogsCommand("ssh.service", 200), "journalctl --no-pager -u 'ssh.service' -n 200");
}

TEST(Crontab, LineRules) {
  struct Case {
    std::string line;
    std::optional<std::string> refusal;
  } cases[] = {
      {"* * * * * echo hi", std::nullopt},
      {std::string(1024, 'a'), std::nullopt},
      {std::string(1025, 'a'), "任务内容过长（上限 1024 字符）"},
      {[] {
         std::string s;
         for (int i = 0; i < 342; i++) s += "中";
         return s;
       }(),
       "任务内容过长（上限 1024 字符）"},
      {"   \t ", "任务内容不能为空"},
      {"", "任务内容不能为空"},
      {"* * * * * a\nb", "任务内容不能包含换行"},
      {"* * * * * a\rb", "任务内容不能包含换行"},
  };
  for (const auto& c : cases) EXPECT_EQ(validateCronLine(c.line), c.refusal) << c.line.substr(0, 20);
}

TEST(Crontab, ReadKeepsTheNumbering) {
  auto none = parseCrontabRead("no crontab for opsuser\n", exitStatus(1));
  EXPECT_FALSE(none.lines);
  EXPECT_FALSE(none.error);
  auto empty = parseCrontabRead("", Status{});
  ASSERT_TRUE(empty.lines);
  EXPECT_TRUE(empty.lines->empty());
  auto lines = parseCrontabRead("\n# m h dom mon dow command\n0 1 * * * a\n\n", Status{});
  ASSERT_TRUE(lines.lines);
  EXPECT_EQ(*lines.lines, (std::vector<std::string>{"", "# m h dom mon dow command", "0 1 * * * a", ""}));
  auto noFinalNewline = parseCrontabRead("a\nb", Status{});
  EXPECT_EQ(noFinalNewline.lines->size(), 2u);
  auto failed = parseCrontabRead("  crontab: permission denied \n", exitStatus(1));
  EXPECT_EQ(failed.error, "crontab: permission denied");
  auto silent = parseCrontabRead("", exitStatus(127));
  EXPECT_EQ(silent.error, "Process exited with status 127");
}

TEST(Crontab, Commands) {
  EXPECT_EQ(addCronLineCommand("0 1 * * * echo 'hi'"),
            "{ crontab -l 2>/dev/null; printf '%s\\n' '0 1 * * * echo '\\''hi'\\'''; } | crontab -");
  EXPECT_EQ(awkString(R"(a\b"c)"), R"(a\\b\"c)");
  EXPECT_EQ(editCronLineCommand(3, R"(echo "x" \n)"),
            R"(crontab -l | awk 'NR==3{print "echo \"x\" \\n"} NR!=3{print}' | crontab -)");
  EXPECT_EQ(deleteCronLineCommand(2), "crontab -l | sed '2d' | crontab -");
}

TEST(Firewall, PortSpecification) {
  auto ranges = [](std::string_view typed) {
    auto r = ParsePortSpec(typed);
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (auto p : *r) out += (out.empty() ? "" : " ") + p.String();
    return out;
  };
  std::string many;
  for (int i = 1; i <= 101; i++) many += std::to_string(i * 2) + ",";
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"80，443, 80", "80 443"},
      {"80-90,85-100", "80-100"},
      {"80-90,91-95", "80-95"},
      {"22, 8000-8100 ,", "22 8000-8100"},
      {"90-80", "error: 端口范围起点不能大于终点: \"90-80\""},
      {"abc", "error: 端口格式无效: \"abc\""},
      {"8 0", "error: 端口格式无效: \"8 0\""},
      {"80 -90", "error: 端口格式无效: \"80 -90\""},
      {"-", "error: 端口格式无效: \"-\""},
      {"0", "error: 端口必须在 1-65535 之间"},
      {"70000", "error: 端口必须在 1-65535 之间"},
      {"0-10", "error: 端口范围起点无效: 端口必须在 1-65535 之间"},
      {"10-70000", "error: 端口范围终点无效: 端口必须在 1-65535 之间"},
      {"99999999999999999999", "error: 端口格式无效: \"99999999999999999999\""},
      {"22;reboot", "error: 端口格式无效: \"22;reboot\""},
      {"$(id)", "error: 端口格式无效: \"$(id)\""},
      {" , ，", "error: 请输入有效的端口或端口范围"},
      {many, "error: 端口数量过多（最多 100 个）"},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(c.typed), c.want) << c.typed;
  EXPECT_EQ(ValidateProto("tcp"), std::nullopt);
  EXPECT_EQ(ValidateProto("TCP"), "协议仅支持 tcp 或 udp");
}

TEST(Firewall, CommentCleaning) {
  EXPECT_EQ(SanitizeComment(" web \"$(rm -rf /)\"; `id` | a&b <c> \\d 'e'\t\n"), "web rm -rf / id  ab c d e");
  EXPECT_EQ(SanitizeComment(std::string(100, 'x')), std::string(64, 'x'));
  std::string wide;
  for (int i = 0; i < 70; i++) wide += "端";
  auto cut = SanitizeComment(wide);
  EXPECT_EQ(cut.size(), 64u * 3);
}

TEST(Firewall, InstallChoice) {
  auto pick = [](std::string_view osRelease) {
    auto c = firewallInstallFor(osReleaseIDs(osRelease));
    return c ? c->backend + ": " + c->command : std::string("none");
  };
  EXPECT_EQ(pick("NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"),
            "firewalld: dnf install -y firewalld");
  EXPECT_EQ(pick("ID=ubuntu\nID_LIKE=debian\n"),
            "ufw: apt-get update && apt-get install -y --no-install-recommends ufw");
  EXPECT_EQ(pick("ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n"),
            "ufw: apt-get update && apt-get install -y --no-install-recommends ufw");
  EXPECT_EQ(pick("ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n"), "firewalld: zypper -n install firewalld");
  EXPECT_EQ(pick("ID=alpine\n"), "iptables: apk add --no-cache iptables");
  EXPECT_EQ(pick("ID=Debian\n"), "none");  // identifiers are compared as written
  EXPECT_EQ(pick("ID=nixos\n"), "none");
}

TEST(Firewall, ParsersOnCapturedListings) {
  auto cap = sections(fixture("firewalls.txt"));
  ASSERT_EQ(cap.size(), 7u);
  // ufw: one rule per port and protocol (the IPv6 copies dropped), comments after "#", "9999" without a
  // protocol left out.
  EXPECT_EQ(rulesText(parseUfwRules(cap["ufw status numbered"])),
            "{\"port\":22,\"port_end\":22,\"proto\":\"tcp\"}\n"
            "{\"port\":8000,\"port_end\":8100,\"proto\":\"tcp\",\"comment\":\"web range\"}\n"
            "{\"port\":53,\"port_end\":53,\"proto\":\"udp\"}\n"
            "{\"port\":80,\"port_end\":80,\"proto\":\"tcp\",\"comment\":\"http\"}\n");
  EXPECT_EQ(parseUfwBlockedIPs(cap["ufw status"]), (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));
  EXPECT_TRUE(parseUfwRules("Status: inactive\n").empty());

  auto permanent = parseFirewalldPorts(cap["firewall-cmd --permanent --list-ports"]);
  EXPECT_EQ(rulesText(permanent),
            "{\"port\":80,\"port_end\":80,\"proto\":\"tcp\"}\n"
            "{\"port\":1000,\"port_end\":2000,\"proto\":\"udp\"}\n");
  EXPECT_EQ(parseFirewalldPorts(cap["firewall-cmd --list-ports"]).size(), 2u);
  EXPECT_EQ(parseFirewalldPorts("80/sctp 70000/tcp 5-3/tcp abc 22/tcp").size(), 1u);
  EXPECT_EQ(parseFirewalldBlockedIPs(cap["firewall-cmd --permanent --list-rich-rules"]),
            (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));

  // iptables: a one-word comment comes bare, others quoted; multiport lists expand; DROP rules are no rules.
  EXPECT_EQ(rulesText(parseIptablesRules(cap["iptables -S INPUT"])),
            "{\"port\":80,\"port_end\":80,\"proto\":\"tcp\",\"comment\":\"web\"}\n"
            "{\"port\":443,\"port_end\":443,\"proto\":\"tcp\"}\n"
            "{\"port\":8000,\"port_end\":8100,\"proto\":\"tcp\"}\n"
            "{\"port\":1000,\"port_end\":2000,\"proto\":\"udp\",\"comment\":\"two words\"}\n");
  // Single addresses come back with their host prefix; a network is not a blocked address.
  EXPECT_EQ(parseIptablesBlockedIPs(cap["iptables -S INPUT"]),
            (std::vector<std::string>{"203.0.113.7", "192.0.2.1"}));
  EXPECT_EQ(parseIptablesBlockedIPs(cap["ip6tables -S INPUT"]), (std::vector<std::string>{"2001:db8::7"}));
  EXPECT_EQ(parseIptablesBlockedIPs("-A INPUT -s 1.2.3.4 -j DROP\n-A INPUT -s 1.2.3.4/128 -j DROP\n"
                                    "-A INPUT -s ::1/32 -j DROP\n-A INPUT -s 1.2.3.5/32 -j ACCEPT\n"),
            (std::vector<std::string>{"1.2.3.4"}));
}

// Blocking writes a command per tool; the address is validated before it reaches one.
TEST(Firewall, BlockCommandsPerTool) {
  struct Case {
    std::string tool, address, block, unblock;
  } cases[] = {
      {"ufw", "203.0.113.7", "ufw prepend deny from 203.0.113.7 to any",
       "ufw delete deny from 203.0.113.7 to any"},
      {"iptables", "2001:db8::7",
       "ip6tables -C INPUT -s 2001:db8::7 -j DROP 2>/dev/null || ip6tables -I INPUT -s 2001:db8::7 -j DROP",
       "ip6tables -D INPUT -s 2001:db8::7 -j DROP 2>/dev/null || true"},
      {"iptables", "::ffff:1.2.3.4",
       "iptables -C INPUT -s ::ffff:1.2.3.4 -j DROP 2>/dev/null || iptables -I INPUT -s ::ffff:1.2.3.4 -j "
       "DROP",
       "iptables -D INPUT -s ::ffff:1.2.3.4 -j DROP 2>/dev/null || true"},
      {"firewalld", "2001:db8::7",
       "firewall-cmd --permanent --query-rich-rule='rule family=\"ipv6\" source address=\"2001:db8::7\" "
       "reject' "
       "2>/dev/null || firewall-cmd --permanent --add-rich-rule='rule family=\"ipv6\" source "
       "address=\"2001:db8::7\" reject'; firewall-cmd --reload",
       "firewall-cmd --permanent --query-rich-rule='rule family=\"ipv6\" source address=\"2001:db8::7\" "
       "reject' "
       "2>/dev/null && firewall-cmd --permanent --remove-rich-rule='rule family=\"ipv6\" source "
       "address=\"2001:db8::7\" reject'; firewall-cmd --reload"},
  };
  for (const auto& c : cases) {
    auto b = makeBackend(c.tool);
    FakeRunner r;
    ASSERT_TRUE(b->Block(Context::background(), r, c.address));
    ASSERT_TRUE(b->Unblock(Context::background(), r, c.address));
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0], c.block);
    EXPECT_EQ(r.sent[1], c.unblock);
  }
  // A failed tool's own words are the error.
  auto ufw = makeBackend("ufw");
  FakeRunner r;
  r.answer = [](const std::string&) {
    return ssh::CommandResult{"ERROR: You need to be root to run this script", exitStatus(1)};
  };
  auto st = ufw->Allow(Context::background(), r, {{80, 80}, {90, 95}}, "tcp", "web");
  EXPECT_EQ(st.error().message(), "ERROR: You need to be root to run this script");
  EXPECT_EQ(r.sent,
            (std::vector<std::string>{"ufw allow 80/tcp comment 'web'"}));  // stops at the first failure
}

// iptables matches a rule to delete only with its comment: a rule opened with one is found in the listing.
TEST(Firewall, IptablesRemovesARuleWithItsComment) {
  auto ipt = makeBackend("iptables");
  FakeRunner r;
  r.answer = [](const std::string& cmd) {
    if (cmd == "iptables -S INPUT")
      return ssh::CommandResult{
          "-P INPUT ACCEPT\n"
          "-A INPUT -p tcp -m tcp --dport 9000:9010 -m comment --comment \"web id\" -j ACCEPT\n"
          "-A INPUT -p tcp -m tcp --dport 7000 -m comment --comment \"a$(id)\" -j ACCEPT",
          {}};
    if (cmd.find("--comment") != std::string::npos) return ssh::CommandResult{"", {}};
    return ssh::CommandResult{"iptables: Bad rule (does a matching rule exist in that chain?).",
                              exitStatus(1)};
  };
  ASSERT_TRUE(ipt->Remove(Context::background(), r, {9000, 9010}, "tcp"));
  EXPECT_EQ(r.sent.back(),
            "iptables -D INPUT -p tcp --dport 9000:9010 -m comment --comment 'web id' -j ACCEPT");
  // A comment this program could not have written is never put into a command.
  r.sent.clear();
  auto st = ipt->Remove(Context::background(), r, {7000, 7000}, "tcp");
  EXPECT_EQ(st.error().message(), "iptables: Bad rule (does a matching rule exist in that chain?).");
  EXPECT_EQ(r.sent.size(), 2u);  // the plain delete and the listing
}

// --- Docker

namespace docker = hostdeck::admin::docker;

TEST(DockerRules, ValidatorsTakeWhatTheyShouldAndNothingElse) {
  struct Case {
    const char* what;
    bool got, want;
  };
  std::string hex64(64, 'a');
  const Case cases[] = {
      {"6 hex digits", docker::ValidID("abc123"), true},
      {"5 hex digits", docker::ValidID("abc12"), false},
      {"64 hex digits", docker::ValidID(hex64), true},
      {"65 hex digits", docker::ValidID(hex64 + "a"), false},
      {"sha256 with 64", docker::ValidID("sha256:" + hex64), true},
      {"sha256 with 12", docker::ValidID("sha256:abcdefabcdef"), false},
      {"a name is no id", docker::ValidID("nginx"), false},
      {"id with a command", docker::ValidID("abcdef;reboot"), false},
      {"name", docker::ValidName("web-1.a_b"), true},
      {"name starting with a dot", docker::ValidName(".web"), false},
      {"name with a quote", docker::ValidName("we'b"), false},
      {"129-byte name", docker::ValidName(std::string(129, 'a')), false},
      {"image with registry and digest", docker::ValidImageRef("127.0.0.1:5000/a/b:1@sha256:ab"), true},
      {"image with a space", docker::ValidImageRef("nginx latest"), false},
      {"image with a substitution", docker::ValidImageRef("a$(id)"), false},
      {"image starting with a dash", docker::ValidImageRef("-v"), false},
      {"env", docker::ValidEnv("A_1=x y \"z\" $HOME"), true},
      {"env with a quote", docker::ValidEnv("A='x'"), false},
      {"env with a line break", docker::ValidEnv("A=x\ny"), false},
      {"env name starting with a digit", docker::ValidEnv("1A=x"), false},
      {"env of 4097 bytes", docker::ValidEnv("A=" + std::string(4095, 'x')), true},
      {"env of 4098 bytes", docker::ValidEnv("A=" + std::string(4096, 'x')), false},
      {"volume", docker::ValidVolume({"/srv/data", "/data", true}), true},
      {"volume with a tab", docker::ValidVolume({"/srv\tdata", "/data", false}), false},
      {"volume with a quote", docker::ValidVolume({"/srv", "/d'ata", false}), false},
      {"volume without a side", docker::ValidVolume({"", "/data", false}), false},
      {"restart on-failure:3", docker::ValidRestartPolicy("on-failure:3"), true},
      {"restart with 6 digits", docker::ValidRestartPolicy("on-failure:123456"), false},
      {"restart empty", docker::ValidRestartPolicy(""), true},
      {"restart sometimes", docker::ValidRestartPolicy("sometimes"), false},
      {"subnet /8", docker::ValidSubnet("10.0.0.0/8"), true},
      {"subnet /33", docker::ValidSubnet("10.0.0.0/33"), false},
      {"subnet 300.", docker::ValidSubnet("300.0.0.0/8"), false},
      {"port", docker::ValidPort({8080, 80, "", "127.0.0.1"}), true},
      {"host port 0", docker::ValidPort({0, 80, "", ""}), false},
      {"host port 65536", docker::ValidPort({65536, 80, "", ""}), false},
      {"proto sctp", docker::ValidPort({80, 80, "sctp", ""}), false},
      {"host_ip of three parts", docker::ValidPort({80, 80, "tcp", "10.0.1"}), false},
      {"host_ip with 256", docker::ValidPort({80, 80, "udp", "10.0.0.256"}), false},
      {"driver ipvlan", docker::ValidNetworkDriver("ipvlan"), false},
      {"driver macvlan", docker::ValidNetworkDriver("macvlan"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(docker::ValidateMirrorURL("https://mirror.example.com/x"), std::nullopt);
  for (const char* bad : {"ftp://m.example.com", "https://a b", "https://a'b", "https://a<b>", ""})
    EXPECT_EQ(docker::ValidateMirrorURL(bad), "无效的加速地址: " + quote(bad)) << bad;
}

TEST(DockerRules, RunCommandQuotesEachPieceInOrderAndRefusesInRuleOrder) {
  docker::CreateRequest req{"web",
                            "nginx:latest",
                            {{8080, 80, "", "127.0.0.1"}},
                            {"A=1"},
                            {{"/srv/www", "/usr/share/nginx/html", true}},
                            "always"};
  EXPECT_EQ(*docker::BuildRunCommand(req),
            "docker run -d --name 'web' -p '127.0.0.1:8080:80/tcp' -e 'A=1' -v "
            "'/srv/www:/usr/share/nginx/html:ro' --restart 'always' 'nginx:latest'");
  EXPECT_EQ(*docker::BuildRunCommand({"", "busybox", {{53, 53, "udp", ""}}, {}, {}, ""}),
            "docker run -d -p '53:53/udp' 'busybox'");

  // Hostile values never reach a command: each is refused with its rule's message, first rule first.
  struct Case {
    docker::CreateRequest req;
    std::string message;
  };
  const Case cases[] = {
      {{"x;reboot", "img';reboot;'", {}, {}, {}, "bogus"}, "无效的镜像名"},
      {{"x';reboot;'", "img", {}, {}, {}, "bogus"}, "无效的容器名"},
      {{"", "img", {}, {}, {}, "always;reboot"}, "无效的重启策略"},
      {{"", "img", {{80, 80, "tcp", "1.2.3.4';reboot'"}}, {}, {}, ""}, "无效的端口映射"},
      {{"", "img", {}, {"A=1", "B=';reboot;'"}, {}, ""}, "无效的环境变量: \"B=';reboot;'\""},
      {{"", "img", {}, {}, {{"/x", "/y';reboot;'", false}}, ""}, "无效的目录挂载"},
  };
  for (const auto& c : cases) {
    auto cmd = docker::BuildRunCommand(c.req);
    ASSERT_FALSE(cmd) << *cmd;
    EXPECT_EQ(cmd.error().message(), c.message);
    FakeRunner r;
    EXPECT_FALSE(docker::CreateContainer(Context::background(), r, c.req));
    EXPECT_TRUE(r.sent.empty()) << c.message;
  }

  EXPECT_EQ(*docker::CreateNetworkCommand("n1", "bridge", "10.0.0.0/8"),
            "docker network create --driver 'bridge' --subnet '10.0.0.0/8' 'n1'");
  EXPECT_EQ(*docker::CreateNetworkCommand("n1", "", ""), "docker network create 'n1'");
  EXPECT_EQ(docker::CreateNetworkCommand("n1", "ipvlan", "").error().message(), "无效的网络参数");
  EXPECT_EQ(*docker::PullCommand("127.0.0.1:5000/a/b:1"), "docker pull '127.0.0.1:5000/a/b:1'");
}

TEST(DockerParsers, CapturedListingsOfARealDaemon) {
  auto containers = docker::parseContainers(fixture("docker-ps.txt"));
  ASSERT_TRUE(containers) << containers.error().message();
  ASSERT_EQ(containers->size(), 2u);
  const auto& web = (*containers)[1];
  EXPECT_EQ(web.id, "b2541f594003");
  EXPECT_EQ(web.name, "web");  // "Names" is cut at its first comma
  EXPECT_EQ(web.state, "running");
  EXPECT_EQ(web.ports, "127.0.0.1:8080->80/tcp");
  EXPECT_EQ(web.created_at, "2026-12-17 07:42:14 +0000 UTC");

  auto images = docker::parseImages(fixture("docker-images.txt"));
  ASSERT_TRUE(images && images->size() == 1);
  EXPECT_EQ((*images)[0].toJSON().dump(),
            R"({"id":"e1b050837ad4","repository":"hostdeck/busybox","tag":"1","size":"1.98MB",)"
            R"("created_at":"2026-12-17 07:41:33 +0000 UTC"})");

  auto rows = docker::parseNetworkList(fixture("docker-network-ls.txt"));
  ASSERT_TRUE(rows && rows->size() == 4);
  auto nets = docker::parseNetworkInspect(fixture("docker-network-inspect.txt"));
  ASSERT_TRUE(nets) << nets.error().message();
  ASSERT_EQ(nets->size(), 4u);
  EXPECT_EQ((*nets)[0].toJSON().dump(),
            R"({"id":"4810b87c67fc7fe7be3d555665f5ea5934284c8c259be96f8ef25346cabc21bc","name":"bridge",)"
            R"("driver":"bridge","scope":"local","subnet":"172.17.0.0/16","containers":1})");
  EXPECT_EQ((*nets)[2].name, "hostdeck-net");
  EXPECT_EQ((*nets)[2].subnet, "10.77.0.0/24");
  EXPECT_FALSE((*nets)[1].toJSON().contains("subnet"));  // host: no IPAM config

  // One line that is not JSON (a warning the tool printed) fails the whole list.
  auto warned = docker::parseContainers("WARNING: something\n" + fixture("docker-ps.txt"));
  ASSERT_FALSE(warned);
  EXPECT_TRUE(warned.error().message().starts_with("解析容器行失败: ")) << warned.error().message();
  EXPECT_TRUE(docker::parseImages("").value().empty());
  EXPECT_TRUE(docker::parseImages("[1]").error().message().starts_with("解析镜像行失败: "));
  EXPECT_TRUE(docker::parseNetworkInspect("{").error().message().starts_with("解析网络输出失败: "));
}

TEST(DockerParsers, DaemonStatusWordsAndMirrors) {
  EXPECT_EQ(docker::parseServiceStatus(" * Docker is not running"), "stopped");
  EXPECT_EQ(docker::parseServiceStatus("status: started\ndocker is Running."), "running");
  EXPECT_EQ(docker::parseServiceStatus("docker: inactive"), "stopped");
  EXPECT_EQ(docker::parseServiceStatus("???"), "unknown");

  EXPECT_EQ(docker::parseMirrors(R"({"registry-mirrors": ["https://a"], "debug": true})").value(),
            std::vector<std::string>{"https://a"});
  EXPECT_TRUE(docker::parseMirrors("{}").value().empty());
  EXPECT_TRUE(docker::parseMirrors("").error().message().starts_with("daemon.json 解析失败: "));
  EXPECT_FALSE(docker::parseMirrors(R"({"registry-mirrors": "https://a"})"));
}

TEST(DockerParsers, PullOutputSplitsIntoLinesAcrossChunks) {
  std::vector<std::string> lines;
  auto emit = [&](std::string_view l) { lines.emplace_back(l); };
  docker::LineSplitter s;
  s.feed("a\rb", emit);
  s.feed("\nc", emit);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  s.finish(emit);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  lines.clear();
  s.feed("\r\n\n x: Downloading\r\n", emit);
  s.finish(emit);
  EXPECT_EQ(lines, (std::vector<std::string>{" x: Downloading"}));
}

TEST(DockerOperations, NetworkListWithoutValidIDsRunsNoInspect) {
  FakeRunner r;
  r.answer = [](const std::string&) {
    return ssh::CommandResult{R"({"ID":"x","Name":"odd","Driver":"bridge","Scope":"local"})", {}};
  };
  auto nets = docker::ListNetworks(Context::background(), r);
  ASSERT_TRUE(nets);
  EXPECT_TRUE(nets->empty());
  EXPECT_EQ(r.sent, std::vector<std::string>{docker::kListNetworksCommand});
}

TEST(DockerOperations, DaemonGoesThroughTheServiceManagerFound) {
  struct Case {
    std::string tool, statusOutput, want, actionCommand;
  };
  const Case cases[] = {
      {"systemctl", "inactive", "stopped", "systemctl restart docker"},
      {"service", " * Docker is running", "running", "service docker restart"},
      {"rc-service", " * status: stopped", "stopped", "rc-service docker restart"},
      {"", "", "unknown", ""},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.answer = [&](const std::string& cmd) {
      if (cmd.starts_with("command -v "))
        return cmd == "command -v " + c.tool ? ssh::CommandResult{"/usr/bin/" + c.tool + "\n", {}}
                                             : ssh::CommandResult{"", exitStatus(1)};
      return ssh::CommandResult{c.statusOutput, {}};
    };
    EXPECT_EQ(docker::DaemonStatus(Context::background(), r), c.want) << c.tool;
    r.sent.clear();
    auto st = docker::DaemonAction(Context::background(), r, "restart");
    if (c.tool.empty()) {
      EXPECT_EQ(st.error().message(), docker::kNoServiceManager);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(r.sent.back(), c.actionCommand);
    }
  }
  FakeRunner r;
  EXPECT_EQ(docker::DaemonAction(Context::background(), r, "reload").error().message(),
            "action 仅支持 start/stop/restart");
  EXPECT_TRUE(r.sent.empty());
}

TEST(DockerInstall, CommandFollowsTheDistribution) {
  const std::string repo = "https://repo.example";
  auto install = [&](const char* osRelease) {
    return docker::installCommandFor(osReleaseIDs(osRelease), repo);
  };
  EXPECT_TRUE(install("ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n")->starts_with("apt-get update && "));
  EXPECT_TRUE(install("ID=opensuse-leap\n")->starts_with("zypper -n install docker"));
  EXPECT_EQ(
      *install("ID=\"rocky\"\n"),
      "dnf config-manager --add-repo https://repo.example/linux/centos/docker-ce.repo && dnf install -y "
      "docker-ce docker-ce-cli containerd.io && systemctl enable --now docker");
  EXPECT_NE(install("ID=fedora\n")->find("/linux/fedora/docker-ce.repo"), std::string::npos);
  EXPECT_EQ(install("ID=plan9\n"), std::nullopt);
}
