// Running commands on a connection: the session-open wait, the deadline and the time-out close.
#include "ssh/command.h"

#include "base/strings.h"
#include "ssh/client.h"
#include "ssh/errors.h"
#include "ssh/terminal.h"

namespace hostdeck::ssh {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr size_t kStreamQueueBytes = 4 << 20;

}  // namespace

void CommandOutput::write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lk(mu_);
  if (buf_.capacity() == 0) buf_.reserve(std::min(kCapacity, std::max<size_t>(data.size(), 4096)));
  size_t room = kCapacity - buf_.size();
  if (data.size() > room) {
    truncated_ = true;
    data = data.substr(0, room);
  }
  buf_.append(data);
}

std::string CommandOutput::text() const {
  std::lock_guard lk(mu_);
  std::string t(trimSpace(toValidUTF8(buf_, "?")));
  if (truncated_) t += kTruncatedNotice;
  return t;
}

bool CommandOutput::truncated() const {
  std::lock_guard lk(mu_);
  return truncated_;
}

namespace {

// newCommandSession: opens a session within the context. A session open that outlives the context means the
// connection is stuck, so the whole connection is closed and the caller told so.
Result<std::shared_ptr<Session>> newCommandSession(Client& c, const Context& ctx, Session::Sink sink) {
  if (auto e = ctx.err()) return *e;
  auto s = c.openSession(std::move(sink));
  bool opened = s->waitUntil(ctx, [&] { return s->openResult.has_value(); });
  if (opened) {
    Status result;
    {
      std::lock_guard lk(s->mu);
      result = *s->openResult;
    }
    if (!result) return result.error();
    if (ctx.done()) {
      c.closeSession(s);
      return *ctx.err();
    }
    return s;
  }
  c.Close();
  s->waitFor(kCloseGrace, [&] { return s->openResult.has_value(); });
  c.closeSession(s);
  return closedTransportError(*ctx.err());
}

// closeSessionOnTimeout: true when the whole connection had to be closed because the session would not end.
// A command that outlives its close (one that ignores the signal sent with it) is no sign of a stuck
// connection while the server still answers a probe: the session is left to end on its own, so the other
// sessions sharing the connection go on.
bool closeSessionOnTimeout(Client& c, const std::shared_ptr<Session>& s) {
  c.closeSession(s);
  if (s->waitFor(kCloseGrace, [&] { return s->closeAcked; }) &&
      (s->waitFor(kCloseGrace, [&] { return s->finished; }) || c.Probe(kCloseGrace)))
    return false;
  c.Close();
  s->waitFor(kCloseGrace, [&] { return s->finished; });
  return true;
}

// Waits for the command to end (or be refused) within the context.
bool waitCommand(const std::shared_ptr<Session>& s, const Context& ctx) {
  return s->waitUntil(ctx, [&] { return s->finished || (s->startResult && !s->startResult->ok()); });
}

Status commandEnd(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(s->mu);
  if (s->startResult && !s->startResult->ok()) return *s->startResult;
  return s->exitErrorLocked();
}

}  // namespace

CommandResult Client::RunCommand(const Context& ctx, const std::string& command,
                                 std::chrono::milliseconds timeout) {
  auto cctx = Context::withTimeout(ctx, timeout);
  auto out = std::make_shared<CommandOutput>();
  Session::Sink sink{[out](std::string_view d, bool) {
                       out->write(d);
                       return d.size();
                     },
                     nullptr, nullptr};
  auto s = newCommandSession(*this, cctx, std::move(sink));
  if (!s) return {"", s.error()};
  startSession(*s, StartSpec{.command = command});
  if (waitCommand(*s, cctx)) {
    Status end = commandEnd(*s);
    closeSession(*s);
    return {out->text(), end};
  }
  bool closedConn = closeSessionOnTimeout(*this, *s);
  Error why = *cctx.err();
  return {out->text(), closedConn ? Status(closedTransportError(why)) : Status(why)};
}

Status Client::RunStream(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                         const OutputFn& outFn) {
  auto cctx = Context::withTimeout(ctx, timeout);
  auto q = std::make_shared<ByteQueue>(kStreamQueueBytes);
  Session::Sink sink{[q](std::string_view d, bool) { return q->push(d); }, [q] { return q->room(); },
                     [q] { q->end(); }};
  auto s = newCommandSession(*this, cctx, std::move(sink));
  if (!s) return s.error();
  std::weak_ptr<Session> weak = *s;
  q->setOnRoom([this, weak] {
    if (auto live = weak.lock()) resumeSession(live);
  });
  startSession(*s, StartSpec{.command = command});
  // This thread is the stream writer: the callback runs here, one chunk at a time, in arrival order.
  uint64_t hook = cctx.onDone([q] { q->interrupt(); });
  bool timedOut = false;
  for (;;) {
    if (cctx.done()) {
      timedOut = true;
      break;
    }
    {
      std::lock_guard lk((*s)->mu);
      if ((*s)->startResult && !(*s)->startResult->ok()) break;
    }
    auto chunk = q->pop(64 * 1024, cctx.deadline());
    if (!chunk) continue;
    if (chunk->empty()) break;  // the command's output ended
    outFn(*chunk);
  }
  cctx.removeOnDone(hook);
  if (!timedOut && waitCommand(*s, cctx)) {
    Status end = commandEnd(*s);
    closeSession(*s);
    return end;
  }
  bool closedConn = closeSessionOnTimeout(*this, *s);
  Error why = *cctx.err();
  return closedConn ? Status(closedTransportError(why)) : Status(why);
}

Status Client::RunStreamPTY(const Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                            const OutputFn& outFn) {
  auto cctx = Context::withTimeout(ctx, timeout);
  auto term = NewTerminal();
  if (!term) return term.error();
  auto& t = **term;
  if (auto st = t.StartCommand(command, "xterm-256color", 24, 80); !st) {
    t.Close();
    return st;
  }
  // Copies output until its end, then the exit; at the deadline the program gets a Ctrl-C and one more
  // second.
  std::optional<Clock::time_point> hardStop;
  std::string buf(32768, '\0');
  Status result;
  bool interrupted = false;
  for (;;) {
    if (!interrupted && cctx.done()) {
      interrupted = true;
      (void)t.Write("\x03");
      hardStop = Clock::now() + std::chrono::seconds(1);
    }
    auto deadline = hardStop ? hardStop : cctx.deadline();
    auto n = t.readUntil(buf.data(), buf.size(), deadline);
    if (!n) {
      result = n.error();
      break;
    }
    if (*n == 0) {
      if (hardStop && Clock::now() >= *hardStop) break;
      if (t.atEnd()) {
        result = t.Wait();
        break;
      }
      continue;
    }
    outFn(std::string_view(buf.data(), *n));
  }
  t.Close();
  if (interrupted) return *cctx.err();
  return result;
}

}  // namespace hostdeck::ssh
