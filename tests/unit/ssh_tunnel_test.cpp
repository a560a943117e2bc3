// Credentials, addresses and the proxy handshakes byte by byte, against a small scripted listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "ssh/dial.h"
#include "ssh/known_hosts.h"
#include "ssh/tunnel.h"
#include "support/peers.h"

using namespace hostdeck;
using namespace hostdeck::ssh;
using namespace std::chrono_literals;

namespace {

// Accepts one connection and runs `script` on it in a thread: a proxy that says exactly what a test needs.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, std::string& received)>;
  // The thread starts in the body, when all members exist, and keeps its own copy of the script.
  // It also holds this, so the object must stay where it is until the thread has been joined.
  explicit ScriptedPeer(Script script) {
    thread_ = std::thread([this, script] {
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before a client has come.
      if (fd < 0) return;
      script(fd, received_);
      ::close(fd);
    });
  }
  // Shutting the listener down first wakes a thread still waiting in accept; otherwise the join
  // would wait for a client that never comes. A thread that is still joinable when destroyed would
  // end the program.
  ~ScriptedPeer() {
    listener_.shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  // Everything the client sent, once the script has finished.
  std::string received() {
    // The join is also what makes reading received_ possible without a lock, since the thread
    // writes to it until it ends. A second call finds nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  // Reads n bytes, in as many pieces as TCP delivers. On a close or an error it returns what came
  // so far, so a short result shows up in the comparison of the log.
  static std::string readN(int fd, size_t n, std::string& log) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    log += out;
    return out;
  }
  // Reads byte by byte so that nothing behind the end mark is taken from the socket. It also stops
  // when the client closes.
  static std::string readUntil(int fd, const std::string& end, std::string& log) {
    std::string out;
    char c;
    while (out.find(end) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out += c;
    log += out;
    return out;
  }
  // MSG_NOSIGNAL, because a client may already have closed after a refusal, and the SIGPIPE would
  // kill the whole test program. The result is dropped on purpose; the odd (void)! quiets the
  // compiler's warning about it.
  static void send(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  test::LoopbackListener listener_{1};
  std::thread thread_;
  std::string received_;
};

TcpStream connectTo(int port) {
  auto s = TcpStream::dial(Context::background(), "127.0.0.1:" + std::to_string(port), 2s);
  EXPECT_TRUE(s);
  // A handshake that waits for bytes the script does not send then fails after five seconds
  // instead of hanging the run.
  s->setDeadline(TcpStream::Clock::now() + 5s);
  return std::move(*s);
}

// Builds a string from byte values, zeros included. A plain literal turned into a string would end
// at its first zero byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

}  // namespace

TEST(Credential, AddressAndPoolKey) {
  // An IPv6 host is put in brackets, or its own colons would run into the one before the port.
  Credential v6{"::1", 22, "admin"};
  EXPECT_EQ(v6.addr(), "[::1]:22");
  // rfind with position 0 tests just the beginning: the text after "|secret:" is derived from the
  // secrets and is not spelled out here.
  EXPECT_EQ(v6.key().rfind("admin@[::1]:22|secret:", 0), 0u) << v6.key();
  Credential c{"10.0.0.5", 22, "root", "secret"};
  c.Proxy = ProxyConfig{"socks", "127.0.0.1", 1080, "alice", "pw"};
  // The proxy's type, user and address are readable in the key, since another route needs another
  // connection. Its password goes into the secret part.
  EXPECT_EQ(c.key().rfind("root@10.0.0.5:22|proxy:socks:alice@127.0.0.1:1080|secret:", 0), 0u) << c.key();
  EXPECT_EQ(c.key(), Credential(c).key());  // identical credentials share a connection
  // Any secret that differs gives another key, and no secret shows in it.
  auto with = [&](auto change) {
    Credential o = c;
    change(o);
    return o.key();
  };
  // The last change makes the two passwords "secretpw" and "" where they were "secret" and "pw".
  // Joined without a boundary both pairs read "secretpw", so equal keys here would let two
  // different credentials share one connection.
  std::set<std::string> keys{c.key(), with([](Credential& o) { o.Password = "different"; }),
                             with([](Credential& o) { o.Proxy->Password = "different"; }),
                             with([](Credential& o) { o.KeyPEM = "key"; }),
                             // Fields run together must not collide: "ab"+"" against "a"+"b".
                             with([](Credential& o) { o.Password = "secretpw", o.Proxy->Password = ""; })};
  EXPECT_EQ(keys.size(), 5u);
  for (const auto& k : keys) {
    // The label "|secret:" contains the very word searched for, so the search starts behind its
    // eight characters.
    EXPECT_EQ(k.find("secret", k.find("|secret:") + 8), std::string::npos) << k;
    EXPECT_EQ(k.find("different"), std::string::npos) << k;
  }
  EXPECT_EQ((Credential{"10.0.0.5", 2222, "u"}.addr()), "10.0.0.5:2222");
}

// The expected bytes follow SOCKS5: the greeting has version, number of methods and methods; the
// login has version 1 and two values, each after its length; the target has address type, address
// and a two-byte port. Port 2222 is 8 * 256 + 174, and an IPv4-mapped IPv6 address goes out as
// plain IPv4.
TEST(Socks5, GreetingsSubNegotiationAndTargets) {
  struct Case {
    std::string target, user, pass;
    std::string wantGreeting, wantAuth, wantDest;
  } cases[] = {
      {"10.0.0.5:22", "", "", bytes({5, 1, 0}), "", bytes({1, 10, 0, 0, 5, 0, 22})},
      {"[::ffff:10.0.0.5]:2222", "alice", "", bytes({5, 2, 0, 2}), bytes({1, 5}) + "alice" + bytes({0}),
       bytes({1, 10, 0, 0, 5, 8, 174})},
      {"[2001:db8::1]:22", "", "pw", bytes({5, 2, 0, 2}), bytes({1, 0, 2}) + "pw",
       bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22})},
      {"example.com:22", "", "", bytes({5, 1, 0}), "", bytes({3, 11}) + "example.com" + bytes({0, 22})},
  };
  for (const auto& c : cases) {
    // A user or a password alone is enough for the client to offer a login, and the missing one is
    // sent with length zero.
    bool withAuth = !c.user.empty() || !c.pass.empty();
    ScriptedPeer peer([&](int fd, std::string& log) {
      // The script reads as many bytes as it expects and does not judge them; the comparison at
      // the end shows any difference.
      ScriptedPeer::readN(fd, c.wantGreeting.size(), log);
      ScriptedPeer::send(fd, withAuth ? bytes({5, 2}) : bytes({5, 0}));
      if (withAuth) {
        ScriptedPeer::readN(fd, c.wantAuth.size(), log);
        ScriptedPeer::send(fd, bytes({1, 0}));
      }
      // The three extra bytes are version, the connect command and a reserved zero in front of the
      // target.
      ScriptedPeer::readN(fd, 3 + c.wantDest.size(), log);
      // Bound address as a domain name, then the first bytes of the SSH greeting.
      ScriptedPeer::send(fd, bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}) + "SSH-2.0-x\r\n");
    });
    auto s = connectTo(peer.port());
    ASSERT_TRUE(socks5Connect(s, c.target, c.user, c.pass)) << c.target;
    // The proxy's reply and the start of the SSH greeting arrive in one send. If the client read
    // too far while skipping the bound address, these four bytes would be missing from the SSH
    // handshake.
    char next[4];
    ASSERT_TRUE(s.readFull(next, 4));
    EXPECT_EQ(std::string(next, 4), "SSH-");  // nothing after the reply was consumed
    EXPECT_EQ(peer.received(), c.wantGreeting + c.wantAuth + bytes({5, 1, 0}) + c.wantDest) << c.target;
  }
}

// Each reply holds everything the proxy says, sent at once, and breaks off at a different stage:
// method choice, version, login, connect status, address type, and an address of two bytes where
// four are due.
TEST(Socks5, RefusalsAndMalformedReplies) {
  struct Case {
    std::string user;
    std::string reply;
    std::string want;
  } cases[] = {
      {"", bytes({5, 0xFF}), "SOCKS5 server rejected auth methods"},
      {"", bytes({4, 0}), "invalid SOCKS version"},
      {"bob", bytes({5, 2, 1, 1}), "SOCKS5 authentication failed"},
      {"", bytes({5, 0, 5, 5, 0, 1}), "SOCKS5 connect failed with status 0x05"},
      {"", bytes({5, 0, 5, 0, 0, 9}), "invalid SOCKS5 address type"},
      {"", bytes({5, 0, 5, 0, 0, 1, 1, 2}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int fd, std::string& log) {
      // The greeting has three bytes without a login and four with one, because a second method is
      // offered.
      ScriptedPeer::readN(fd, c.user.empty() ? 3 : 4, log);
      ScriptedPeer::send(fd, c.reply);
      ::shutdown(fd, SHUT_WR);
      // Reads on until the client closes. Closing with unread data would make the kernel reset the
      // connection, and the client could lose the reply it is meant to judge. The client's stream
      // is declared after the peer and so is closed first, which ends this read.
      ScriptedPeer::readN(fd, 64, log);
    });
    auto s = connectTo(peer.port());
    auto r = socks5Connect(s, "10.0.0.1:22", c.user, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// SOCKS5 gives each of these lengths one byte, so 255 is the most it can carry. A length of 256
// would wrap to zero and shift the meaning of all that follows.
TEST(Socks5, OverlongValuesAreRefusedBeforeAnythingIsSent) {
  ScriptedPeer peer([](int fd, std::string& log) { ScriptedPeer::readN(fd, 1, log); });
  auto s = connectTo(peer.port());
  std::string longName(256, 'a');
  EXPECT_FALSE(socks5Connect(s, longName + ".com:22", "", ""));
  EXPECT_FALSE(socks5Connect(s, "10.0.0.1:22", longName, ""));
  EXPECT_FALSE(socks5Connect(s, "10.0.0.1:22", "", longName));
  // Closing ends the script's wait for one byte, so received() can join; an empty log then proves
  // that nothing was sent.
  s.close();
  EXPECT_EQ(peer.received(), "");
}

// Success needs a status line with 200 and a complete header. The overlong case shows that the
// line limit holds for header lines after a good status too, and the last case that a header cut
// short is not taken as success.
TEST(HttpConnect, RequestLineAndReplies) {
  struct Case {
    std::string reply;
    std::string want;  // "" for success
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\nProxy-Agent: x\r\nVia: y\r\n\r\nSSH-2.0-greeting\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "HTTP proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
      {"200 OK\r\n\r\n", "invalid HTTP proxy response"},
      {"HTTP/1.1\r\n\r\n", "invalid HTTP proxy response"},
      {"HTTP/1.1 abc\r\n\r\n", "HTTP proxy CONNECT failed: HTTP/1.1 abc"},
      {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), "HTTP proxy response line too long"},
      {"HTTP/1.1 200 OK\r\nX: y", "EOF"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int fd, std::string& log) {
      // Waits for the blank line that ends the request, so the log holds all of it. After the
      // reply the script returns and the socket is closed, which is the EOF of the last case.
      ScriptedPeer::readUntil(fd, "\r\n\r\n", log);
      ScriptedPeer::send(fd, c.reply);
    });
    auto s = connectTo(peer.port());
    // The password contains a colon itself. The encoded credentials are alice:p:w, which the other
    // side splits at the first colon.
    auto r = httpConnect(s, "[::1]:22", "alice", "p:w");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      char next[4];
      // The header lines must be skipped up to the blank line and no further, or the SSH greeting
      // would lose its beginning.
      ASSERT_TRUE(s.readFull(next, 4));
      EXPECT_EQ(std::string(next, 4), "SSH-");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(
        peer.received(),
        "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\nProxy-Authorization: Basic YWxpY2U6cDp3\r\n\r\n");
  }
}

TEST(HttpConnect, LineLimitIs16383BytesBeforeTheLineFeed) {
  // The limit counts the line feed: 16383 bytes and the feed make 16384, and one byte more is
  // refused.
  for (size_t len : {16383u, 16384u}) {
    ScriptedPeer peer([&](int fd, std::string&) { ScriptedPeer::send(fd, std::string(len, 'x') + "\n"); });
    auto s = connectTo(peer.port());
    auto line = readHTTPLine(s);
    EXPECT_EQ(line.ok(), len == 16383u) << len;
  }
}

TEST(Dial, TransportFailuresMapToKinds) {
  // A port where nothing listens, and proxies of a type that does not exist.
  Credential c{"127.0.0.1", 1, "u", "p"};
  auto direct = Dial(Context::background(), 2s, c);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "主机连接失败: 127.0.0.1:1 拒绝连接（该端口上没有服务在监听）");
  EXPECT_TRUE(direct.error().is(kKindHostUnreachable));
  // The message is for the user, and the technical text stays available as its cause.
  EXPECT_EQ(direct.error().cause()->message().rfind("dial 127.0.0.1:1: ", 0), 0u);

  // Neither spelling is taken for a proxy type, and the type in the cause is quoted just as it was
  // given.
  for (const char* type : {"SOCKS", "socks5"}) {
    // Something does listen on the proxy's port, so the failure comes from the type and not from a
    // refused connection.
    ScriptedPeer proxy([](int fd, std::string& log) { ScriptedPeer::readN(fd, 1, log); });
    c.Proxy = ProxyConfig{type, "127.0.0.1", proxy.port()};
    auto r = Dial(Context::background(), 2s, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "主机连接失败: 不支持的代理类型");
    EXPECT_EQ(r.error().cause()->message(),
              std::string("dial 127.0.0.1:1: unsupported proxy type \"") + type + "\"");
  }
}

// What the user reads about a failed transport: the address, and refused, timed out, unresolved or
// unreachable; the proxy named when it is the proxy that failed. No library text.
TEST(Dial, TransportFailuresSayWhatAndWhere) {
  // A name that cannot resolve, for real.
  Credential c{"no-such-host.invalid", 22, "u", "p"};
  // The .invalid domain is reserved and is not supposed to resolve anywhere, so this does not
  // depend on a real name staying absent.
  auto unresolved = Dial(Context::background(), 5s, c);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "主机连接失败: 无法解析主机名 no-such-host.invalid");

  // Just the address of the proxy appears in the details below.
  ProxyConfig proxy{"socks5", "10.1.1.1", 1080};
  struct Case {
    const char* cause;
    const ProxyConfig* proxy;
    const char* detail;
  } cases[] = {
      {"dial tcp 10.0.0.5:22: connect: Connection refused", nullptr, "10.0.0.5:22 拒绝连接（该端口上没有服务在监听）"},
      {"dial tcp 10.0.0.5:22: i/o timeout", nullptr, "连接 10.0.0.5:22 超时"},
      {"dial tcp 10.0.0.5:22: connect: No route to host", nullptr, "10.0.0.5:22 网络不可达"},
      {"dial tcp: lookup 10.0.0.5: i/o timeout", nullptr, "解析主机名 10.0.0.5 超时"},
      {"connect proxy: dial tcp 10.1.1.1:1080: i/o timeout", &proxy, "连接 代理 10.1.1.1:1080 超时"},
      {"connect proxy: dial tcp: lookup 10.1.1.1: Name or service not known", &proxy, "无法解析主机名 10.1.1.1"},
      {"socks5 proxy: SOCKS5 connect failed with status 0x05", &proxy, "10.0.0.5:22 拒绝连接（该端口上没有服务在监听）"},
      {"socks5 proxy: SOCKS5 connect failed with status 0x04", &proxy, "10.0.0.5:22 网络不可达"},
      {"socks5 proxy: SOCKS5 authentication failed", &proxy, "代理 10.1.1.1:1080 拒绝了登录"},
      {"http proxy: HTTP proxy CONNECT failed: 502 Bad Gateway", &proxy, "代理 10.1.1.1:1080 无法连到 10.0.0.5:22"},
      {"dial tcp 10.0.0.5:22: something new", nullptr, "10.0.0.5:22 无法连接"},
  };
  // Behind a SOCKS5 proxy the status decides who is named: 0x05 and 0x04 speak of the target,
  // while a refused login speaks of the proxy. A cause that fits no rule still gives the target's
  // address with a general message.
  for (const auto& k : cases) {
    EXPECT_EQ(transportDetail("10.0.0.5:22", "10.0.0.5", k.proxy, Error(k.cause)), k.detail) << k.cause;
  }
}

// The same text can mean different things by stage. Text without a rule counts as an unreachable
// host during transport but as a failed connection during the handshake, where EOF and an invalid
// greeting still mean unreachable. A proxy's 407 is a failed connection in both, so it is not
// mistaken for a login refused by the host.
TEST(Dial, FriendlyKindsByText) {
  struct Case {
    const char* text;
    const char* transport;
    const char* handshake;
  } cases[] = {
      {"socks5 proxy: SOCKS5 authentication failed", kKindConnectFailed, kKindAuthFailed},
      {"http proxy: HTTP proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required",
       kKindConnectFailed, kKindConnectFailed},
      {"connect proxy: dial tcp 1.2.3.4:1080: connect: connection refused", kKindHostUnreachable,
       kKindConnectFailed},
      {"ssh: unable to authenticate, attempted methods [none password]", kKindHostUnreachable,
       kKindAuthFailed},
      {"ssh: handshake failed: EOF", kKindHostUnreachable, kKindHostUnreachable},
      {"invalid greeting", kKindHostUnreachable, kKindHostUnreachable},
      {"no common algorithm for key exchange", kKindHostUnreachable, kKindConnectFailed},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(transportFriendlyError(Error(c.text)), c.transport) << c.text;
    EXPECT_STREQ(handshakeFriendlyError(Error(c.text)), c.handshake) << c.text;
  }
}

TEST(KnownHosts, FileFormatAndFirstKeyWins) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the Xs.
  char tmpl[] = "/tmp/hostdeck-kh-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/known_hosts";
  {
    // The file does not exist yet, and a lookup then finds nothing rather than failing. The block
    // ends this object's life, so the second one below has just the file to go by.
    KnownHosts kh(path);
    EXPECT_FALSE(kh.lookup("127.0.0.1:2222"));
    ASSERT_TRUE(kh.remember("127.0.0.1:2222", {"ssh-ed25519", "AAAA1"}));
    ASSERT_TRUE(kh.remember("[::1]:22", {"ssh-rsa", "AAAA2"}));
    // Remembering another key for a known host reports success but does not replace the first; the
    // OTHER key must not appear in the file.
    ASSERT_TRUE(kh.remember("127.0.0.1:2222", {"ssh-ed25519", "OTHER"}));  // the first stays
  }
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // OpenSSH's format, with when the key was first seen in the comment field.
  std::regex line(R"(\[127\.0\.0\.1\]:2222 ssh-ed25519 AAAA1 first-seen=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)"
                  R"(::1 ssh-rsa AAAA2 first-seen=\S+\n)");
  // regex_match has to cover the whole text, so a third line for the repeated host would fail
  // here.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  KnownHosts again(path);  // kept across restarts
  EXPECT_EQ(again.lookup("127.0.0.1:2222")->base64, "AAAA1");
  // Saved as a bare ::1, the entry is still found by its full address.
  EXPECT_EQ(again.lookup("[::1]:22")->type, "ssh-rsa");
  // A UTC time such as 2026-01-02T03:04:05Z has 20 characters.
  EXPECT_EQ(again.list()[0].firstSeen.size(), 20u);
  std::filesystem::remove_all(tmpl);
}

// Fingerprints as ssh-keygen prints them; forgetting keeps every other line of the file; a changed key is
// trusted only as the exact key that was shown.
TEST(KnownHosts, FingerprintsForgettingAndTrustingAChangedKey) {
  test::TempDir dir("hostdeck-kh");
  ASSERT_EQ(test::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("k").string()})
                .exitCode,
            0);
  std::istringstream pub(test::readFile(dir.file("k.pub")));
  HostKey real;
  // A public key file holds type, key and comment divided by blanks; the comment is left unread.
  pub >> real.type >> real.base64;
  auto printed = test::runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", dir.file("k.pub").string()});
  ASSERT_EQ(printed.exitCode, 0);
  EXPECT_NE(real.fingerprint(), "");
  // The blanks on both sides make the whole fingerprint match, not a part of a longer word.
  EXPECT_NE(printed.output.find(" " + real.fingerprint() + " "), std::string::npos) << printed.output;
  // A key that cannot be decoded has an empty fingerprint, which callers must not take for one to
  // compare with.
  EXPECT_EQ((HostKey{"ssh-ed25519", "not base64!"}).fingerprint(), "");

  // A file with lines of others: a comment, a hashed entry, a line naming two hosts.
  std::string path = dir.file("known_hosts").string();
  test::writeFile(path,
                  "# kept\n|1|abc=|def= ssh-ed25519 AAAAH\nsrv.example,10.0.0.9 ssh-rsa AAAAM\n"
                  "[10.0.0.7]:2200 " +
                      real.type + " " + real.base64 + " first-seen=2026-01-02T03:04:05Z\n");
  KnownHosts kh(path);
  auto all = kh.list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].addr, "10.0.0.7:2200");
  EXPECT_EQ(all[0].firstSeen, "2026-01-02T03:04:05Z");
  EXPECT_EQ(all[1].firstSeen, "");
  // Only the one name goes from the shared line, so srv.example keeps its key. The second call
  // fails because nothing is left to forget.
  ASSERT_TRUE(kh.forget("10.0.0.9:22"));
  EXPECT_FALSE(kh.forget("10.0.0.9:22"));
  EXPECT_FALSE(kh.lookup("10.0.0.9:22"));
  EXPECT_TRUE(kh.lookup("srv.example:22"));
  EXPECT_EQ(test::readFile(path),
            "# kept\n|1|abc=|def= ssh-ed25519 AAAAH\nsrv.example ssh-rsa AAAAM\n"
            "[10.0.0.7]:2200 " +
                real.type + " " + real.base64 + " first-seen=2026-01-02T03:04:05Z\n");

  // 10.0.0.7:2200 shows another key: nothing changes until that very key is trusted.
  HostKey other{"ssh-ed25519", base64Encode(std::string(51, 'x'))};
  // Trust needs a key noted earlier by noteMismatch; a fingerprint by itself is not enough to find
  // one.
  EXPECT_FALSE(kh.trustPresented("10.0.0.7:2200", other.fingerprint()));  // nothing was presented
  // Notes the key the host showed without touching the stored one, so lookup still gives the old
  // key while presented gives the new.
  kh.noteMismatch("10.0.0.7:2200", other);
  EXPECT_EQ(kh.lookup("10.0.0.7:2200"), real);
  EXPECT_EQ(kh.presented("10.0.0.7:2200"), other);
  // The fingerprint must be that of the noted key. Even the one already stored is refused, so a
  // key that changed again after the user looked is not accepted.
  EXPECT_FALSE(kh.trustPresented("10.0.0.7:2200", real.fingerprint()));  // not what was shown
  ASSERT_TRUE(kh.trustPresented("10.0.0.7:2200", other.fingerprint()));
  EXPECT_EQ(kh.lookup("10.0.0.7:2200"), other);
  // Trusting uses up the noted key, and a later mismatch has to be noted anew.
  EXPECT_FALSE(kh.presented("10.0.0.7:2200"));
  // A fresh object reads the file, which shows that the change was written and not just held in
  // memory.
  KnownHosts reread(path);
  EXPECT_EQ(reread.lookup("10.0.0.7:2200"), other);
  EXPECT_EQ(reread.list().size(), 2u);
}

// A resolver that takes the query and never answers (a UDP socket bound to port 53 of a private network
// namespace, named in a private /etc/resolv.conf) makes the system's lookup wait some ten seconds; a dial
// with a one-second time-out must give up after about one.
TEST(Dial, ADeadResolverCannotHoldADialPastItsTimeout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network and mount namespace";
  for (const char* tool : {"unshare", "ip", "ss"}) {
    if (test::findExecutable(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  test::TempDir dir("hostdeck-dns");
  // Bound over /etc/resolv.conf inside the private mount namespace, so the machine's own file is
  // left alone.
  test::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  // The order matters: loopback is down in a new network namespace and must come up first, and the
  // loop waits up to five seconds for the socket, because a query to a closed port would be
  // refused at once. The lookup by getent is timed before the probe, which gets 1000 ms. The
  // resolver's sleep of 60 seconds outlasts all of this.
  std::string script =
      "set -e; ip link set lo up; mount --bind " + dir.file("resolv.conf").string() +
      " /etc/resolv.conf; /usr/bin/python3 -c 'import socket,time; s=socket.socket(socket.AF_INET, "
      "socket.SOCK_DGRAM); s.bind((\"127.0.0.1\", 53)); time.sleep(60)' & "
      "for i in $(seq 100); do ss -Huln | grep -q '127.0.0.1:53 ' && break; sleep 0.05; done; "
      // The control: the system's own lookup hangs on this resolver well past our time-out.
      "start=$(date +%s%N); timeout 5 getent ahosts deadhost.example >/dev/null || true; "
      "echo control $(( ($(date +%s%N) - start) / 1000000 )); " HOSTDECK_DIAL_PROBE
      " deadhost.example:22 1000; "
      "kill $!";
  auto r = test::runCommand({"unshare", "-mn", "--propagation", "private", "sh", "-c", script}, {}, {},
                            std::chrono::seconds(30));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  long control = -1, took = -1;
  char why[256] = {0};
  // Three values in two lines: the control's milliseconds, the probe's, and its error up to the
  // line's end. The width 255 leaves room for the closing zero in why.
  ASSERT_EQ(std::sscanf(r.output.c_str(), "control %ld\n%ld %255[^\n]", &control, &took, why), 3) << r.output;
  // getent is stopped after five seconds, so about 5000 is expected. A smaller value means that
  // the lookup did not hang and the dial's own time proves nothing.
  EXPECT_GE(control, 4500) << "the resolver answered after all: " << r.output;
  // A dial that ends much sooner failed for another reason than its time-out.
  EXPECT_GE(took, 900) << r.output;
  // Leaves room for a slow machine but stays well below the control, so a dial that waits for the
  // system's lookup cannot pass.
  EXPECT_LT(took, 3000) << r.output;
  EXPECT_STREQ(why, "dial tcp: lookup deadhost.example: i/o timeout");
}
