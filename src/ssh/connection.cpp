#include "ssh/connection.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "ssh/credential.h"
#include "ssh/errors.h"

namespace hostdeck::ssh {

namespace {

// How often the loop looks again at a channel paused for a slow reader when nothing else happens, so the
// reader's own checks (a stuck client is let go) get a chance to run.
constexpr int kStalledRecheckMs = 250;
// Reads of up to 4 KiB taken in one pass of the loop while the socket has more (64 KiB at most).
constexpr int kBatchReads = 16;
constexpr int kLibsshRead = 4096;  // what libssh reads from the socket at most per poll

// Every loop thread, for counting and for joining. A loop's owner never joins it; instead the threads of
// ended loops are joined here later (when the next one starts, and at exit), so their end, thread-local
// clean-up included, happens before whatever follows, such as the crypto library's own exit clean-up.
struct LiveLoops {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;                    // loops that have not yet freed their session
  std::vector<std::thread> threads;    // every loop thread not yet joined
  std::vector<std::thread::id> ended;  // loops that are done; their threads are about to exit
};
LiveLoops& liveLoops() {
  static auto* l = new LiveLoops;  // never destroyed: loop threads may end after static destruction began
  return *l;
}

// The threads of ended loops, taken out of the registry to be joined by the caller (with no lock held).
std::vector<std::thread> takeEnded(LiveLoops& l) {
  std::vector<std::thread> done;
  for (auto id : l.ended) {
    auto it = std::find_if(l.threads.begin(), l.threads.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == l.threads.end()) continue;
    done.push_back(std::move(*it));
    l.threads.erase(it);
  }
  l.ended.clear();
  return done;
}

// At exit: loops still closing get a moment, then every ended one is joined; one that lives on (a
// connection nobody closed) is left to the end of the process.
void joinAtExit() {
  auto& l = liveLoops();
  std::vector<std::thread> done;
  {
    std::unique_lock lk(l.mu);
    l.cv.wait_for(lk, std::chrono::seconds(2), [&] { return l.count == 0; });
    done = takeEnded(l);
    for (auto& t : l.threads) t.detach();
    l.threads.clear();
  }
  for (auto& t : done) t.join();
}

}  // namespace

void freeSession(ssh_session session) {
  // libssh keeps a socket given with SSH_OPTIONS_FD open on disconnect, yet closes it itself when it sees the
  // stream end or when a write fails, the goodbye of ssh_disconnect included. Closing it here after that
  // could close whatever another thread was given the number for meanwhile. Forgetting the option makes
  // ssh_disconnect close it after its goodbye: libssh closes it, exactly once, in every case. (The call
  // "fails" by design, leaving an error on a session about to be freed.)
  ssh_options_set(session, SSH_OPTIONS_FD, nullptr);
  ssh_disconnect(session);
  ssh_free(session);
}

size_t liveConnections() {
  auto& l = liveLoops();
  std::lock_guard lk(l.mu);
  return l.count;
}

bool waitConnectionsClosed(std::chrono::milliseconds timeout) {
  auto& l = liveLoops();
  std::unique_lock lk(l.mu);
  return l.cv.wait_for(lk, timeout, [&] { return l.count == 0; });
}

Connection::Connection(ssh_session session, std::string addr) : session_(session), addr_(std::move(addr)) {
  ssh_set_blocking(session_, 0);
  ssh_set_counters(session_, &socketCounter_, &rawCounter_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(ssh_get_fd(session_), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    localPort_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
}

std::shared_ptr<Connection> Connection::start(ssh_session session, std::string addr) {
  std::shared_ptr<Connection> c(new Connection(session, std::move(addr)));
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(joinAtExit); });
  auto& l = liveLoops();
  std::vector<std::thread> done;
  {
    std::lock_guard lk(l.mu);
    ++l.count;
    // The thread holds the connection until it has freed the session; its owner never waits for it.
    l.threads.emplace_back([c] { c->loop(); });
    done = takeEnded(l);
  }
  for (auto& t : done) t.join();
  return c;
}

Connection::~Connection() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Connection::wake() {
  woken_.store(true);
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Connection::close() {
  if (closing_.exchange(true)) return;
  wake();
}

// ---------------------------------------------------------------------------------------------------------------
// Requests from other threads: each sets a flag on the session and wakes the loop.

std::shared_ptr<Session> Connection::openSession(Session::Sink sink) {
  return enqueue(std::make_shared<Session>(std::move(sink)));
}

std::shared_ptr<Session> Connection::openForward(Session::Sink sink, const std::string& host, int port,
                                                 uint32_t window) {
  auto s = std::make_shared<Session>(std::move(sink));
  s->forwardTo = {host, port};
  s->requestedStart = StartSpec{.window = window};
  return enqueue(std::move(s));
}

std::shared_ptr<Session> Connection::enqueue(std::shared_ptr<Session> s) {
  {
    std::lock_guard lk(newMu_);
    if (!loopEnded_ && !closing_) {
      newSessions_.push_back(s);
      wake();
      return s;
    }
  }
  finishSession(*s, closedConnectionError());
  return s;
}

void Connection::startSession(const std::shared_ptr<Session>& s, StartSpec plan) {
  {
    std::lock_guard lk(s->mu);
    s->requestedStart = std::move(plan);
  }
  wake();
}

void Connection::writeSession(const std::shared_ptr<Session>& s, std::string_view data) {
  {
    std::lock_guard lk(s->mu);
    if (s->finished) return;
    s->pendingInput.append(data);
  }
  wake();
}

void Connection::sendEOF(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(s->mu);
    s->eofRequested = true;
  }
  wake();
}

void Connection::resizeSession(const std::shared_ptr<Session>& s, int rows, int cols) {
  {
    std::lock_guard lk(s->mu);
    s->requestedSize = std::pair{rows, cols};
  }
  wake();
}

void Connection::closeSession(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(s->mu);
    if (s->finished) {
      s->closeAcked = true;
      return;
    }
    s->closeRequested = true;
  }
  wake();
}

void Connection::resumeSession(const std::shared_ptr<Session>&) {
  // A paused channel is looked at on every pass of the loop; waking it is all a resume needs.
  wake();
}

Status Connection::probe(std::chrono::milliseconds timeout) {
  std::unique_lock lk(probeMu_);
  if (probeLoopEnded_ || closing_) return closedConnectionError();
  probeRequested_ = true;
  probeSent_ = false;
  wake();
  bool answered = probeCv_.wait_for(
      lk, timeout, [&] { return probeLoopEnded_ || (probeSent_ && packetsIn_ > probeBaseline_); });
  if (probeLoopEnded_) return Error("keepalive: connection lost", kKindTransport);
  if (!answered) return Error("keepalive: no answer within the time-out", kKindTransport);
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// The loop thread.

size_t Connection::offer(Session& s, std::string_view data, bool isStderr) {
  size_t took = s.sink.take(data, isStderr);
  if (took > 0) s.tookSinceFlush = true;
  return took;
}

int Connection::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* s = static_cast<Session*>(user);
  // Once we closed the channel nobody wants its output; taking it keeps the window open until the close.
  if (s->closeSent) return static_cast<int>(len);
  // libssh offers every byte not yet taken, the ones refused earlier first. Bytes read out of the channel
  // earlier (leftover) go before all of them.
  if (!s->leftover.empty()) {
    s->leftover.erase(0, offer(*s, s->leftover, false));
    if (!s->leftover.empty()) {
      s->stalled = true;
      return 0;
    }
  }
  size_t took = offer(*s, std::string_view(static_cast<const char*>(data), len), isStderr != 0);
  if (took < len) s->stalled = true;
  s->sinceWiden += took;
  return static_cast<int>(took);
}

void Connection::onClose(ssh_session, ssh_channel, void* user) {
  static_cast<Session*>(user)->remoteClosed = true;
}

void Connection::onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* s = static_cast<Session*>(user);
  std::lock_guard lk(s->mu);
  s->exitStatus = status;
}

void Connection::onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                              void* user) {
  auto* s = static_cast<Session*>(user);
  std::lock_guard lk(s->mu);
  s->exitSignal = signal != nullptr ? signal : "";
}

void Connection::finishSession(Session& s, const std::optional<Error>& failure) {
  {
    std::lock_guard lk(s.mu);
    if (s.finished) return;
    s.finished = true;
    s.closeAcked = true;
    if (failure) {
      s.failure = failure;
      if (!s.openResult) s.openResult = *failure;
      if (s.requestedStart && !s.startResult) s.startResult = *failure;
    }
    s.cv.notify_all();
  }
  if (s.sink.end) s.sink.end();
}

void Connection::sendProbe(ssh_event ev) {
  // Packets that already arrived must not count as the answer: take them in first.
  ssh_event_dopoll(ev, 0);
  uint64_t baseline = rawCounter_.in_packets;
  uint64_t before = rawCounter_.out_packets;
  ssh_send_keepalive(session_);
  if (rawCounter_.out_packets == before) {
    // That call only collected the answer to an earlier probe (packets already here count for nothing);
    // the second one sends.
    baseline = rawCounter_.in_packets;
    ssh_send_keepalive(session_);
  }
  std::lock_guard lk(probeMu_);
  probeBaseline_ = baseline;
  probeSent_ = true;
  probeRequested_ = false;
}

void Connection::drainBuffered(Session& s) {
  s.stalled = false;
  if (!s.leftover.empty()) {
    s.leftover.erase(0, offer(s, s.leftover, false));
    if (!s.leftover.empty()) {
      s.stalled = true;
      return;
    }
  }
  char buf[32768];
  for (int isStderr = 0; isStderr < 2 && !s.stalled; ++isStderr) {
    for (;;) {
      size_t room = s.sink.room ? s.sink.room() : sizeof buf;
      if (room == 0) {
        s.stalled = true;  // still paused; the reader will ask again
        return;
      }
      // Reading may dispatch new packets to onData first, which keeps the order of the bytes.
      int n = ssh_channel_read_nonblocking(s.ch, buf, static_cast<uint32_t>(std::min(room, sizeof buf)),
                                           isStderr);
      if (n <= 0 || s.stalled) {
        if (n > 0) s.leftover.append(buf, static_cast<size_t>(n));
        break;
      }
      size_t took = offer(s, std::string_view(buf, static_cast<size_t>(n)), isStderr != 0);
      if (took < static_cast<size_t>(n)) {
        s.leftover.append(buf + took, static_cast<size_t>(n) - took);
        s.stalled = true;
        return;
      }
    }
  }
}

void Connection::widenWindow(Session& s) {
  // libssh grows the window only inside a read, to what the read asks for: a read of `window` bytes that
  // does not wait. With the sink taking everything the channel holds no bytes, so nothing is copied; should
  // the sink refuse some meanwhile, they land here and go out first as leftover. The buffer's pages are
  // touched only then.
  const uint32_t window = s.start->window;
  thread_local std::unique_ptr<char[]> spill;
  thread_local uint32_t spillSize = 0;
  if (spillSize < window) {
    spill.reset(new char[window]);
    spillSize = window;
  }
  s.widened = true;
  s.sinceWiden = 0;
  int n = ssh_channel_read_timeout(s.ch, spill.get(), window, 0, 0);
  if (n <= 0) return;
  size_t took = offer(s, std::string_view(spill.get(), static_cast<size_t>(n)), false);
  if (took < static_cast<size_t>(n)) {
    s.leftover.append(spill.get() + took, static_cast<size_t>(n) - took);
    s.stalled = true;
  }
}

void Connection::advance(Session& s) {
  bool closeReq, eofReq;
  std::optional<std::pair<int, int>> size;
  {
    std::lock_guard lk(s.mu);
    if (s.finished) return;
    closeReq = s.closeRequested;
    eofReq = s.eofRequested;
    size = std::exchange(s.requestedSize, std::nullopt);
    if (s.requestedStart && !s.start) s.start = s.requestedStart;
  }

  if (s.ch == nullptr) {
    s.ch = ssh_channel_new(session_);
    if (s.ch == nullptr) {
      finishSession(
          s, Error(std::string("ssh: cannot open a session: ") + ssh_get_error(session_), kKindTransport));
      return;
    }
    s.callbacks = {};
    s.callbacks.userdata = &s;
    s.callbacks.channel_data_function = &Connection::onData;
    s.callbacks.channel_close_function = &Connection::onClose;
    s.callbacks.channel_exit_status_function = &Connection::onExitStatus;
    s.callbacks.channel_exit_signal_function = &Connection::onExitSignal;
    ssh_callbacks_init(&s.callbacks);
    ssh_set_channel_callbacks(s.ch, &s.callbacks);
  }

  if (!s.opened) {
    int rc = s.forwardTo ? ssh_channel_open_forward(s.ch, s.forwardTo->first.c_str(), s.forwardTo->second,
                                                    "127.0.0.1", 0)
                         : ssh_channel_open_session(s.ch);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      std::optional<Error> failed;
      if (s.forwardTo) {
        // The server would not connect onwards (forwarding forbidden, or the target unreachable from
        // there); says nothing about how many sessions it takes.
        failed =
            Error("ssh: the server refused a connection to " +
                      joinHostPort(s.forwardTo->first, s.forwardTo->second) + ": " + ssh_get_error(session_),
                  kKindOpenRefused);
      } else {
        std::string why = std::string("ssh: rejected: ") + ssh_get_error(session_);
        int open = 0;
        for (const auto& o : sessions_) open += (o.get() != &s && o->opened && o->ch != nullptr) ? 1 : 0;
        sessionCeiling_ = open;
        failed = Error::withCause(why, Error(why, kKindSessionRefused), kKindOpenRefused);
      }
      const Error& e = *failed;
      ssh_remove_channel_callbacks(s.ch, &s.callbacks);
      ssh_channel_free(s.ch);
      s.ch = nullptr;
      {
        std::lock_guard lk(s.mu);
        s.openResult = e;
      }
      finishSession(s, e);
      return;
    }
    s.opened = true;
    std::lock_guard lk(s.mu);
    s.openResult = Status{};
    if (s.forwardTo) {
      // Nothing to start: the channel carries bytes from now on.
      s.start = s.requestedStart;
      s.startStep = 2;
      s.startResult = Status{};
    }
    s.cv.notify_all();
  }

  if (closeReq && !s.closeSent) {
    // A server keeps a channel open until its process exits, so a command still running is asked to end;
    // the close itself only stops our side.
    bool running;
    {
      std::lock_guard lk(s.mu);
      running = !s.forwardTo && s.startStep == 2 && !s.exitStatus && !s.exitSignal;
    }
    if (running) ssh_channel_request_send_signal(s.ch, "TERM");
    ssh_channel_close(s.ch);
    s.closeSent = true;
    s.stalled = false;
    s.leftover.clear();
    std::lock_guard lk(s.mu);
    s.closeAcked = true;
    s.cv.notify_all();
  }

  if (s.start && s.startStep < 2 && !s.closeSent) {
    if (s.start->pty && s.startStep == 0) {
      int rc = ssh_channel_request_pty_size(s.ch, s.start->term.c_str(), s.start->cols, s.start->rows);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        std::lock_guard lk(s.mu);
        s.startResult =
            Error(std::string("ssh: pty-req failed: ") + ssh_get_error(session_), kKindOpenRefused);
        s.startStep = 2;
        s.cv.notify_all();
        return;
      }
      s.startStep = 1;
    }
    while (s.envSent < s.start->env.size()) {
      const auto& [name, value] = s.start->env[s.envSent];
      // Refusal is the server's choice (AcceptEnv); the session starts either way.
      if (ssh_channel_request_env(s.ch, name.c_str(), value.c_str()) == SSH_AGAIN) return;
      ++s.envSent;
    }
    const bool subsystem = !s.start->subsystem.empty();
    int rc = s.start->shell ? ssh_channel_request_shell(s.ch)
             : subsystem    ? ssh_channel_request_subsystem(s.ch, s.start->subsystem.c_str())
                            : ssh_channel_request_exec(s.ch, s.start->command.c_str());
    if (rc == SSH_AGAIN) return;
    std::lock_guard lk(s.mu);
    s.startStep = 2;
    const char* what = s.start->shell ? "ssh: shell failed: "
                       : subsystem    ? "ssh: subsystem failed: "
                                      : "ssh: exec failed: ";
    s.startResult = rc == SSH_OK
                        ? Status{}
                        : Status(Error(std::string(what) + ssh_get_error(session_), kKindOpenRefused));
    s.cv.notify_all();
  }

  if (s.startStep == 2 && !s.closeSent) {
    if (size) ssh_channel_change_pty_size(s.ch, size->second, size->first);
    std::unique_lock lk(s.mu);
    if (!s.pendingInput.empty()) {
      uint32_t window = ssh_channel_window_size(s.ch);
      size_t n = std::min<size_t>(s.pendingInput.size(), window);
      if (n > 0) {
        std::string chunk = s.pendingInput.substr(0, n);
        lk.unlock();
        int w = ssh_channel_write(s.ch, chunk.data(), static_cast<uint32_t>(n));
        lk.lock();
        if (w > 0) s.pendingInput.erase(0, static_cast<size_t>(w));
        s.cv.notify_all();
      }
    }
    bool sendEof = eofReq && !s.eofSent && s.pendingInput.empty();
    lk.unlock();
    if (sendEof) {
      ssh_channel_send_eof(s.ch);
      s.eofSent = true;
    }
  }

  if (s.stalled) drainBuffered(s);
  // Widened once the first bytes came (a read before that can swallow the start of the channel's traffic),
  // then whenever a quarter of the window was used.
  if (s.start && s.start->window > 0 && s.startStep == 2 && !s.closeSent && !s.stalled &&
      s.leftover.empty() && s.sinceWiden > 0 && (!s.widened || s.sinceWiden >= s.start->window / 4)) {
    widenWindow(s);
  }
  // The channel is done once the server closed it and every byte it sent was handed over.
  if (s.remoteClosed && !s.stalled) {
    ssh_remove_channel_callbacks(s.ch, &s.callbacks);
    ssh_channel_free(s.ch);
    s.ch = nullptr;
    finishSession(s, std::nullopt);
  }
}

void Connection::endSessions(const Error& why) {
  std::vector<std::shared_ptr<Session>> pending;
  {
    std::lock_guard lk(newMu_);
    loopEnded_ = true;
    pending.swap(newSessions_);
  }
  closed_ = true;
  for (auto& s : sessions_) finishSession(*s, why);
  for (auto& s : pending) finishSession(*s, why);
  std::lock_guard lk(probeMu_);
  probeLoopEnded_ = true;
  probeCv_.notify_all();
}

// Frees everything libssh holds for this connection; the loop's last act.
void Connection::release(ssh_event ev) {
  ssh_event_remove_session(ev, session_);
  ssh_event_remove_fd(ev, wakeFd_);
  ssh_event_free(ev);
  // No packet is dispatched any more, but the callbacks point into sessions that other threads may
  // still hold: unhook them before the channels go.
  for (auto& s : sessions_) {
    if (s->ch != nullptr) {
      ssh_remove_channel_callbacks(s->ch, &s->callbacks);
      s->ch = nullptr;  // freed with the session below
    }
  }
  sessions_.clear();
  freeSession(session_);
  session_ = nullptr;
}

void Connection::loop() {
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, session_);
  ssh_event_add_fd(
      ev, wakeFd_, POLLIN,
      [](socket_t fd, int, void*) -> int {
        uint64_t v;
        (void)!::read(fd, &v, sizeof v);
        return 0;
      },
      nullptr);

  bool anyStalled = false;
  bool anyCommand = false;  // a session without a terminal is open
  std::chrono::steady_clock::time_point quickAckAt{};
  for (;;) {
    // Acknowledge at once while commands run: a server leaves Nagle on for sessions without a terminal, so
    // their second small packet would wait for our delayed ACK, some 40 ms. The kernel keeps the mode for a
    // while, so a busy loop renews it at most once a millisecond. Terminal sessions have Nagle off on the
    // server, and acknowledging every segment of their output would only cost both ends CPU.
    if (auto now = std::chrono::steady_clock::now();
        anyCommand && now - quickAckAt >= std::chrono::milliseconds(1)) {
      // Read each time: libssh closes the socket when the stream ends, and the number may be reused.
      if (const int fd = ssh_get_fd(session_); fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      }
      quickAckAt = now;
    }
    uint64_t readBefore = socketCounter_.in_bytes;
    // Cleared before the sessions are looked at below: a wake that comes later, even one whose descriptor
    // libssh drains meanwhile, leaves it set for the next pass.
    const bool woken = woken_.exchange(false);
    int rc = ssh_event_dopoll(ev, woken ? 0 : anyStalled ? kStalledRecheckMs : -1);
    // libssh reads at most 4 KiB per poll: take in what the socket already holds before handing output
    // on, so a burst reaches its readers in pieces of up to kBatchReads reads rather than one per read.
    // A read that did not fill libssh's 4 KiB buffer emptied the socket: no need to look again.
    for (int i = 0, got = static_cast<int>(socketCounter_.in_bytes - readBefore);
         rc != SSH_ERROR && got >= kLibsshRead && i < kBatchReads; ++i) {
      uint64_t before = socketCounter_.in_bytes;
      rc = ssh_event_dopoll(ev, 0);
      got = static_cast<int>(socketCounter_.in_bytes - before);
      if (closing_) break;
    }
    {
      std::lock_guard lk(probeMu_);
      if (rawCounter_.in_packets != packetsIn_) {
        packetsIn_ = rawCounter_.in_packets;
        probeCv_.notify_all();
      }
    }
    if (closing_) {
      endSessions(closedConnectionError());
      break;
    }
    int status = ssh_get_status(session_);
    if (rc == SSH_ERROR || (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      std::string why = ssh_get_error(session_);
      endSessions(Error(why.empty() ? "EOF" : "EOF: " + why, kKindTransport));
      break;
    }
    {
      std::lock_guard lk(newMu_);
      for (auto& s : newSessions_) sessions_.push_back(std::move(s));
      newSessions_.clear();
    }
    bool probe;
    {
      std::lock_guard lk(probeMu_);
      probe = probeRequested_;
    }
    if (probe) sendProbe(ev);
    // advance() can make libssh dispatch packets to any session; iterate by index over a stable list.
    anyStalled = false;
    anyCommand = false;
    for (size_t i = 0; i < sessions_.size(); ++i) {
      Session& s = *sessions_[i];
      advance(s);
      anyStalled = anyStalled || s.stalled;
      anyCommand = anyCommand || !s.start || !s.start->pty;
    }
    for (auto& s : sessions_) {
      if (s->tookSinceFlush) {
        s->tookSinceFlush = false;
        if (s->sink.flush) s->sink.flush();
      }
    }
    std::erase_if(sessions_, [](const auto& s) {
      std::lock_guard lk(s->mu);
      return s->finished && s->ch == nullptr;
    });
  }
  release(ev);
  auto& l = liveLoops();
  std::lock_guard lk(l.mu);
  --l.count;
  l.ended.push_back(std::this_thread::get_id());
  l.cv.notify_all();
}

}  // namespace hostdeck::ssh
