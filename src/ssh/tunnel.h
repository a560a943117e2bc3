#pragma once
// The TCP stream to an SSH server, opened by this code itself: directly, or through a SOCKS5 or HTTP CONNECT
// proxy whose handshake is written here byte by byte. The proxy handshakes never read past their own reply,
// so the next byte on the stream is the server's SSH greeting.
#include <netdb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "ssh/credential.h"

namespace hostdeck::ssh {

class TcpStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to "host:port" within `timeout` (every resolved address is tried in turn); `ctx` aborts it.
  static Result<TcpStream> dial(const Context& ctx, const std::string& address,
                                std::chrono::milliseconds timeout);
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)), deadline_(o.deadline_) {}
  TcpStream& operator=(TcpStream&& o) noexcept;
  ~TcpStream() { close(); }

  // Bounds every following read and write; nullopt removes the bound.
  void setDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // writeFull: writes everything or fails.
  Status writeFull(std::string_view data);
  // Reads exactly n bytes: "EOF" when nothing came, "unexpected EOF" when the stream ended midway.
  Status readFull(char* buf, size_t n);
  Result<unsigned char> readByte();

  int fd() const { return fd_; }
  // Hands the descriptor over (to the SSH session); the stream no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  // False with an error when the deadline passes before the descriptor is ready.
  Status waitReady(short events);

  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
};

using AddrList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
// The addresses of `host`, given by the system resolver before the deadline or the end of `ctx`, whichever
// comes first: a dead resolver cannot hold a dial past its time-out. Address literals are taken as they are.
Result<AddrList> resolveHost(const Context& ctx, const std::string& host, int port,
                             TcpStream::Clock::time_point deadline);

// "host:port" or "[v6]:port" into its parts.
Result<std::pair<std::string, int>> splitHostPort(const std::string& address);

Status socks5Connect(TcpStream& s, const std::string& target, const std::string& user,
                     const std::string& pass);
Status httpConnect(TcpStream& s, const std::string& target, const std::string& user, const std::string& pass);
// One line, read a byte at a time; trailing carriage returns removed; at most 16383 bytes before the line
// feed.
Result<std::string> readHTTPLine(TcpStream& s);

// The open byte stream to the SSH server of `cred`, through its proxy when it has one. The TCP connect is
// bounded by `timeout`, and so is the proxy handshake.
Result<TcpStream> dialSSHTransport(const Context& ctx, std::chrono::milliseconds timeout,
                                   const Credential& cred);

}  // namespace hostdeck::ssh
