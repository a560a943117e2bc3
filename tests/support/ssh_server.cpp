// OpenSSH sshd on a loopback port with throw-away keys and a test account.
#include "peers.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hostdeck::test {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
// Root-only home of the account's password, shared by all test processes on
// the machine: they run in parallel and must not change it under each other.
constexpr const char* kAccountStateDir = "/var/lib/hostdeck-test";

void check(const CommandResult& r, const std::string& what) {
  if (r.exitCode != 0 || r.timedOut)
    throw std::runtime_error(what + " failed (exit " + std::to_string(r.exitCode) +
                             (r.timedOut ? ", timed out" : "") + "): " + r.output);
}

void keygen(const std::vector<std::string>& args, const std::string& what) {
  std::vector<std::string> argv{"ssh-keygen", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  check(runCommand(argv), "ssh-keygen (" + what + ")");
}

bool userExists(const char* name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

std::string randomPassword() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s;
  for (int i = 0; i < 24; ++i) s += kChars[pick(rd)];
  return s;
}

bool plausiblePassword(const std::string& s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Creates the test account if needed and (re)sets its password; returns it.
// Serialised across processes with flock, since useradd and chpasswd both
// rewrite /etc/passwd and /etc/shadow.
std::string ensureTestAccount() {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard lock(mutex);
  if (!cached.empty()) return cached;

  std::filesystem::create_directories(kAccountStateDir);
  std::filesystem::permissions(kAccountStateDir, std::filesystem::perms::owner_all);
  const std::string lockPath = std::string(kAccountStateDir) + "/lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) throw std::runtime_error("cannot open " + lockPath);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing releases the flock
  } unlock{lockFd};
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("cannot lock " + lockPath);
  }

  if (!userExists(SshServer::kUser))
    check(runCommand({"useradd", "-m", "-s", "/bin/bash", SshServer::kUser}), "useradd");

  const std::filesystem::path passwordFile = std::string(kAccountStateDir) + "/password";
  std::string password = readFile(passwordFile);
  if (!plausiblePassword(password)) {
    password = randomPassword();
    writeFile(passwordFile, password, 0600);
  }
  // Set every time: the account may have been recreated or changed by hand.
  check(runCommand({"chpasswd"}, {}, std::string(SshServer::kUser) + ":" + password + "\n"), "chpasswd");
  cached = password;
  return cached;
}

std::string sshdConfig(const std::filesystem::path& dir, std::uint16_t port, SshServer::Listen listen,
                       int maxSessions, const std::string& sftpSubsystem) {
  const bool allLoopback = listen == SshServer::Listen::AllLoopback;
  std::ostringstream c;
  c << "ListenAddress " << (allLoopback ? "0.0.0.0" : "127.0.0.1") << "\n"
    << "Port " << port << "\n"
    << "HostKey " << (dir / "ssh_host_ed25519_key").string() << "\n"
    << "PidFile " << (dir / "sshd.pid").string() << "\n"
    << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
    << "UsePAM no\n"
    << "PasswordAuthentication yes\n"
    << "PermitEmptyPasswords no\n"
    << "KbdInteractiveAuthentication no\n"
    << "PubkeyAuthentication yes\n"
    // The key files live in a root-owned temp dir, not the user's home.
    << "StrictModes no\n"
    << "PermitRootLogin no\n"
    // Bound to every interface, it still takes logins from this machine only.
    << "AllowUsers " << SshServer::kUser << (allLoopback ? "@127.0.0.0/8" : "") << "\n"
    << "MaxSessions " << maxSessions << "\n"
    << "MaxStartups 100:30:200\n"
    << "LoginGraceTime 30\n"
    << "LogLevel VERBOSE\n"
    << "UseDNS no\n"
    << "PrintMotd no\n"
    << "PrintLastLog no\n"
    << "AllowTcpForwarding yes\n"
    << "X11Forwarding no\n"
    // As Debian's sshd_config has it: clients may pass their locale.
    << "AcceptEnv LANG LC_*\n"
    << "Subsystem sftp " << sftpSubsystem << "\n";
  return c.str();
}

}  // namespace

std::string SshServer::skipReason() {
  if (::geteuid() != 0) return "needs root: sshd and the test account '" + std::string(kUser) + "' need it";
  if (::access(kSshd, X_OK) != 0) return std::string(kSshd) + " is missing (package openssh-server)";
  for (const char* tool : {"ssh-keygen", "useradd", "chpasswd"})
    if (findExecutable(tool).empty()) return std::string(tool) + " is not installed";
  return {};
}

SshServer::SshServer() : SshServer(Listen::Localhost) {}

SshServer::SshServer(Listen listen, int maxSessions, std::string sftpSubsystem) : dir_("hostdeck-sshd") {
  if (auto why = skipReason(); !why.empty()) throw std::runtime_error("SshServer cannot run: " + why);
  password_ = ensureTestAccount();

  // sshd reads AuthorizedKeysFile as the test user, so the directory must
  // be searchable by it; the private keys inside stay 0600.
  std::filesystem::permissions(dir(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
  std::filesystem::create_directories("/run/sshd");  // privilege separation chroot
  std::filesystem::permissions("/run/sshd", static_cast<std::filesystem::perms>(0755));

  generateHostKey();
  keygen({"-t", "ed25519", "-N", "", "-C", "hostdeck-test-ed25519", "-f", ed25519KeyPath().string()},
         "ed25519 client key");
  std::filesystem::copy_file(ed25519KeyPath(), encryptedEd25519KeyPath());
  std::filesystem::permissions(encryptedEd25519KeyPath(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  keygen({"-p", "-P", "", "-N", kKeyPassphrase, "-f", encryptedEd25519KeyPath().string()},
         "encrypt key copy");
  writeAuthorizedKeys();

  auto started = startOnFreePort(dir(), "sshd", [&](std::uint16_t port) {
    writeFile(dir() / "sshd_config", sshdConfig(dir(), port, listen, maxSessions, sftpSubsystem), 0644);
    return std::vector<std::string>{kSshd, "-D", "-e", "-f", (dir() / "sshd_config").string()};
  });
  port_ = started.port;
  sshd_ = std::move(started.process);
}

SshServer::~SshServer() = default;

std::filesystem::path SshServer::ed25519KeyPath() const {
  return dir() / "id_ed25519";
}
std::filesystem::path SshServer::encryptedEd25519KeyPath() const {
  return dir() / "id_ed25519_encrypted";
}
std::filesystem::path SshServer::hostPublicKeyPath() const {
  return dir() / "ssh_host_ed25519_key.pub";
}

std::filesystem::path SshServer::rsaKeyPath() {
  std::lock_guard lock(keyMutex_);
  if (!rsaReady_) {
    const auto key = dir() / "id_rsa";
    const auto pem = dir() / "id_rsa.pem";
    keygen({"-t", "rsa", "-b", "3072", "-N", "", "-C", "hostdeck-test-rsa", "-f", key.string()},
           "rsa client key");
    std::filesystem::copy_file(key, pem);
    std::filesystem::permissions(pem,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Rewriting with -m PEM converts the copy to the legacy format.
    keygen({"-p", "-m", "PEM", "-P", "", "-N", "", "-f", pem.string()}, "PEM copy");
    rsaReady_ = true;
    writeAuthorizedKeys();
  }
  return dir() / "id_rsa";
}

std::filesystem::path SshServer::rsaPemKeyPath() {
  rsaKeyPath();
  return dir() / "id_rsa.pem";
}

void SshServer::writeAuthorizedKeys() {
  std::string keys = readFile(dir() / "id_ed25519.pub");
  if (rsaReady_) keys += readFile(dir() / "id_rsa.pub");
  // sshd reads this as the test user; it holds public keys only.
  writeFile(dir() / "authorized_keys", keys, 0644);
}

void SshServer::generateHostKey() {
  const auto key = dir() / "ssh_host_ed25519_key";
  std::filesystem::remove(key);
  std::filesystem::remove(hostPublicKeyPath());
  keygen({"-t", "ed25519", "-N", "", "-C", "hostdeck-test-host", "-f", key.string()}, "host key");
}

std::string SshServer::hostPublicKey() const {
  std::istringstream in(readFile(hostPublicKeyPath()));
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

std::string SshServer::knownHostsLine() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + hostPublicKey();
}

void SshServer::stop() {
  if (sshd_) sshd_->stop();
}

void SshServer::start() {
  if (sshd_ && sshd_->running()) return;
  // A new log file per start keeps the old one for post-mortems.
  sshd_.reset();
  sshd_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kSshd, "-D", "-e", "-f", (dir() / "sshd_config").string()}, dir(),
      "sshd." + std::to_string(++generation_));
  sshd_->waitForPort(port_);
}

void SshServer::restart() {
  stop();
  start();
}

void SshServer::replaceHostKey() {
  stop();
  generateHostKey();
  start();
}

std::vector<pid_t> SshServer::sessionPids() const {
  std::vector<pid_t> pids;
  if (!sshd_) return pids;
  const pid_t parent = sshd_->pid();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so read after the
    // last ')'.
    const std::string stat = readFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

std::size_t SshServer::sessionCount() const {
  return sessionPids().size();
}

void SshServer::dropConnections() {
  for (pid_t pid : sessionPids()) ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && sessionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string SshServer::log() const {
  return sshd_ ? sshd_->stderrText() : std::string();
}

}  // namespace hostdeck::test
