#pragma once
// SSHService: the one object through which handlers run commands and open terminals.
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "ssh/client.h"
#include "ssh/credential.h"
#include "ssh/pool.h"
#include "ssh/terminal.h"

namespace hostdeck::ssh {

// streamSSH: what offers RunStream.
class streamSSH {
 public:
  virtual ~streamSSH() = default;
  virtual Status RunStream(const Context& ctx, const Credential& cred, const std::string& command,
                           std::chrono::milliseconds timeout, const OutputFn& out) = 0;
};

class SSHService : public streamSSH {
 public:
  explicit SSHService(std::shared_ptr<Pool> pool);

  // Runs on the pooled connection; a connection error drops it from the pool. No retry.
  CommandResult Run(const Context& ctx, const Credential& cred, const std::string& command,
                    std::chrono::milliseconds timeout);
  Status RunStream(const Context& ctx, const Credential& cred, const std::string& command,
                   std::chrono::milliseconds timeout, const OutputFn& out) override;
  // A terminal on a dedicated connection, not yet started; closing it closes the connection.
  Result<std::unique_ptr<TerminalSession>> OpenTerminal(const Context& ctx, const Credential& cred,
                                                        std::chrono::milliseconds timeout);
  // The same, with its output handed to `sink` as it arrives (Client::NewTerminal with a sink).
  Result<std::unique_ptr<TerminalSession>> OpenTerminal(const Context& ctx, const Credential& cred,
                                                        std::chrono::milliseconds timeout,
                                                        Session::Sink sink);

  Pool& pool() { return *pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

// CommandRunner: runs commands on one fixed server, for code that should not know about credentials.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult RunCommand(const Context& ctx, const std::string& command,
                                   std::chrono::milliseconds timeout) = 0;
  // The whole output as it comes, for commands whose output may pass the RunCommand cap. By default
  // RunCommand's output in one piece.
  virtual Status RunStream(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                           const OutputFn& out) {
    auto r = RunCommand(ctx, command, timeout);
    if (!r.output.empty()) out(r.output);
    return r.status;
  }
};

// runner: the facade bound to one credential.
class runner : public CommandRunner {
 public:
  runner(SSHService& svc, Credential cred) : svc_(svc), cred_(std::move(cred)) {}
  CommandResult RunCommand(const Context& ctx, const std::string& command,
                           std::chrono::milliseconds timeout) override {
    return svc_.Run(ctx, cred_, command, timeout);
  }
  Status RunStream(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                   const OutputFn& out) override {
    return svc_.RunStream(ctx, cred_, command, timeout, out);
  }

 private:
  SSHService& svc_;
  Credential cred_;
};

}  // namespace hostdeck::ssh
