// Test peers: real servers and proxies started on loopback ephemeral ports,
// plus a scripted HTTP service and the small socket/process helpers they
// are built from.
//
// Every peer owns its child processes and its temp directory; destroying the
// peer kills (SIGTERM, then SIGKILL) and reaps the children and removes the
// directory, so a test that fails midway leaves nothing behind. Children are
// also started with PR_SET_PDEATHSIG(SIGKILL), so they die with the test
// process even when it crashes. That signal is tied to the thread that
// started the child: create peers on a thread that outlives them (normally
// the test's main thread).
//
// Errors while starting or talking to a peer throw std::runtime_error with the
// peer's stderr in the message. A peer that cannot run on this machine (not
// root, binary missing) is detected up front with its static skipReason(),
// which a test turns into GTEST_SKIP() << reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hostdeck::test {

using Millis = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header called `name`.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

std::string base64Encode(std::string_view data);

// A fresh directory under /tmp, removed recursively on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "hostdeck-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces `path` with `content` (written to a sibling and renamed, so
// a reader never sees half a file) and gives it `mode`.
void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);
// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Absolute path of `name` found on PATH or in the sbin directories, or "".
std::string findExecutable(std::string_view name);

// A port that was free on 127.0.0.1 a moment ago (bind to port 0, read it,
// close). Another process may take it before it is used, so starters retry.
std::uint16_t freePort();

// A listening socket on 127.0.0.1 and a free port, for small peers written inside a test.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Makes a blocked accept() return (with an error), so the accepting thread can end.
  void shutdown();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
// True when a TCP connect to host:port succeeds within a short bound.
bool canConnect(std::uint16_t port, const std::string& host = "127.0.0.1");
// Polls canConnect until it succeeds; throws on timeout.
void waitForPort(std::uint16_t port, Millis timeout = Millis(10000));

struct CommandResult {
  int exitCode = -1;      // exit status, or 128 + signal number
  std::string output;     // stdout and stderr, interleaved
  bool timedOut = false;  // killed because it ran past the timeout
};

// Runs argv to completion with the current environment plus `env`
// ("NAME=value" entries replace same-named variables) and `stdinData` on
// stdin. Killed (with its process group) when it runs past `timeout`.
CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::string& stdinData = {}, Millis timeout = Millis(30000));

// A long-running child in its own process group. stdout and stderr go to
// <logDir>/<name>.stdout and <logDir>/<name>.stderr; stdin is /dev/null.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& logDir, std::string name,
               std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the child has exited (it is reaped here).
  bool running();
  // Exit status (or 128 + signal) once the child has exited.
  std::optional<int> exitCode();
  // SIGTERM to the process group, SIGKILL after `grace`, then reap.
  // Safe to call more than once.
  void stop(Millis grace = Millis(3000));

  const std::filesystem::path& stdoutPath() const { return stdoutPath_; }
  const std::filesystem::path& stderrPath() const { return stderrPath_; }
  std::string stdoutText() const { return readFile(stdoutPath_); }
  std::string stderrText() const { return readFile(stderrPath_); }

  // Waits until 127.0.0.1:port accepts connections. Throws, quoting the
  // child's stderr, on timeout or as soon as the child exits.
  void waitForPort(std::uint16_t port, Millis timeout = Millis(10000));
  // Waits until stdout holds a complete first line and returns it (without
  // the newline). Throws, quoting stderr, on timeout or early exit.
  std::string waitForFirstStdoutLine(Millis timeout = Millis(10000));

  // "name (pid N, exit status), stderr: ..." for error messages.
  std::string describe();

 private:
  std::string name_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

// Starts a daemon that listens on a port it is told on its command line:
// picks a free port, starts `argvForPort(port)` and waits for the port,
// retrying with another port if the child exits first (the port was taken
// in between).
struct StartedListener {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;
};
StartedListener startOnFreePort(const std::filesystem::path& logDir, const std::string& name,
                                const std::function<std::vector<std::string>(std::uint16_t)>& argvForPort,
                                Millis timeout = Millis(10000));

// A blocking-style TCP client with deadlines, for hand-written protocol
// exchanges in tests. Reads are buffered, so bytes that arrive after a
// delimiter stay available for the next read.
class TcpStream {
 public:
  static TcpStream connect(const std::string& host, std::uint16_t port, Millis timeout = Millis(5000));
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  void sendAll(std::string_view data, Millis timeout = Millis(5000));
  // Exactly n bytes; throws on timeout or when the peer closes first.
  std::string readExactly(std::size_t n, Millis timeout = Millis(5000));
  // Up to and including `delimiter`; throws on timeout, EOF or overflow.
  std::string readUntil(std::string_view delimiter, Millis timeout = Millis(5000),
                        std::size_t maxBytes = 1 << 20);
  // Whatever is available (waiting for at least one byte); "" on EOF.
  std::string readSome(Millis timeout = Millis(5000));
  // Everything until the peer closes.
  std::string readToEnd(Millis timeout = Millis(5000));
  // True when a read would not block (data buffered, arrived, or EOF).
  bool waitReadable(Millis timeout);
  void shutdownWrite();
  int fd() const { return fd_; }

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  // Appends at least one byte to buffer_; false on EOF; throws on timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);
  void close();

  int fd_ = -1;
  std::string buffer_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // de-chunked
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// One HTTP/1.1 request on a fresh connection ("Connection: close"); the
// whole exchange is bounded by `timeout`. Throws on timeout or bad replies.
HttpResponse httpRequest(const std::string& host, std::uint16_t port, const std::string& method,
                         const std::string& target, const std::string& body = {}, const Headers& headers = {},
                         Millis timeout = Millis(5000));

struct Credentials {
  std::string user;
  std::string pass;
  // Lower-case letters and digits only, so they fit every proxy's syntax.
  static Credentials random();
};

// OpenSSH's sshd on 127.0.0.1, with a throw-away host key and the local
// account "hostdeck-test" (created on first use; its random password is
// kept in /var/lib/hostdeck-test/password, root-only, so parallel test
// processes agree on it). Needs root.
class SshServer {
 public:
  static constexpr const char* kUser = "hostdeck-test";
  // Passphrase of encryptedEd25519KeyPath().
  static constexpr const char* kKeyPassphrase = "secret";

  // Where sshd listens. AllLoopback serves every address of 127.0.0.0/8 on the one port (it binds
  // 0.0.0.0 and accepts logins only from 127.0.0.0/8), so one server can stand in for many hosts.
  enum class Listen { Localhost, AllLoopback };

  // "" when sshd can run here, else why not.
  static std::string skipReason();

  SshServer();  // throws if skipReason() is not empty or sshd fails to start
  // maxSessions: sessions the server opens on one connection (OpenSSH's own default is 10).
  // sftpSubsystem: the command sshd runs for the "sftp" subsystem (another server, or a hostile one).
  explicit SshServer(Listen listen, int maxSessions = 100, std::string sftpSubsystem = "internal-sftp");
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  std::string user() const { return kUser; }
  std::string password() const { return password_; }

  // Client keys, all unencrypted OpenSSH format unless said otherwise, all
  // accepted by the server.
  std::filesystem::path ed25519KeyPath() const;
  // The ed25519 key encrypted with kKeyPassphrase.
  std::filesystem::path encryptedEd25519KeyPath() const;
  // RSA 3072; made on first use because generating it takes most of a second.
  std::filesystem::path rsaKeyPath();
  // The same RSA key in PEM ("BEGIN RSA PRIVATE KEY") format.
  std::filesystem::path rsaPemKeyPath();

  std::filesystem::path hostPublicKeyPath() const;
  // "ssh-ed25519 AAAA..." (key type and base64 blob, comment dropped).
  std::string hostPublicKey() const;
  // A known_hosts line for this server as it is now.
  std::string knownHostsLine() const;

  // Connections the server holds now: the per-connection processes sshd forked (each lives until its
  // client is gone). 0 when sshd is not running.
  std::size_t sessionCount() const;
  // Ends every connection the server holds (their clients see the connection drop).
  void dropConnections();

  // Stops sshd (existing sessions run on, as with a real restart).
  void stop();
  // Starts sshd again on the same port; no-op when it is running.
  void start();
  void restart();
  // Generates a new host key and restarts on the same port.
  void replaceHostKey();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string log() const;  // sshd's stderr (LogLevel VERBOSE)

 private:
  void generateHostKey();
  void writeAuthorizedKeys();
  std::vector<pid_t> sessionPids() const;

  TempDir dir_;  // first member: outlives the process writing into it
  std::mutex keyMutex_;
  bool rsaReady_ = false;
  int generation_ = 0;  // number of restarts, names the log files
  std::uint16_t port_ = 0;
  std::string password_;
  std::unique_ptr<ChildProcess> sshd_;
};

// microsocks, optionally with username/password authentication.
class Socks5Proxy {
 public:
  static std::string skipReason();
  explicit Socks5Proxy(std::optional<Credentials> credentials = std::nullopt);
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  bool requiresAuth() const { return credentials_.has_value(); }
  std::string user() const { return credentials_ ? credentials_->user : std::string(); }
  std::string pass() const { return credentials_ ? credentials_->pass : std::string(); }
  std::string log() const;

 private:
  TempDir dir_;
  std::optional<Credentials> credentials_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// tinyproxy as an HTTP proxy that allows CONNECT to any port, optionally
// with Basic authentication (answers 407 without valid credentials).
class HttpProxy {
 public:
  static std::string skipReason();
  // tinyproxy's config syntax limits user and password to [-A-Za-z0-9._];
  // anything else throws std::invalid_argument.
  explicit HttpProxy(std::optional<Credentials> credentials = std::nullopt);
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  bool requiresAuth() const { return credentials_.has_value(); }
  std::string user() const { return credentials_ ? credentials_->user : std::string(); }
  std::string pass() const { return credentials_ ? credentials_->pass : std::string(); }
  std::string log() const;

 private:
  TempDir dir_;
  std::optional<Credentials> credentials_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// One body piece of a streamed (chunked) response, sent `delayMs` after the
// previous one.
struct StreamChunk {
  std::string data;
  int delayMs = 0;
};

// What the scripted server saw in a request.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  Headers headers;
  std::string body;  // de-chunked
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// A python3 HTTP/1.1 server (scripted_http.py) whose routes tests script
// over its /__control/ endpoints. Routes match method and exact path,
// ignoring the query string; unscripted paths answer 404. Every request
// outside /__control/ is counted and recorded, scripted or not.
class ScriptedHttpServer {
 public:
  // Serves the routes over HTTPS too, on `address` with this certificate and key (PEM files). Clients are
  // given `advertised` (default: `address`) when a forwarder stands between them, as with a GlobalHost.
  struct Tls {
    std::string address, certFile, keyFile, advertised;
  };
  static std::string skipReason();
  ScriptedHttpServer();
  explicit ScriptedHttpServer(const Tls& tls);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // "https://ADDRESS:PORT" of the HTTPS listener (constructed with Tls), with the advertised address.
  std::string tlsURL() const;
  std::uint16_t tlsPort() const { return tlsPort_; }

  // Answers method+path with status, headers and body after delayMs.
  // Replaces an earlier route for the same method and path. Content-Length
  // is added unless `headers` sets it.
  void setRoute(const std::string& method, const std::string& path, int status, const std::string& body,
                const Headers& headers = {}, int delayMs = 0);
  // Answers with chunked transfer encoding, each chunk after its own delay
  // (server-sent events and other streams). delayMs delays the headers; cutShort closes the connection
  // after the last chunk without ending the body, as a server that dies mid-answer.
  void setStreamingRoute(const std::string& method, const std::string& path, int status,
                         const std::vector<StreamChunk>& chunks, const Headers& headers = {}, int delayMs = 0,
                         bool cutShort = false);
  // Queues a streaming answer that serves one request; queued answers go first, in order, before the route.
  void queueStreamingRoute(const std::string& method, const std::string& path, int status,
                           const std::vector<StreamChunk>& chunks, const Headers& headers = {});
  int hits(const std::string& method, const std::string& path);
  std::optional<RecordedRequest> lastRequest(const std::string& method, const std::string& path);
  // Forgets all routes, hit counts and recorded requests.
  void reset();

  std::string log() const;

 private:
  // POSTs a JSON object to /__control/<endpoint>; returns the JSON reply.
  std::string control(const std::string& endpoint, const std::string& json);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  std::string tlsURL_;
  std::unique_ptr<ChildProcess> process_;
};

// A test host on a global address (global_host.py): a network namespace of this process's own, linked by a
// veth pair, where connections to `address` are passed on to the host's end of the pair (hostAddress()),
// where the test's server listens. Removed on destruction, and by a watcher when this process dies.
class GlobalHost {
 public:
  static constexpr const char* kHostAddress = "10.235.0.1";
  // Throws std::runtime_error with the reason when it cannot be made (not root, no ip netns).
  explicit GlobalHost(std::string address);
  ~GlobalHost();
  GlobalHost(const GlobalHost&) = delete;
  GlobalHost& operator=(const GlobalHost&) = delete;

  const std::string& address() const { return address_; }
  std::string hostAddress() const { return kHostAddress; }
  // Connections to address():port reach hostAddress():target.
  void forward(std::uint16_t port, std::uint16_t target);

 private:
  std::string address_, namespace_;
};

// Polls `done` every 50 ms until it holds or `limit` has passed; its last answer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (done()) return true;
  }
  return done();
}

}  // namespace hostdeck::test
