/*
 * Runs a WebSocket session from handshake to teardown. upgrade takes the socket from the HTTP
 * connection and registers the session for server shutdown; start then keeps one read pending
 * until a read fails. Senders queue messages under the mutex and post writeNext to the stream's
 * executor, which writes one message at a time and acts on a requested close or abort once the
 * queue is empty. Pending handlers hold a shared_ptr, so the session outlives them. finish is
 * reached only through a failed read, which is why the abort paths just close the socket.
 */
#include "http/websocket.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/strings.h"
#include "http/connection.h"

namespace hostdeck::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Host and port are compared as written and the scheme is ignored. An origin of "null" has no
// "://" and is refused.
bool sameOrigin(std::string_view origin, std::string_view host) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  // userinfo is not part of an origin's host
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return !rest.empty() && equalFold(rest, host);
}

void Server::Shared::addWebSocket(const std::shared_ptr<WebSocket>& ws) {
  std::lock_guard lk(mu);
  // Pruning at each add keeps ended sessions from piling up in the list.
  std::erase_if(websockets, [](const auto& w) { return w.expired(); });
  websockets.push_back(ws);
}

void Server::Shared::closeWebSockets() {
  std::vector<std::weak_ptr<WebSocket>> all;
  {
    std::lock_guard lk(mu);
    // The list is taken out under the lock and walked without it, so no session is called while mu
    // is held.
    all.swap(websockets);
  }
  for (auto& w : all) {
    if (auto ws = w.lock()) ws->abort();
  }
}

WebSocket::WebSocket(net::ip::tcp::socket socket) : ws_(std::move(socket)) {}

Result<std::shared_ptr<WebSocket>> WebSocket::upgrade(Request& req, ResponseWriter& w) {
  if (req.conn_ == nullptr) return Error("websocket: no connection to upgrade");
  auto& parser = req.conn_->parser();
  if (!websocket::is_upgrade(parser.get())) {
    w.header().set(beast::http::field::content_type, "text/plain; charset=utf-8");
    w.writeHeader(400);
    w.write("Bad Request\n");
    return Error("websocket: the client is not using the websocket protocol");
  }
  std::string origin = req.header("Origin");
  if (!origin.empty() && !sameOrigin(origin, req.header("Host"))) {
    w.header().set(beast::http::field::content_type, "text/plain; charset=utf-8");
    w.writeHeader(403);
    w.write("Forbidden\n");
    return Error("websocket: request origin not allowed");
  }
  auto& shared = req.conn_->shared();
  // The refusals above need the HTTP connection for their answer, so the socket is taken only
  // after them. From here on a failure is reported by the returned error alone.
  auto ws = std::make_shared<WebSocket>(req.conn_->takeSocket());
  ws->ws_.write_buffer_bytes(4096);
  ws->ws_.read_message_max(kMaxMessageBytes);
  // Keeps Beast from splitting an outgoing message into several frames.
  ws->ws_.auto_fragment(false);
  websocket::permessage_deflate pmd;
  pmd.client_enable = pmd.server_enable = false;
  ws->ws_.set_option(pmd);
  beast::error_code ec;
  ws->ws_.accept(parser.get(), ec);
  if (ec) return Error("websocket: handshake: " + ec.message());
  // Only a session whose handshake succeeded is registered; a failed one closes its socket when ws
  // goes out of scope.
  shared.addWebSocket(ws);
  return ws;
}

// The callbacks are stored without the lock, so they must be in place before the first read is
// started.
void WebSocket::start(OnMessage onMessage, OnClose onClose) {
  onMessage_ = std::move(onMessage);
  onClose_ = std::move(onClose);
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->readLoop(); });
}

// The next read starts after onMessage returns, so messages are handled in order and a slow
// handler holds back further reading.
void WebSocket::readLoop() {
  ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->finish();
      return;
    }
    WebSocketMessage m{beast::buffers_to_string(self->readBuf_.data()), self->ws_.got_binary()};
    // Without this the next message would be appended to the one just delivered.
    self->readBuf_.consume(self->readBuf_.size());
    if (self->onMessage_) self->onMessage_(std::move(m));
    self->readLoop();
  });
}

void WebSocket::finish() {
  // onClose is moved out under the lock and called after it, so it may call send or isOpen without
  // deadlock. Clearing the other callbacks releases whatever they captured, which could be this
  // session itself.
  OnClose cb;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    cb = std::move(onClose_);
    onDrained_ = nullptr;
  }
  if (abortTimer_) abortTimer_->cancel();
  onMessage_ = nullptr;
  if (cb) cb();
}

void WebSocket::send(std::string data, bool binary) {
  {
    std::lock_guard lk(mu_);
    // Once a close or abort is requested, new messages are dropped silently, although isOpen stays
    // true until finish.
    if (closed_ || closeRequested_ || abortRequested_) return;
    queue_.push_back({std::move(data), binary});
  }
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
}

void WebSocket::writeNext() {
  std::unique_lock lk(mu_);
  // A call that arrives during a write just returns; the write's handler calls writeNext again.
  if (writing_ || closed_) return;
  if (queue_.empty()) {
    // Tested before the close request, so an abort wins when both are set.
    if (abortRequested_) {
      lk.unlock();
      beast::error_code ec;
      ws_.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
      return;
    }
    if (closeRequested_) {
      // The close frame counts as a write, since Beast allows no other write beside it.
      writing_ = true;
      lk.unlock();
      ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {
        std::lock_guard l(self->mu_);
        self->writing_ = false;
      });
    }
    return;
  }
  writing_ = true;
  auto& front = queue_.front();
  bool binary = front.binary;
  // buf points into the queued message, so the handler pops it only after the write. A push_back
  // meanwhile does not move deque elements.
  auto buf = net::buffer(front.data);
  lk.unlock();
  ws_.binary(binary);
  ws_.async_write(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
    {
      std::lock_guard l(self->mu_);
      self->writing_ = false;
      if (!self->queue_.empty()) self->queue_.pop_front();
    }
    if (ec) {
      beast::error_code ignored;
      self->ws_.next_layer().close(ignored);
      return;  // the read loop sees the failure and finishes the session
    }
    std::function<void()> drained;
    {
      std::lock_guard l(self->mu_);
      if (self->queue_.empty()) drained = self->onDrained_;
    }
    // Called without the lock so that it may send. Such a message is picked up by writeNext below,
    // and the call that send posted then finds a write running or nothing to do.
    if (drained) drained();
    self->writeNext();
  });
}

// The first close wins; later codes and reasons are ignored. reason must fit the 123 bytes a close
// frame leaves for it.
void WebSocket::close(uint16_t code, std::string reason) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || closeRequested_) return;
    closeRequested_ = true;
    closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  }
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
}

void WebSocket::abortAfterSend(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    abortRequested_ = true;
  }
  net::post(ws_.get_executor(), [self = shared_from_this(), grace] {
    // A peer that takes nothing must not keep the connection: its last messages get `grace` to go out.
    self->abortTimer_ = std::make_unique<net::steady_timer>(self->ws_.get_executor(), grace);
    self->abortTimer_->async_wait([self](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->ws_.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
      self->ws_.next_layer().close(ignored);
    });
    self->writeNext();
  });
}

void WebSocket::runAfter(std::chrono::microseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), delay);
  // The handler holds the timer itself; otherwise it would be destroyed on return and the wait
  // cancelled.
  timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](beast::error_code ec) {
    if (ec || !self->isOpen()) return;
    fn();
  });
}

void WebSocket::setOnDrained(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onDrained_ = std::move(fn);
}

void WebSocket::abort() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->ws_.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    self->ws_.next_layer().close(ec);
  });
}

bool WebSocket::isOpen() const {
  std::lock_guard lk(mu_);
  return !closed_;
}

// Includes the message being written, which leaves the queue only when its write completes.
size_t WebSocket::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace hostdeck::http
