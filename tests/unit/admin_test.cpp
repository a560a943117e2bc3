// Service, crontab and firewall rules, commands and parsers, without a server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "admin/crontab.h"
#include "admin/disks.h"
#include "admin/docker.h"
#include "admin/firewall.h"
#include "admin/services.h"
#include "base/strings.h"
#include "ssh/errors.h"
#include "support/paths.h"

using namespace hostdeck;
using namespace hostdeck::admin;

namespace {

// Records the commands sent and answers each with `answer`.
class FakeRunner : public ssh::CommandRunner {
 public:
  // With no answer set, a command gets empty output and a default status. The operations take that
  // status as success, so tests that only compare command text can leave this as it is.
  std::function<ssh::CommandResult(const std::string&)> answer = [](const std::string&) {
    return ssh::CommandResult{"", {}};
  };
  // Holds the commands in the order they were run, failed ones included. An empty list is how the
  // tests show that a refusal came before anything was run, and several tests clear it between two
  // steps to look at the second step alone.
  std::vector<std::string> sent;
  // The context and the timeout are ignored, so cancelling and running out of time cannot be
  // tested through this class.
  ssh::CommandResult RunCommand(const Context&, const std::string& command,
                                std::chrono::milliseconds) override {
    // Recorded before the answer is computed, so a command that gets an error back still shows up
    // in the list.
    sent.push_back(command);
    return answer(command);
  }
};

// Both parts of the error matter. The kind marks it as a command that ran and ended non-zero, and
// the text is itself compared: the crontab test expects "Process exited with status 127" when the
// tool printed nothing.
Error exitStatus(int code) {
  return Error("Process exited with status " + std::to_string(code), ssh::kKindExitStatus);
}

// A capture under tests/fixtures/admin, without the lines that say how it was made.
std::string fixture(const std::string& name) {
  // A missing file is not reported here. The stream stays empty, an empty string comes back, and
  // the test then fails on its first count or value, so a wrong fixture name looks like a parser
  // error.
  std::ifstream f(std::string(hostdeck::test::sourceDir()) + "/tests/fixtures/admin/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  // The notes end at the first blank line, and the two newlines are skipped with them: "made
  // so\n\nUNIT" gives "UNIT". A capture without notes must hold no blank line of its own, or its
  // beginning is cut off.
  auto start = all.find("\n\n");
  return start == std::string::npos ? all : all.substr(start + 2);
}

// The sections of a capture, each after its ">>command<<" line.
std::map<std::string, std::string> sections(const std::string& text) {
  // A map keeps its elements in place when others are inserted, so the pointer into it stays valid
  // while sections are added. Lines before the first marker have no section and are dropped.
  std::map<std::string, std::string> out;
  std::string* cur = nullptr;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(">>") && line.ends_with("<<")) {
      // Two characters go from each end, so ">>ufw status<<" gives the key "ufw status". The two
      // tests in the condition cannot overlap, which means at least four characters and no wrap in
      // the subtraction. A marker that comes twice continues its first section.
      cur = &out[line.substr(2, line.size() - 4)];
    } else if (cur != nullptr) {
      *cur += line + "\n";
    }
  }
  return out;
}

// One JSON object per line lets a single comparison cover the number of rules, their order and the
// fields left out, such as the comment of a rule that has none.
std::string rulesText(const std::vector<Rule>& rules) {
  std::string out;
  for (const auto& r : rules) out += r.toJSON().dump() + "\n";
  return out;
}

}  // namespace

// The last accepted sample, together with the bare ".service", shows that the rule looks at the
// characters and the suffix and asks for no minimum length in front of it.
TEST(Services, NameAndActionRules) {
  for (const char* ok :
       {"nginx.service", "getty@tty1.service", "systemd-journald.service", ".service", "a_b-c.d@e.service"})
    EXPECT_TRUE(validServiceName(ok)) << ok;
  // The samples fail for a missing suffix, white space, a slash, a character the shell acts on, or
  // a leading dash, which systemctl could read as an option. "nginx.service " shows that names are
  // not trimmed first.
  for (const char* bad :
       {"nginx", "my app.service", "a;b.service", "a/b.service", "a'b.service", "$(id).service",
        "`id`.service", "-x.service\n", "nginx.service ", "", "service", "--now.service", "-H.service"})
    EXPECT_FALSE(validServiceName(bad)) << bad;
  // Every name the rule lets through is safe bare in a command: none of the shell's special characters.
  EXPECT_TRUE(validServiceAction("restart"));
  // The word is a real systemctl verb but not an accepted action; the status is read with
  // serviceStatusCommand instead. "start; reboot" below shows that the whole string is compared,
  // not just its beginning.
  EXPECT_FALSE(validServiceAction("status"));
  EXPECT_FALSE(validServiceAction("mask"));
  EXPECT_FALSE(validServiceAction("start; reboot"));
}

TEST(Services, ListingAndEnabledBatches) {
  // Five lines give three units. The blank line and the one with three fields are skipped, leading
  // and repeated spaces do not matter, and four fields are enough because the description may be
  // missing.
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
  // The "enabled" field is still empty after parsing. The listing does not carry that state, and
  // enabledStates fills it in with further commands.
  EXPECT_EQ(units[2].toJSON().dump(),
            R"({"name":"nodesc.service","load":"not-found","active":"inactive","sub":"dead","enabled":"",)"
            R"("description":""})");

  // Names are asked about in groups of at most 50. 120 units make 50, 50 and 20; exactly 200 make
  // four full groups with no empty fifth one; no units at all must send no command.
  struct Case {
    size_t units;
    std::vector<size_t> batches;
  } cases[] = {{120, {50, 50, 20}}, {200, {50, 50, 50, 50}}, {1, {1}}, {0, {}}};
  for (const auto& c : cases) {
    std::vector<ServiceEntry> entries(c.units);
    // Only the name is set. The load field stays empty, and such a unit is still asked about,
    // since only "not-found" takes one out of the batches.
    for (size_t i = 0; i < c.units; i++) entries[i].name = "u" + std::to_string(i) + ".service";
    FakeRunner r;
    r.answer = [](const std::string& cmd) {
      // One line per name, the second batch cut short, the third failing.
      size_t names = std::count(cmd.begin(), cmd.end(), ' ') - 2;
      std::string out;
      for (size_t i = 0; i < names; i++) out += (i % 2 ? "disabled\n" : "enabled\n");
      return ssh::CommandResult{out, {}};
    };
    enabledStates(Context::background(), r, entries, std::chrono::seconds(1));
    ASSERT_EQ(r.sent.size(), c.batches.size()) << c.units;
    for (size_t b = 0; b < c.batches.size(); b++) {
      // Batch b must begin with unit b * 50, so the third one starts at u100. This checks that the
      // names are sent in the order of the entries and that each batch begins with a quoted name.
      EXPECT_TRUE(r.sent[b].starts_with("systemctl is-enabled -- 'u" + std::to_string(b * 50) + ".service'"));
      // The words "systemctl is-enabled --" and N names are separated by N + 2 spaces, and the
      // names hold none themselves. Taking 2 from the count of spaces therefore gives the number
      // of names.
      EXPECT_EQ(static_cast<size_t>(std::count(r.sent[b].begin(), r.sent[b].end(), ' ')) - 2, c.batches[b]);
    }
    // The made-up answers start again with "enabled" in each batch, so the expected value depends
    // on the position inside it. Unit 51 is second in its batch (51 % 50 = 1) and must be
    // "disabled".
    for (size_t i = 0; i < c.units; i++) EXPECT_EQ(entries[i].enabled, i % 50 % 2 ? "disabled" : "enabled");
  }

  // A short answer leaves the rest "unknown"; a failure that still answered every name is an answer (no unit
  // of the batch enabled), one that did not leaves its batch "unknown".
  std::vector<ServiceEntry> entries(110);
  // 110 names make batches starting at u0, u50 and u100. The answer below picks its case by the
  // name that opens the batch, searched with its quotes and leading space so that only the whole
  // word matches.
  for (size_t i = 0; i < entries.size(); i++) entries[i].name = "u" + std::to_string(i) + ".service";
  FakeRunner r;
  r.answer = [](const std::string& cmd) {
    if (cmd.find(" 'u50.service'") != std::string::npos) {
      std::string all;
      for (int i = 0; i < 50; i++) all += "disabled\n";
      // All 50 lines are there although the status is an error, so the answer counts as complete
      // and units 50 to 99 take their values from it.
      return ssh::CommandResult{all, exitStatus(1)};
    }
    if (cmd.find(" 'u100.service'") != std::string::npos)
      return ssh::CommandResult{"disabled", exitStatus(1)};
    // Two lines for fifty names, with success. The last line has no newline and must still count,
    // which gives entry 1 its "static".
    return ssh::CommandResult{"enabled\nstatic", {}};
  };
  enabledStates(Context::background(), r, entries, std::chrono::seconds(1));
  EXPECT_EQ(entries[0].enabled, "enabled");
  EXPECT_EQ(entries[1].enabled, "static");
  EXPECT_EQ(entries[2].enabled, "unknown");
  EXPECT_EQ(entries[50].enabled, "disabled");
  EXPECT_EQ(entries[99].enabled, "disabled");
  // The third batch did print "disabled" for this very unit, but it failed with one line for ten
  // names. Output that is both failed and short cannot be matched to names, so even its first line
  // is not used.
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
    // Writes one line per name: a command with N names has N + 2 spaces. Adding 2 to the index,
    // rather than subtracting it from the unsigned count, keeps the loop from running away should
    // a command hold fewer than two spaces.
    for (size_t i = 0; i + 2 < static_cast<size_t>(std::count(cmd.begin(), cmd.end(), ' ')); i++)
      out += "enabled\n";
    return ssh::CommandResult{out, {}};
  };
  enabledStates(Context::background(), r, units, std::chrono::seconds(1));
  for (const auto& cmd : r.sent) EXPECT_EQ(cmd.find("auditd.service"), std::string::npos);
  // This fails if the answers are matched to the full listing instead of the shortened list that
  // was asked about, since each unit left out would shift the ones behind it. Units left out end
  // as "unknown", not as the empty string they had after parsing.
  for (const auto& u : units) EXPECT_EQ(u.enabled, u.load == "not-found" ? "unknown" : "enabled") << u.name;
}

TEST(Services, CommandsQuoteTheNameAfterTheOptions) {
  // The "--" ends the options, so what follows is taken as a unit name. In the journalctl command
  // the name is the value of -u instead, and the line count comes after it.
  EXPECT_EQ(serviceActionCommand("restart", "getty@tty1.service"),
            "systemctl restart -- 'getty@tty1.service'");
  EXPECT_EQ(serviceStatusCommand("ssh.service"), "systemctl status --no-pager --lines=30 -- 'ssh.service'");
  EXPECT_EQ(serviceLogsCommand("ssh.service", 200), "journalctl --no-pager -u 'ssh.service' -n 200");
}

TEST(Crontab, LineRules) {
  // An empty refusal means the line is accepted; otherwise the text is the exact message expected.
  struct Case {
    std::string line;
    std::optional<std::string> refusal;
  } cases[] = {
      {"* * * * * echo hi", std::nullopt},
      {std::string(1024, 'a'), std::nullopt},
      {std::string(1025, 'a'), "任务内容过长（上限 1024 字符）"},
      {[] {
         std::string s;
         // The limit counts bytes. 342 characters of three bytes each are 1026 bytes and are
         // refused, although there are far fewer than 1024 characters.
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
  // Reading has three outcomes that callers must keep apart: no table yet (neither lines nor an
  // error), a table, possibly empty, and a failed read. The first also ends with a non-zero
  // status, so only the printed text tells it from a failure.
  auto none = parseCrontabRead("no crontab for opsuser\n", exitStatus(1));
  EXPECT_FALSE(none.lines);
  EXPECT_FALSE(none.error);
  auto empty = parseCrontabRead("", Status{});
  ASSERT_TRUE(empty.lines);
  EXPECT_TRUE(empty.lines->empty());
  // Comments and blank lines stay in the list because the edit and delete commands address a line
  // by its number. The final newline ends the last line and does not start another, so this text
  // gives four entries, the last one empty.
  auto lines = parseCrontabRead("\n# m h dom mon dow command\n0 1 * * * a\n\n", Status{});
  ASSERT_TRUE(lines.lines);
  EXPECT_EQ(*lines.lines, (std::vector<std::string>{"", "# m h dom mon dow command", "0 1 * * * a", ""}));
  auto noFinalNewline = parseCrontabRead("a\nb", Status{});
  EXPECT_EQ(noFinalNewline.lines->size(), 2u);
  // The tool's own words, trimmed, become the error. When it printed nothing, as in the next case,
  // the message of the exit status takes their place.
  auto failed = parseCrontabRead("  crontab: permission denied \n", exitStatus(1));
  EXPECT_EQ(failed.error, "crontab: permission denied");
  auto silent = parseCrontabRead("", exitStatus(127));
  EXPECT_EQ(silent.error, "Process exited with status 127");
}

// The edit commands run by a real shell against a stand-in `crontab` that keeps the table in a file and can
// be told to fail its read as a real one does (an I/O error, a locked spool): what was stored is never
// replaced by what a failed read left.
TEST(Crontab, CommandsEditTheTableAndNeverReplaceItAfterAFailedRead) {
  // mkdtemp writes the name it chose over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/hostdeck-crontab-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, store = dir + "/table";
  {
    // The inner block closes the stream before the script is made executable and run. That flushes
    // its text, and Linux refuses to execute a file that is still open for writing.
    std::ofstream f(dir + "/crontab");
    f << "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  -l) [ -n \"$CRONTAB_FAIL\" ] && { echo 'crontab: cannot open spool: I/O error' >&2; exit 1; }\n"
         "      [ -f \"$CRONTAB_STORE\" ] || { echo \"no crontab for $(id -un)\" >&2; exit 1; }\n"
         "      cat \"$CRONTAB_STORE\" ;;\n"
         "  -) cat > \"$CRONTAB_STORE\" ;;\n"
         "esac\n";
  }
  ::chmod((dir + "/crontab").c_str(), 0755);
  auto slurp = [&]() -> std::string {
    std::ifstream f(store);
    if (!f) return "<none>";
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  // Runs the command in a shell where the scratch directory comes first in PATH, so "crontab"
  // means the script above and not the machine's own. Quoting the command makes it one word for
  // the outer shell; without that, "$HOME" would be expanded one level too early. The result is a
  // wait status, of which only zero or non-zero is used.
  auto run = [&](const std::string& command, bool failRead) {
    std::string env =
        "PATH=" + dir + ":/usr/bin:/bin CRONTAB_STORE=" + store + (failRead ? " CRONTAB_FAIL=1" : "");
    return std::system((env + " sh -c " + shellQuote(command) + " 2>/dev/null").c_str());
  };
  const std::string table = "# jobs\n0 1 * * * backup\n\n5 * * * * rotate\n";
  // The "stored" flag says whether a table exists beforehand, "failRead" makes listing it fail,
  // and "after" is the full content expected. Adding with nothing stored must succeed although the
  // read exits with 1. The edited line holds a backslash followed by an n, which must arrive as
  // those two characters and not as a line break.
  struct Case {
    const char* what;
    std::string command;
    bool stored, failRead;
    bool ok;
    std::string after;
  } cases[] = {
      {"add", addCronLineCommand("0 2 * * * echo 'hi' \"$HOME\""), true, false, true,
       table + "0 2 * * * echo 'hi' \"$HOME\"\n"},
      {"add to none", addCronLineCommand("@reboot x"), false, false, true, "@reboot x\n"},
      {"edit", editCronLineCommand(2, R"(0 3 * * * echo "x" \n)"), true, false, true,
       "# jobs\n0 3 * * * echo \"x\" \\n\n\n5 * * * * rotate\n"},
      {"delete", deleteCronLineCommand(3), true, false, true, "# jobs\n0 1 * * * backup\n5 * * * * rotate\n"},
      {"add after a failed read", addCronLineCommand("@reboot x"), true, true, false, table},
      {"edit after a failed read", editCronLineCommand(2, "x"), true, true, false, table},
      {"delete after a failed read", deleteCronLineCommand(2), true, true, false, table},
  };
  for (const auto& c : cases) {
    // Each case starts from its own state. Without this, the table left by the case before would
    // make "add to none" find one.
    std::filesystem::remove(store);
    // The stream is a temporary, closed at the end of this statement, so the table is fully on
    // disk before the shell reads it.
    if (c.stored) std::ofstream(store) << table;
    int rc = run(c.command, c.failRead);
    EXPECT_EQ(rc == 0, c.ok) << c.what << ": " << c.command;
    EXPECT_EQ(slurp(), c.after) << c.what;
  }
  std::filesystem::remove_all(dir);
  // Inside a double-quoted awk string a backslash starts an escape and a quote ends the text, so
  // both get a backslash in front: the five characters a, \\, b, \" and c become seven.
  EXPECT_EQ(awkString(R"(a\b"c)"), R"(a\\b\"c)");
}

TEST(Firewall, PortSpecification) {
  // Turns either outcome into one string, the ranges separated by spaces or the message after
  // "error: ", so that one table can cover accepted and refused input.
  auto ranges = [](std::string_view typed) {
    auto r = ParsePortSpec(typed);
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (auto p : *r) out += (out.empty() ? "" : " ") + p.String();
    return out;
  };
  std::string many;
  // Builds 2,4,6 and so on up to 202. No two of these ports are equal or adjacent, so none can be
  // merged and all 101 remain, one above the limit. The comma at the end does no harm, as empty
  // parts are skipped.
  for (int i = 1; i <= 101; i++) many += std::to_string(i * 2) + ",";
  // The full-width comma separates like the plain one. Repeated, overlapping and adjoining ports
  // are joined: 80-90 and 91-95 become 80-95. Spaces may surround an entry but not stand inside
  // it. A number too long to convert is a format error, while 70000 converts and fails the range
  // rule. For a range, the message says which end was wrong.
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
  // The protocol is compared as written, so upper case is refused rather than converted.
  EXPECT_EQ(ValidateProto("TCP"), "协议仅支持 tcp 或 udp");
}

TEST(Firewall, CommentCleaning) {
  // Characters are removed, not replaced, and the spaces around them stay: taking the bar out of
  // \"id | ab\" leaves two spaces. White space at both ends is trimmed, while the slash and the
  // dash are kept.
  EXPECT_EQ(SanitizeComment(" web \"$(rm -rf /)\"; `id` | a&b <c> \\d 'e'\t\n"), "web rm -rf / id  ab c d e");
  EXPECT_EQ(SanitizeComment(std::string(100, 'x')), std::string(64, 'x'));
  std::string wide;
  // The limit of 64 counts characters, unlike the byte limit for crontab lines. 70 characters of
  // three bytes each are cut to 64, which is 192 bytes, and none is split in the middle.
  for (int i = 0; i < 70; i++) wide += "端";
  auto cut = SanitizeComment(wide);
  EXPECT_EQ(cut.size(), 64u * 3);
}

TEST(Firewall, InstallChoice) {
  // Gives \"backend: command\" for a distribution that is known and \"none\" otherwise. The
  // samples have their values with and without quotes, as os-release allows both.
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
  // Reading a key that does not exist adds an empty section to this map instead of failing. The
  // count has to be checked first, before the lookups below can add to it.
  ASSERT_EQ(cap.size(), 7u);
  // ufw: one rule per port and protocol (the IPv6 copies dropped), comments after "#", "9999" without a
  // protocol left out.
  EXPECT_EQ(rulesText(parseUfwRules(cap["ufw status numbered"])),
            "{\"port\":22,\"port_end\":22,\"proto\":\"tcp\"}\n"
            "{\"port\":8000,\"port_end\":8100,\"proto\":\"tcp\",\"comment\":\"web range\"}\n"
            "{\"port\":53,\"port_end\":53,\"proto\":\"udp\"}\n"
            "{\"port\":80,\"port_end\":80,\"proto\":\"tcp\",\"comment\":\"http\"}\n");
  EXPECT_EQ(parseUfwBlockedIPs(cap["ufw status"]), (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));
  // A firewall that is switched off prints no rules; this gives an empty list and not an error.
  EXPECT_TRUE(parseUfwRules("Status: inactive\n").empty());

  auto permanent = parseFirewalldPorts(cap["firewall-cmd --permanent --list-ports"]);
  EXPECT_EQ(rulesText(permanent),
            "{\"port\":80,\"port_end\":80,\"proto\":\"tcp\"}\n"
            "{\"port\":1000,\"port_end\":2000,\"proto\":\"udp\"}\n");
  EXPECT_EQ(parseFirewalldPorts(cap["firewall-cmd --list-ports"]).size(), 2u);
  // Only 22/tcp is left. The others fail for an unsupported protocol, a port above 65535, a range
  // that runs backwards and a missing protocol; a bad entry is skipped without losing the good one
  // after it.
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
  // Only the first line counts. /128 is no IPv4 prefix length, ::1/32 is a network and not a
  // single IPv6 address, and the last rule accepts instead of dropping.
  EXPECT_EQ(parseIptablesBlockedIPs("-A INPUT -s 1.2.3.4 -j DROP\n-A INPUT -s 1.2.3.4/128 -j DROP\n"
                                    "-A INPUT -s ::1/32 -j DROP\n-A INPUT -s 1.2.3.5/32 -j ACCEPT\n"),
            (std::vector<std::string>{"1.2.3.4"}));
}

// Blocking writes a command per tool; the address is validated before it reaches one.
TEST(Firewall, BlockCommandsPerTool) {
  // The iptables command first checks with -C, so blocking twice does not add a second rule, and
  // removing one that is absent still succeeds. An IPv4 address written in its IPv6-mapped form
  // goes to iptables, not ip6tables. For ufw the rule is prepended because the first match
  // decides, and an earlier allow rule would win.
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
    // The check and the change travel in one command line, so blocking and unblocking send exactly
    // one command each.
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
  // Two ranges are requested with a runner that fails every command. The error is the output of
  // the tool and not the exit status text, and 90-95 is not attempted after 80 has failed.
  auto st = ufw->Allow(Context::background(), r, {{80, 80}, {90, 95}}, "tcp", "web");
  EXPECT_EQ(st.error().message(), "ERROR: You need to be root to run this script");
  EXPECT_EQ(r.sent,
            (std::vector<std::string>{"ufw allow 80/tcp comment 'web'"}));  // stops at the first failure
}

// iptables matches a rule to delete only with its comment: a rule opened with one is found in the listing.
TEST(Firewall, IptablesRemovesARuleWithItsComment) {
  auto ipt = makeBackend("iptables");
  FakeRunner r;
  // Plays an iptables whose two rules both carry comments. The listing shows them, a command that
  // names a comment succeeds, and any other delete fails as if no rule matched.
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
  // Three steps lead here: the plain delete fails, the listing is searched for the port range and
  // protocol, and the delete is sent again with the comment found. The listing has it in double
  // quotes, the new command in single quotes.
  ASSERT_TRUE(ipt->Remove(Context::background(), r, {9000, 9010}, "tcp"));
  EXPECT_EQ(r.sent.back(),
            "iptables -D INPUT -p tcp --dport 9000:9010 -m comment --comment 'web id' -j ACCEPT");
  // A comment this program could not have written is never put into a command.
  r.sent.clear();
  // The listed comment holds \"$(id)\", characters that SanitizeComment would have removed. No
  // second delete is sent, and the caller gets the error of the first one.
  auto st = ipt->Remove(Context::background(), r, {7000, 7000}, "tcp");
  EXPECT_EQ(st.error().message(), "iptables: Bad rule (does a matching rule exist in that chain?).");
  EXPECT_EQ(r.sent.size(), 2u);  // the plain delete and the listing
}

// --- Docker

namespace docker = hostdeck::admin::docker;

TEST(DockerRules, ValidatorsTakeWhatTheyShouldAndNothingElse) {
  // The table sits on the edges of the rules. An id has 6 to 64 hex digits, but after \"sha256:\"
  // it needs all 64. An environment entry may be 4097 bytes with its name and equals sign: \"A=\"
  // plus 4095 passes, plus 4096 does not. Values may hold a dollar sign or double quotes but no
  // single quote, the character that would end the quoting used in the commands.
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

  // No value means the address is accepted. A refused one is repeated in the message in quoted
  // form, the empty address included.
  EXPECT_EQ(docker::ValidateMirrorURL("https://mirror.example.com/x"), std::nullopt);
  for (const char* bad : {"ftp://m.example.com", "https://a b", "https://a'b", "https://a<b>", ""})
    EXPECT_EQ(docker::ValidateMirrorURL(bad), "无效的加速地址: " + quote(bad)) << bad;
}

TEST(DockerRules, RunCommandQuotesEachPieceInOrderAndRefusesInRuleOrder) {
  // The fields are given by position: name, image, ports, environment, volumes and restart policy.
  // An empty protocol becomes /tcp in the command, the address goes in front of the host port, and
  // the true flag of the volume becomes \":ro\".
  docker::CreateRequest req{"web",
                            "nginx:latest",
                            {{8080, 80, "", "127.0.0.1"}},
                            {"A=1"},
                            {{"/srv/www", "/usr/share/nginx/html", true}},
                            "always"};
  EXPECT_EQ(*docker::BuildRunCommand(req),
            "docker run -d --name 'web' -p '127.0.0.1:8080:80/tcp' -e 'A=1' -v "
            "'/srv/www:/usr/share/nginx/html:ro' --restart 'always' 'nginx:latest'");
  // An empty name or restart policy leaves its option out altogether. Without a host address, the
  // port mapping starts with the host port.
  EXPECT_EQ(*docker::BuildRunCommand({"", "busybox", {{53, 53, "udp", ""}}, {}, {}, ""}),
            "docker run -d -p '53:53/udp' 'busybox'");

  // Hostile values never reach a command: each is refused with its rule's message, first rule first.
  struct Case {
    // Several rows break more than one rule, which fixes the order of the checks. The first has a
    // bad image, name and policy and must report the image; the second has a bad name and policy
    // and must report the name.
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
    // Creating the container goes through the same checks as building the command, so a refused
    // request fails before the runner is used.
    EXPECT_FALSE(docker::CreateContainer(Context::background(), r, c.req));
    EXPECT_TRUE(r.sent.empty()) << c.message;
  }

  // Driver and subnet come before the name, and an empty one leaves its option out, as the next
  // case shows.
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
  // A network without a subnet has no such key in its JSON at all, rather than an empty string.
  EXPECT_FALSE((*nets)[1].toJSON().contains("subnet"));  // host: no IPAM config

  // One line that is not JSON (a warning the tool printed) fails the whole list.
  auto warned = docker::parseContainers("WARNING: something\n" + fixture("docker-ps.txt"));
  ASSERT_FALSE(warned);
  EXPECT_TRUE(warned.error().message().starts_with("解析容器行失败: ")) << warned.error().message();
  // No output means no images and is not an error. By contrast, \"[1]\" is valid JSON but not an
  // object, and fails like a line that cannot be parsed.
  EXPECT_TRUE(docker::parseImages("").value().empty());
  EXPECT_TRUE(docker::parseImages("[1]").error().message().starts_with("解析镜像行失败: "));
  EXPECT_TRUE(docker::parseNetworkInspect("{").error().message().starts_with("解析网络输出失败: "));
}

TEST(DockerParsers, DaemonStatusWordsAndMirrors) {
  // \"not running\" contains \"running\", and \"inactive\" contains \"active\", so the words for a
  // stopped daemon have to be recognised before those for a running one. Letter case does not
  // matter.
  EXPECT_EQ(docker::parseServiceStatus(" * Docker is not running"), "stopped");
  EXPECT_EQ(docker::parseServiceStatus("status: started\ndocker is Running."), "running");
  EXPECT_EQ(docker::parseServiceStatus("docker: inactive"), "stopped");
  EXPECT_EQ(docker::parseServiceStatus("???"), "unknown");

  EXPECT_EQ(docker::parseMirrors(R"({"registry-mirrors": ["https://a"], "debug": true})").value(),
            std::vector<std::string>{"https://a"});
  // A configuration without the key means no mirrors are set. Empty text is not a configuration
  // and fails to parse, and a single string in place of the list fails as well.
  EXPECT_TRUE(docker::parseMirrors("{}").value().empty());
  EXPECT_TRUE(docker::parseMirrors("").error().message().starts_with("daemon.json 解析失败: "));
  EXPECT_FALSE(docker::parseMirrors(R"({"registry-mirrors": "https://a"})"));
}

TEST(DockerParsers, PullOutputSplitsIntoLinesAcrossChunks) {
  std::vector<std::string> lines;
  auto emit = [&](std::string_view l) { lines.emplace_back(l); };
  // Text is held back until a line end arrives. The first chunk gives \"a\" at the carriage return
  // and keeps \"b\", the second ends \"b\" and keeps \"c\", and only finish gives out \"c\", since
  // no line end followed it.
  docker::LineSplitter s;
  s.feed("a\rb", emit);
  s.feed("\nc", emit);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  s.finish(emit);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  lines.clear();
  // The same splitter is used again, so finish must have left nothing behind. Empty lines are
  // dropped, which also makes a carriage return plus newline count as one line end, while the
  // leading space of a line is kept.
  s.feed("\r\n\n x: Downloading\r\n", emit);
  s.finish(emit);
  EXPECT_EQ(lines, (std::vector<std::string>{" x: Downloading"}));
}

TEST(DockerOperations, NetworkListWithoutValidIDsRunsNoInspect) {
  FakeRunner r;
  // The id \"x\" is neither long enough nor hexadecimal, so no id is left to inspect. The outcome
  // is an empty list with success, not an error.
  r.answer = [](const std::string&) {
    return ssh::CommandResult{R"({"ID":"x","Name":"odd","Driver":"bridge","Scope":"local"})", {}};
  };
  auto nets = docker::ListNetworks(Context::background(), r);
  ASSERT_TRUE(nets);
  EXPECT_TRUE(nets->empty());
  EXPECT_EQ(r.sent, std::vector<std::string>{docker::kListNetworksCommand});
}

TEST(DockerOperations, DaemonGoesThroughTheServiceManagerFound) {
  // Each row is a host with one service manager, the last a host with none. The expected action
  // command shows that the argument order differs: systemctl takes the verb before the unit, the
  // other two after it.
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
    // Only the lookup of this row's tool succeeds, and other lookups fail with status 1. Whatever
    // is not a lookup gets the status text, including the action command, whose output is not
    // compared.
    r.answer = [&](const std::string& cmd) {
      if (cmd.starts_with("command -v "))
        return cmd == "command -v " + c.tool ? ssh::CommandResult{"/usr/bin/" + c.tool + "\n", {}}
                                             : ssh::CommandResult{"", exitStatus(1)};
      return ssh::CommandResult{c.statusOutput, {}};
    };
    EXPECT_EQ(docker::DaemonStatus(Context::background(), r), c.want) << c.tool;
    // Cleared so that the commands of the status query cannot be mistaken for those of the action.
    // The action is compared with the last entry because lookups may come before it.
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
  // The action word is checked before a service manager is looked for, so a bad one sends nothing,
  // not even a lookup.
  EXPECT_EQ(docker::DaemonAction(Context::background(), r, "reload").error().message(),
            "action 仅支持 start/stop/restart");
  EXPECT_TRUE(r.sent.empty());
}

TEST(DockerInstall, CommandFollowsTheDistribution) {
  const std::string repo = "https://repo.example";
  auto install = [&](const char* osRelease) {
    // The repository address is passed in, so the expected commands can be written out with a
    // made-up host. Rocky uses the centos path below it, Fedora has its own, and an unknown system
    // gives no command.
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

// --- Disks

namespace disks = hostdeck::admin::disks;

namespace {

// Throwing makes a missing device fail the test with its name instead of reading through a null
// pointer. The reference points into the given listing, so that listing must outlive it; do not
// pass a temporary.
const disks::Device& device(const disks::DiskStatus& s, const std::string& name) {
  const disks::Device* d = s.find(name);
  if (d == nullptr) throw std::runtime_error("no device " + name);
  return *d;
}

// The hand-made server listing, as root unless said otherwise.
disks::DiskStatus serverListing(const std::string& user = "root") {
  // Only the user name is replaced. The fixture says that sudo is not available, so any name other
  // than root stands for a user who may not change disks.
  auto s = disks::parseListing(fixture("disks-server.txt"));
  s.user = user;
  return s;
}

}  // namespace

TEST(DiskListing, CapturedGuestAndAHandMadeServer) {
  auto guest = disks::parseListing(fixture("disks-qemu-guest.txt"));
  EXPECT_EQ(guest.user, "root");
  EXPECT_TRUE(guest.can_sudo);
  ASSERT_TRUE(guest.devices);
  ASSERT_EQ(guest.devices->size(), 3u);
  const auto& vda = device(guest, "vda");
  // free_bytes is the space outside partitions, not the room left in the filesystem, which free_gb
  // gives. This disk has no partitions, so its full size is reported although ext4 is mounted on
  // it. Being mounted at / is what makes it protected and turns all three actions off.
  EXPECT_EQ(vda.toJSON().dump(),
            R"({"name":"vda","type":"disk","size_bytes":6442450944,"free_bytes":6442450944,"fstype":"ext4",)"
            R"("label":"root","uuid":"4b369fb8-7e00-422e-8c3c-7b4c3522a645","mount_point":"/",)"
            R"("total_gb":5.8203125,"used_gb":1.044921875,"free_gb":4.4599609375,"used_percent":19.0,)"
            R"("mountable":false,"formattable":false,"deletable":false,"protected":true,"in_fstab":false})");
  EXPECT_TRUE(device(guest, "vdb").formattable);
  EXPECT_EQ(device(guest, "vdb").free_bytes, 1073741824u);

  auto s = disks::parseListing(fixture("disks-server.txt"));
  EXPECT_EQ(s.toJSON()["format_tools"].dump(), R"({"ext4":true,"xfs":true,"btrfs":false})");
  EXPECT_FALSE(s.can_sudo);
  ASSERT_EQ(s.devices->size(), 14u);  // the line without NAME is skipped
  // The flags are compared one by one because they do not follow from each other: the blank sdb
  // can be formatted but not mounted, and sdd1 can also be deleted, being a partition.
  struct Case {
    const char* name;
    bool mountable, formattable, deletable, isProtected, inFstab;
  };
  const Case cases[] = {
      {"nvme0n1p1", false, false, false, true, true},    // /boot/efi
      {"nvme0n1p2", false, false, false, true, true},    // /boot
      {"nvme0n1p3", false, false, false, false, false},  // the volume group's member: in use though unmounted
      {"vg0-root", false, false, false, true, true},     // not a disk or partition: no actions
      {"vg0-swap", false, false, false, false, false},   // swap shows as mounted at [SWAP]
      {"sda1", true, false, false, false, false},        // a RAID member whose array is mounted
      {"md0", false, false, false, false, true},        {"sdb", false, true, false, false, false},  // blank
      {"sdc", true, true, false, false, true},  // fstab by UUID in other letter case
      {"sdd1", true, true, true, false, true},          {"loop0", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto& d = device(s, c.name);
    EXPECT_EQ(d.mountable, c.mountable) << c.name;
    EXPECT_EQ(d.formattable, c.formattable) << c.name;
    EXPECT_EQ(d.deletable, c.deletable) << c.name;
    EXPECT_EQ(d.isProtected, c.isProtected) << c.name;
    EXPECT_EQ(d.in_fstab, c.inFstab) << c.name;
  }
  const auto& nvme = device(s, "nvme0n1");
  EXPECT_EQ(nvme.part_table, "gpt");
  EXPECT_EQ(nvme.free_bytes, (2048u + 2736u) * 512u);  // before the first partition and after the last
  EXPECT_EQ(nvme.model, "Samsung SSD 970 EVO Plus 500GB");
  EXPECT_EQ(device(s, "md0").label, "backup\\x20data");  // as lsblk printed it
  EXPECT_DOUBLE_EQ(device(s, "md0").used_percent, 53);
  EXPECT_EQ(device(s, "sdb").free_bytes, 1000204886016u);
  // A 100 GB disk with one partition over its first half: that half free, the partition growable into it.
  const auto& sdd = device(s, "sdd");
  EXPECT_EQ(sdd.part_table, "dos");
  EXPECT_EQ(sdd.free_bytes, 50000000000u);
  const auto& sdd1 = device(s, "sdd1");
  EXPECT_EQ(sdd1.start_sector, 2048u);
  EXPECT_TRUE(sdd1.extendable);
  // This is 1048576 bytes less than the free space of the disk, which is 2048 sectors of 512
  // bytes. The gap before the partition counts as free on the disk, but a partition can only grow
  // into the space behind it.
  EXPECT_EQ(sdd1.max_extend_bytes, 49998951424u);
  EXPECT_FALSE(device(s, "nvme0n1p3").extendable);

  // Pieces that do not parse are left out; an empty listing has no devices at all.
  EXPECT_EQ(disks::parseSysBlock("odd|line\n|1|2\na|1|\n").size(), 1u);
  // The heading and a line with too few fields are both passed over, so nothing is left and no
  // error is raised.
  EXPECT_EQ(disks::parseDF("header\nbroken 1 2\n").size(), 0u);
  // The result is keyed by the bare name, without \"/dev/\", which is how the device listing names
  // its entries.
  EXPECT_EQ(disks::parsePTType("DEVNAME=/dev/sdx\nPTTYPE=gpt\n").at("sdx"), "gpt");
  // \"No devices were listed\" is null in the JSON and not an empty array, so a reader of it has
  // to handle both.
  EXPECT_EQ(disks::parseListing(">>USER<<\nnobody\n").toJSON()["devices"], nullptr);
}

TEST(DiskOperations, EveryGuardRefusesBeforeAnythingIsSent) {
  // The operations judge from a listing handed to them and not by asking the server, so these two
  // fixtures are enough to reach the guards without any command being answered.
  const auto root = serverListing();
  const auto guest = [] {
    auto g = disks::parseListing(fixture("disks-qemu-guest.txt"));
    return g;
  }();
  using Op = std::function<Status(ssh::CommandRunner&)>;
  const Context bg = Context::background();
  struct Case {
    const char* what;
    Op op;
    std::string message;
  };
  auto format = [&](std::string name, std::string fs, std::string mp = "") {
    // The returned function runs after this helper has ended, so the strings must be copied into
    // it. The listing and the context may be held by reference because they live as long as the
    // test.
    return [=, &root, &bg](ssh::CommandRunner& r) {
      return disks::Format(bg, r, root, {name, fs, mp, false});
    };
  };
  auto mount = [&](std::string name, std::string mp) {
    return [=, &root, &bg](ssh::CommandRunner& r) { return disks::Mount(bg, r, root, {name, mp, true}); };
  };
  auto create = [&](const disks::DiskStatus& l, disks::CreatePartitionRequest req) {
    // The listing is a parameter here, but it refers to an object of the test body, so capturing
    // it by reference stays valid after the helper returns.
    return [=, &l, &bg](ssh::CommandRunner& r) { return disks::CreatePartition(bg, r, l, req); };
  };
  auto resize = [&](std::string name, std::string mode, double gb) {
    return [=, &root, &bg](ssh::CommandRunner& r) {
      return disks::ResizePartition(bg, r, root, {name, mode, gb});
    };
  };
  auto remove = [&](std::string name) {
    return [=, &root, &bg](ssh::CommandRunner& r) { return disks::DeletePartition(bg, r, root, name); };
  };
  // The sizes count in units of 10^9 bytes. The disk sdd has 50 free, so a new partition of 60 is
  // refused. Its partition sdd1 already has 50, so growing it to 10 would shrink it and growing it
  // to 200 would pass the end of the disk.
  const Case cases[] = {
      {"format the mounted root", format("vg0-root", "ext4"), "设备 vg0-root 已挂载，不能格式化"},
      {"format the system disk",
       [&](ssh::CommandRunner& r) {
         return disks::Format(bg, r, guest, {"vda", "ext4", "", false});
       },
       "设备 vda 已挂载，不能格式化"},
      {"format swap in use", format("vg0-swap", "ext4"), "设备 vg0-swap 已挂载，不能格式化"},
      {"format a mounted partition", format("nvme0n1p1", "ext4"), "设备 nvme0n1p1 已挂载，不能格式化"},
      {"format a volume group's member", format("nvme0n1p3", "ext4"),
       "设备 nvme0n1p3 上存在 LVM、RAID 等设备，不能格式化"},
      {"format a RAID member", format("sda1", "ext4"), "设备 sda1 上存在 LVM、RAID 等设备，不能格式化"},
      {"format a disk with partitions", format("nvme0n1", "ext4"),
       "磁盘 nvme0n1 上存在分区或 LVM，不能整盘格式化"},
      {"format a device not listed", format("sdz", "ext4"), "设备不存在: sdz"},
      {"format with a tool missing", format("sdb", "btrfs"), "目标主机缺少 mkfs.btrfs"},
      {"format as zfs", format("sdb", "zfs"), "不支持的文件系统: \"zfs\""},
      {"format and mount at /boot", format("sdb", "ext4", "/boot"),
       "挂载点 /boot 是系统关键路径，不允许操作"},
      {"mount at a relative path", mount("sdc", "data"), "挂载点必须是绝对路径"},
      {"mount at a path with a space", mount("sdc", "/mnt/a b"), "挂载点不能包含空白或控制字符"},
      {"mount at a path of 4097 bytes", mount("sdc", "/" + std::string(4096, 'a')),
       "挂载点不能包含空白或控制字符"},
      {"mount at /boot", mount("sdc", "/boot"), "挂载点 /boot 是系统关键路径，不允许操作"},
      {"mount a volume group's member", mount("nvme0n1p3", "/mnt/x"), "设备 nvme0n1p3 未格式化或不可挂载"},
      {"mount a mounted array", mount("md0", "/mnt/x"), "设备 md0 已挂载"},
      {"unmount the root",
       [&](ssh::CommandRunner& r) {
         // The request names only the device. The mount point is taken from the listing, and the
         // refusal then names that path.
         return disks::Unmount(bg, r, root, {"vg0-root", ""});
       },
       "挂载点 / 是系统关键路径，禁止卸载"},
      {"unmount what is not mounted",
       [&](ssh::CommandRunner& r) {
         return disks::Unmount(bg, r, root, {"sdb", ""});
       },
       "设备 sdb 未挂载"},
      {"new table on a disk with partitions",
       [&](ssh::CommandRunner& r) {
         return disks::InitPartitionTable(bg, r, root, {"nvme0n1", "gpt"});
       },
       "磁盘 nvme0n1 上存在分区或 LVM，不能还原分区表"},
      {"new table on the system disk",
       [&](ssh::CommandRunner& r) {
         return disks::InitPartitionTable(bg, r, guest, {"vda", "gpt"});
       },
       "磁盘 vda 已挂载，不能还原分区表"},
      {"new table on a partition",
       [&](ssh::CommandRunner& r) {
         // The partition is in the listing, but only whole disks are looked up here, so the
         // message says that no such disk exists.
         return disks::InitPartitionTable(bg, r, root, {"sdd1", "gpt"});
       },
       "目标磁盘不存在: sdd1"},
      {"a table of another kind",
       [&](ssh::CommandRunner& r) {
         return disks::InitPartitionTable(bg, r, root, {"sdb", "hybrid"});
       },
       "不支持的分区表类型: \"hybrid\""},
      {"partition the system disk", create(guest, {"vda", 1, "", "", "", "", false}),
       "磁盘 vda 已挂载，禁止创建分区"},
      {"partition a disk with mounted partitions", create(root, {"nvme0n1", 1, "", "", "", "", false}),
       "磁盘 nvme0n1 上存在已挂载分区，禁止创建分区"},
      {"partition with another table", create(root, {"sdd", 1, "", "gpt", "", "", false}),
       "目标磁盘分区表为 dos，与请求不一致"},
      {"partition past the free space", create(root, {"sdd", 60, "", "", "", "", false}),
       "分区大小超过剩余空间 50.00 GB"},
      {"partition of no size", create(root, {"sdd", 0, "", "", "", "", false}), "分区大小必须大于 0"},
      {"mount a partition without a filesystem", create(root, {"sdd", 1, "", "", "", "/data2", false}),
       "创建后挂载时必须选择文件系统"},
      {"grow /boot/efi", resize("nvme0n1p1", "remaining", 0), "分区 nvme0n1p1 属于系统关键分区，禁止扩容"},
      {"grow a volume group's member", resize("nvme0n1p3", "remaining", 0),
       "分区 nvme0n1p3 的文件系统 \"LVM2_member\" 不支持在线扩容"},
      {"grow to a smaller size", resize("sdd1", "specified", 10), "扩容后大小必须大于当前分区大小 50.00 GB"},
      {"grow past the disk's end", resize("sdd1", "specified", 200),
       "扩容后大小超过可扩容上限，最多可扩容 50.00 GB"},
      {"grow in an unknown way", resize("sdd1", "double", 0), "扩容模式必须是 remaining 或 specified"},
      {"grow a disk", resize("sdb", "remaining", 0), "分区不存在: sdb"},
      {"delete a mounted partition", remove("nvme0n1p2"), "分区 nvme0n1p2 已挂载，不能删除"},
      {"delete a RAID member", remove("sda1"), "分区 sda1 上存在 LVM、RAID 等设备，不能删除"},
      {"delete beside mounted partitions", remove("nvme0n1p3"),
       "分区 nvme0n1p3 上存在 LVM、RAID 等设备，不能删除"},
      {"delete what is not a partition", remove("md0"), "分区不存在: md0"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    auto st = c.op(r);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
    // The message after the check is built only when it fails, and then the list has at least one
    // entry, so front is not called on an empty list.
    EXPECT_TRUE(r.sent.empty()) << c.what << ": sent " << r.sent.front();
  }

  // Without root or password-less sudo nothing changes, and nothing is sent.
  const auto user = serverListing("deploy");
  FakeRunner r;
  // Root could do both of these: sdb is blank and sdd1 is neither mounted nor in use. The missing
  // privilege is therefore the only thing that can refuse them.
  EXPECT_EQ(disks::Format(bg, r, user, {"sdb", "ext4", "", false}).error().message(),
            "当前用户无免密 sudo，无法执行磁盘操作");
  EXPECT_EQ(disks::DeletePartition(bg, r, user, "sdd1").error().message(),
            "当前用户无免密 sudo，无法执行磁盘操作");
  EXPECT_TRUE(r.sent.empty());
}

TEST(DiskOperations, CommandsQuoteEveryValueAndSayWhatTheyDo) {
  const Context bg = Context::background();
  auto root = serverListing();
  FakeRunner r;
  // A mount point the rules allow may still hold what a shell acts on: it stays one quoted word.
  ASSERT_TRUE(disks::Mount(bg, r, root, {"sdc", "/mnt/it's$(reboot)", true}));
  // A single quote inside the word is written by closing the quotes, adding an escaped quote and
  // opening them again, so \"$(reboot)\" stays plain text. The grep looks for the exact line
  // first, so mounting twice does not add a second entry to fstab. A failing daemon-reload is
  // ignored, which lets hosts without systemd pass.
  EXPECT_EQ(
      r.sent.back(),
      "mkdir -p '/mnt/it'\\''s$(reboot)' && mount '/dev/sdc' '/mnt/it'\\''s$(reboot)' && { grep -qF -- "
      "'UUID=d3c2b1a0-1234-4abc-9def-0123456789ab /mnt/it'\\''s$(reboot) ext4 defaults 0 2' /etc/fstab || "
      "printf '%s\\n' 'UUID=d3c2b1a0-1234-4abc-9def-0123456789ab /mnt/it'\\''s$(reboot) ext4 defaults 0 2' "
      ">> "
      "/etc/fstab; } && { systemctl daemon-reload 2>/dev/null || true; }");
  ASSERT_TRUE(disks::Unmount(bg, r, root, {"md0", ""}));
  // The fstab line may name the filesystem by mount point, device or UUID, so all three are
  // matched. The edit runs only after umount has succeeded. The grep exits with 1 when no line is
  // left, which must not stop the chain. Copying over the existing file, rather than moving the
  // new one in, keeps its owner and mode.
  EXPECT_EQ(
      r.sent.back(),
      "umount -- '/srv/backup' && tmp=$(mktemp) && { grep -vE "
      "'(^|[[:space:]])/srv/backup([[:space:]]|$)|^/dev/md0([[:space:]]|$)|"
      "^UUID=9f8e7d6c-5b4a-4321-8fed-cba987654321([[:space:]]|$)' /etc/fstab || true; } > \"$tmp\" && cp "
      "\"$tmp\" /etc/fstab && rm -f \"$tmp\" && { systemctl daemon-reload 2>/dev/null || true; }");
  ASSERT_TRUE(disks::DeletePartition(bg, r, root, "sdd1"));
  EXPECT_EQ(r.sent.back(),
            "printf 'd\\n1\\nw\\n' | fdisk '/dev/sdd' && { blockdev --rereadpt '/dev/sdd' || partx -u "
            "'/dev/sdd'; } "
            "&& sleep 1");
  ASSERT_TRUE(disks::ResizePartition(bg, r, root, {"sdd1", "remaining", 0}));
  EXPECT_TRUE(
      r.sent.back().starts_with("if command -v growpart >/dev/null 2>&1; then growpart '/dev/sdd' 1; "))
      << r.sent.back();
  // parted takes the last sector, counted from zero. 100 * 10^9 bytes are 195312500 sectors of 512
  // bytes, so the last is 195312499.
  EXPECT_NE(r.sent.back().find("parted -s '/dev/sdd' unit s resizepart 1 195312499s;"), std::string::npos);
  // Growing the partition does not change the filesystem inside it, so a second tool has to extend
  // that, here the one for ext4.
  EXPECT_NE(r.sent.back().find("resize2fs -f '/dev/sdd1'"), std::string::npos);
  // The number is read from the digits at the end, so the ones inside \"nvme0n1\" do not count. A
  // name without trailing digits and the number 0 fail with different messages.
  EXPECT_EQ(disks::partitionNumber("nvme0n1p3").value(), 3);
  EXPECT_EQ(disks::partitionNumber("sda").error().message(), "无法从设备名解析分区号: sda");
  EXPECT_EQ(disks::partitionNumber("sda0").error().message(), "无效分区号: sda0");

  // Through sudo for a password-less sudoer: the whole command as one word.
  auto sudoer = serverListing("deploy");
  sudoer.can_sudo = true;
  ASSERT_TRUE(disks::InitPartitionTable(bg, r, sudoer, {"sdb", "MBR"}));
  // sudo covers only the one program it starts, so the chain and its pipe go into a single shell
  // run as root; otherwise the parts after the first would run as the user. The quotes inside are
  // escaped once more for that extra shell. \"MBR\" is accepted in upper case and becomes fdisk's
  // \"o\", which makes a DOS table.
  EXPECT_EQ(
      r.sent.back(),
      "sudo -n sh -c 'wipefs --all --force '\\''/dev/sdb'\\'' && { blockdev --rereadpt '\\''/dev/sdb'\\'' || "
      "partx -u '\\''/dev/sdb'\\''; } && printf '\\''o\\nw\\n'\\'' | fdisk '\\''/dev/sdb'\\'' && { blockdev "
      "--rereadpt '\\''/dev/sdb'\\'' || partx -u '\\''/dev/sdb'\\''; } && sleep 1'");

  // A 10 GB partition asks fdisk for 9537 MiB (10^10 bytes rounded up to the MiB); the new one is found in
  // a second listing.
  FakeRunner creating;
  const std::string listing = fixture("disks-server.txt");
  creating.answer = [&](const std::string& cmd) {
    if (cmd != disks::kListScript) return ssh::CommandResult{"", {}};
    std::string after = listing;
    // The new line goes in just before the next section, which puts it at the end of the device
    // list. It names sdd as its parent, and it counts as the new partition because the earlier
    // listing does not have it.
    after.insert(
        after.find(">>PTTYPE<<"),
        "NAME=\"sdd2\" TYPE=\"part\" SIZE=\"10737418240\" FSTYPE=\"\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"\" "
        "PKNAME=\"sdd\" MODEL=\"\"\n");
    return ssh::CommandResult{after, {}};
  };
  ASSERT_TRUE(disks::CreatePartition(bg, creating, root, {"sdd", 10, "", "mbr", "", "", false}));
  // Two commands are all there is because the request names neither a filesystem nor a mount
  // point. The empty answers in the first one let fdisk choose the number and the first sector.
  // \"mbr\" matches the table that the listing calls \"dos\".
  ASSERT_EQ(creating.sent.size(), 2u);
  EXPECT_EQ(creating.sent[0],
            "printf 'n\\np\\n\\n\\n+9537M\\nw\\n' | fdisk '/dev/sdd' && { blockdev --rereadpt '/dev/sdd' || "
            "partx -u "
            "'/dev/sdd'; } && sleep 1");
  EXPECT_EQ(creating.sent[1], disks::kListScript);
  FakeRunner lost;  // the listing after fdisk shows nothing new
  lost.answer = [&](const std::string& cmd) {
    return ssh::CommandResult{cmd == disks::kListScript ? listing : "", {}};
  };
  // By this time the partition table has been changed, so the error must not read as if nothing
  // had happened. It says that the partition was created but not found.
  EXPECT_EQ(disks::CreatePartition(bg, lost, root, {"sdd", 10, "", "", "", "", false}).error().message(),
            "分区创建成功但未发现新分区，请手动刷新");

  EXPECT_EQ(disks::friendlyPartitionError("Re-reading the partition table failed.: Device or resource busy"),
            "内核无法重新读取分区表，通常是磁盘上仍有分区被挂载；请先卸载该磁盘所有分区后再操作");
  EXPECT_EQ(disks::friendlyResizeError("目标主机缺少 resize2fs，无法扩容文件系统"),
            "目标主机缺少文件系统扩容工具，分区已调整但文件系统未扩展");
}
