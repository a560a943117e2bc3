#pragma once
// One open, authenticated SSH connection, as its users hold it: a handle on the loop that owns the libssh
// session (ssh/connection.h). Output reaches its reader as soon as it arrives, any number of commands share
// the connection as separate sessions, and a stuck connection holds up only its own callers.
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
#include "ssh/connection.h"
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
  // Takes over an authenticated session and starts the loop that owns it.
  Client(ssh_session session, std::string addr);
  // Dropping the last handle ends the connection; nothing waits for the loop to finish.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection: every session on it ends with a closed-connection error. Safe from any thread and
  // more than once.
  void Close() { conn_->close(); }
  bool closed() const { return conn_->closed(); }
  const std::string& addr() const { return conn_->addr(); }
  // The local TCP port of the connection (diagnostics and tests).
  uint16_t localPort() const { return conn_->localPort(); }

  // RunCommand: standard output and error merged in arrival order, at most 128 KiB, invalid UTF-8 runs as
  // "?", trimmed, with the truncation notice when cut.
  CommandResult RunCommand(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout);
  // RunStream: both output streams to `out`, one call at a time, in order.
  Status RunStream(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                   const OutputFn& out);
  // RunStreamPTY: the command in an xterm-256color terminal of 24x80; at the deadline it gets a Ctrl-C.
  Status RunStreamPTY(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                      const OutputFn& out);
  // NewTerminal: an opened session with its input and output attached, nothing started yet. Output is
  // read with Read().
  Result<std::unique_ptr<TerminalSession>> NewTerminal();
  // The same, with output handed to `sink` on the connection's loop thread as it arrives (Read() is then
  // unavailable). A sink that takes less than offered pauses the channel until resumed.
  Result<std::unique_ptr<TerminalSession>> NewTerminal(Session::Sink sink);
  Result<std::unique_ptr<TerminalSession>> OpenInteractiveTerminal();

  // Sends "keepalive@openssh.com" wanting a reply and waits up to `timeout` for the server to answer
  // (any answer, a refusal included). Fails when the connection is gone or silent.
  Status Probe(std::chrono::milliseconds timeout) { return conn_->probe(timeout); }
  // Sessions open when the server last refused one; -1 while it has refused none.
  int sessionCeiling() const { return conn_->sessionCeiling(); }

  // --- Session primitives, for the command and terminal code.
  std::shared_ptr<Session> openSession(Session::Sink sink) { return conn_->openSession(std::move(sink)); }
  void startSession(const std::shared_ptr<Session>& s, StartSpec plan) {
    conn_->startSession(s, std::move(plan));
  }
  void writeSession(const std::shared_ptr<Session>& s, std::string_view data) {
    conn_->writeSession(s, data);
  }
  void sendEOF(const std::shared_ptr<Session>& s) { conn_->sendEOF(s); }
  void resizeSession(const std::shared_ptr<Session>& s, int rows, int cols) {
    conn_->resizeSession(s, rows, cols);
  }
  void closeSession(const std::shared_ptr<Session>& s) { conn_->closeSession(s); }
  // The reader made room: let a paused channel deliver again.
  void resumeSession(const std::shared_ptr<Session>& s) { conn_->resumeSession(s); }
  // The loop behind this handle, for code that must reach it without keeping the connection open.
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  // What the connection runs over when it is not a socket of its own (the stream through a jump host),
  // kept until the connection is dropped.
  void carriedBy(std::shared_ptr<void> stream) { carrier_ = std::move(stream); }

 private:
  Result<std::unique_ptr<TerminalSession>> openTerminal(Session::Sink sink, std::shared_ptr<ByteQueue> q);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<void> carrier_;  // released after the connection was asked to end
};

}  // namespace hostdeck::ssh
