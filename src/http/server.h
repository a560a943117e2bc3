#pragma once
// The HTTP server: one thread per accepted connection with synchronous reads and writes; WebSocket sessions
// move to a small shared pool of threads after their upgrade (see websocket.h).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "http/response.h"

namespace hostdeck::http {

struct ServerOptions {
  // Time allowed for a request head to arrive (also the keep-alive idle limit).
  std::chrono::milliseconds headerTimeout{10000};
  // Longest pause between two pieces of a request body before the connection is dropped.
  std::chrono::milliseconds bodyIdleTimeout{60000};
  size_t maxHeaderBytes = 64 << 10;
  int websocketThreads = 2;
  // Connections served at once (each holds a thread until it closes; WebSocket sessions leave that count on
  // their upgrade). A connection beyond it is closed at once, so no local client can exhaust threads.
  int maxConnections = 256;
};

// A bound, listening loopback socket.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  ~Listener();
  uint16_t port() const;
  // "127.0.0.1:18080"
  std::string address() const;

 private:
  friend class Server;
  friend Result<Listener> Listen(const std::string& address);
  explicit Listener(std::unique_ptr<boost::asio::io_context> ioc,
                    std::unique_ptr<boost::asio::ip::tcp::acceptor> a);
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Listens on `address` ("host:port"); when that fails or the address is empty, on any free port of
// 127.0.0.1. Only the fallback's error is returned.
Result<Listener> Listen(const std::string& address);

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on a background thread and returns.
  void serve(Listener listener);
  // Stops accepting, closes idle connections and waits up to `grace` for active requests to finish.
  // True when all finished in time.
  bool shutdown(std::chrono::milliseconds grace);
  // Closes every connection (WebSockets too) and stops the WebSocket threads.
  void close();

  // The pool that runs upgraded WebSocket sessions.
  boost::asio::io_context& websocketContext();

  struct Shared;

 private:
  void stopAccepting();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptThread_;
  bool closed_ = false;
};

}  // namespace hostdeck::http
