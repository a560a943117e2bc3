/*
 * Accepts TCP connections and runs each on its own detached thread, which reads a request head,
 * calls the handler and completes the answer until the connection can't be reused. These threads
 * share one Shared block with the Server through shared_ptr, so a thread may outlive the Server.
 * Each connection enters its descriptor there with an idle flag; shutdown() and close() walk that
 * table to wake threads blocked on a socket. Request bodies are pulled only on demand by
 * readBodySome(), and answers pass through ConnResponseWriter, which either buffers them or
 * streams them.
 */
#include "http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "http/connection.h"
#include "http/websocket.h"

namespace hostdeck::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------------------
// Listener

Listener::Listener(std::unique_ptr<net::io_context> ioc, std::unique_ptr<tcp::acceptor> a)
    : ioc_(std::move(ioc)), acceptor_(std::move(a)) {}
Listener::Listener(Listener&&) noexcept = default;
// Members go in reverse order, so the acceptor is destroyed before the io_context it refers to.
// The context sits behind a pointer, so its address survives a move of the Listener.
Listener::~Listener() = default;

// Asks the bound socket, so a listener opened on port 0 reports the port the kernel picked.
uint16_t Listener::port() const {
  return acceptor_->local_endpoint().port();
}

std::string Listener::address() const {
  auto ep = acceptor_->local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

Result<std::unique_ptr<tcp::acceptor>> listenOn(net::io_context& ioc, const std::string& address) {
  // The last colon splits off the port, so "[::1]:8080" gives the host "[::1]", stripped to "::1"
  // below, and ":8080" gives an empty host, which becomes 0.0.0.0.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  unsigned long port = 0;
  try {
    port = std::stoul(address.substr(colon + 1));
  } catch (...) {
    // stoul throws when there is no number; a value just past the range lets the one check below
    // reject this case too.
    port = 65536;
  }
  if (port > 65535) return Error("listen tcp " + address + ": invalid port");
  auto a = std::make_unique<tcp::acceptor>(ioc);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  a->open(ep.protocol(), ec);
  // Must come before bind() to have an effect: it lets a restarted process take the port while old
  // connections still linger in TIME_WAIT. Each step runs only if the one before succeeded, so ec
  // keeps the first failure.
  if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  return a;
}

}  // namespace

Result<Listener> Listen(const std::string& address) {
  auto ioc = std::make_unique<net::io_context>();
  if (!address.empty()) {
    auto a = listenOn(*ioc, address);
    if (a) return Listener(std::move(ioc), std::move(*a));
  }
  auto a = listenOn(*ioc, "127.0.0.1:0");
  if (!a) return a.error();
  return Listener(std::move(ioc), std::move(*a));
}

// ---------------------------------------------------------------------------------------------------------------
// Response writer over a connection

namespace {

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills a local tm, as the static buffer of gmtime() would be shared by all connection threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string statusLine(unsigned version, int status) {
  auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  line.append(reason.data(), reason.size());
  line += "\r\n";
  return line;
}

// These answers end with their head. Bytes sent after it would be read as the start of the next
// answer on a reused connection.
bool bodyAllowed(int status) {
  return !(status == 204 || status == 304 || (status >= 100 && status < 200));
}

// Writes all of `iov` unless `deadline` passes first: the socket is written without blocking and waited on
// with poll() in between, so a client that stopped reading costs at most the time to the deadline.
bool sendBefore(int fd, std::vector<iovec>& iov, std::chrono::steady_clock::time_point deadline) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    // MSG_DONTWAIT makes this one call non-blocking without changing the socket's mode. Without
    // MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends the
    // process.
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      for (;;) {
        // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // An error or hangup on the socket also ends the wait; the next sendmsg() then reports it.
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return false;
      }
      continue;
    }
    // A send may stop anywhere in the pieces. With pieces of 4, 100 and 2 bytes and 54 sent, the
    // first is dropped, 50 remain, and the second resumes 50 bytes in.
    auto sent = static_cast<size_t>(n);
    while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return true;
}

// Starts in Buffering and leaves it at most once, in startStreaming(), which sends the head;
// header changes after that have no effect. A status_ of 0 means that none was set yet. The owner
// calls finish() once the handler is done.
class ConnResponseWriter : public ResponseWriter {
 public:
  ConnResponseWriter(tcp::socket& s, unsigned version, bool head, bool keepAlive)
      : s_(s), version_(version), head_(head), keepAlive_(keepAlive) {}

  Fields& header() override { return fields_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    writeHeader(200);
    if (failed_ || data.empty()) return;
    if (mode_ == Mode::Buffering) {
      buf_.append(data);
      // Exactly 64 KiB still stays buffered; the first byte beyond it starts streaming.
      if (buf_.size() > kBufferLimit) startStreaming();
      return;
    }
    sendBody(data);
  }
  void flush() override {
    writeHeader(200);
    if (failed_) return;
    // Only the first flush has work to do: once streaming, write() sends its data directly.
    if (mode_ == Mode::Buffering) startStreaming();
  }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool failed() const override { return failed_; }
  void setWriteTimeout(std::chrono::milliseconds timeout) override { writeTimeout_ = timeout; }

  // Completes the answer after the handler returned; false when the connection must not be reused.
  bool finish() {
    writeHeader(200);
    if (mode_ == Mode::Buffering) {
      if (bodyAllowed(status_)) {
        // For HEAD the handler's output was buffered as well, so the length describes the body
        // that is left out below. A length set by the handler is kept.
        if (!fields_.count(beast::http::field::content_length)) {
          fields_.set(beast::http::field::content_length, std::to_string(buf_.size()));
        }
        if (!buf_.empty() && !fields_.count(beast::http::field::content_type)) {
          fields_.set(beast::http::field::content_type, "text/plain; charset=utf-8");
        }
      }
      std::string out = head();
      if (!head_ && bodyAllowed(status_)) out += buf_;
      send(out);
    } else if (mode_ == Mode::Chunked) {
      // The chunk of size zero ends the body. HEAD and statuses without a body never enter Chunked
      // mode, so it can't follow a bare head.
      send("0\r\n\r\n");
    } else if (mode_ == Mode::Identity && !lengthKnown_) {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    return keepAlive_ && !failed_;
  }

  // Before the head is sent this also puts "Connection: close" into it; afterwards it changes only
  // the result of finish().
  void forceClose() { keepAlive_ = false; }

 private:
  enum class Mode { Buffering, Chunked, Identity };
  static constexpr size_t kBufferLimit = 64 * 1024;

  void startStreaming() {
    // No body will follow, so its length counts as known and the connection stays reusable.
    if (!bodyAllowed(status_) || head_) {
      mode_ = Mode::Identity;
      lengthKnown_ = true;
      send(head());
      return;
    }
    if (fields_.count(beast::http::field::content_length)) {
      mode_ = Mode::Identity;
      lengthKnown_ = true;
    } else if (version_ >= 11) {
      mode_ = Mode::Chunked;
      fields_.set(beast::http::field::transfer_encoding, "chunked");
    } else {
      mode_ = Mode::Identity;
      // HTTP/1.0 has no chunks, so the end of the connection must mark the end of the body.
      // Cleared before head() runs, so the head announces the close.
      keepAlive_ = false;
    }
    if (!fields_.count(beast::http::field::content_type)) {
      fields_.set(beast::http::field::content_type, "text/plain; charset=utf-8");
    }
    send(head());
    // Holds everything written so far, including the write that crossed the limit, so write() must
    // not send its data again.
    std::string pending;
    pending.swap(buf_);
    if (!pending.empty()) sendBody(pending);
  }

  // Callers never pass empty data: in Chunked mode it would produce a chunk of size zero and end
  // the body early.
  void sendBody(std::string_view data) {
    if (head_ || !bodyAllowed(status_)) return;
    if (mode_ == Mode::Chunked) {
      char size[32];
      // The size line is hexadecimal: 300 bytes give "12c". Size, data and line end go out as one
      // gathered write, without copying the data.
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::array<net::const_buffer, 3> bufs{net::buffer(size, static_cast<size_t>(n)), net::buffer(data),
                                            net::buffer("\r\n", 2)};
      sendBuffers(bufs);
    } else {
      send(data);
    }
  }

  std::string head() {
    if (!keepAlive_) fields_.set(beast::http::field::connection, "close");
    if (!fields_.count(beast::http::field::date)) fields_.set(beast::http::field::date, httpDate());
    std::string out = statusLine(version_, status_);
    for (const auto& f : fields_) {
      out.append(f.name_string().data(), f.name_string().size());
      out += ": ";
      out.append(f.value().data(), f.value().size());
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  void send(std::string_view data) { sendBuffers(std::array<net::const_buffer, 1>{net::buffer(data)}); }

  template <class Buffers>
  void sendBuffers(const Buffers& b) {
    // After one failure all later output is dropped, since a piece may have been sent in part and
    // the framing can't be resumed.
    if (failed_) return;
    if (writeTimeout_.count() > 0) {
      std::vector<iovec> iov;
      for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
        // iovec has no const form; sendmsg() only reads through the pointer.
        if (it->size() > 0) iov.push_back({const_cast<void*>(it->data()), it->size()});
      }
      // The deadline is computed anew for each call, so it limits a single write and not the whole
      // answer.
      if (!sendBefore(s_.native_handle(), iov, std::chrono::steady_clock::now() + writeTimeout_))
        failed_ = true;
      return;
    }
    boost::system::error_code ec;
    net::write(s_, b, ec);
    if (ec) failed_ = true;
  }

  tcp::socket& s_;
  unsigned version_;
  bool head_;
  bool keepAlive_;
  Fields fields_;
  int status_ = 0;
  Mode mode_ = Mode::Buffering;
  std::chrono::milliseconds writeTimeout_{0};
  bool lengthKnown_ = false;
  bool failed_ = false;
  std::string buf_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Server::Shared> shared, tcp::socket socket)
    : shared_(std::move(shared)),
      socket_(std::move(socket)),
      stream_(socket_),
      fd_(socket_.native_handle()) {}

void Connection::run() {
  shared_->addConn(fd_);
  while (serveOne()) {
  }
  // Must precede the close: once closed, the descriptor number can be given to another connection,
  // and shutdown() would then act on the wrong socket.
  shared_->removeConn(fd_);
  if (!taken_) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

void Connection::writeRaw(std::string_view text) {
  boost::system::error_code ec;
  net::write(socket_, net::buffer(text), ec);
}

// True when another request may follow on this connection.
bool Connection::serveOne() {
  // A Beast parser handles one message, so each request gets a new one. buffer_ is kept, as it may
  // already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(shared_->opts.maxHeaderBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // handlers set their own limits
  expectContinue_ = false;

  // One fixed point in time for the whole head; it is lifted before the handler runs, where the
  // idle timeout takes over.
  stream_.setReadDeadline(Clock::now() + shared_->opts.headerTimeout);
  stream_.setReadIdleTimeout(std::nullopt);
  beast::error_code ec;
  beast::http::read_header(stream_, buffer_, *parser_, ec);
  stream_.setReadDeadline(std::nullopt);
  // Body bytes that arrived with the head stay buffered until the handler asks for them.
  if (ec == beast::http::error::need_buffer && parser_->is_header_done()) ec = {};
  if (ec) {
    if (ec == beast::http::error::header_limit) {
      writeRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    } else if (ec != beast::http::error::end_of_stream && ec != beast::error::timeout &&
               ec != net::error::eof && buffer_.size() > 0) {
      // A client that closed or timed out gets no answer; this one goes only to a client whose
      // bytes are still in the buffer.
      writeRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request");
    }
    return false;
  }
  // Marked busy before the handler runs, so shutdown() leaves the socket alone until the answer is
  // out. A false result ends the connection with the request unserved.
  if (!shared_->setIdle(fd_, false)) return false;

  auto& msg = parser_->get();
  unsigned version = msg.version();
  std::string method(msg.method_string());
  bool keepAlive = msg.keep_alive();
  if (shared_->stopping()) keepAlive = false;
  // Only noted here: readBodySome() sends the interim answer when the body is first asked for, so
  // a handler can refuse without receiving it.
  expectContinue_ = version >= 11 && beast::iequals(msg[beast::http::field::expect], "100-continue");

  std::string remote;
  boost::system::error_code rec;
  auto ep = socket_.remote_endpoint(rec);
  if (!rec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());

  // req points into the parser's message and w refers to the socket, so neither may be used after
  // the next parser_.emplace().
  Request req(this, method, std::string(msg.target()), version, &msg.base(), remote);
  ConnResponseWriter w(socket_, version, method == "HEAD", keepAlive);
  stream_.setReadIdleTimeout(shared_->opts.bodyIdleTimeout);
  try {
    shared_->handler(req, w);
  } catch (const std::exception&) {
    // A handler fault must not take the process down; the client sees a 500 when nothing was sent yet.
    if (!w.headerWritten()) {
      // Drops fields meant for the failed answer, such as a Content-Length that would not fit the
      // empty 500.
      w.header().clear();
      w.writeHeader(500);
    }
    w.forceClose();
  }
  if (watching_) {
    // The watch ends before the descriptor can serve another request, so a later hangup can't
    // reach this request's context.
    shared_->hangups.unwatch(fd_);
    watching_ = false;
  }
  if (auto* ctx = req.ctx_ ? &*req.ctx_ : nullptr) ctx->cancel();  // the request is over
  // The socket was moved out, so w refers to an empty one and finish() must not run.
  if (taken_) return false;
  // An unread body is skipped when small, so the connection can serve the next request.
  if (!parser_->is_done()) {
    // A pending 100-continue means the client may still be waiting for permission to send, so
    // reading could stall until the timeout. This is settled before finish(), so a buffered answer
    // can still say "Connection: close".
    if (expectContinue_ || !discardBody(256 * 1024)) w.forceClose();
  }
  bool reuse = w.finish();
  // Set only after the answer went out, or shutdown() could cut it off.
  shared_->setIdle(fd_, true);
  return reuse && !shared_->stopping();
}

void Connection::watchHangup(const Context& ctx) {
  if (!taken_ && !watching_) watching_ = shared_->hangups.watch(fd_, ctx);
}

bool Connection::discardBody(size_t limit) {
  char buf[16384];
  size_t total = 0;
  while (!parser_->is_done()) {
    auto n = readBodySome(buf, sizeof buf);
    if (!n) return false;
    total += *n;
    // Checked after each read, so up to one buffer beyond the limit may be consumed before giving
    // up.
    if (total > limit) return false;
  }
  return true;
}

namespace {
constexpr size_t kBodyReadBuffer = 256 * 1024;
}  // namespace

// Returns 0 only at the end of the body, without a parser or for n == 0; a failed or timed-out
// read is an Error. Callers can therefore loop until 0.
Result<size_t> Connection::readBodySome(char* buf, size_t n) {
  if (!parser_ || parser_->is_done() || n == 0) return size_t{0};
  if (expectContinue_) {
    expectContinue_ = false;
    writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Beast sizes each socket read by the buffer's free room, which the head left at a few KiB: grow it
  // once, so a large body arrives in large reads rather than thousands of small ones.
  if (buffer_.capacity() < kBodyReadBuffer) buffer_.reserve(kBodyReadBuffer);
  for (;;) {
    auto& body = parser_->get().body();
    // Beast writes straight into the caller's buffer and lowers size to the room left: with n =
    // 16384 and 12000 left, 4384 bytes arrived. need_buffer only says that this room is used up.
    body.data = buf;
    body.size = n;
    beast::error_code ec;
    beast::http::read_some(stream_, buffer_, *parser_, ec);
    if (ec == beast::http::error::need_buffer) ec = {};
    size_t got = n - parser_->get().body().size;
    if (ec) {
      if (ec == beast::error::timeout) return Error("http: request body read timed out");
      return Error("http: unexpected end of request body: " + ec.message());
    }
    // A read may consume nothing but chunk framing; returning 0 then would look like the end of
    // the body, so the loop goes on.
    if (got > 0 || parser_->is_done()) return got;
  }
}

// Setting taken_ keeps serveOne() from writing an answer and run() from closing the socket.
tcp::socket Connection::takeSocket() {
  taken_ = true;
  return std::move(socket_);
}

// ---------------------------------------------------------------------------------------------------------------
// Server

Server::Server(Handler handler, ServerOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->opts = options;
  // Without this guard run() would return at once, as no session has queued work yet.
  shared_->work.emplace(shared_->wsIoc.get_executor());
  for (int i = 0; i < std::max(1, options.websocketThreads); ++i) {
    // A plain pointer is enough, because close() joins these threads before the Server releases
    // shared_.
    shared_->wsThreads.emplace_back([s = shared_.get()] { s->wsIoc.run(); });
  }
}

Server::~Server() {
  close();
}

net::io_context& Server::websocketContext() {
  return shared_->wsIoc;
}

void Server::serve(Listener listener) {
  listener_ = std::make_unique<Listener>(std::move(listener));
  auto shared = shared_;
  tcp::acceptor* acceptor = listener_->acceptor_.get();
  acceptThread_ = std::thread([shared, acceptor] {
    for (;;) {
      boost::system::error_code ec;
      // The blocking calls of a connection thread don't use this executor. Asynchronous work on
      // the socket after an upgrade does, and the strand keeps its handlers from running on two
      // pool threads at once.
      tcp::socket sock(net::make_strand(shared->wsIoc));
      acceptor->accept(sock, ec);
      // Tested before ec, because the wake-up from stopAccepting() shows up as a failed accept.
      if (shared->stopping()) return;
      if (ec) {
        if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument) return;
        // Out of descriptors and the like: back off briefly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (shared->connectionThreads.load() >= shared->opts.maxConnections) {
        sock.close(ec);  // over the limit: refused before any thread or buffer is spent on it
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      // Raised here and not in the new thread, so the next accept already sees it. Check and
      // increment run on this one thread, so two connections can't both take the last place.
      shared->connectionThreads.fetch_add(1);
      std::thread([shared, s = std::move(sock)]() mutable {
        {
          // The inner block destroys the Connection before the count drops.
          Connection c(shared, std::move(s));
          c.run();
        }
        shared->connectionThreads.fetch_sub(1);
      }).detach();
    }
  });
}

void Server::stopAccepting() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->shuttingDown = true;
  }
  if (acceptThread_.joinable()) {
    // Shutting the listening socket down makes the blocked accept() return.
    ::shutdown(listener_->acceptor_->native_handle(), SHUT_RDWR);
    // Joined before the acceptor is closed, since the thread still uses it. The joinable() test
    // lets close() follow shutdown().
    acceptThread_.join();
  }
  if (listener_) {
    boost::system::error_code ec;
    listener_->acceptor_->close(ec);
  }
}

bool Server::shutdown(std::chrono::milliseconds grace) {
  stopAccepting();
  auto deadline = Clock::now() + grace;
  std::unique_lock lk(shared_->mu);
  for (;;) {
    // Idle connections are closed at once; busy ones finish their request and then close.
    for (auto& [fd, idle] : shared_->conns) {
      // Shuts down without closing: the owning thread wakes from its read, leaves the table and
      // closes the descriptor itself.
      if (idle) ::shutdown(fd, SHUT_RDWR);
    }
    if (shared_->conns.empty()) return true;
    if (Clock::now() >= deadline) return false;
    // Waiting releases the lock so connections can leave the table. The 50 ms limit repeats the
    // scan for those that have become idle since.
    shared_->cv.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

void Server::close() {
  if (closed_) return;
  closed_ = true;
  stopAccepting();
  {
    std::unique_lock lk(shared_->mu);
    for (auto& [fd, idle] : shared_->conns) ::shutdown(fd, SHUT_RDWR);
    // Connection threads end once their socket fails; a handler stuck elsewhere is given a moment only.
    shared_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return shared_->conns.empty(); });
  }
  shared_->closeWebSockets();
  // Released only after the sessions were told to close; while it is held, run() would not return
  // and the joins below would wait forever.
  shared_->work.reset();
  for (auto& t : shared_->wsThreads) {
    if (t.joinable()) t.join();
  }
  shared_->wsThreads.clear();
}

}  // namespace hostdeck::http
