// Services, crontab, firewall, SSH login logs and bans through the API, on the throw-away test machine: real
// systemd, cron, ufw, firewalld, iptables, journald and rsyslog. Each test puts back what it changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "integration/app_fixture.h"
#include "support/machine.h"

using namespace hostdeck;
using namespace std::chrono_literals;

namespace {

// A TCP connection from `source` (one of this host's addresses) to the machine's `port` within two seconds.
bool reachable(const std::string& source, const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  to.sin_port = htons(port);
  bool ok = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

class AdminAPITest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = test::TestMachine::skipReason(); !why.empty()) GTEST_SKIP() << why;
    m_ = test::TestMachine::get();
    reqTimeout_ = 150s;  // installs and firewall starts on a machine that may be busy with the rest of the run
    start(true);
    root_ = addServer("machine-root", m_->rootCredential());
    user_ = addServer("machine-user", m_->userCredential("opsuser"));
  }
  std::string path(int64_t id, const std::string& rest) {
    return "/api/servers/" + std::to_string(id) + "/" + rest;
  }
  // Runs a command in the guest as root; fails the test when it does.
  std::string guest(const std::string& cmd) {
    auto [code, out] = m_->root(cmd);
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
  }

  const test::TestMachine* m_ = nullptr;
  int64_t root_ = 0, user_ = 0;
};

}  // namespace

TEST_F(AdminAPITest, ServicesListStatusLogsAndActions) {
  auto list = req("GET", path(root_, "services"));
  ASSERT_EQ(list.status, 200) << list.body;
  bool sawSSH = false;
  auto services = json(list)["services"];
  for (const auto& s : services) {
    if (s["name"] == "ssh.service") {
      sawSSH = true;
      EXPECT_EQ(s["active"], "active");
      EXPECT_EQ(s["enabled"], "enabled");
      EXPECT_EQ(s["load"], "loaded");
      EXPECT_FALSE(s["description"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(sawSSH);

  auto status = req("GET", path(root_, "services/cron.service/status"));
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(json(status)["status"].get<std::string>().find("Active: active"), std::string::npos);
  auto logs = req("GET", path(root_, "services/ssh.service/logs?tail=5"));
  ASSERT_EQ(logs.status, 200);
  EXPECT_EQ(json(logs)["name"], "ssh.service");

  // Stopped, its status still answers (systemctl exits 3 then); started again.
  auto stop = req("POST", path(root_, "services/cron.service/action"), R"({"action":"stop"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(json(stop), Json::parse(R"({"ok":true,"name":"cron.service","action":"stop"})"));
  EXPECT_EQ(m_->root("systemctl is-active cron").second, "inactive");
  auto stopped = req("GET", path(root_, "services/cron.service/status"));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_NE(json(stopped)["status"].get<std::string>().find("inactive"), std::string::npos);
  ASSERT_EQ(req("POST", path(root_, "services/cron.service/action"), R"({"action":"restart"})").status, 200);
  EXPECT_EQ(m_->root("systemctl is-active cron").second, "active");

  // Without root, systemd refuses and its words come back: also for a user who could use sudo, since
  // nothing is escalated.
  const int64_t sudoer = addServer("machine-sudoer", m_->userCredential("opsadmin"));
  for (int64_t id : {user_, sudoer}) {
    auto refused = req("POST", path(id, "services/cron.service/action"), R"({"action":"restart"})");
    EXPECT_EQ(refused.status, 502) << id;
    std::string why = json(refused)["error"];
    EXPECT_TRUE(why.starts_with("服务操作失败: ")) << why;
    EXPECT_GT(why.size(), std::string("服务操作失败: ").size());
  }
  EXPECT_EQ(m_->root("systemctl is-active cron").second, "active");
  auto missing = req("GET", path(root_, "services/no-such-unit.service/status"));
  EXPECT_EQ(missing.status, 200);  // systemctl explains that the unit could not be found
}

TEST_F(AdminAPITest, ServiceInputIsRefusedBeforeAnyCommand) {
  guest("rm -f /tmp/pwned");
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "services/cron%3Btouch%20pwned.service/action", R"({"action":"stop"})", 400,
       "invalid service name"},
      // A slash splits the path: no such route.
      {"POST", "services/x%2F..%2Fcron.service/action", R"({"action":"stop"})", 404, "not found"},
      {"POST", "services/%24(touch%20pwned).service/action", R"({"action":"stop"})", 400,
       "invalid service name"},
      {"POST", "services/%60touch%20x%60.service/action", R"({"action":"stop"})", 400,
       "invalid service name"},
      {"GET", "services/a'b.service/status", "", 400, "invalid service name"},
      {"GET", "services/cron/logs", "", 400, "invalid service name"},
      {"POST", "services/cron.service/action", R"({"action":"stop; touch /tmp/pwned"})", 400,
       "action 仅支持 start/stop/restart/reload/enable/disable"},
      {"POST", "services/cron.service/action", R"({"action":"mask"})", 400,
       "action 仅支持 start/stop/restart/reload/enable/disable"},
      {"POST", "services/cron.service/action", "{", 400, "invalid JSON"},
      {"GET", "services/cron.service/logs?tail=0", "", 400, "tail 必须在 1-1000 之间"},
      {"GET", "services/cron.service/logs?tail=1001", "", 400, "tail 必须在 1-1000 之间"},
      {"GET", "services/cron.service/logs?tail=5%3Bid", "", 400, "tail 必须在 1-1000 之间"},
      {"GET", "services/cron.service/action", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, path(root_, c.target), c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json(r)["error"], c.error) << c.target;
  }
  EXPECT_EQ(req("GET", "/api/servers/999/services").status, 400);
  EXPECT_EQ(m_->root("ls /tmp/pwned /root/pwned 2>/dev/null | wc -l").second, "0");
  EXPECT_EQ(m_->root("systemctl is-active cron").second, "active");
}

TEST_F(AdminAPITest, CrontabLinesKeepTheirTextAndNumbers) {
  // opsuser has no crontab: null; the first line added creates it.
  m_->root("crontab -r -u opsuser");
  guest("rm -f /tmp/pwn1 /tmp/pwn2 /tmp/pwn3");
  auto none = req("GET", path(user_, "crontab"));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(json(none)["lines"].is_null());
  EXPECT_EQ(json(req("DELETE", path(user_, "crontab/1")))["error"], "行号超出范围（1-0）");

  // Hostile text is stored as typed and never run by the shell that stores it.
  const std::vector<std::string> hostile = {
      "* * * * * echo '$(touch /tmp/pwn1)' # it's",
      "0 1 * * * echo \"`touch /tmp/pwn2`\" ; $(touch /tmp/pwn3) \\n %",
      "* * * * * -r --help",
  };
  for (const auto& line : hostile) {
    auto add = req("POST", path(user_, "crontab"), encodeJSON(Json{{"line", line}}));
    ASSERT_EQ(add.status, 200) << line << " " << add.body;
  }
  auto stored = m_->root("crontab -l -u opsuser").second;
  EXPECT_EQ(stored, hostile[0] + "\n" + hostile[1] + "\n" + hostile[2]);
  EXPECT_EQ(json(req("GET", path(user_, "crontab")))["lines"], Json(hostile));
  EXPECT_EQ(m_->root("ls /tmp/pwn1 /tmp/pwn2 /tmp/pwn3 2>/dev/null | wc -l").second, "0");
  // A line that is an option of crontab is text for it: cron refuses it as a schedule, the crontab stays.
  auto dash = req("POST", path(user_, "crontab"), R"({"line":"-r"})");
  EXPECT_EQ(dash.status, 502);
  EXPECT_NE(json(dash)["error"].get<std::string>().find("bad minute"), std::string::npos) << dash.body;
  EXPECT_EQ(json(req("GET", path(user_, "crontab")))["lines"].size(), hostile.size());

  // Edit keeps double quotes and backslashes; a single quote is refused for an edit.
  const std::string edited = R"(30 2 * * * printf "%s\n" "a\b" > /dev/null)";
  ASSERT_EQ(req("PUT", path(user_, "crontab/2"), encodeJSON(Json{{"line", edited}})).status, 200);
  EXPECT_EQ(json(req("GET", path(user_, "crontab")))["lines"][1], edited);
  auto quote = req("PUT", path(user_, "crontab/1"), R"({"line":"* * * * * echo 'x'"})");
  EXPECT_EQ(quote.status, 400);
  EXPECT_EQ(json(quote)["error"], "修改的任务内容不能包含单引号");
  struct Case {
    std::string method, target, body, error;
  } refusals[] = {
      {"PUT", "crontab/4", R"({"line":"* * * * * true"})", "行号超出范围（1-3）"},
      {"PUT", "crontab/0", R"({"line":"* * * * * true"})", "invalid line index"},
      {"DELETE", "crontab/x", "", "invalid line index"},
      {"POST", "crontab", R"({"line":"  "})", "任务内容不能为空"},
      {"POST", "crontab", R"({"line":"* * * * * a\nb"})", "任务内容不能包含换行"},
      {"POST", "crontab", encodeJSON(Json{{"line", std::string(1025, 'a')}}),
       "任务内容过长（上限 1024 字符）"},
      {"POST", "crontab", R"({"line":5})", "invalid JSON"},
  };
  for (const auto& c : refusals) {
    auto r = req(c.method, path(user_, c.target), c.body);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(json(r)["error"], c.error) << c.target;
  }
  ASSERT_EQ(req("DELETE", path(user_, "crontab/1")).status, 200);
  EXPECT_EQ(json(req("GET", path(user_, "crontab")))["lines"], Json({edited, hostile[2]}));

  // A blank first line and a blank last line keep their numbers.
  guest("printf '\\n0 1 * * * a\\n\\n' | crontab -u opsuser -");
  EXPECT_EQ(json(req("GET", path(user_, "crontab")))["lines"], Json({"", "0 1 * * * a", ""}));
  ASSERT_EQ(req("DELETE", path(user_, "crontab/3")).status, 200);
  EXPECT_EQ(json(req("GET", path(user_, "crontab")))["lines"], Json({"", "0 1 * * * a"}));
  m_->root("crontab -r -u opsuser");
}

namespace {

// Which firewall the machine shows: the other tools are moved aside for the test (`command -v` finds a file
// that is merely not executable). Only what the test added is taken out again: flushing INPUT behind ufw's
// back would leave an enabled ufw without its jumps, and a policy that drops everything.
class FirewallKind {
 public:
  // The iptables rules the test adds to drop what is not allowed, and their removal.
  static constexpr const char* kOwnRules =
      "iptables -A INPUT -i lo -j ACCEPT && iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j "
      "ACCEPT && "
      "iptables -A INPUT -p tcp --dport 22 -j ACCEPT && iptables -P INPUT DROP";
  static constexpr const char* kOwnRulesDelete =
      "iptables -D INPUT -i lo -j ACCEPT 2>/dev/null; "
      "iptables -D INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT 2>/dev/null; "
      "iptables -D INPUT -p tcp --dport 22 -j ACCEPT 2>/dev/null; ";

  FirewallKind(const test::TestMachine& m, const std::string& kind) : m_(m) {
    m_.root("ufw --force disable >/dev/null; systemctl stop firewalld; iptables -P INPUT ACCEPT");
    if (kind != "ufw") m_.root("mv /usr/sbin/ufw /usr/sbin/ufw.off");
    if (kind == "iptables") m_.root("mv /usr/bin/firewall-cmd /usr/bin/firewall-cmd.off");
  }
  ~FirewallKind() {
    m_.root(std::string(
                "for f in /usr/sbin/ufw /usr/bin/firewall-cmd; do if [ -e $f.off ]; then mv $f.off $f; fi; "
                "done; ufw --force disable >/dev/null; ufw delete allow 22/tcp >/dev/null; "
                "systemctl stop firewalld; iptables -P INPUT ACCEPT; ") +
            kOwnRulesDelete + "pkill -f 'busybox httpd -p 8080'; true");
  }

 private:
  const test::TestMachine& m_;
};

}  // namespace

// Each firewall in turn: a port a listener answers on is closed, opened through the API, reachable from this
// host, and closed again; an address is banned (refused while the test's own address still gets in), listed,
// and unbanned.
TEST_F(AdminAPITest, EachFirewallOpensPortsAndBansAddresses) {
  const std::string host = m_->host;
  const std::string self = m_->clientAddresses.at(0), other = m_->clientAddresses.at(1);
  for (const std::string kind : {"ufw", "firewalld", "iptables"}) {
    SCOPED_TRACE(kind);
    FirewallKind only(*m_, kind);
    guest("mkdir -p /tmp/www && (busybox httpd -p 8080 -h /tmp/www &) && sleep 0.3");
    // Each tool's own way of refusing what it does not allow, with SSH kept open.
    if (kind == "ufw") {
      guest("ufw allow 22/tcp >/dev/null && ufw --force enable >/dev/null");
    } else if (kind == "firewalld") {
      auto start = req("POST", path(root_, "firewall/start"));
      ASSERT_EQ(start.status, 200) << start.body;
      // systemd reports firewalld started a moment before its rules are in place.
      guest("for i in $(seq 50); do firewall-cmd --state >/dev/null 2>&1 && break; sleep 0.2; done; sleep 1");
    } else {
      guest(FirewallKind::kOwnRules);
    }
    EXPECT_FALSE(reachable(self, host, 8080));

    auto open = req("POST", path(root_, "firewall"),
                    R"J({"ports":"8080, 9000-9010","proto":"tcp","comment":"web; $(id)"})J");
    ASSERT_EQ(open.status, 200) << open.body;
    auto fw = req("GET", path(root_, "firewall/rules"));
    ASSERT_EQ(fw.status, 200) << fw.body;
    EXPECT_EQ(json(fw)["backend"], kind);
    EXPECT_EQ(json(fw)["status"], kind == "firewalld" ? "running" : kind == "ufw" ? "active" : "inactive");
    bool sawPort = false, sawRange = false;
    auto rules = json(fw)["rules"];
    for (const auto& r : rules) {
      if (r["port"] == 8080 && r["proto"] == "tcp") {
        sawPort = true;
        if (kind != "firewalld") {
          EXPECT_EQ(r.value("comment", ""), "web id");  // firewalld keeps no comments
        }
      }
      if (r["port"] == 9000 && r.value("port_end", 0) == 9010) sawRange = true;
    }
    EXPECT_TRUE(sawPort) << fw.body;
    EXPECT_TRUE(sawRange) << fw.body;
    EXPECT_TRUE(reachable(self, host, 8080));

    // A ban holds even on the port SSH is allowed through.
    ASSERT_TRUE(reachable(other, host, 22));
    auto ban = req("POST", path(root_, "monitor/ssh-login-logs/ban"), encodeJSON(Json{{"ip", other}}));
    ASSERT_EQ(ban.status, 200) << ban.body;
    ASSERT_EQ(req("POST", path(root_, "monitor/ssh-login-logs/ban"), encodeJSON(Json{{"ip", other}})).status,
              200);
    EXPECT_FALSE(reachable(other, host, 22));
    EXPECT_TRUE(reachable(self, host, 22));
    EXPECT_EQ(json(req("GET", path(root_, "monitor/ssh-login-logs/banned")))["ips"], Json({other}));
    ASSERT_EQ(
        req("POST", path(root_, "monitor/ssh-login-logs/unban"), encodeJSON(Json{{"ip", other}})).status,
        200);
    EXPECT_TRUE(reachable(other, host, 22));
    EXPECT_EQ(json(req("GET", path(root_, "monitor/ssh-login-logs/banned")))["ips"], Json::array());
    // Unbanning an address that is not banned is no error for iptables and firewalld.
    if (kind != "ufw") {
      EXPECT_EQ(req("POST", path(root_, "monitor/ssh-login-logs/unban"), R"({"ip":"203.0.113.9"})").status,
                200);
    }

    auto del = req("DELETE", path(root_, "firewall/rules/8080/tcp"));
    ASSERT_EQ(del.status, 200) << del.body;
    ASSERT_EQ(req("DELETE", path(root_, "firewall/rules/9000-9010/tcp")).status, 200);
    EXPECT_FALSE(reachable(self, host, 8080));
    if (kind == "firewalld") {
      ASSERT_EQ(req("POST", path(root_, "firewall/stop")).status, 200);
      auto stopped = json(req("GET", path(root_, "firewall")));
      EXPECT_EQ(stopped["status"], "not running");
      EXPECT_EQ(stopped["rules"], Json::array());
    }
  }
}

TEST_F(AdminAPITest, FirewallInputIsRefusedBeforeAnyCommand) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "firewall", R"({"ports":"80;reboot","proto":"tcp"})", 400, "端口格式无效: \"80;reboot\""},
      {"POST", "firewall", R"J({"ports":"$(reboot)","proto":"tcp"})J", 400, "端口格式无效: \"$(reboot)\""},
      {"POST", "firewall", R"({"ports":"","port":0,"proto":"tcp"})", 400, "请输入端口或端口范围"},
      {"POST", "firewall", R"({"port":70000,"proto":"tcp"})", 400, "端口必须在 1-65535 之间"},
      {"POST", "firewall", R"({"port":80,"proto":"TCP"})", 400, "协议仅支持 tcp 或 udp"},
      {"POST", "firewall", R"({"port":80,"proto":"tcp;reboot"})", 400, "协议仅支持 tcp 或 udp"},
      {"DELETE", "firewall/rules/80,443/tcp", "", 400, "端口或范围格式无效"},
      {"DELETE", "firewall/rules/80,81/udp%0Areboot", "", 400, "协议仅支持 tcp 或 udp"},
      {"DELETE", "firewall/rules/-1/tcp", "", 400, "端口或范围格式无效"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"1.2.3.4/24"})", 400, "invalid ip"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"1.2.3.4; reboot"})", 400, "invalid ip"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"-j ACCEPT"})", 400, "invalid ip"},
      {"POST", "monitor/ssh-login-logs/unban", R"J({"ip":"$(reboot)"})J", 400, "invalid ip"},
      {"GET", "firewall/start", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, path(root_, c.target), c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.target << " " << c.body;
  }
  // Without root only firewall-cmd is on the path (ufw and iptables live in /usr/sbin): it is what is seen,
  // and changing it is refused in firewall-cmd's words.
  auto userView = req("GET", path(user_, "firewall"));
  EXPECT_EQ(userView.status, 200) << userView.body;
  EXPECT_EQ(json(userView)["backend"], "firewalld");
  auto userOpen = req("POST", path(user_, "firewall"), R"({"port":8080,"proto":"tcp"})");
  EXPECT_EQ(userOpen.status, 502);
  EXPECT_TRUE(json(userOpen)["error"].get<std::string>().starts_with("放行端口失败: ")) << userOpen.body;
}

TEST_F(AdminAPITest, InstallsFromTheDistributionsPackages) {
  // ufw removed, then installed on request; iftop likewise for the connections view.
  // A maintained server has its package lists; the iftop install (unlike the firewall's) does not fetch them.
  guest(
      "apt-get remove -y -qq ufw >/dev/null 2>&1; apt-get remove -y -qq iftop >/dev/null 2>&1; apt-get "
      "update -qq");
  auto fw = req("POST", path(root_, "firewall/install"));
  EXPECT_EQ(fw.status, 200) << fw.body;
  EXPECT_EQ(json(fw), Json::parse(R"({"backend":"ufw","installed":true})"));
  EXPECT_EQ(m_->root("command -v ufw").first, 0);
  auto net = req("POST", path(root_, "monitor/install-net-tool"));
  EXPECT_EQ(net.status, 200) << net.body;
  EXPECT_EQ(m_->root("command -v iftop").first, 0);
  // Without root apt refuses, and says so.
  auto refused = req("POST", path(user_, "firewall/install"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(json(refused)["error"].get<std::string>().starts_with("防火墙安装失败: ")) << refused.body;
  m_->root("apt-get remove -y -qq iftop >/dev/null 2>&1");
}

// Logins made by this test, read back from the journal, from auth.log and from a rotated archive.
TEST_F(AdminAPITest, LoginRecordsFromEverySource) {
  const std::string self = m_->clientAddresses.at(0);
  const std::string marker = "ghost" + std::to_string(::getpid());
  // A failed password for an unknown user, and an accepted login, both by real sshd.
  auto failed = test::runCommand({"sshpass", "-p", "wrong", "ssh", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "-o",
                                  "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=5",
                                  marker + "@" + m_->host, "true"});
  EXPECT_NE(failed.exitCode, 0);
  ASSERT_EQ(req("POST", path(user_, "run-command"), R"({"command":"true"})").status, 200);
  // rsyslog writes asynchronously.
  for (int i = 0; i < 50 && m_->root("grep -c " + marker + " /var/log/auth.log").second == "0"; i++)
    std::this_thread::sleep_for(100ms);

  auto page = req("GET", path(root_, "monitor/ssh-login-logs?force=1&page_size=200"));
  ASSERT_EQ(page.status, 200) << page.body;
  auto j = json(page);
  EXPECT_EQ(j["source"], "journalctl+auth.log");
  EXPECT_FALSE(j.contains("error")) << page.body;
  int ghosts = 0;
  bool opsuser = false;
  for (const auto& l : j["logs"]) {
    if (l["user"] == marker) {
      ghosts++;
      EXPECT_FALSE(l["success"].get<bool>());
      EXPECT_EQ(l["ip"], self);
    }
    if (l["user"] == "opsuser" && l["success"].get<bool>()) opsuser = true;
  }
  EXPECT_EQ(ghosts, 2) << page.body;  // "Invalid user" and "Failed password", each once though in two sources
  EXPECT_TRUE(opsuser);
  auto failedOnly = json(req("GET", path(root_, "monitor/ssh-login-logs?status=fail&page_size=1")));
  EXPECT_EQ(failedOnly["success_count"], j["success_count"]);
  EXPECT_EQ(failedOnly["total"], j["failed_count"]);
  EXPECT_EQ(failedOnly["logs"].size(), 1u);
  // A window in the future holds nothing.
  auto future = json(
      req("GET", path(root_, "monitor/ssh-login-logs?from=2099-01-01T00:00:00Z&to=2099-01-02T00:00:00Z")));
  EXPECT_EQ(future["total"], 0);

  // A rotated, compressed copy is offered and read on its own.
  guest("gzip -c /var/log/auth.log > /var/log/auth.log.2.gz && cp /var/log/auth.log /var/log/auth.log.1");
  auto archives = json(req("GET", path(root_, "monitor/ssh-login-logs/archives")));
  EXPECT_EQ(archives["archives"], Json({"auth.log.2.gz", "auth.log.1"}));
  auto fromArchive = json(req("GET", path(root_, "monitor/ssh-login-logs?archive=auth.log.2.gz&force=1")));
  EXPECT_EQ(fromArchive["source"], "auth.log.2.gz");
  int archived = 0;
  for (const auto& l : fromArchive["logs"]) archived += l["user"] == marker ? 1 : 0;
  EXPECT_EQ(archived, 2);
  // A name that is not a rotated log reads the live logs instead.
  EXPECT_EQ(json(req("GET", path(root_, "monitor/ssh-login-logs?archive=..%2F..%2Fetc%2Fshadow")))["source"],
            "journalctl+auth.log");
  guest("rm -f /var/log/auth.log.2.gz /var/log/auth.log.1");

  // Without root: nothing, and why.
  auto user = json(req("GET", path(user_, "monitor/ssh-login-logs")));
  EXPECT_EQ(user["total"], 0);
  EXPECT_EQ(user["error"], "权限不足，请使用root权限登录");
  auto userArchives = json(req("GET", path(user_, "monitor/ssh-login-logs/archives")));
  EXPECT_TRUE(userArchives["archives"].is_null());
  EXPECT_EQ(userArchives["error"], "权限不足，请使用root权限登录");
}
