#pragma once
// Persistent terminals: one remote shell per session key, kept across page reloads, shared by any number of
// WebSocket clients, with a replay buffer of the latest output. A terminal without clients is closed after
// the idle time-to-live.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/websocket.h"
#include "ssh/terminal.h"

namespace hostdeck::api {

class terminalHub;
class persistentTerm;

// One attached WebSocket. Its outgoing queue is the WebSocket's own; more than kMaxQueued undelivered chunks
// and the client is dropped instead of slowing the terminal.
class termClient {
 public:
  static constexpr size_t kMaxQueued = 256;
  explicit termClient(std::shared_ptr<http::WebSocket> conn) : conn_(std::move(conn)) {}
  // False when the client is too far behind to take more.
  bool sendData(const std::shared_ptr<const std::string>& chunk);
  // Sends the text, then drops the connection.
  void sendEnd(const std::string& text);
  // Drops the connection (no close handshake). Once.
  void close();
  http::WebSocket& conn() { return *conn_; }

 private:
  std::shared_ptr<http::WebSocket> conn_;
  std::atomic<bool> closed_{false};
};

class persistentTerm : public std::enable_shared_from_this<persistentTerm> {
 public:
  static constexpr size_t kReplayBytes = 1048576;

  persistentTerm(terminalHub* hub, std::string key, std::unique_ptr<ssh::TerminalSession> term);
  ~persistentTerm();

  // Attaches a connection: the replay is queued first, then live output follows with nothing lost or
  // repeated. Nullptr when the terminal has closed (the connection is closed).
  std::shared_ptr<termClient> attach(std::shared_ptr<http::WebSocket> conn);
  void detach(const std::shared_ptr<termClient>& c);
  void write(std::string_view data);
  void resize(int rows, int cols);
  void shutdown(const std::string& reason);

  bool closed();
  size_t clientCount();
  const std::string& key() const { return key_; }

 private:
  friend class terminalHub;
  void startReader();
  void broadcast(std::string_view chunk);

  terminalHub* hub_;
  std::string key_;
  std::unique_ptr<ssh::TerminalSession> term_;
  std::mutex mu_;  // buf_, trunc_, clients_, lastSeen_, closed_
  std::string buf_;
  bool trunc_ = false;
  std::set<std::shared_ptr<termClient>> clients_;
  std::chrono::steady_clock::time_point lastSeen_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  std::mutex writeMu_;
  std::thread reader_;
};

class terminalHub {
 public:
  using Creator = std::function<Result<std::unique_ptr<ssh::TerminalSession>>()>;

  explicit terminalHub(std::chrono::milliseconds idleTTL = std::chrono::minutes(30),
                       std::chrono::milliseconds reapEvery = std::chrono::seconds(30));
  ~terminalHub();

  Result<std::shared_ptr<persistentTerm>> getOrCreate(const std::string& key, const Creator& create);
  void close(const std::string& key);
  void closePrefix(const std::string& prefix);
  void remove(const std::string& key, const persistentTerm* t);
  std::shared_ptr<persistentTerm> find(const std::string& key);
  size_t size();

 private:
  void reap();

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<persistentTerm>> sessions_;
  std::chrono::milliseconds idleTTL_;
  std::chrono::milliseconds reapEvery_;
  std::mutex stopMu_;
  std::condition_variable_any stopCv_;
  std::jthread reaper_;
};

// sanitizeSessionID: the first 64 bytes, only ASCII letters, digits, "_", "." and "-"; "default" when empty.
std::string sanitizeSessionID(std::string_view id);

}  // namespace hostdeck::api
