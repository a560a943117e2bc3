#pragma once
// Persistent terminals: one remote shell per session key, kept across page reloads, shared by any number of
// WebSocket clients, with a replay buffer of the latest output. A terminal without clients is closed after
// the idle time-to-live.
//
// Output flows without a thread of its own: the connection's loop hands each piece of output to the
// terminal (persistentTerm::take), which appends it to the replay buffer and to every client's backlog. A
// client's backlog goes out as one WebSocket message whenever its previous message has been written, so a
// reader that keeps pace gets large messages and never falls behind. When a client's backlog reaches its
// limit the terminal stops taking output: the channel pauses and the server's window stops the remote
// program, as a real terminal would. A client that has written nothing for a while with its backlog full is
// stuck: it is told so and dropped, and the terminal goes on for the others.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/replay_buffer.h"
#include "base/error.h"
#include "http/websocket.h"
#include "ssh/terminal.h"

namespace hostdeck::api {

class terminalHub;
class persistentTerm;

using TermClock = std::chrono::steady_clock;

// One attached WebSocket and the output it still has to send.
class termClient {
 public:
  // Output a client may have outstanding (256 chunks of 4096 bytes) before the terminal waits for it.
  static constexpr size_t kMaxBacklog = 256 * 4096;

  // onProgress runs (on the WebSocket's strand) whenever a message to this client has been written.
  termClient(std::shared_ptr<http::WebSocket> conn, std::function<void()> onProgress);
  // Hooks the client to its connection's writes; once, right after construction.
  void start(const std::shared_ptr<termClient>& self);

  // Adds output to the backlog.
  void push(std::string_view data);
  // Sends the backlog as one message now if nothing is being written; else it goes when that is done.
  void flush();
  // Bytes not yet written to the socket: the message being written and the backlog behind it.
  size_t backlog();
  // True when the backlog is full and the message being written has not gone out for `stall`.
  bool stuck(TermClock::time_point now, TermClock::duration stall);
  // Sends what is left (unless `dropBacklog`), then the text message, then drops the connection. Once.
  void sendEnd(const std::string& text, bool dropBacklog);
  // Drops the connection (no close handshake). Once.
  void close();

 private:
  void flushLocked();
  void written();
  std::weak_ptr<termClient> self_;

  std::shared_ptr<http::WebSocket> conn_;
  std::function<void()> onProgress_;
  // While output streams, messages go out at most once per kStreamGap, each carrying what came meanwhile:
  // far fewer wake-ups and writes per megabyte. A small piece (an echo) never waits.
  static constexpr auto kStreamGap = std::chrono::milliseconds(2);
  static constexpr size_t kSmallPiece = 1024;

  std::mutex mu_;  // everything below
  std::string pending_;
  size_t inFlight_ = 0;  // size of the message handed to the socket and not yet written; 0 when idle
  TermClock::time_point inFlightSince_;  // when that message was handed over
  bool deferred_ = false;                // a flush is scheduled for the end of the gap
  bool closed_ = false;
};

class persistentTerm : public std::enable_shared_from_this<persistentTerm> {
 public:
  static constexpr size_t kReplayBytes = 1048576;
  // How long a client may sit on a full backlog without writing anything before it is dropped.
  static constexpr auto kStallLimit = std::chrono::seconds(5);

  // A terminal whose remote shell is being opened; see setTerm and fail.
  persistentTerm(terminalHub* hub, std::string key);
  ~persistentTerm();

  // Where the remote terminal's output goes: into this terminal, on the connection's loop thread.
  ssh::Session::Sink sink();
  // The remote shell is open and started: the terminal is ready.
  void setTerm(std::unique_ptr<ssh::TerminalSession> term);
  // Opening the remote shell failed: the terminal is closed and everyone waiting is told why.
  void fail(const Error& why);
  // Waits until the terminal is ready (ok), failed or closed (the reason), at most `limit`.
  Status waitReady(std::chrono::milliseconds limit);

  // Attaches a connection: the replay is queued first, then live output follows with nothing lost or
  // repeated. Nullptr when the terminal has closed (the connection is closed).
  std::shared_ptr<termClient> attach(std::shared_ptr<http::WebSocket> conn);
  void detach(const std::shared_ptr<termClient>& c);
  // Input never waits: it queues on the connection, which sends it as the server's window allows.
  void write(std::string_view data);
  void resize(int rows, int cols);
  void shutdown(const std::string& reason);

  bool closed();
  size_t clientCount();
  const std::string& key() const { return key_; }

 private:
  friend class terminalHub;
  // The sink's three operations, on the connection's loop thread.
  size_t take(std::string_view chunk);
  size_t room();
  void flushClients();
  // True when every client can take more; stuck clients are moved to `dropped` on the way.
  bool roomLocked(std::vector<std::shared_ptr<termClient>>& dropped);
  void dropStuck(const std::vector<std::shared_ptr<termClient>>& dropped);
  // A client wrote a message: resume the channel if it is paused.
  void clientProgress();

  std::atomic<terminalHub*> hub_;
  const std::string key_;
  std::mutex mu_;  // everything below but paused_
  std::condition_variable readyCv_;
  std::unique_ptr<ssh::TerminalSession> term_;  // set once by setTerm, kept until destruction
  bool ready_ = false;
  std::optional<Error> failure_;
  ReplayBuffer buf_;
  std::set<std::shared_ptr<termClient>> clients_;
  TermClock::time_point lastSeen_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  // Set by the loop when it stops taking output for a slow client, cleared by whoever resumes it.
  std::atomic<bool> paused_{false};
};

class terminalHub {
 public:
  // Opens and starts the remote terminal, handing its output to the sink.
  using Creator = std::function<Result<std::unique_ptr<ssh::TerminalSession>>(ssh::Session::Sink)>;
  // How long a concurrent attach waits for a terminal being opened by another.
  static constexpr auto kJoinLimit = std::chrono::seconds(60);

  explicit terminalHub(std::chrono::milliseconds idleTTL = std::chrono::minutes(30),
                       std::chrono::milliseconds reapEvery = std::chrono::seconds(30));
  ~terminalHub();

  // The live terminal of the key, or a new one. Opening is single-flight per key: concurrent callers wait
  // for the one being opened and share it (or its error).
  Result<std::shared_ptr<persistentTerm>> getOrCreate(const std::string& key, const Creator& create);
  void close(const std::string& key);
  void closePrefix(const std::string& prefix);
  void remove(const std::string& key, const persistentTerm* t);
  std::shared_ptr<persistentTerm> find(const std::string& key);
  size_t size();
  // A terminal ended: once its clients and buffers are gone too, give the freed memory back to the system.
  void trimSoon();

 private:
  // Long enough for the WebSockets of an ended terminal to close and free what they held.
  static constexpr auto kTrimDelay = std::chrono::seconds(2);
  void reap();

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<persistentTerm>> sessions_;
  std::chrono::milliseconds idleTTL_;
  std::chrono::milliseconds reapEvery_;
  std::mutex stopMu_;  // trimAt_
  std::condition_variable_any stopCv_;
  std::optional<std::chrono::steady_clock::time_point> trimAt_;
  std::jthread reaper_;
};

// sanitizeSessionID: the first 64 bytes, only ASCII letters, digits, "_", "." and "-"; "default" when empty.
std::string sanitizeSessionID(std::string_view id);

// What a client hears when the remote shell has ended.
inline constexpr const char* kTerminalEndedMessage = "远程会话已结束";
// What a client hears when it is dropped for not taking output (it may reconnect and get the replay).
inline constexpr const char* kTerminalBacklogMessage = "终端输出积压过多，已断开此连接；重连即可继续";

}  // namespace hostdeck::api
