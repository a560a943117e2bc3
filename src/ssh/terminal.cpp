#include "ssh/terminal.h"

#include <cctype>
#include <cstdlib>

#include "ssh/client.h"
#include "ssh/errors.h"

namespace hostdeck::ssh {

namespace {
// Output held for a reader that has not caught up; beyond it the channel pauses.
constexpr size_t kTerminalQueueBytes = 1 << 20;
// Input waiting for the server's window; beyond it Write waits.
constexpr size_t kMaxPendingInput = 1 << 20;
// A server that never answers a session or PTY request must not hold the caller forever.
constexpr auto kRequestBound = std::chrono::seconds(30);
}  // namespace

Result<std::unique_ptr<TerminalSession>> Client::NewTerminal() {
  auto q = std::make_shared<ByteQueue>(kTerminalQueueBytes);
  Session::Sink sink{[q](std::string_view d, bool) { return q->push(d); }, [q] { return q->room(); },
                     [q] { q->end(); }};
  auto t = openTerminal(std::move(sink), q);
  if (t) {
    std::weak_ptr<Connection> conn = conn_;
    std::weak_ptr<Session> weak = (*t)->session();
    q->setOnRoom([conn, weak] {
      auto c = conn.lock();
      auto live = weak.lock();
      if (c && live) c->resumeSession(live);
    });
  }
  return t;
}

Result<std::unique_ptr<TerminalSession>> Client::NewTerminal(Session::Sink sink) {
  return openTerminal(std::move(sink), nullptr);
}

Result<std::unique_ptr<TerminalSession>> Client::openTerminal(Session::Sink sink,
                                                              std::shared_ptr<ByteQueue> q) {
  auto s = openSession(std::move(sink));
  if (!s->waitFor(kRequestBound, [&] { return s->openResult.has_value(); })) {
    closeSession(s);
    return Error("ssh: no answer to the session request", kKindTransport);
  }
  {
    std::lock_guard lk(s->mu);
    if (!s->openResult->ok()) return s->openResult->error();
  }
  return std::make_unique<TerminalSession>(shared_from_this(), s, std::move(q));
}

TerminalSession::TerminalSession(std::shared_ptr<Client> client, std::shared_ptr<Session> session,
                                 std::shared_ptr<ByteQueue> out)
    : client_(std::move(client)), s_(std::move(session)), out_(std::move(out)) {}

TerminalSession::~TerminalSession() {
  Close();
}

std::string terminalLocale(const char* lcAll, const char* lcCtype, const char* lang) {
  // The locale in force for characters here, as the C library picks it: LC_ALL, then LC_CTYPE, then LANG.
  std::string local;
  for (const char* v : {lcAll, lcCtype, lang}) {
    if (v != nullptr && *v != '\0') {
      local = v;
      break;
    }
  }
  std::string lower;
  for (char c : local) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos) return local;
  return "C.UTF-8";
}

Status TerminalSession::start(StartSpec plan) {
  // A shell without a UTF-8 locale prints non-ASCII names as escapes and reads typed characters as meta
  // keys; OpenSSH's client sends LANG for the same reason.
  static const std::string locale =
      terminalLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
  plan.env.emplace_back("LANG", locale);
  client_->startSession(s_, std::move(plan));
  if (!s_->waitFor(kRequestBound, [&] { return s_->startResult.has_value(); })) {
    return Error("ssh: no answer to the terminal request", kKindTransport);
  }
  std::lock_guard lk(s_->mu);
  return *s_->startResult;
}

Status TerminalSession::Start(const std::string& term, int rows, int cols) {
  return start(StartSpec{.pty = true, .term = term, .rows = rows, .cols = cols, .shell = true});
}

Status TerminalSession::StartCommand(const std::string& command, const std::string& term, int rows,
                                     int cols) {
  return start(StartSpec{.pty = true, .term = term, .rows = rows, .cols = cols, .command = command});
}

Result<size_t> TerminalSession::readUntil(char* buf, size_t n,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!out_) return Error("terminal: output goes to its sink");
  auto chunk = out_->pop(n, deadline);
  if (!chunk) return size_t{0};
  std::copy(chunk->begin(), chunk->end(), buf);
  return chunk->size();
}

Result<size_t> TerminalSession::Read(char* buf, size_t n) {
  for (;;) {
    auto got = readUntil(buf, n, std::nullopt);
    if (!got || *got > 0 || atEnd()) return got;
  }
}

bool TerminalSession::atEnd() const {
  if (!out_) {
    std::lock_guard lk(s_->mu);
    return s_->finished;
  }
  return out_->ended();
}

Result<size_t> TerminalSession::Write(std::string_view data) {
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->finished || s_->pendingInput.size() < kMaxPendingInput; });
    if (s_->finished) return s_->failure ? *s_->failure : Error("EOF", kKindTransport);
  }
  client_->writeSession(s_, data);
  return data.size();
}

void TerminalSession::writeNoWait(std::string_view data) {
  client_->writeSession(s_, data);
}

Status TerminalSession::Resize(int rows, int cols) {
  client_->resizeSession(s_, rows, cols);
  return {};
}

void TerminalSession::Close() {
  if (closed_.exchange(true)) return;
  client_->closeSession(s_);
  if (out_) out_->interrupt();
  if (ownsConnection_) client_->Close();
}

void TerminalSession::resume() {
  client_->resumeSession(s_);
}

Status TerminalSession::Wait() {
  std::unique_lock lk(s_->mu);
  // A program that ignores the signal sent with the close keeps the channel open; the owner that closed
  // the terminal is not kept waiting for it.
  s_->cv.wait(lk, [&] { return s_->finished || (closed_ && s_->closeAcked); });
  if (!s_->finished) return closedConnectionError();
  return s_->exitErrorLocked();
}

}  // namespace hostdeck::ssh

namespace hostdeck::ssh {
Result<std::unique_ptr<TerminalSession>> Client::OpenInteractiveTerminal() {
  return NewTerminal();
}
}  // namespace hostdeck::ssh
