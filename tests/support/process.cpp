// Child processes, temp directories and files for the test peers.
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// Starts, watches and ends child processes for the tests, and supplies the temp directories,
// files, loopback ports and small header helpers around them. Both runCommand and ChildProcess
// start their child through spawn, which blocks until the child has exec'd or ended. runCommand
// then feeds, drains and reaps the child within one call, while ChildProcess keeps the pid and
// caches the exit code once a wait has collected it. startOnFreePort joins freePort, ChildProcess
// and its waitForPort to return a server whose port already accepts connections.
extern char** environ;

namespace hostdeck::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
  return std::system_category().message(err);
}

[[noreturn]] void throwErrno(const std::string& what) {
  // Copied before the concatenation below, which may allocate and so change errno.
  int err = errno;
  throw std::runtime_error(what + ": " + errnoText(err));
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Two owners of one number would close it twice, and the second close could hit an unrelated
  // descriptor that had reused it.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Also called directly to close early; setting -1 keeps the destructor from closing the number
  // again.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Follows the shell convention: exit(3) gives 3, death by SIGKILL (9) gives 137. A child that
// itself exits with 137 looks the same.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The current environment with `overrides` ("NAME=value") replacing
// same-named entries.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  // An entry without '=' counts as all name, because find then returns npos and substr keeps the
  // whole text.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// fork + execve with the given descriptors as stdin/stdout/stderr. The child
// gets its own process group (so stop() can signal everything it started)
// and dies with the calling thread (PR_SET_PDEATHSIG). Exec failures are
// reported back through a close-on-exec pipe and thrown here.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envOverrides, int stdinFd,
            int stdoutFd, int stderrFd) {
  if (argv.empty()) throw std::invalid_argument("spawn: empty argv");
  // execve does no PATH search, so a bare name is resolved here, using this process's PATH and not
  // one from envOverrides. The child still sees argv[0] as the caller wrote it.
  std::string exe = argv[0].find('/') != std::string::npos ? argv[0] : findExecutable(argv[0]);
  if (exe.empty()) throw std::runtime_error("cannot start " + argv[0] + ": not found on PATH");

  // Everything the child touches is prepared here: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> env = mergedEnvironment(envOverrides);
  // These arrays only borrow the characters of argv and env, so neither may change before the
  // fork. execve takes char* but does not write through it, hence the const_cast.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // A successful exec closes the child's write end, so the parent reads 0 bytes; a failure sends
  // the errno as one int.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throwErrno("pipe2");
  Fd errRead(errPipe[0]);
  Fd errWrite(errPipe[1]);

  // Taken before the fork so the child can compare. If the parent died before the prctl call, no
  // death signal would ever come, but getppid would already return another pid.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throwErrno("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // parent already gone
    // The signal mask survives exec. With SIGTERM inherited as blocked, the child would ignore the
    // polite half of stop() and last until SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec, so a SIGPIPE ignored in the test process would
    // otherwise be ignored in the child too.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {stdinFd, stdoutFd, stderrFd};
    for (int i = 0; i < 3; ++i) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
      // would vanish at exec. Copies made by dup2 to another number start without that flag.
      if (sources[i] == targets[i]) {
        ::fcntl(targets[i], F_SETFD, 0);  // keep it across exec
      } else if (::dup2(sources[i], targets[i]) < 0) {
        int e = errno;
        (void)!::write(errPipe[1], &e, sizeof e);
        ::_exit(127);
      }
    }
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    // Reached only when execve fails, as it does not return on success. _exit skips atexit
    // handlers and the flushing of stdio buffers copied from the parent.
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Also set the group from this side, so a kill(-pid) right after spawn
  // cannot miss a child that has not run setpgid yet.
  ::setpgid(pid, pid);
  // The parent's own write end has to go first, or the read below would never see end of file
  // after a successful exec.
  errWrite.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errRead.fd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    // Reaps the failed child, since the caller gets no pid to wait for.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot execute " + exe + ": " + errnoText(childErr));
  }
  return pid;
}

// Keeps the end, where the latest messages are: 5000 bytes become "..." plus the last 4000.
std::string tail(const std::string& text, std::size_t maxBytes = 4000) {
  if (text.size() <= maxBytes) return text;
  return "..." + text.substr(text.size() - maxBytes);
}

}  // namespace

// Scans in order, so the first of several same-named headers wins. nullopt means absent, which
// differs from a header with an empty value.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The size check must come first, as std::equal would otherwise read past a shorter name. The
    // casts are needed because tolower is undefined for negative char values.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into 6-bit indexes. "M" is 0x4D0000,
    // giving indexes 19 and 16, so "TQ" and then two '=' for the absent bytes.
    std::uint32_t chunk = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) chunk |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) chunk |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

// ---------------------------------------------------------------- files

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throwErrno("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // The content goes to a sibling file that is then renamed over the target, so a reader of path
  // finds either the old file or the complete new one. Staying in the same directory keeps the
  // rename within one filesystem.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.fd < 0) throwErrno("open " + tmp.string());
  // open reduces mode by the umask and ignores it for an existing file; fchmod sets the exact
  // bits, so 0666 under umask 022 does not end up as 0644.
  if (::fchmod(fd.fd, mode) != 0) throwErrno("chmod " + tmp.string());
  std::size_t done = 0;
  // write may accept only part of the data, so the loop resumes at done. Empty content skips it
  // and yields an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("write " + tmp.string());
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) throwErrno("rename to " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened and an empty one both give an empty string.
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string findExecutable(std::string_view name) {
  std::string dirs = ::getenv("PATH") ? ::getenv("PATH") : "";
  // sshd, useradd and chpasswd live in sbin, which a non-login PATH may lack.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // For "a:b" the segments start at 0 and 2, then start becomes 4, past the size of 3, and the
  // loop ends.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    // Directories also pass X_OK when they are searchable, hence the regular-file check.
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
      return candidate;
  }
  return {};
}

// ---------------------------------------------------------------- ports

std::uint16_t freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) throwErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is held only
  // until fd closes on return, so another process may take it before the caller binds;
  // startOnFreePort retries for that reason.
  addr.sin_port = 0;
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throwErrno("bind 127.0.0.1:0");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwErrno("getsockname");
  return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throwErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here. close
    // may change errno, which throwErrno still needs.
    int e = errno;
    ::close(fd_);
    errno = e;
    throwErrno("listen on 127.0.0.1:0");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Wakes a thread blocked in accept on Linux, while the descriptor number stays reserved until the
// destructor closes it.
void LoopbackListener::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

bool canConnect(std::uint16_t port, const std::string& host) {
  try {
    TcpStream::connect(host, port, Millis(500));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void waitForPort(std::uint16_t port, Millis timeout) {
  // The deadline is checked only after a failed probe, so even a zero timeout gets one attempt.
  // Pauses run 5, 10, 20, 40, then 50 ms.
  const auto deadline = Clock::now() + timeout;
  Millis pause(5);
  while (!canConnect(port)) {
    if (Clock::now() >= deadline)
      throw std::runtime_error("nothing listens on 127.0.0.1:" + std::to_string(port) + " after " +
                               std::to_string(timeout.count()) + " ms");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, Millis(50));
  }
}

// ---------------------------------------------------------------- commands

CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdinData, Millis timeout) {
  const auto deadline = Clock::now() + timeout;

  // stdin is a socket rather than a pipe so that writing to a child that
  // stopped reading fails with EPIPE instead of raising SIGPIPE here.
  Fd stdinParent, stdinChild;
  if (stdinData.empty()) {
    stdinChild.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (stdinChild.fd < 0) throwErrno("open /dev/null");
  } else {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throwErrno("socketpair");
    stdinParent.fd = sv[0];
    stdinChild.fd = sv[1];
    ::fcntl(stdinParent.fd, F_SETFL, O_NONBLOCK);
  }
  // stdout and stderr share this one pipe, so result.output holds both in the order written.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throwErrno("pipe2");
  Fd outRead(out[0]), outWrite(out[1]);
  ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);

  const pid_t pid = spawn(argv, env, stdinChild.fd, outWrite.fd, outWrite.fd);
  // The child has its own copies now. Keeping outWrite open would prevent end of file on the
  // output, and keeping stdinChild open would prevent EPIPE once the child stops reading.
  stdinChild.reset();
  outWrite.reset();

  CommandResult result;
  std::size_t written = 0;
  std::optional<int> status;
  char buf[4096];
  // Reads until the pipe is empty or closed. False means nothing more for now (EAGAIN) or a read
  // error, so the caller polls again.
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(outRead.fd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0;  // true at EOF
    }
  };
  bool outputClosed = false;
  while (!status) {
    // Stop reading once the child is gone: a daemon it left behind may
    // hold the pipe open forever.
    int raw;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      status = decodeStatus(raw);
      break;
    }
    // Kills the group to catch helpers, and the pid itself in case it left the group. SIGKILL
    // cannot be caught, so the blocking wait ends, normally with code 137.
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      result.timedOut = true;
      status = decodeStatus(raw);
      break;
    }
    pollfd fds[2];
    // With both streams closed count stays 0 and poll is just a 10 ms sleep. Its result can be
    // ignored because the read and send below do not block.
    nfds_t count = 0;
    if (!outputClosed) fds[count++] = {outRead.fd, POLLIN, 0};
    if (stdinParent.fd >= 0) fds[count++] = {stdinParent.fd, POLLOUT, 0};
    ::poll(fds, count, 10);  // short slices: the child's exit is checked above
    if (!outputClosed) outputClosed = drain();
    if (stdinParent.fd >= 0) {
      ssize_t n =
          ::send(stdinParent.fd, stdinData.data() + written, stdinData.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing our end is what gives the child end of file on stdin. An error such as EPIPE drops
      // the remaining input without failing the command.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdinData.size()) stdinParent.reset();
    }
  }
  // Collects what the child wrote between the last read and its exit, without waiting for end of
  // file.
  if (!outputClosed) drain();
  result.exitCode = *status;
  return result;
}

// ---------------------------------------------------------------- ChildProcess

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& logDir,
                           std::string name, std::vector<std::string> env)
    : name_(std::move(name)),
      stdoutPath_(logDir / (name_ + ".stdout")),
      stderrPath_(logDir / (name_ + ".stderr")) {
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // O_TRUNC makes a second process with the same name and logDir start with empty logs.
  Fd out(::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd err(::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (in.fd < 0 || out.fd < 0 || err.fd < 0) throwErrno("open log files of " + name_);
  pid_ = spawn(argv, env, in.fd, out.fd, err.fd);
}

ChildProcess::~ChildProcess() {
  stop();
}

bool ChildProcess::running() {
  return !exitCode().has_value();
}

std::optional<int> ChildProcess::exitCode() {
  // waitpid yields a child's status only once, so it is cached. After that the kernel may reuse
  // the pid, and it must not be signalled or waited for again.
  if (!exitCode_ && pid_ > 0) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exitCode_ = decodeStatus(status);
  }
  return exitCode_;
}

void ChildProcess::stop(Millis grace) {
  // Signalling -pid_ with pid_ 0 would hit our own process group, and a reaped pid may belong to
  // another process.
  if (pid_ <= 0 || exitCode()) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (exitCode()) return;
    std::this_thread::sleep_for(Millis(5));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it moved to another group
  int status;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // If the wait itself fails, -1 is stored so that running() still turns false.
  exitCode_ = r == pid_ ? decodeStatus(status) : -1;
}

std::string ChildProcess::describe() {
  std::string text = name_ + " (pid " + std::to_string(pid_);
  if (auto code = exitCode()) text += ", exited with " + std::to_string(*code);
  text += "), stderr:\n" + tail(stderrText());
  return text;
}

void ChildProcess::waitForPort(std::uint16_t port, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  Millis pause(5);
  while (!canConnect(port)) {
    // Checked after each failed probe, so a crashed server is reported at once with its stderr
    // instead of using up the timeout.
    if (!running())
      throw std::runtime_error("exited before 127.0.0.1:" + std::to_string(port) + " opened: " + describe());
    if (Clock::now() >= deadline)
      throw std::runtime_error("127.0.0.1:" + std::to_string(port) + " not open after " +
                               std::to_string(timeout.count()) + " ms: " + describe());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, Millis(50));
  }
}

std::string ChildProcess::waitForFirstStdoutLine(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string text = stdoutText();
    // Text without a newline counts as unfinished and is read again in full on the next round. The
    // newline is not returned.
    if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
    if (!running()) throw std::runtime_error("exited before printing a line: " + describe());
    if (Clock::now() >= deadline)
      throw std::runtime_error("no stdout line after " + std::to_string(timeout.count()) +
                               " ms: " + describe());
    std::this_thread::sleep_for(Millis(5));
  }
}

StartedListener startOnFreePort(const std::filesystem::path& logDir, const std::string& name,
                                const std::function<std::vector<std::string>(std::uint16_t)>& argvForPort,
                                Millis timeout) {
  std::string lastError;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Scoped to one attempt, so a failed child is stopped and reaped before the next one opens the
    // same log files.
    StartedListener started;
    started.port = freePort();
    // argvForPort runs once per attempt and may write a config for that port. An exception from it
    // or from the ChildProcess constructor is outside the try, so it ends the retries at once.
    started.process = std::make_unique<ChildProcess>(argvForPort(started.port), logDir, name);
    try {
      started.process->waitForPort(started.port, timeout);
      return started;
    } catch (const std::exception& e) {
      lastError = e.what();
      // Only an early exit hints at a port taken in between; a child
      // that is still running but silent will not do better next time.
      if (started.process->running()) break;
    }
  }
  throw std::runtime_error("cannot start " + name + ": " + lastError);
}

}  // namespace hostdeck::test
