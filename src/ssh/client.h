#pragma once
// One open, authenticated SSH connection. libssh is not thread-safe for one session, so a single loop
// thread owns the session and every channel on it: it waits in poll() on the session socket and on a wake-up
// descriptor, lets libssh dispatch incoming packets to the channels' callbacks, and carries out what other
// threads asked for. Output thus reaches its reader as soon as it arrives, any number of commands share the
// connection as separate sessions, and a stuck connection holds up only its own callers.
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ssh/session.h"

namespace hostdeck::ssh {

class TerminalSession;

// Output and outcome of a command: the output is kept also when there is an error.
struct CommandResult {
  std::string output;
  Status status;
};

// Receives output chunks in order; a chunk is valid only during the call.
using OutputFn = std::function<void(std::string_view chunk)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes over an authenticated session and starts its loop thread.
  Client(ssh_session session, std::string addr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection: every session on it ends with a closed-connection error. Safe from any thread and
  // more than once.
  void Close();
  bool closed() const { return closed_.load(); }
  const std::string& addr() const { return addr_; }
  // The local TCP port of the connection (diagnostics and tests).
  uint16_t localPort() const { return localPort_; }

  // RunCommand: standard output and error merged in arrival order, at most 128 KiB, invalid UTF-8 runs as
  // "?", trimmed, with the truncation notice when cut.
  CommandResult RunCommand(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout);
  // RunStream: both output streams to `out`, one call at a time, in order.
  Status RunStream(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                   const OutputFn& out);
  // RunStreamPTY: the command in an xterm-256color terminal of 24x80; at the deadline it gets a Ctrl-C.
  Status RunStreamPTY(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                      const OutputFn& out);
  // NewTerminal: an opened session with its input and output attached, nothing started yet.
  Result<std::unique_ptr<TerminalSession>> NewTerminal();
  Result<std::unique_ptr<TerminalSession>> OpenInteractiveTerminal();

  // Sends "keepalive@openssh.com" wanting a reply and waits up to `timeout` for the server to answer
  // (any answer, a refusal included). Fails when the connection is gone or silent.
  Status Probe(std::chrono::milliseconds timeout);

  // --- Session primitives, for the command and terminal code.
  // Opens a session channel; its openResult arrives on the session.
  std::shared_ptr<Session> openSession(Session::Sink sink);
  void startSession(const std::shared_ptr<Session>& s, StartSpec plan);
  void writeSession(const std::shared_ptr<Session>& s, std::string_view data);
  void sendEOF(const std::shared_ptr<Session>& s);
  void resizeSession(const std::shared_ptr<Session>& s, int rows, int cols);
  void closeSession(const std::shared_ptr<Session>& s);
  // The reader made room: let a paused channel deliver again.
  void resumeSession(const std::shared_ptr<Session>& s);

 private:
  void wake();
  void loop();
  void sendProbe(ssh_event ev);
  void advance(Session& s);
  void drainBuffered(Session& s);
  static void finishSession(Session& s, const std::optional<Error>& failure);
  void teardown(const Error& why);
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
  static void onEOF(ssh_session, ssh_channel, void* user);
  static void onClose(ssh_session, ssh_channel, void* user);
  static void onExitStatus(ssh_session, ssh_channel, int status, void* user);
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                           const char* lang, void* user);

  ssh_session session_;
  std::string addr_;
  int wakeFd_ = -1;
  uint16_t localPort_ = 0;
  std::atomic<bool> closed_{false};

  // Sessions handed to the loop, and whether it still runs; guarded by newMu_.
  std::mutex newMu_;
  std::vector<std::shared_ptr<Session>> newSessions_;
  bool loopEnded_ = false;
  std::atomic<bool> closing_{false};

  // Loop thread only.
  std::vector<std::shared_ptr<Session>> sessions_;
  ssh_counter_struct rawCounter_{};  // packets in and out, counted by libssh

  // Keepalive probes, guarded by probeMu_.
  std::mutex probeMu_;
  std::condition_variable probeCv_;
  bool probeRequested_ = false;
  bool probeSent_ = false;
  uint64_t probeBaseline_ = 0;
  uint64_t packetsIn_ = 0;  // rawCounter_.in_packets as last published by the loop
  bool probeLoopEnded_ = false;

  std::thread thread_;
};

}  // namespace hostdeck::ssh
