// Proves each test peer works for real: sshd logs in OpenSSH clients, the
// proxies carry a hand-written SOCKS5 / HTTP CONNECT handshake to it, and the
// scripted HTTP server answers, counts, records and streams as scripted.
#include "peers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

using namespace hostdeck::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#define SKIP_UNLESS_AVAILABLE(Peer) \
  if (const std::string why = Peer::skipReason(); !why.empty()) GTEST_SKIP() << why

namespace {

std::string missingTool(std::initializer_list<const char*> tools) {
  for (const char* tool : tools)
    if (findExecutable(tool).empty()) return std::string(tool) + " is not installed";
  return {};
}

#define SKIP_WITHOUT_TOOLS(...) \
  if (const std::string why = missingTool({__VA_ARGS__}); !why.empty()) GTEST_SKIP() << why

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Gone or a zombie waiting for init: either way no longer running.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<std::string> sshCommand(const SshServer& server, const std::vector<std::string>& options,
                                    const std::string& remoteCommand) {
  std::vector<std::string> argv{
      "ssh",           "-F", "/dev/null", "-p", std::to_string(server.port()), "-o", "ConnectTimeout=5", "-o",
      "LogLevel=ERROR"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(server.user() + "@" + server.host());
  argv.push_back(remoteCommand);
  return argv;
}

std::vector<std::string> keyLogin(const std::filesystem::path& key,
                                  const std::string& knownHosts = "/dev/null") {
  return {"-i", key.string(),
          "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes",
          "-o", "PasswordAuthentication=no",
          "-o", "UserKnownHostsFile=" + knownHosts,
          "-o", knownHosts == "/dev/null" ? "StrictHostKeyChecking=no" : "StrictHostKeyChecking=yes"};
}

CommandResult passwordLogin(const SshServer& server, const std::string& password) {
  auto argv = sshCommand(
      server,
      {"-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
       "NumberOfPasswordPrompts=1", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"},
      "echo rig-ok");
  argv.insert(argv.begin(), {"sshpass", "-e"});
  // SSHPASS in the environment keeps the password off the command line.
  return runCommand(argv, {"SSHPASS=" + password}, {}, 20s);
}

void expectSshBanner(TcpStream& stream) {
  const std::string banner = stream.readUntil("\r\n", 5s);
  EXPECT_TRUE(startsWith(banner, "SSH-2.0-OpenSSH")) << banner;
}

// RFC 1928: offers one auth method, returns the method the proxy chose.
std::uint8_t socksGreet(TcpStream& s, std::uint8_t method) {
  s.sendAll(std::string{'\x05', '\x01', static_cast<char>(method)});
  const std::string reply = s.readExactly(2);
  EXPECT_EQ(reply[0], '\x05');
  return static_cast<std::uint8_t>(reply[1]);
}

// RFC 1929 username/password sub-negotiation; returns the status (0 = ok).
std::uint8_t socksAuthenticate(TcpStream& s, const std::string& user, const std::string& pass) {
  std::string req{'\x01', static_cast<char>(user.size())};
  req += user;
  req += static_cast<char>(pass.size());
  req += pass;
  s.sendAll(req);
  return static_cast<std::uint8_t>(s.readExactly(2)[1]);
}

// CONNECT to 127.0.0.1:port; returns the reply code (0 = succeeded).
std::uint8_t socksConnect(TcpStream& s, std::uint16_t port) {
  std::string req{'\x05', '\x01', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01'};
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  s.sendAll(req);
  const std::string head = s.readExactly(4);  // VER REP RSV ATYP, then the bound address
  switch (head[3]) {
    case '\x01':
      s.readExactly(4 + 2);
      break;
    case '\x04':
      s.readExactly(16 + 2);
      break;
    case '\x03':
      s.readExactly(static_cast<unsigned char>(s.readExactly(1)[0]) + 2u);
      break;
    default:
      ADD_FAILURE() << "bad address type in SOCKS reply";
  }
  return static_cast<std::uint8_t>(head[1]);
}

// Sends CONNECT 127.0.0.1:port and returns the proxy's status code.
int httpConnect(TcpStream& s, std::uint16_t port, const std::optional<Credentials>& credentials) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (credentials)
    req += "Proxy-Authorization: Basic " + base64Encode(credentials->user + ":" + credentials->pass) + "\r\n";
  s.sendAll(req + "\r\n");
  const std::string head = s.readUntil("\r\n\r\n", 5s);
  EXPECT_TRUE(startsWith(head, "HTTP/1.")) << head;
  return std::stoi(head.substr(head.find(' ') + 1, 3));
}

}  // namespace

// ---------------------------------------------------------------- processes

TEST(ChildProcessTest, StopKillsTheWholeGroupEvenWhenSigtermIsIgnored) {
  TempDir dir;
  // The shell and its background sleep both ignore SIGTERM.
  ChildProcess child({"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"}, dir.path(), "stubborn");
  const pid_t sleeper = std::stoi(child.waitForFirstStdoutLine(5s));

  const auto start = Clock::now();
  child.stop(200ms);
  const auto took = Clock::now() - start;

  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.exitCode(), 128 + SIGKILL);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  const auto deadline = Clock::now() + 2s;
  while (!processGone(sleeper) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(sleeper)) << "grandchild " << sleeper << " survived";
}

TEST(ChildProcessTest, WaitForPortFailsFastWithStderrWhenTheChildExits) {
  TempDir dir;
  ChildProcess child({"sh", "-c", "echo cannot-bind-here >&2; exit 3"}, dir.path(), "failing");
  const auto start = Clock::now();
  try {
    child.waitForPort(freePort(), 10s);
    ADD_FAILURE() << "waitForPort returned for a port nobody listens on";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot-bind-here"), std::string::npos) << e.what();
  }
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(child.exitCode(), 3);
}

TEST(RunCommandTest, PassesStdinAndEnvironmentAndKillsOnTimeout) {
  auto echoed = runCommand({"sh", "-c", "read line; echo \"$line-$RIG_VAR\"; exit 7"}, {"RIG_VAR=from-env"},
                           "from-stdin\n", 5s);
  EXPECT_EQ(echoed.output, "from-stdin-from-env\n");
  EXPECT_EQ(echoed.exitCode, 7);
  EXPECT_FALSE(echoed.timedOut);

  const auto start = Clock::now();
  auto slow = runCommand({"sleep", "30"}, {}, {}, 200ms);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, 128 + SIGKILL);
  EXPECT_LT(Clock::now() - start, 2s);
}

// ---------------------------------------------------------------- sshd

TEST(SshServerTest, AnswersBannerAndLogsInWithEachClientKey) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_WITHOUT_TOOLS("ssh");
  SshServer server;

  TcpStream stream = TcpStream::connect(server.host(), server.port());
  expectSshBanner(stream);

  EXPECT_TRUE(startsWith(readFile(server.rsaKeyPath()), "-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_TRUE(startsWith(readFile(server.rsaPemKeyPath()), "-----BEGIN RSA PRIVATE KEY-----"));
  for (const auto& key : {server.ed25519KeyPath(), server.rsaKeyPath(), server.rsaPemKeyPath()}) {
    auto r = runCommand(sshCommand(server, keyLogin(key), "echo rig-ok"), {}, {}, 20s);
    EXPECT_EQ(r.exitCode, 0) << key << ": " << r.output << "\nsshd log:\n" << server.log();
    EXPECT_EQ(r.output, "rig-ok\n") << key;
  }
}

TEST(SshServerTest, EncryptedKeyNeedsItsPassphrase) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_WITHOUT_TOOLS("ssh");
  SshServer server;

  // Without a way to ask for the passphrase the key is unusable...
  auto login =
      runCommand(sshCommand(server, keyLogin(server.encryptedEd25519KeyPath()), "echo rig-ok"), {}, {}, 20s);
  EXPECT_NE(login.exitCode, 0);
  EXPECT_EQ(login.output.find("rig-ok"), std::string::npos);

  // ...and with the passphrase it is the same key the server accepts.
  auto opened = runCommand(
      {"ssh-keygen", "-y", "-P", SshServer::kKeyPassphrase, "-f", server.encryptedEd25519KeyPath().string()});
  ASSERT_EQ(opened.exitCode, 0) << opened.output;
  const std::string plainPub = readFile(server.ed25519KeyPath().string() + ".pub");
  EXPECT_TRUE(startsWith(plainPub, opened.output.substr(0, opened.output.find_last_not_of("\n") + 1)))
      << opened.output << " vs " << plainPub;
  auto wrong =
      runCommand({"ssh-keygen", "-y", "-P", "wrong", "-f", server.encryptedEd25519KeyPath().string()});
  EXPECT_NE(wrong.exitCode, 0);
}

TEST(SshServerTest, PasswordLoginWorksAndAWrongPasswordIsRefused) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_WITHOUT_TOOLS("ssh", "sshpass");
  SshServer server;

  auto good = passwordLogin(server, server.password());
  EXPECT_EQ(good.exitCode, 0) << good.output << "\nsshd log:\n" << server.log();
  EXPECT_EQ(good.output, "rig-ok\n");

  auto bad = passwordLogin(server, server.password() + "x");
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_EQ(bad.output.find("rig-ok"), std::string::npos);
}

TEST(SshServerTest, ReplacedHostKeyIsServedOnTheSamePort) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_WITHOUT_TOOLS("ssh");
  SshServer server;
  TempDir client;
  const auto knownHosts = client.file("known_hosts");
  writeFile(knownHosts, server.knownHostsLine() + "\n", 0600);

  auto trusted = runCommand(sshCommand(server, keyLogin(server.ed25519KeyPath(), knownHosts), "echo rig-ok"));
  EXPECT_EQ(trusted.output, "rig-ok\n");

  const std::string oldKey = server.hostPublicKey();
  const auto port = server.port();
  server.replaceHostKey();
  EXPECT_EQ(server.port(), port);
  EXPECT_NE(server.hostPublicKey(), oldKey);

  auto changed = runCommand(sshCommand(server, keyLogin(server.ed25519KeyPath(), knownHosts), "echo rig-ok"));
  EXPECT_NE(changed.exitCode, 0);
  EXPECT_NE(changed.output.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos)
      << changed.output;
}

// ---------------------------------------------------------------- SOCKS5

TEST(Socks5ProxyTest, ConnectReachesSshdWithoutAuth) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_UNLESS_AVAILABLE(Socks5Proxy);
  SshServer server;
  Socks5Proxy proxy;

  TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
  ASSERT_EQ(socksGreet(s, 0x00), 0x00);
  ASSERT_EQ(socksConnect(s, server.port()), 0x00) << proxy.log();
  expectSshBanner(s);
}

TEST(Socks5ProxyTest, ConnectNeedsValidCredentialsWhenConfigured) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_UNLESS_AVAILABLE(Socks5Proxy);
  SshServer server;
  Socks5Proxy proxy(Credentials::random());
  ASSERT_TRUE(proxy.requiresAuth());

  {
    TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
    EXPECT_EQ(socksGreet(s, 0x00), 0xff) << "no-auth accepted by a proxy with credentials";
  }
  {
    TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
    ASSERT_EQ(socksGreet(s, 0x02), 0x02);
    EXPECT_NE(socksAuthenticate(s, proxy.user(), proxy.pass() + "x"), 0x00) << "wrong password accepted";
  }
  TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
  ASSERT_EQ(socksGreet(s, 0x02), 0x02);
  ASSERT_EQ(socksAuthenticate(s, proxy.user(), proxy.pass()), 0x00);
  ASSERT_EQ(socksConnect(s, server.port()), 0x00) << proxy.log();
  expectSshBanner(s);
}

// ---------------------------------------------------------------- HTTP CONNECT

TEST(HttpProxyTest, ConnectReachesSshdOnAnyPort) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_UNLESS_AVAILABLE(HttpProxy);
  SshServer server;
  HttpProxy proxy;

  TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
  ASSERT_EQ(httpConnect(s, server.port(), std::nullopt), 200) << proxy.log();
  expectSshBanner(s);
}

TEST(HttpProxyTest, BasicAuthAnswers407UntilValidCredentialsAreSent) {
  SKIP_UNLESS_AVAILABLE(SshServer);
  SKIP_UNLESS_AVAILABLE(HttpProxy);
  SshServer server;
  const Credentials credentials = Credentials::random();
  HttpProxy proxy(credentials);
  ASSERT_TRUE(proxy.requiresAuth());

  {
    TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
    EXPECT_EQ(httpConnect(s, server.port(), std::nullopt), 407);
  }
  {
    TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
    // tinyproxy 1.11 answers a wrong password with 401 rather than 407.
    const int status = httpConnect(s, server.port(), Credentials{credentials.user, credentials.pass + "x"});
    EXPECT_TRUE(status == 401 || status == 407) << status;
  }
  TcpStream s = TcpStream::connect(proxy.host(), proxy.port());
  ASSERT_EQ(httpConnect(s, server.port(), credentials), 200) << proxy.log();
  expectSshBanner(s);
}

// ---------------------------------------------------------------- scripted HTTP

TEST(ScriptedHttpServerTest, ServesRoutesCountsHitsAndRecordsRequests) {
  SKIP_UNLESS_AVAILABLE(ScriptedHttpServer);
  ScriptedHttpServer http;
  EXPECT_EQ(http.url(), "http://127.0.0.1:" + std::to_string(http.port()));

  // Bytes outside ASCII, NUL and JSON metacharacters must survive both ways.
  const std::string binary("q\"\\\0\xc3\xa9\xff\r\n", 9);
  http.setRoute("POST", "/v1/chat", 201, binary,
                {{"Content-Type", "application/octet-stream"}, {"X-Rig", "yes"}});

  auto first = httpRequest(http.host(), http.port(), "POST", "/v1/chat?stream=false", binary,
                           {{"Authorization", "Bearer t0ken"}});
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, binary);
  EXPECT_EQ(first.header("x-rig"), "yes");
  auto recorded = http.lastRequest("POST", "/v1/chat");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->body, binary);
  EXPECT_EQ(recorded->query, "stream=false");
  EXPECT_EQ(recorded->header("authorization"), "Bearer t0ken");

  httpRequest(http.host(), http.port(), "POST", "/v1/chat", "second");
  EXPECT_EQ(http.hits("POST", "/v1/chat"), 2);
  EXPECT_EQ(http.lastRequest("POST", "/v1/chat")->body, "second");

  // The method is part of the route; unscripted requests 404 but count.
  EXPECT_EQ(httpRequest(http.host(), http.port(), "GET", "/v1/chat").status, 404);
  EXPECT_EQ(httpRequest(http.host(), http.port(), "GET", "/nowhere").status, 404);
  EXPECT_EQ(http.hits("GET", "/v1/chat"), 1);
  EXPECT_EQ(http.hits("POST", "/v1/chat"), 2);
  EXPECT_FALSE(http.lastRequest("DELETE", "/v1/chat").has_value());

  http.setRoute("POST", "/v1/chat", 503, "busy");
  auto replaced = httpRequest(http.host(), http.port(), "POST", "/v1/chat", "{}");
  EXPECT_EQ(replaced.status, 503);
  EXPECT_EQ(replaced.body, "busy");

  http.reset();
  EXPECT_EQ(http.hits("POST", "/v1/chat"), 0);
  EXPECT_FALSE(http.lastRequest("POST", "/v1/chat").has_value());
  EXPECT_EQ(httpRequest(http.host(), http.port(), "POST", "/v1/chat", "{}").status, 404);
}

TEST(ScriptedHttpServerTest, StreamsEachChunkWhenItIsDue) {
  SKIP_UNLESS_AVAILABLE(ScriptedHttpServer);
  ScriptedHttpServer http;
  http.setStreamingRoute("GET", "/events", 200, {{"data: one\n\n", 0}, {"data: two\n\n", 400}},
                         {{"Content-Type", "text/event-stream"}});

  TcpStream s = TcpStream::connect(http.host(), http.port());
  s.sendAll("GET /events HTTP/1.1\r\nHost: rig\r\nConnection: close\r\n\r\n");
  const std::string head = s.readUntil("\r\n\r\n");
  EXPECT_TRUE(startsWith(head, "HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(s.readUntil("\r\n"), "b\r\n");
  EXPECT_EQ(s.readExactly(13), "data: one\n\n\r\n");
  // The second chunk is still 400 ms away, so nothing more may have come.
  EXPECT_FALSE(s.waitReadable(150ms));
  EXPECT_EQ(s.readToEnd(3s), "b\r\ndata: two\n\n\r\n0\r\n\r\n");

  // The client helper de-chunks the same stream.
  auto whole = httpRequest(http.host(), http.port(), "GET", "/events");
  EXPECT_EQ(whole.body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(whole.header("content-type"), "text/event-stream");
}

TEST(ScriptedHttpServerTest, DelayedRouteOutlastsAShortClientTimeout) {
  SKIP_UNLESS_AVAILABLE(ScriptedHttpServer);
  ScriptedHttpServer http;
  http.setRoute("GET", "/slow", 200, "late", {}, 300);

  EXPECT_THROW(httpRequest(http.host(), http.port(), "GET", "/slow", {}, {}, 100ms), std::runtime_error);
  const auto start = Clock::now();
  auto r = httpRequest(http.host(), http.port(), "GET", "/slow", {}, {}, 3s);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(r.body, "late");
  EXPECT_EQ(http.hits("GET", "/slow"), 2);
}
