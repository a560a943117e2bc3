/*
 * Opens the TCP byte stream that SSH runs on. dialSSHTransport picks the route and calls
 * TcpStream::dial, which splits the address, resolves it and tries the results one after another
 * under a single deadline. With a proxy, the dial goes to the proxy instead, and a SOCKS5 or HTTP
 * handshake then runs over the same stream under a fresh deadline. The handshakes use writeFull,
 * readFull and readByte, which share the deadline stored in the stream.
 */
#include "ssh/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"

namespace hostdeck::ssh {

namespace {

Error errnoError(const std::string& op, int err) {
  return Error(op + ": " + std::strerror(err));
}

// An eventfd that becomes readable when the context ends, so a poll() can wait on it beside a socket.
class CancelFd {
 public:
  // The hook captures the descriptor by value and only writes to it, and the descriptor is
  // non-blocking so the write cannot stall whoever ends the context. If eventfd fails, no hook is
  // registered and fd() stays negative.
  explicit CancelFd(const Context& ctx) : ctx_(ctx), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      int fd = fd_;
      hook_ = ctx_.onDone([fd] {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  // Unhook before closing: in the other order, a context ending in between would write to a closed
  // descriptor number, or to one already reused for something else.
  ~CancelFd() {
    ctx_.removeOnDone(hook_);
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  Context ctx_;
  int fd_;
  uint64_t hook_ = 0;
};

// One non-blocking connect attempt, bounded by the deadline and the context.
Result<int> connectOne(const addrinfo* ai, const Context& ctx, TcpStream::Clock::time_point deadline,
                       const std::string& address) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errnoError("dial tcp " + address + ": socket", errno);
  // Takes an Error that is already built, so errno has been read before close() can change it.
  auto fail = [&](Error e) {
    ::close(fd);
    return e;
  };
  // An immediate success also enters the loop below, where poll reports the socket writable at
  // once.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    return fail(errnoError("dial tcp " + address + ": connect", errno));
  }
  CancelFd cancel(ctx);
  for (;;) {
    // Worked out anew in each round, so an interrupted poll does not extend the limit. The cast
    // drops fractions: with 0.9 ms left the result is 0, which counts as timed out.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TcpStream::Clock::now()).count();
    if (left <= 0) return fail(Error("dial tcp " + address + ": i/o timeout"));
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
    // Without an eventfd only the socket entry is polled, and a cancellation is then noticed only
    // once poll returns for another reason.
    int r = ::poll(p, cancel.fd() >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errnoError("dial tcp " + address + ": poll", errno));
    // Tested before the socket, so a cancellation wins even when the connection completed in the
    // same round. A poll that merely ran out of time falls through both tests, and the next round
    // reports the time-out.
    if (ctx.done()) return fail(Error("dial tcp " + address + ": operation was canceled"));
    if (r > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
  }
  // Writable means the attempt has ended, not that it succeeded; SO_ERROR tells which.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return fail(errnoError("dial tcp " + address + ": connect", soerr));
  // Small SSH packets, such as single keystrokes, should go out without waiting to be merged with
  // later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<AddrList> resolveHost(const Context& ctx, const std::string& host, int port,
                             TcpStream::Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  auto lookupError = [&](int rc) { return Error("dial tcp: lookup " + host + ": " + ::gai_strerror(rc)); };

  // An address literal needs no resolver.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == 0) return AddrList(res, &::freeaddrinfo);
  // With AI_NUMERICHOST this code only says that the host is not a literal, so a real lookup
  // follows. Other codes are reported as they are.
  if (rc != EAI_NONAME) return lookupError(rc);

  // getaddrinfo cannot be bounded, so it runs on a thread of its own that the caller may abandon at the
  // deadline; the thread frees whatever it got once it is done.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
  };
  // Shared by the waiter, the thread and the context hook, because the thread may still be using
  // it after this function has returned.
  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = 0;
  try {
    // Everything is captured by copy, since the caller's strings may be gone by the time an
    // abandoned lookup finishes.
    std::thread([lookup, host, service, hints] {
      addrinfo* r = nullptr;
      int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &r);
      std::lock_guard lk(lookup->mu);
      // The mutex makes this decision exclusive: either the waiter has given up and the thread
      // frees the list, or the list is handed over and the waiter owns it. It is neither leaked
      // nor freed twice.
      if (lookup->abandoned) {
        if (code == 0) ::freeaddrinfo(r);
        return;
      }
      lookup->rc = code;
      lookup->res = r;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error("dial tcp: lookup " + host + ": " + e.what());
  }
  // Locking before the notify keeps the wake-up from slipping in between the waiter's check of its
  // condition and its sleep.
  uint64_t hook = ctx.onDone([lookup] {
    std::lock_guard lk(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lk(lookup->mu);
  lookup->cv.wait_until(lk, deadline, [&] { return lookup->done || ctx.done(); });
  // Judged by done alone: a result that arrived together with the deadline or the cancellation is
  // still used.
  if (!lookup->done) {
    lookup->abandoned = true;
    // The hook locks this same mutex, so it is removed only after the mutex has been released.
    lk.unlock();
    ctx.removeOnDone(hook);
    if (ctx.done()) return Error("dial tcp: lookup " + host + ": operation was canceled");
    return Error("dial tcp: lookup " + host + ": i/o timeout");
  }
  lk.unlock();
  ctx.removeOnDone(hook);
  // Read without the lock: the thread does not touch these fields again after setting done.
  if (lookup->rc != 0) return lookupError(lookup->rc);
  return AddrList(lookup->res, &::freeaddrinfo);
}

// For "[a:b]:22" the bracket closes at index 4, giving host "a:b" and port 22. Without brackets
// the last colon separates, so "a:b:22" leaves "a:b" as the host and is refused as ambiguous. An
// empty host and port 0 are accepted here.
Result<std::pair<std::string, int>> splitHostPort(const std::string& address) {
  std::string host;
  std::string rest;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return Error("address " + address + ": missing ']' in address");
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return Error("address " + address + ": missing port in address");
    rest.erase(0, 1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Error("address " + address + ": missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return Error("address " + address + ": too many colons in address");
    rest = address.substr(colon + 1);
  }
  auto port = parseInt64(rest);
  if (!port || *port < 0 || *port > 65535)
    return Error("strconv.Atoi: parsing " + quote(rest) + ": invalid syntax");
  return std::pair{host, static_cast<int>(*port)};
}

// Closes its own descriptor before taking the other one, and leaves -1 behind so that the source's
// destructor closes nothing. Without the self-check, a self-move would close the live connection.
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    deadline_ = o.deadline_;
  }
  return *this;
}

// Resetting to -1 makes a second call, or the destructor after release(), do nothing.
void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<TcpStream> TcpStream::dial(const Context& ctx, const std::string& address,
                                  std::chrono::milliseconds timeout) {
  auto hp = splitHostPort(address);
  if (!hp) return Error("dial tcp " + address + ": " + hp.error().message());
  // One deadline covers the lookup and all connection attempts: with a 10 s timeout, a lookup of 4
  // s leaves 6 s for all the addresses together.
  auto deadline = Clock::now() + timeout;
  auto res = resolveHost(ctx, hp->first, hp->second, deadline);
  if (!res) return res.error();
  std::optional<Error> last;
  for (const addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, ctx, deadline, address);
    if (fd) return TcpStream(*fd);
    // Only the error of the last address tried is reported.
    last = fd.error();
    if (ctx.done() || Clock::now() >= deadline) break;
  }
  return last ? *last : Error("dial tcp " + address + ": no address");
}

Status TcpStream::waitReady(short events) {
  if (!deadline_) return {};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    if (left <= 0) return Error("i/o timeout");
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // An error or hang-up also counts as ready; the send or recv that follows then returns the
    // actual cause.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return errnoError("poll", errno);
  }
}

Status TcpStream::writeFull(std::string_view data) {
  while (!data.empty()) {
    if (auto s = waitReady(POLLOUT); !s) return Error("write: " + s.error().message());
    // May accept only part of the data, so the loop drops the part sent and goes on. MSG_NOSIGNAL
    // turns a peer that has closed into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errnoError("write", errno);
    }
    if (n == 0) return Error("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// On failure the buffer may already hold the bytes that came before the error.
Status TcpStream::readFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (auto s = waitReady(POLLIN); !s) return Error("read: " + s.error().message());
    ssize_t r = ::recv(fd_, buf + got, n - got, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errnoError("read", errno);
    }
    if (r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<unsigned char> TcpStream::readByte() {
  char c;
  if (auto s = readFull(&c, 1); !s) return s.error();
  return static_cast<unsigned char>(c);
}

// Runs greeting, optional login, connect request and reply in strict turns; each reply is read to
// its exact length before the next step. An address literal is sent in binary and a name as text,
// which leaves resolving it to the proxy.
Status socks5Connect(TcpStream& s, const std::string& target, const std::string& user,
                     const std::string& pass) {
  auto hp = splitHostPort(target);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  unsigned char v4[4], v6[16];
  bool isV4 = ::inet_pton(AF_INET, host.c_str(), v4) == 1;
  bool isV6 = !isV4 && ::inet_pton(AF_INET6, host.c_str(), v6) == 1;
  // Lengths travel in one byte; refuse what cannot be said before anything is sent.
  if (user.size() > 255 || pass.size() > 255)
    return Error("SOCKS5 user name or password longer than 255 bytes");
  if (!isV4 && !isV6 && host.size() > 255) return Error("SOCKS5 host name longer than 255 bytes");

  // The login method is offered only when there are credentials. The explicit lengths matter: the
  // messages contain zero bytes, at which a plain C string would end.
  bool withAuth = !user.empty() || !pass.empty();
  if (auto w = s.writeFull(withAuth ? std::string_view("\x05\x02\x00\x02", 4)
                                    : std::string_view("\x05\x01\x00", 3));
      !w)
    return w;
  char reply[4];
  if (auto r = s.readFull(reply, 2); !r) return r;
  if (reply[0] != 5) return Error("invalid SOCKS version");
  auto method = static_cast<unsigned char>(reply[1]);
  if (method == 0x02) {
    // User "bob" with password "pw" gives 8 bytes: 1, 3, "bob", 2, "pw".
    std::string sub;
    sub += '\x01';
    sub += static_cast<char>(user.size());
    sub += user;
    sub += static_cast<char>(pass.size());
    sub += pass;
    if (auto w = s.writeFull(sub); !w) return w;
    if (auto r = s.readFull(reply, 2); !r) return r;
    if (reply[1] != 0) return Error("SOCKS5 authentication failed");
  } else if (method != 0x00) {
    return Error("SOCKS5 server rejected auth methods");
  }

  std::string req("\x05\x01\x00", 3);
  // An IPv4 address in IPv6 form is sent as plain IPv4, taken from the last four of its 16 bytes.
  // isV4 is tested first below, so it wins although isV6 is still set.
  if (isV6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(v6))) {
    std::memcpy(v4, v6 + 12, 4);
    isV4 = true;
  }
  if (isV4) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(v4), 4);
  } else if (isV6) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(v6), 16);
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 2222 becomes 0x08, 0xAE.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto w = s.writeFull(req); !w) return w;
  if (auto r = s.readFull(reply, 4); !r) return r;
  if (reply[0] != 5 || reply[1] != 0) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "SOCKS5 connect failed with status 0x%02x",
                  static_cast<unsigned char>(reply[1]));
    return Error(msg);
  }
  // What is left of the reply is an address and a two-byte port: 4 + 2, 16 + 2, or a length byte's
  // value + 2. It has to be consumed, or its bytes would be taken for the start of the SSH
  // greeting. The longest case, 255 + 2 = 257, fits the buffer below.
  size_t skip;
  switch (reply[3]) {
    case 0x01:
      skip = 6;
      break;
    case 0x04:
      skip = 18;
      break;
    case 0x03: {
      auto len = s.readByte();
      if (!len) return len.error();
      skip = *len + 2u;
      break;
    }
    default:
      return Error("invalid SOCKS5 address type");
  }
  char bound[300];
  return s.readFull(bound, skip);
}

Result<std::string> readHTTPLine(TcpStream& s) {
  std::string line;
  for (;;) {
    // Reading single bytes costs a system call each, but takes nothing beyond the line feed from
    // the stream.
    auto b = s.readByte();
    if (!b) return b.error();
    if (*b == '\n') break;
    line += static_cast<char>(*b);
    if (line.size() >= 16384) return Error("HTTP proxy response line too long");
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Status httpConnect(TcpStream& s, const std::string& target, const std::string& user,
                   const std::string& pass) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!user.empty() || !pass.empty()) {
    req += "Proxy-Authorization: Basic " + base64Encode(user + ":" + pass) + "\r\n";
  }
  req += "\r\n";
  if (auto w = s.writeFull(req); !w) return w;
  auto status = readHTTPLine(s);
  if (!status) return status.error();
  std::vector<std::string> fields;
  // Splitting on blanks and tabs and dropping empty pieces tolerates repeated separators:
  // "HTTP/1.1  200 OK" still has 200 as its second field.
  for (const auto& f : split(*status, ' ')) {
    for (const auto& g : split(f, '\t')) {
      if (!g.empty()) fields.push_back(g);
    }
  }
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/")) return Error("invalid HTTP proxy response");
  auto code = parseInt64(fields[1]);
  if (!code || *code < 200 || *code > 299) {
    return Error("HTTP proxy CONNECT failed: " + std::string(trimSpace(*status)));
  }
  // The headers are discarded; the empty line ends them, and the next byte belongs to the tunnel.
  for (;;) {
    auto line = readHTTPLine(s);
    if (!line) return line.error();
    if (line->empty()) return {};
  }
}

Result<TcpStream> dialSSHTransport(const Context& ctx, std::chrono::milliseconds timeout,
                                   const Credential& cred) {
  if (!cred.Proxy) return TcpStream::dial(ctx, cred.addr(), timeout);
  const ProxyConfig& p = *cred.Proxy;
  auto conn = TcpStream::dial(ctx, p.addr(), timeout);
  if (!conn) return Error::wrap("connect proxy: ", conn.error());
  // The handshake gets the full timeout again, so a 10 s timeout can take up to 20 s in total
  // through a proxy.
  conn->setDeadline(TcpStream::Clock::now() + timeout);
  if (p.Type == "http") {
    if (auto s = httpConnect(*conn, cred.addr(), p.Username, p.Password); !s)
      return Error::wrap("http proxy: ", s.error());
  } else if (p.Type == "socks") {
    if (auto s = socks5Connect(*conn, cred.addr(), p.Username, p.Password); !s) {
      return Error::wrap("socks5 proxy: ", s.error());
    }
  } else {
    return Error("unsupported proxy type " + quote(p.Type));
  }
  // Otherwise the handshake's limit would go on applying to later reads and writes on the stream.
  conn->setDeadline(std::nullopt);
  // The stream can only be moved, and *conn is an lvalue inside the Result, so the move has to be
  // spelled out.
  return std::move(*conn);
}

}  // namespace hostdeck::ssh
