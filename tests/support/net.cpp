// TCP stream with deadlines and a minimal HTTP/1.1 client on top of it.
#include "peers.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hostdeck::test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and caps at a minute: 90 s left gives 60000, and 0.4 ms or a
// past deadline gives 0. A poll that returns 0 therefore does not prove the deadline has passed,
// and callers have to check the clock as well.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The default argument reads errno at the call, before the body's string building could change it.
[[noreturn]] void throwErrno(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::system_category().message(err));
}

}  // namespace

Credentials Credentials::random() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // The bounds are inclusive. sizeof counts the terminating NUL, so 37 - 2 = 35 is the index of
  // the last character, '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  auto make = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kChars[pick(rd)];
    return s;
  };
  return {"u" + make(7), make(20)};
}

// ---------------------------------------------------------------- TcpStream

TcpStream TcpStream::connect(const std::string& host, std::uint16_t port, Millis timeout) {
  // One deadline covers the connection attempts to all addresses, so a slow first address leaves
  // less time for the next.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    throw std::runtime_error("resolve " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

  std::string lastError = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The stream owns the descriptor from here on, so each continue below closes it before the
    // next address is tried.
    TcpStream stream(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (stream.fd_ < 0) throwErrno("socket");
    if (::connect(stream.fd_, ai->ai_addr, ai->ai_addrlen) == 0) return stream;
    // A non-blocking connect normally reports EINPROGRESS; any other error rules out just this
    // address.
    if (errno != EINPROGRESS) {
      lastError = std::system_category().message(errno);
      continue;
    }
    pollfd p{stream.fd_, POLLOUT, 0};
    int ready;
    // Polls again after a signal, and also when a wait capped by millisLeft() ends before the
    // deadline.
    do {
      ready = ::poll(&p, 1, millisLeft(deadline));
    } while ((ready < 0 && errno == EINTR) || (ready == 0 && Clock::now() < deadline));
    if (ready == 0) {
      lastError = "timed out";
      continue;
    }
    // The socket becomes writable when the attempt ends, whether it worked or not; SO_ERROR tells
    // which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(stream.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return stream;
    lastError = std::system_category().message(err);
  }
  throw std::runtime_error("connect " + host + ":" + service + ": " + lastError);
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  // Leaves the source without a descriptor, so its destructor does not close the one that moved
  // here.
  other.fd_ = -1;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  close();
}

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpStream::sendAll(std::string_view data, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, which throws below, instead of a SIGPIPE
    // that would kill the test process. A short send just shortens data and the loop goes on with
    // the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throwErrno("send");
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, millisLeft(deadline)) == 0 && Clock::now() >= deadline)
      throw std::runtime_error("send: timed out");
  }
}

bool TcpStream::fill(Clock::time_point deadline) {
  char buf[16384];
  for (;;) {
    // Reads before it waits, so bytes that have already arrived are returned even when the
    // deadline has passed.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throwErrno("recv");
    pollfd p{fd_, POLLIN, 0};
    // One poll waits at most a minute (millisLeft): only the deadline ends the wait.
    int ready = ::poll(&p, 1, millisLeft(deadline));
    if (ready == 0 && Clock::now() >= deadline) throw std::runtime_error("recv: timed out");
  }
}

std::string TcpStream::readExactly(std::size_t n, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // Counts what earlier reads left in the buffer, so it may return without touching the socket.
  // Bytes beyond n stay for the next read.
  while (buffer_.size() < n) {
    if (!fill(deadline))
      throw std::runtime_error("peer closed after " + std::to_string(buffer_.size()) + " of " +
                               std::to_string(n) + " bytes");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::string TcpStream::readUntil(std::string_view delimiter, Millis timeout, std::size_t maxBytes) {
  const auto deadline = Clock::now() + timeout;
  std::size_t searched = 0;
  for (;;) {
    if (auto pos = buffer_.find(delimiter, searched); pos != std::string::npos) {
      std::string out = buffer_.substr(0, pos + delimiter.size());
      buffer_.erase(0, pos + delimiter.size());
      return out;
    }
    // Checked after the search, so a delimiter already in the buffer is accepted whatever its
    // position. As one fill() adds up to 16384 bytes, the buffer can pass the limit by that much
    // before this throws.
    if (buffer_.size() > maxBytes) throw std::runtime_error("delimiter not found within limit");
    // Resumes where a delimiter split between two reads could begin. With "\r\n\r\n" and 100 bytes
    // buffered, the next search starts at 97, so its first three characters may be the last ones
    // already held.
    searched = buffer_.size() >= delimiter.size() ? buffer_.size() - delimiter.size() + 1 : 0;
    if (!fill(deadline)) throw std::runtime_error("peer closed before delimiter; got: " + buffer_);
  }
}

std::string TcpStream::readSome(Millis timeout) {
  if (buffer_.empty() && !fill(Clock::now() + timeout)) return {};
  return std::exchange(buffer_, {});
}

std::string TcpStream::readToEnd(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // Ends when the peer closes. A time-out throws instead, and what was read so far stays in the
  // buffer.
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

bool TcpStream::waitReadable(Millis timeout) {
  // poll() sees only what the kernel holds, so bytes already taken into the buffer have to be
  // checked first.
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void TcpStream::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// ---------------------------------------------------------------- HTTP client

HttpResponse httpRequest(const std::string& host, std::uint16_t port, const std::string& method,
                         const std::string& target, const std::string& body, const Headers& headers,
                         Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  // The time left of the one budget that all steps share, never negative. At zero a step can still
  // finish with data that is ready.
  auto left = [&] {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
  };

  std::string request = method + " " + target + " HTTP/1.1\r\n";
  if (!findHeader(headers, "Host")) request += "Host: " + host + ":" + std::to_string(port) + "\r\n";
  // A POST, PUT or PATCH with an empty body still announces "Content-Length: 0", so the server
  // does not have to guess whether a body follows.
  if (!findHeader(headers, "Content-Length") && !findHeader(headers, "Transfer-Encoding") &&
      (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the server to close after its answer, which is what ends a body that has neither a length
  // nor chunks.
  if (!findHeader(headers, "Connection")) request += "Connection: close\r\n";
  for (const auto& [key, value] : headers) request += key + ": " + value + "\r\n";
  request += "\r\n";
  request += body;

  TcpStream stream = TcpStream::connect(host, port, left());
  stream.sendAll(request, left());

  HttpResponse response;
  std::string head = stream.readUntil("\r\n\r\n", left(), 64 * 1024);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  std::size_t sp1 = statusLine.find(' ');
  if (statusLine.rfind("HTTP/", 0) != 0 || sp1 == std::string::npos)
    throw std::runtime_error("bad status line: " + statusLine);
  std::size_t sp2 = statusLine.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so this takes 3 characters from 9. Without a
  // reason phrase sp2 is npos, and the huge count makes substr run to the end of the line.
  response.status = std::stoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1));
  if (sp2 != std::string::npos) response.reason = statusLine.substr(sp2 + 1);
  // The head ends with an empty line, whose two bytes the bound leaves out. With no headers at
  // all, "HTTP/1.1 200 OK\r\n\r\n" has 19 bytes, pos starts at 17 and the loop does not run.
  for (std::size_t pos = lineEnd + 2; pos < head.size() - 2;) {
    std::size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    std::size_t valueStart = line.find_first_not_of(" \t", colon + 1);
    std::size_t valueEnd = line.find_last_not_of(" \t");
    response.headers.emplace_back(
        line.substr(0, colon),
        valueStart == std::string::npos ? std::string() : line.substr(valueStart, valueEnd - valueStart + 1));
  }

  const bool noBody = method == "HEAD" || response.status == 204 || response.status == 304 ||
                      (response.status >= 100 && response.status < 200);
  auto te = response.header("Transfer-Encoding");
  auto length = response.header("Content-Length");
  // The order matters: these answers have no body even if their headers state a length, as a reply
  // to HEAD may, and chunked encoding takes precedence over Content-Length.
  if (noBody) {
    // nothing follows the headers
  } else if (te && te->find("chunked") != std::string::npos) {
    for (;;) {
      std::string sizeLine = stream.readUntil("\r\n", left());
      // Parsing stops at the first character that is not a hex digit, so "1a;x=1" gives 26 and
      // chunk extensions are ignored.
      std::size_t size = std::stoul(sizeLine, nullptr, 16);
      if (size == 0) {
        // After the zero-size chunk, trailer lines are read and dropped up to the empty line that
        // ends the message.
        while (stream.readUntil("\r\n", left()) != "\r\n") {
        }  // trailers
        break;
      }
      response.body += stream.readExactly(size, left());
      if (stream.readExactly(2, left()) != "\r\n") throw std::runtime_error("bad chunk terminator");
    }
  } else if (length) {
    response.body = stream.readExactly(std::stoul(*length), left());
  } else {
    response.body = stream.readToEnd(left());
  }
  return response;
}

}  // namespace hostdeck::test
