/*
 * Runs commands and opens terminals on servers. A command borrows a pooled connection, and its
 * outcome decides whether that connection is dropped, limited to fewer sessions or simply given
 * back. Terminals bypass the pool and dial for themselves, so a long-lived terminal takes no place
 * from commands.
 */
#include "ssh/service.h"

#include "ssh/dial.h"
#include "ssh/errors.h"

namespace hostdeck::ssh {

SSHService::SSHService(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

namespace {

const Status& statusOf(const Status& s) {
  return s;
}
// Refers into the argument, so the result must stay alive while the status is read, as r does in
// onPooled.
const Status& statusOf(const CommandResult& r) {
  return r.status;
}
template <class R>
R failed(const Error& e) {
  if constexpr (std::is_same_v<R, CommandResult>) {
    return CommandResult{"", e};
  } else {
    return R(e);
  }
}

// Runs `attempt` on a pooled connection. A session the server refused on a busy connection (its MaxSessions)
// is tried again on another connection of the pool, which the refusal made room for.
template <class R, class Attempt>
R onPooled(Pool& pool, const Context& ctx, const Credential& cred, std::chrono::milliseconds timeout,
           Attempt attempt) {
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    auto c = pool.Get(ctx, timeout, cred);
    if (!c) return failed<R>(c.error());
    R r = attempt(**c);
    const Status& st = statusOf(r);
    bool again = false;
    if (IsConnectionError(st)) {
      pool.RemoveClient(*c, cred);
    } else if (!st && st.error().is(kKindSessionRefused) && tries < kTries) {
      // The limit is lowered before this borrow is returned. With six borrowers and a ceiling of
      // 5, Put leaves five, the connection counts as full and the next Get looks elsewhere. A
      // third refusal goes to the caller.
      again = pool.RefusedSession(*c);
    }
    // Does nothing after RemoveClient, which has already taken the connection out of the pool.
    pool.Put(*c);
    if (!again) return r;
  }
}

}  // namespace

// The same timeout is passed to Get and to the command on each try, so the whole call can take
// longer than that.
CommandResult SSHService::Run(const Context& ctx, const Credential& cred, const std::string& command,
                              std::chrono::milliseconds timeout) {
  return onPooled<CommandResult>(*pool_, ctx, cred, timeout,
                                 [&](Client& c) { return c.RunCommand(ctx, command, timeout); });
}

Status SSHService::RunStream(const Context& ctx, const Credential& cred, const std::string& command,
                             std::chrono::milliseconds timeout, const OutputFn& out) {
  return onPooled<Status>(*pool_, ctx, cred, timeout,
                          [&](Client& c) { return c.RunStream(ctx, command, timeout, out); });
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
  // The sink can be moved because open runs once, and it does so before this call returns, while
  // the captured reference is still valid.
  return dedicatedTerminal(ctx, cred, timeout, [&](Client& c) { return c.NewTerminal(std::move(sink)); });
}

}  // namespace hostdeck::ssh
