#include "ssh/service.h"

#include "ssh/dial.h"

namespace hostdeck::ssh {

SSHService::SSHService(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

CommandResult SSHService::Run(const Context& ctx, const Credential& cred, const std::string& command,
                              std::chrono::milliseconds timeout) {
  auto c = pool_->Get(ctx, timeout, cred);
  if (!c) return {"", c.error()};
  CommandResult r = (*c)->RunCommand(ctx, command, timeout);
  if (IsConnectionError(r.status)) pool_->RemoveClient(*c, cred);
  pool_->Put(*c);
  return r;
}

Status SSHService::RunStream(const Context& ctx, const Credential& cred, const std::string& command,
                             std::chrono::milliseconds timeout, const OutputFn& out) {
  auto c = pool_->Get(ctx, timeout, cred);
  if (!c) return c.error();
  Status s = (*c)->RunStream(ctx, command, timeout, out);
  if (IsConnectionError(s)) pool_->RemoveClient(*c, cred);
  pool_->Put(*c);
  return s;
}

namespace {

// A dedicated connection for one terminal; closing the terminal closes it, and so does every failure here.
template <class Open>
Result<std::unique_ptr<TerminalSession>> dedicatedTerminal(const Context& ctx, const Credential& cred,
                                                           std::chrono::milliseconds timeout, Open open) {
  auto c = Dial(ctx, timeout, cred);
  if (!c) return c.error();
  auto t = open(**c);
  if (!t) {
    (*c)->Close();
    return t.error();
  }
  (*t)->setOwnsConnection(true);
  return std::move(*t);
}

}  // namespace

Result<std::unique_ptr<TerminalSession>> SSHService::OpenTerminal(const Context& ctx, const Credential& cred,
                                                                  std::chrono::milliseconds timeout) {
  return dedicatedTerminal(ctx, cred, timeout, [](Client& c) { return c.NewTerminal(); });
}

Result<std::unique_ptr<TerminalSession>> SSHService::OpenTerminal(const Context& ctx, const Credential& cred,
                                                                  std::chrono::milliseconds timeout,
                                                                  Session::Sink sink) {
  return dedicatedTerminal(ctx, cred, timeout, [&](Client& c) { return c.NewTerminal(std::move(sink)); });
}

}  // namespace hostdeck::ssh
