#pragma once
// The loop that owns one SSH connection. libssh is not thread-safe for one session, so a single thread owns
// the session and every channel on it for their whole life, teardown included: it waits in poll() on the
// session socket and on a wake-up descriptor, lets libssh dispatch incoming packets to the channels'
// callbacks, and carries out what other threads asked for. Other threads only set flags and wake it.
//
// The loop thread keeps its Connection alive until it has freed the libssh session, so no destructor ever
// waits for it and no thread but the loop ever touches libssh state.
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/session.h"

namespace hostdeck::ssh {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over an authenticated session and starts its loop thread.
  static std::shared_ptr<Connection> start(ssh_session session, std::string addr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Asks the loop to end: every session on it ends with a closed-connection error, then the loop frees
  // the connection. Safe from any thread (the loop's own included) and more than once.
  void close();
  // True once the loop has ended its sessions (or is about to).
  bool closed() const { return closed_.load(); }
  const std::string& addr() const { return addr_; }
  uint16_t localPort() const { return localPort_; }

  // Session primitives: each records the request under the session's mutex and wakes the loop.
  std::shared_ptr<Session> openSession(Session::Sink sink);
  // A "direct-tcpip" channel to host:port, opened by the server: its bytes are the session's input and
  // output, with a receive window of `window` bytes. Started (startResult set) once it is open.
  std::shared_ptr<Session> openForward(Session::Sink sink, const std::string& host, int port,
                                       uint32_t window);
  void startSession(const std::shared_ptr<Session>& s, StartSpec plan);
  void writeSession(const std::shared_ptr<Session>& s, std::string_view data);
  void sendEOF(const std::shared_ptr<Session>& s);
  void resizeSession(const std::shared_ptr<Session>& s, int rows, int cols);
  void closeSession(const std::shared_ptr<Session>& s);
  // The reader made room: let a paused channel deliver again.
  void resumeSession(const std::shared_ptr<Session>& s);

  // Sends "keepalive@openssh.com" wanting a reply and waits up to `timeout` for the server to answer.
  Status probe(std::chrono::milliseconds timeout);
  // How many sessions were open when the server last refused one (its MaxSessions, seen from here); -1
  // while it has refused none.
  int sessionCeiling() const { return sessionCeiling_.load(); }

 private:
  Connection(ssh_session session, std::string addr);
  void wake();
  void loop();
  void sendProbe(ssh_event ev);
  void advance(Session& s);
  void drainBuffered(Session& s);
  // Tops the receive window up to the session's StartSpec::window.
  void widenWindow(Session& s);
  static size_t offer(Session& s, std::string_view data, bool isStderr);
  static void finishSession(Session& s, const std::optional<Error>& failure);
  void endSessions(const Error& why);
  void release(ssh_event ev);
  std::shared_ptr<Session> enqueue(std::shared_ptr<Session> s);
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
  static void onClose(ssh_session, ssh_channel, void* user);
  static void onExitStatus(ssh_session, ssh_channel, int status, void* user);
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                           const char* lang, void* user);

  // Loop thread only, from start() until the loop frees it (then null).
  ssh_session session_;
  const std::string addr_;
  // Written by any thread to wake the loop; closed by the destructor, which runs only when no thread can
  // write to it any more.
  int wakeFd_ = -1;
  // Set by every wake. libssh polls the descriptor inside its own calls too (a channel read or write waits
  // on the loop's whole poll set), and can swallow a wake there while the loop is busy with another session;
  // the flag makes the loop look again instead of sleeping on a request nobody will signal twice.
  std::atomic<bool> woken_{false};
  uint16_t localPort_ = 0;
  std::atomic<bool> closing_{false};  // close() was asked for
  std::atomic<bool> closed_{false};   // the loop has ended (or is ending) every session
  std::atomic<int> sessionCeiling_{-1};

  // Sessions handed to the loop and whether it still takes them; guarded by newMu_.
  std::mutex newMu_;
  std::vector<std::shared_ptr<Session>> newSessions_;
  bool loopEnded_ = false;

  // Loop thread only: the sessions it drives, and the packet counters libssh keeps for it.
  std::vector<std::shared_ptr<Session>> sessions_;
  ssh_counter_struct rawCounter_{};
  ssh_counter_struct socketCounter_{};  // bytes read from the socket, to tell when a read found nothing

  // Keepalive probes, guarded by probeMu_.
  std::mutex probeMu_;
  std::condition_variable probeCv_;
  bool probeRequested_ = false;
  bool probeSent_ = false;
  uint64_t probeBaseline_ = 0;
  uint64_t packetsIn_ = 0;  // rawCounter_.in_packets as last published by the loop
  bool probeLoopEnded_ = false;
};

// Disconnects and frees a session whose socket was handed to it with SSH_OPTIONS_FD after ssh_connect was
// called; libssh closes the socket, exactly once, whether or not it had already.
void freeSession(ssh_session session);

// Connection loops that have not yet freed their session, process-wide (diagnostics, tests, shutdown).
size_t liveConnections();
// Waits until every connection loop has ended or the time is up; true when none is left.
bool waitConnectionsClosed(std::chrono::milliseconds timeout);

}  // namespace hostdeck::ssh
