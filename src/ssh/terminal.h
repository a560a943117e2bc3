#pragma once
// A session with its input and output attached, for interactive shells and commands in a pseudo-terminal.
// Standard error is merged into the output by the pseudo-terminal.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/session.h"

namespace hostdeck::ssh {

class Client;

// The LANG a terminal asks the server for, from this process's locale variables (LC_ALL, LC_CTYPE, LANG):
// the local locale when it is UTF-8, else C.UTF-8.
std::string terminalLocale(const char* lcAll, const char* lcCtype, const char* lang);

// Terminal: Start, Read, Write, Resize, Close. CommandTerminal adds StartCommand; InteractiveTerminal adds
// Wait. TerminalSession offers all of them.
class TerminalSession {
 public:
  TerminalSession(std::shared_ptr<Client> client, std::shared_ptr<Session> session,
                  std::shared_ptr<ByteQueue> out);
  ~TerminalSession();

  // Requests a PTY of this type and size, then starts the login shell.
  Status Start(const std::string& term, int rows, int cols);
  // The same with a command instead of the shell.
  Status StartCommand(const std::string& command, const std::string& term, int rows, int cols);
  // Blocks until output is there; 0 at the end of the output. Only for terminals without a sink of their own.
  Result<size_t> Read(char* buf, size_t n);
  // Like Read, giving up at the deadline (0; see atEnd()).
  Result<size_t> readUntil(char* buf, size_t n,
                           std::optional<std::chrono::steady_clock::time_point> deadline);
  bool atEnd() const;
  // Waits while more than 1 MiB of earlier input is still unsent.
  Result<size_t> Write(std::string_view data);
  // Queues input without waiting, for callers that must never block (a WebSocket's read loop); the
  // connection sends it as the server's window allows.
  void writeNoWait(std::string_view data);
  Status Resize(int rows, int cols);
  // Closes the session; when this terminal owns its connection (the facade's terminals), that too. Safe from
  // any thread and more than once.
  void Close();
  // A sink that paused output has room again.
  void resume();
  // Waits until the shell or command exits; its exit error. Once the terminal is closed, returns the
  // closed-connection error without waiting for a program that outlives the close.
  Status Wait();

  void setOwnsConnection(bool owns) { ownsConnection_ = owns; }
  const std::shared_ptr<Session>& session() const { return s_; }

 private:
  Status start(StartSpec plan);

  std::shared_ptr<Client> client_;
  std::shared_ptr<Session> s_;
  std::shared_ptr<ByteQueue> out_;  // null when output goes to a sink of the owner's
  bool ownsConnection_ = false;
  std::atomic<bool> closed_{false};
};

using Terminal = TerminalSession;
using CommandTerminal = TerminalSession;
using InteractiveTerminal = TerminalSession;

}  // namespace hostdeck::ssh
