#pragma once
// WebSocket sessions. The upgrade runs on the request's own thread; then the socket moves to the server's
// WebSocket pool: reads are an asynchronous loop that hands each message to its owner, and writes go through
// a queue drained on the session's strand, so send() may be called from any thread. One stream is never
// read and written from two threads at once.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/error.h"
#include "http/response.h"

namespace hostdeck::http {

// The largest message a peer may send (a big paste into a terminal stays well below it); a longer one ends
// the session instead of growing a buffer without bound.
inline constexpr size_t kMaxMessageBytes = 8 << 20;

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  using OnMessage = std::function<void(WebSocketMessage)>;
  using OnClose = std::function<void()>;

  // Settings every endpoint shares: 4096-byte buffers, no compression, no subprotocols, and the same-origin
  // rule (no Origin header, or an Origin whose host equals the Host header). A refused handshake is answered
  // 403 (or 400 when the request is no WebSocket handshake) and returns an error.
  static Result<std::shared_ptr<WebSocket>> upgrade(Request& req, ResponseWriter& w);

  // Starts the read loop. onMessage runs on the session's strand and must not block for long; onClose runs
  // once when the session ends for any reason.
  void start(OnMessage onMessage, OnClose onClose);
  void send(std::string data, bool binary);
  void sendText(std::string data) { send(std::move(data), false); }
  void sendBinary(std::string data) { send(std::move(data), true); }
  // Sends a close frame after the queued messages.
  void close(uint16_t code = 1000, std::string reason = {});
  // Drops the connection without a close handshake.
  void abort();
  // Drops the connection without a close handshake once the queued messages are written, or after `grace`
  // when the peer does not take them.
  void abortAfterSend(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Runs `fn` on the session's strand each time every queued message has been written (for owners that
  // hand over one message at a time and coalesce the rest meanwhile).
  void setOnDrained(std::function<void()> fn);
  // Runs `fn` on the session's strand after `delay`, unless the session has ended by then.
  void runAfter(std::chrono::microseconds delay, std::function<void()> fn);
  bool isOpen() const;

  // Messages waiting to be written (for owners that bound their backlog).
  size_t queued() const;

  explicit WebSocket(boost::asio::ip::tcp::socket socket);

 private:
  void readLoop();
  void writeNext();
  void finish();

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer readBuf_;
  OnMessage onMessage_;
  OnClose onClose_;
  std::unique_ptr<boost::asio::steady_timer> abortTimer_;  // strand only

  mutable std::mutex mu_;  // guards the fields below; the stream itself is only touched on the strand
  std::deque<WebSocketMessage> queue_;
  bool writing_ = false;
  bool closeRequested_ = false;
  bool abortRequested_ = false;
  bool closed_ = false;
  boost::beast::websocket::close_reason closeReason_;
  std::function<void()> onDrained_;
};

// The same-origin rule of the WebSocket upgrade, separate so it can be tested alone.
bool sameOrigin(std::string_view origin, std::string_view host);

}  // namespace hostdeck::http
