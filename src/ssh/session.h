#pragma once
// One SSH session channel of a connection. Its libssh channel is touched only by the connection's loop
// thread; callers on other threads see its progress through the fields guarded by `mu` and wait on `cv`.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hostdeck::ssh {

class Client;

// What to start on an opened session: a command or the login shell, optionally in a pseudo-terminal.
struct StartSpec {
  bool pty = false;
  std::string term = "xterm-256color";
  int rows = 24;
  int cols = 80;
  bool shell = false;
  std::string command;
  std::string subsystem;  // "sftp": a subsystem instead of a command or the shell
  // Bytes the server may send ahead of what we consumed; 0 keeps libssh's own (1.28 MB, refilled only below
  // half). Bulk transfers over long round trips need more to keep the link full.
  uint32_t window = 0;
  // Environment requests sent before the shell or command starts (LANG for terminals). A server that
  // refuses one (no AcceptEnv for it) still starts the session.
  std::vector<std::pair<std::string, std::string>> env;
};

class Session {
 public:
  // Where output goes, on the loop thread. take() returns how much it took; taking less than offered
  // pauses the channel (the server's window stops growing) until the reader asks to resume. room() says how
  // much take() would accept now; end() runs once when no more output will come. flush(), when set, runs
  // after each pass of the loop in which take() took something: the loop reads what the socket has before
  // it, so a sink that holds output until then can deliver it in fewer, larger pieces.
  struct Sink {
    std::function<size_t(std::string_view data, bool isStderr)> take;
    std::function<size_t()> room;
    std::function<void()> end;
    std::function<void()> flush;
  };

  explicit Session(Sink sink) : sink(std::move(sink)) {}

  // --- Guarded by mu; written by the loop thread, read by callers.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> openResult;
  std::optional<Status> startResult;
  std::optional<int> exitStatus;
  std::optional<std::string> exitSignal;
  bool finished = false;         // the server closed the channel, or the connection is gone
  std::optional<Error> failure;  // why the connection is gone
  bool closeAcked = false;       // a requested close was carried out by the loop
  std::string pendingInput;      // written by callers, sent by the loop as the window allows
  bool closeRequested = false;
  bool eofRequested = false;
  std::optional<StartSpec> requestedStart;
  std::optional<std::pair<int, int>> requestedSize;  // rows, columns

  // Blocks until pred() holds or the context ends; returns pred().
  template <class Pred>
  bool waitUntil(const Context& ctx, Pred pred) {
    uint64_t hook = ctx.onDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    auto deadline = ctx.deadline();
    while (!pred() && !ctx.done()) {
      if (deadline) {
        cv.wait_until(lk, *deadline);
      } else {
        cv.wait(lk);
      }
    }
    bool ok = pred();
    lk.unlock();
    ctx.removeOnDone(hook);
    return ok;
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(std::chrono::duration<Rep, Period> d, Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, pred);
  }

  // The command's end as an error: none for status 0; an exit-status error; a missing status; the
  // connection's failure. Call with mu held, once finished.
  Status exitErrorLocked() const;

  // Set before the loop sees the session, never changed: a "direct-tcpip" channel to this host and port
  // instead of a session channel. It is started as soon as it is open.
  std::optional<std::pair<std::string, int>> forwardTo;

  // --- Loop thread only.
  Sink sink;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::optional<StartSpec> start;
  int startStep = 0;   // 0: nothing sent, 1: PTY accepted, 2: started
  size_t envSent = 0;  // environment requests of `start` answered so far
  bool opened = false;
  bool stalled = false;
  bool tookSinceFlush = false;  // the sink took output that its flush has not yet seen
  std::string
      leftover;  // read from the channel but not yet taken by the sink; goes out before anything newer
  bool closeSent = false;
  bool eofSent = false;
  bool remoteClosed = false;
  uint64_t sinceWiden = 0;  // bytes taken since the receive window was last widened
  bool widened = false;
};

// A bounded queue of output bytes between the loop thread and one reader. push() takes what fits; once the
// reader has drained it below half, onRoom runs (it resumes the paused channel).
class ByteQueue {
 public:
  explicit ByteQueue(size_t capacity) : cap_(capacity) {}

  size_t push(std::string_view data);
  // Up to n bytes; waits until some are there, the queue is ended, or the deadline passes (0 and nullopt).
  std::optional<std::string> pop(size_t n, std::optional<std::chrono::steady_clock::time_point> deadline);
  // No more data will come; readers see the end once the queue is empty.
  void end();
  bool ended() const;
  size_t room() const;
  void setOnRoom(std::function<void()> f) { onRoom_ = std::move(f); }
  // Wakes a reader blocked in pop (for cancellation).
  void interrupt();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t size_ = 0;
  size_t front_ = 0;  // bytes of chunks_.front() already taken
  const size_t cap_;
  bool ended_ = false;
  mutable bool full_ = false;  // a producer was turned away; onRoom is owed
  bool interrupted_ = false;
  std::function<void()> onRoom_;
};

}  // namespace hostdeck::ssh
