// Persistent terminals over WebSockets against the real OpenSSH server: sharing, replay, the end of a shell,
// resize, typing, closing and the idle reaper.
#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "api/terminal_hub.h"
#include "integration/app_fixture.h"
#include "integration/ws_client.h"
#include "ssh/connection.h"
#include "ssh/dial.h"
#include "ssh/terminal.h"

using namespace hostdeck;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using TermClient = apptest::WsClient;

class TerminalTest : public apptest::AppFixture {
 protected:
  void SetUp() override {
    if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<test::SshServer>();
    start(true);
    id_ = addPasswordServer(*server_, "rig");
  }
  std::string path(const std::string& sid) { return "/ws/terminal/" + std::to_string(id_) + "?sid=" + sid; }

  std::unique_ptr<test::SshServer> server_;
  int64_t id_ = 0;
};

}  // namespace

TEST_F(TerminalTest, TabsShareOneShellAndReloadsReplay) {
  TermClient a, b;
  ASSERT_FALSE(a.connect(port_, path("tab-1")));
  ASSERT_FALSE(b.connect(port_, path("tab-1")));
  a.type("echo from-a-$((1+1))\n");
  EXPECT_FALSE(a.readUntil("from-a-2"));
  EXPECT_FALSE(b.readUntil("from-a-2"));
  b.type("echo from-b-$((2+2))\n");
  EXPECT_FALSE(a.readUntil("from-b-4"));
  EXPECT_EQ(running_->app->terminals().size(), 1u);

  // A reload: the new connection gets the replay, then live output, with no gap and nothing twice.
  a.ws.next_layer().shutdown(tcp::socket::shutdown_both);
  TermClient again;
  ASSERT_FALSE(again.connect(port_, path("tab-1")));
  EXPECT_FALSE(again.readUntil("from-b-4"));
  again.type("echo after-$((3+3))\n");
  EXPECT_FALSE(again.readUntil("after-6"));
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(again.screen, "from-a-2"), 1u);
  EXPECT_EQ(count(again.screen, "after-6"), 1u);
  // One of the two first sockets (whichever attached first) was told which host key was trusted on first
  // contact; nobody else is.
  auto told = a.notices;
  told.insert(told.end(), b.notices.begin(), b.notices.end());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("首次连接 "), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("SHA256:"), std::string::npos) << told[0];
  EXPECT_TRUE(again.notices.empty());
  // The history came marked, before any of it, with its exact length: what followed it is live output.
  EXPECT_TRUE(a.replayMarks.empty());
  ASSERT_EQ(again.replayMarks.size(), 1u);
  EXPECT_EQ(again.replayMarks[0].second, 0u);
  auto marked = parseJSON(again.replayMarks[0].first);
  ASSERT_TRUE(marked);
  const size_t replayed = (*marked)["bytes"].get<size_t>();
  const std::string history = again.screen.substr(0, replayed);
  EXPECT_NE(history.find("from-b-4"), std::string::npos);
  EXPECT_EQ(history.find("after-6"), std::string::npos);
}

// The shell gets a UTF-8 locale from the LANG the terminal sends (the rig's sshd accepts it, as Debian's
// does), so names outside ASCII print as themselves.
TEST_F(TerminalTest, TheShellHasAUTF8Locale) {
  TermClient c;
  ASSERT_FALSE(c.connect(port_, path("locale")));
  c.type(
      "echo \"charmap=$(locale charmap)\"; echo \"lang=$LANG\"; touch /tmp/hd-名字-$$; ls -d "
      "/tmp/hd-名字-$$; rm /tmp/hd-名字-$$; echo done-$((1+1))\n");
  EXPECT_FALSE(c.readUntil("done-2")) << c.screen;
  EXPECT_NE(c.screen.find("charmap=UTF-8"), std::string::npos) << c.screen;
  EXPECT_EQ(c.screen.find("''$'"), std::string::npos) << c.screen;  // not quoted as escapes
  EXPECT_NE(c.screen.find("\n/tmp/hd-名字-"), std::string::npos) << c.screen;
}

TEST(TerminalLocale, TheLocalUTF8LocaleElseCUTF8) {
  struct Case {
    const char *all, *ctype, *lang, *want;
  };
  for (const auto& c : std::vector<Case>{{nullptr, nullptr, "zh_CN.UTF-8", "zh_CN.UTF-8"},
                                         {"", "en_US.utf8", "C", "en_US.utf8"},
                                         {"de_DE.UTF-8", "C", "C", "de_DE.UTF-8"},
                                         {nullptr, nullptr, "C", "C.UTF-8"},
                                         {nullptr, nullptr, "en_US.ISO-8859-1", "C.UTF-8"},
                                         {nullptr, nullptr, nullptr, "C.UTF-8"}})
    EXPECT_EQ(ssh::terminalLocale(c.all, c.ctype, c.lang), c.want) << (c.lang ? c.lang : "(none)");
}

TEST_F(TerminalTest, ResizeTypingAndTheEndOfTheShell) {
  TermClient c;
  ASSERT_FALSE(c.connect(port_, path("x")));
  c.text(R"({"type":"resize","cols":120,"rows":40})");
  c.text("stty size; echo mark-$((5*5))\r");  // a plain text message is typed as it is
  EXPECT_FALSE(c.readUntil("mark-25"));
  EXPECT_NE(c.screen.find("40 120"), std::string::npos) << c.screen;
  c.text(R"({"type":"other"})");  // JSON of another type is typed too
  c.type(
      "\x15"
      "exit\n");  // Ctrl-U clears the line, then exit
  auto end = c.readUntil("never", 10s);
  ASSERT_TRUE(end) << c.screen;
  EXPECT_EQ(*end, "{\"error\":\"远程会话已结束\"}");
  EXPECT_EQ(c.readUntil("never", 2s)->rfind("closed:", 0), 0u);
  // The next connection to the key starts a new shell.
  TermClient next;
  ASSERT_FALSE(next.connect(port_, path("x")));
  next.type("echo fresh-$((7*7))\n");
  EXPECT_FALSE(next.readUntil("fresh-49"));
  EXPECT_EQ(next.screen.find("mark-25"), std::string::npos);
}

TEST_F(TerminalTest, LongOutputReplaysFromALineBoundaryAfterAClearScreen) {
  TermClient c;
  ASSERT_FALSE(c.connect(port_, path("big")));
  c.type("head -c 1500000 /dev/zero | tr '\\0' 'y' | fold -w 100; echo done-$((8*8))\n");
  EXPECT_FALSE(c.readUntil("done-64", 30s));
  TermClient late;
  ASSERT_FALSE(late.connect(port_, path("big")));
  EXPECT_FALSE(late.readUntil("done-64", 10s));
  EXPECT_EQ(late.screen.rfind("\x1b[2J\x1b[H", 0), 0u);
  EXPECT_LE(late.screen.size(), 7u + 1048576u);
  EXPECT_EQ(late.screen.substr(7, 100), std::string(100, 'y'));  // starts right after a line feed
}

TEST_F(TerminalTest, RefusalsAndClosing) {
  EXPECT_EQ(req("GET", "/ws/terminal/abc").body, "{\"error\":\"invalid server id\"}\n");
  EXPECT_EQ(req("GET", "/ws/terminal/999").body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(req("GET", "/ws/quick/?guest=bogus").status, 401);
  start(false);
  EXPECT_EQ(req("GET", path("a")).status, 401);  // login required
  start(true);

  // A wrong password reaches the client as one text message.
  store::Server bad = *boot_->Store->GetServer(id_);
  bad.PasswordEnc = *boot_->Crypto.Encrypt("wrong");
  auto badSrv = boot_->Store->CreateServer(bad);
  TermClient refused;
  ASSERT_FALSE(refused.connect(port_, "/ws/terminal/" + std::to_string(badSrv->ID)));
  // It names the refused login and says it was refused, so the page offers editing the server.
  auto refusal = Json::parse(refused.readUntil("never").value_or(""));
  EXPECT_EQ(refusal["error"].get<std::string>().rfind("验证失败: ", 0), 0u) << refusal.dump();
  EXPECT_NE(refusal["error"].get<std::string>().find(" 拒绝了用户 "), std::string::npos);
  EXPECT_EQ(refusal["auth_failed"], true);

  TermClient c;
  ASSERT_FALSE(c.connect(port_, path("closing")));
  c.type("echo up-$((9*9))\n");
  EXPECT_FALSE(c.readUntil("up-81"));
  EXPECT_EQ(
      req("POST", "/api/terminal/close", R"({"server_id":)" + std::to_string(id_) + R"(,"sid":"closing"})")
          .body,
      "{\"ok\":true}\n");
  EXPECT_EQ(c.readUntil("never"), "{\"error\":\"远程会话已结束\"}");
  EXPECT_EQ(req("POST", "/api/terminal/close", R"({"server_id":3,"sid":"none"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(json(req("POST", "/api/terminal/close", R"({"server_id":3})"))["error"], "sid is required");
  EXPECT_EQ(req("GET", "/api/terminal/close").status, 405);

  // Deleting the server ends its terminals.
  TermClient d;
  ASSERT_FALSE(d.connect(port_, path("del")));
  d.type("echo del-$((4*4))\n");
  EXPECT_FALSE(d.readUntil("del-16"));
  ASSERT_EQ(req("DELETE", "/api/servers/" + std::to_string(id_)).status, 200);
  EXPECT_EQ(d.readUntil("never"), "{\"error\":\"远程会话已结束\"}");
}

TEST_F(TerminalTest, GuestTerminals) {
  start(false);  // a guest needs no login
  auto created =
      req("POST", "/api/guest/session",
          R"({"host":")" + server_->host() + R"(","port":)" + std::to_string(server_->port()) +
              R"(,"username":")" + server_->user() + R"(","password":")" + server_->password() + "\"}");
  std::string token = json(created)["token"];
  TermClient g;
  ASSERT_FALSE(g.connect(port_, "/ws/quick/?guest=" + token + "&sid=t1"));
  g.type("echo guest-$((6*6))\n");
  EXPECT_FALSE(g.readUntil("guest-36"));
  EXPECT_NE(running_->app->terminals().find("quick:" + token + ":t1"), nullptr);
  EXPECT_EQ(req("POST", "/api/terminal/close?guest=" + token, R"({"sid":"t1"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(g.readUntil("never"), "{\"error\":\"远程会话已结束\"}");
}

TEST(ReplayBuffer, KeepsTheLatestBytesAcrossWraps) {
  struct Case {
    std::vector<std::string> appends;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {{}, "", false},
      {{"abc", "de"}, "abcde", false},
      {{"abcdefgh"}, "abcdefgh", false},              // exactly full
      {{"abcdefgh", "ij"}, "cdefghij", true},         // the oldest go
      {{"abcdef", "ghijk", "lm"}, "fghijklm", true},  // across the end of the ring, twice
      {{"abc", "0123456789"}, "23456789", true},      // one piece larger than the ring
      {{"0123456789"}, "23456789", true},
      {{"ab", "cdefgh", "", "ijklmnopq"}, "jklmnopq", true},
  };
  for (const auto& c : cases) {
    api::ReplayBuffer b(8);
    std::string all;
    for (const auto& a : c.appends) {
      b.append(a);
      all += a;
    }
    EXPECT_EQ(b.contents(), c.want) << all;
    EXPECT_EQ(b.size(), c.want.size()) << all;
    EXPECT_EQ(b.truncated(), c.truncated) << all;
  }
}

TEST(SessionIDs, Sanitised) {
  EXPECT_EQ(api::sanitizeSessionID("tab-1"), "tab-1");
  EXPECT_EQ(api::sanitizeSessionID(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(api::sanitizeSessionID("  !@# $ "), "default");
  EXPECT_EQ(api::sanitizeSessionID(""), "default");
  EXPECT_EQ(api::sanitizeSessionID("a b/c..d_é"), "abc..d_");
}

TEST(TerminalHub, IdleTerminalsArePrunedAndPrefixesClose) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer server;
  ssh::Credential cred{server.host(), server.port(), server.user(), server.password()};
  ssh::KnownHosts hosts;
  auto creator = [&](ssh::Session::Sink sink) -> Result<std::unique_ptr<ssh::TerminalSession>> {
    auto c = ssh::Dial(Context::background(), 5s, cred, hosts);
    if (!c) return c.error();
    auto t = (*c)->NewTerminal(std::move(sink));
    if (!t) return t.error();
    (*t)->setOwnsConnection(true);
    if (auto st = (*t)->Start("xterm", 24, 80); !st) return st.error();
    return std::move(*t);
  };
  api::terminalHub hub(1500ms, 50ms);
  auto seven = hub.getOrCreate("srv:7:a", creator);
  ASSERT_TRUE(seven);
  EXPECT_EQ(*hub.getOrCreate("srv:7:a", creator), *seven);  // the same terminal
  // The terminal is idle (no client) from its creation on; this is taken before, so it bounds that from
  // below.
  auto beforeCreated = Clock::now();
  auto seventy = hub.getOrCreate("srv:70:a", creator);
  ASSERT_TRUE(seventy);
  hub.closePrefix("srv:7:");
  EXPECT_TRUE((*seven)->closed());
  EXPECT_FALSE((*seventy)->closed());
  EXPECT_EQ(hub.size(), 1u);
  // Without clients it outlives many reaper ticks, until the idle limit.
  auto idleSince = Clock::now();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hub.size(), 1u);
  while (hub.size() > 0 && Clock::now() - idleSince < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_GE(Clock::now() - beforeCreated, 1500ms);
  EXPECT_TRUE((*seventy)->closed());
}

namespace {

// What this process has open, one line per descriptor, to compare before and after.
std::multiset<std::string> openDescriptors() {
  std::multiset<std::string> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // Sockets and pipes differ by inode from run to run; their kind is what counts. Anonymous inodes keep
    // theirs ("anon_inode:[eventfd]", "[eventpoll]", "[timerfd]"), which tells what holds them.
    std::string t = ec ? "?" : target.string();
    if (!t.starts_with("anon_inode:"))
      if (auto bracket = t.find(":["); bracket != std::string::npos) t.erase(bracket);
    open.insert(t);
  }
  return open;
}

std::string describe(const std::multiset<std::string>& fds) {
  std::string out;
  for (const auto& f : fds) out += f + " ";
  // The TCP sockets among them, with their ends and states, to tell which connection stayed.
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(e.path(), ec).string();
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
    ls >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
    if (inodes.count(inode)) out += "\n  tcp " + local + " -> " + remote + " state " + st;
  }
  return out;
}

// Polls `done` until it holds or the time is up; its last answer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 15s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

}  // namespace

// Fifty tabs opening the same new terminal at once share one shell on one connection; once every tab and
// the terminal are closed, the server holds no session for us and no descriptor is left open here.
TEST_F(TerminalTest, ConcurrentAttachesShareOneConnectionAndLeaveNothingBehind) {
  const auto fdsBefore = openDescriptors();
  const size_t loopsBefore = ssh::liveConnections();
  constexpr int kTabs = 50;
  std::vector<std::unique_ptr<TermClient>> tabs(kTabs);
  std::vector<std::thread> openers;
  std::atomic<int> connected{0};
  for (int i = 0; i < kTabs; ++i) {
    tabs[i] = std::make_unique<TermClient>();
    openers.emplace_back([&, i] {
      if (!tabs[i]->connect(port_, path("crowd"))) ++connected;
    });
  }
  for (auto& t : openers) t.join();
  ASSERT_EQ(connected.load(), kTabs);
  tabs[7]->type("echo crowd-$((6*7))\n");
  for (auto& t : tabs) EXPECT_FALSE(t->readUntil("crowd-42")) << t->screen;
  EXPECT_EQ(server_->sessionCount(), 1u);
  EXPECT_EQ(ssh::liveConnections(), loopsBefore + 1);
  EXPECT_EQ(running_->app->terminals().find("srv:" + std::to_string(id_) + ":crowd")->clientCount(),
            size_t{kTabs});

  for (auto& t : tabs) t->ws.next_layer().close();
  tabs.clear();
  EXPECT_EQ(
      req("POST", "/api/terminal/close", R"({"server_id":)" + std::to_string(id_) + R"(,"sid":"crowd"})")
          .status,
      200);
  EXPECT_TRUE(eventually([&] { return server_->sessionCount() == 0; })) << server_->sessionCount();
  EXPECT_TRUE(eventually([&] { return ssh::liveConnections() == loopsBefore; }));
  EXPECT_TRUE(eventually([&] { return openDescriptors() == fdsBefore; }))
      << describe(openDescriptors()) << "open, before: " << describe(fdsBefore);
}

// Terminals opened, busy printing, and closed in a loop: every close ends the shell and its connection while
// output still streams, and nothing accumulates.
TEST_F(TerminalTest, OpenCloseCyclesWhileStreamingLeaveNothingBehind) {
  const auto fdsBefore = openDescriptors();
  const size_t loopsBefore = ssh::liveConnections();
  for (int i = 0; i < 12; ++i) {
    std::string sid = "cycle-" + std::to_string(i);
    TermClient c;
    ASSERT_FALSE(c.connect(port_, path(sid)));
    c.type("echo go-$((" + std::to_string(i) + "*3)); while :; do head -c 65536 /dev/zero | base64; done\n");
    EXPECT_FALSE(c.readUntil("go-" + std::to_string(i * 3))) << c.screen.substr(0, 200);
    // Output is flowing: whole lines of the base64 of zeros.
    EXPECT_FALSE(c.readUntil(std::string(76, 'A') + "\r\n" + std::string(76, 'A')));
    if (i % 3 == 2) {
      c.ws.next_layer().close();  // the tab goes away first, then the terminal is closed
    }
    auto closed = req("POST", "/api/terminal/close",
                      R"({"server_id":)" + std::to_string(id_) + R"(,"sid":")" + sid + R"("})");
    EXPECT_EQ(closed.status, 200);
    if (i % 3 != 2) {
      auto end = c.readUntil("never", 10s);
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, "{\"error\":\"远程会话已结束\"}");
    }
  }
  EXPECT_EQ(running_->app->terminals().size(), 0u);
  EXPECT_TRUE(eventually([&] { return server_->sessionCount() == 0; })) << server_->sessionCount();
  EXPECT_TRUE(eventually([&] { return ssh::liveConnections() == loopsBefore; }));
  // A closed terminal's WebSocket, and the SSH connection its handler holds, are let go once its last
  // message is out or after the 5 s grace of abortAfterSend: longer on a machine as loaded as a full run.
  EXPECT_TRUE(eventually([&] { return openDescriptors() == fdsBefore; }, 30s))
      << describe(openDescriptors()) << "open, before: " << describe(fdsBefore);
}

// A client that reads as fast as output comes is never dropped, however much the shell prints.
TEST_F(TerminalTest, AReaderThatKeepsPaceGetsEveryByte) {
  TermClient c;
  ASSERT_FALSE(c.connect(port_, path("pace")));
  // 120 MB of zeros in base64: 160 million characters "A" in lines of 76.
  c.type("stty -echo; head -c 120000000 /dev/zero | base64; echo end-$((12*12))\n");
  auto got = c.readUntil("end-144", 240s);
  ASSERT_FALSE(got) << *got << " after " << c.screen.size() << " bytes";
  size_t letters = std::count(c.screen.begin(), c.screen.end(), 'A');
  EXPECT_EQ(letters, 160000000u);
}

TEST_F(TerminalTest, AStalledClientIsDroppedWhileOthersKeepReceiving) {
  TermClient reader, stalled;
  ASSERT_FALSE(reader.connect(port_, path("flood")));
  ASSERT_FALSE(stalled.connect(port_, path("flood")));  // never reads
  // The shell opens after the handshake; wait until both clients are attached. The flood (24 MB) is more than
  // the socket buffers of the stalled client can swallow.
  std::shared_ptr<api::persistentTerm> term;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    term = running_->app->terminals().find("srv:" + std::to_string(id_) + ":flood");
    if (term && term->clientCount() == 2) break;
  }
  ASSERT_TRUE(term);
  ASSERT_EQ(term->clientCount(), 2u);
  // Once it is dropped, the stalled client reads what reached it: the output it had taken, then why.
  std::optional<std::string> told;
  std::thread watcher([&] {
    if (eventually([&] { return term->clientCount() < 2; }, 60s)) told = stalled.readUntil("never", 30s);
  });
  reader.type("head -c 18000000 /dev/zero | base64 -w 0; echo; echo flood-$((3*11))\n");
  auto got = reader.readUntil("flood-33", 60s);
  EXPECT_FALSE(got) << *got << " after " << reader.screen.size() << " bytes, clients " << term->clientCount();
  watcher.join();
  EXPECT_EQ(term->clientCount(), 1u);  // sat on a full backlog without taking anything: disconnected
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, std::string("{\"error\":\"") + api::kTerminalBacklogMessage + "\"}");
}
