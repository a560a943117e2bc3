#pragma once
// One accepted connection and the request currently read from it. Internal to the http folder.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/conn_stream.h"
#include "http/hangup_watcher.h"
#include "http/request.h"
#include "http/server.h"

namespace hostdeck::http {

class WebSocket;

struct Server::Shared {
  Handler handler;
  ServerOptions opts;
  boost::asio::io_context wsIoc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> wsThreads;

  std::mutex mu;
  std::condition_variable cv;
  std::map<int, bool> conns;  // fd -> idle (waiting for the next request head)
  bool shuttingDown = false;
  // Connection threads running (incremented by the accept thread before it starts one, decremented when
  // that thread ends).
  std::atomic<int> connectionThreads{0};

  void addConn(int fd) {
    std::lock_guard lk(mu);
    conns[fd] = true;
  }
  void removeConn(int fd) {
    std::lock_guard lk(mu);
    conns.erase(fd);
    cv.notify_all();
  }
  // Marks the connection busy; false when the server is shutting down and the request should not start.
  bool setIdle(int fd, bool idle) {
    std::lock_guard lk(mu);
    conns[fd] = idle;
    return !shuttingDown;
  }
  // Upgraded WebSockets, so close() can end them.
  std::vector<std::weak_ptr<WebSocket>> websockets;
  HangupWatcher hangups;
  void addWebSocket(const std::shared_ptr<WebSocket>& ws);
  void closeWebSockets();

  bool stopping() {
    std::lock_guard lk(mu);
    return shuttingDown;
  }
};

class Connection {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  Connection(std::shared_ptr<Server::Shared> shared, boost::asio::ip::tcp::socket socket);
  // Serves requests until the client leaves, an error, or a WebSocket upgrade takes the socket.
  void run();

  Result<size_t> readBodySome(char* buf, size_t n);
  bool bodyDone() const { return !parser_ || parser_->is_done(); }

  // For the WebSocket upgrade: the head of the current request and the socket, which the caller takes.
  Parser& parser() { return *parser_; }
  boost::asio::ip::tcp::socket takeSocket();
  bool socketTaken() const { return taken_; }
  Server::Shared& shared() { return *shared_; }
  // Cancels `ctx` when the client hangs up before the current request is answered.
  void watchHangup(const Context& ctx);

 private:
  bool serveOne();
  void writeRaw(std::string_view text);
  bool discardBody(size_t limit);

  std::shared_ptr<Server::Shared> shared_;
  boost::asio::ip::tcp::socket socket_;
  ConnStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool expectContinue_ = false;
  bool taken_ = false;
  bool watching_ = false;
  int fd_ = -1;
};

}  // namespace hostdeck::http
