// A plugin's interactive command: one command in a pseudo-terminal on a plugin session's connection, talked
// to over one WebSocket. The first message starts it; then binary messages are typed into it, a resize
// message resizes it, and its output comes back as binary messages until it ends by itself ("exited") or at
// its time limit after a Ctrl-C ("aborted"). The terminal belongs to the socket and ends with it.
//
// This thread runs the loop: it takes the socket's messages in order, the output reader's and the exit
// waiter's news, and the time limit. Every message to the page goes through the socket's send queue, so the
// end message always follows the last output chunk.
#include <condition_variable>
#include <deque>
#include <thread>

#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"
#include "http/websocket.h"
#include "ssh/errors.h"

namespace hostdeck::api {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxStartMessage = 73728;
constexpr size_t kMaxInputMessage = 1 << 20;
constexpr size_t kMaxSessionID = 256;
constexpr size_t kMaxCommand = 65536;
// How long the page may take to send the start message.
constexpr auto kStartWait = 60s;
// How long output may wait in the send queue for a page that does not read before the session stops.
constexpr auto kWriteGrace = 2s;

struct pluginInteractiveStartPayload {
  std::string type, session_id, command;
  std::optional<int64_t> timeout_seconds, cols, rows;
  void readJSON(JsonReader& r) {
    r.field("type", type)
        .field("session_id", session_id)
        .field("command", command)
        .field("timeout_seconds", timeout_seconds)
        .field("cols", cols)
        .field("rows", rows);
  }
};

struct pluginInteractiveControl {
  std::string type;
  std::optional<int64_t> cols, rows;
  void readJSON(JsonReader& r) { r.field("type", type).field("cols", cols).field("rows", rows); }
};

struct startRequest {
  std::string sessionID, command;
  std::chrono::seconds timeout{300};
  int cols = 80, rows = 24;
};

// The start message checked; nothing when it is not a valid start.
std::optional<startRequest> pluginInteractiveStart(const http::WebSocketMessage& m) {
  if (m.binary || m.data.size() > kMaxStartMessage) return std::nullopt;
  auto p = decodeRecord<pluginInteractiveStartPayload>(m.data);
  if (!p || p->type != "start") return std::nullopt;
  startRequest s;
  s.sessionID = std::string(trimSpace(p->session_id));
  if (s.sessionID.empty() || p->session_id.size() > kMaxSessionID) return std::nullopt;
  if (trimSpace(p->command).empty() || p->command.size() > kMaxCommand) return std::nullopt;
  s.command = p->command;
  if (p->cols) {
    if (*p->cols <= 0) return std::nullopt;
    s.cols = static_cast<int>(std::min<int64_t>(*p->cols, 10000));
  }
  if (p->rows) {
    if (*p->rows <= 0) return std::nullopt;
    s.rows = static_cast<int>(std::min<int64_t>(*p->rows, 10000));
  }
  if (p->timeout_seconds) {
    if (*p->timeout_seconds < 0) return std::nullopt;
    if (*p->timeout_seconds > 0)
      s.timeout = std::chrono::seconds(std::min<int64_t>(*p->timeout_seconds, 3600));
  }
  return s;
}

std::string errorMessage(std::string_view text) {
  return encodeJSON(OrderedJson{{"type", "error"}, {"error", text}});
}

// What the loop waits for, filled by the socket's strand and the helper threads.
struct interactiveState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<http::WebSocketMessage> input;
  bool stopped = false;  // the page went away, or did not take its output
  bool outputEnded = false;
  std::optional<Error> outputError;
  bool exited = false;
  Status exitStatus;

  void notify(const std::function<void()>& change) {
    {
      std::lock_guard lk(mu);
      change();
    }
    cv.notify_all();
  }
};

}  // namespace

void App::handlePluginInteractive(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  std::string owner = requestOwner(req);
  auto ws = http::WebSocket::upgrade(req, w);
  if (!ws) return;
  auto conn = *ws;
  auto state = std::make_shared<interactiveState>();
  conn->start(
      [state, conn](http::WebSocketMessage m) {
        if (m.data.size() > kMaxInputMessage) {
          state->notify([&] { state->stopped = true; });
          conn->abort();
          return;
        }
        state->notify([&] { state->input.push_back(std::move(m)); });
      },
      [state] { state->notify([&] { state->stopped = true; }); });
  auto failWith = [&](std::string_view text) {
    conn->sendText(errorMessage(text));
    conn->close();
  };

  // 1. The start message.
  std::optional<http::WebSocketMessage> first;
  {
    std::unique_lock lk(state->mu);
    state->cv.wait_for(lk, kStartWait, [&] { return state->stopped || !state->input.empty(); });
    if (state->stopped) return;
    if (!state->input.empty()) {
      first = std::move(state->input.front());
      state->input.pop_front();
    }
  }
  std::optional<startRequest> start;
  if (first) start = pluginInteractiveStart(*first);
  std::shared_ptr<pluginSessionClient> client;
  if (start) {
    if (auto c = pluginSessions_.Get(start->sessionID, owner)) client = std::move(*c);
  }
  if (!client) return failWith("invalid start request");

  // 2. The terminal, closed exactly once on every way out.
  auto opened = client->OpenInteractiveTerminal();
  if (!opened) return failWith("unable to open interactive terminal");
  std::shared_ptr<ssh::TerminalSession> term = std::move(*opened);
  struct closer {
    std::shared_ptr<ssh::TerminalSession> t;
    ~closer() { t->Close(); }
  } closeTerm{term};
  if (auto st = term->StartCommand(start->command, "xterm-256color", start->rows, start->cols); !st) {
    return failWith("unable to start interactive command");
  }

  // 3. The output reader and the exit waiter.
  std::thread reader([state, term, conn] {
    char buf[4096];
    std::optional<Error> err;
    while (true) {
      auto n = term->Read(buf, sizeof buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      conn->sendBinary(std::string(buf, *n));
      // Output waits for the page: one that stops reading stops the session rather than filling memory.
      auto since = std::chrono::steady_clock::now();
      while (conn->isOpen() && conn->queued() > 64) {
        if (std::chrono::steady_clock::now() - since > kWriteGrace) {
          state->notify([&] { state->stopped = true; });
          conn->abort();
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
      if (!conn->isOpen()) break;
    }
    state->notify([&] {
      state->outputEnded = true;
      state->outputError = err;
    });
  });
  std::thread waiter([state, term] {
    Status st = term->Wait();
    state->notify([&] {
      state->exited = true;
      state->exitStatus = st;
    });
  });
  // Every way out closes the terminal, which ends both threads.
  struct joiner {
    ssh::TerminalSession& t;
    std::thread& a;
    std::thread& b;
    ~joiner() {
      t.Close();
      a.join();
      b.join();
    }
  } joinThreads{*term, reader, waiter};

  // Sends the end message once the output has gone out (waiting up to 2 s for the reader), then ends.
  auto finish = [&](const char* reason, bool closeFirst) {
    if (closeFirst) term->Close();
    std::unique_lock lk(state->mu);
    bool drained = state->cv.wait_for(lk, 2s, [&] { return state->outputEnded; });
    bool stopped = state->stopped;
    lk.unlock();
    term->Close();
    if (drained && !stopped) conn->sendText(encodeJSON(OrderedJson{{"type", "exit"}, {"reason", reason}}));
    conn->close();
  };
  auto failAfterStart = [&](std::string_view text) {
    term->Close();
    failWith(text);
  };

  // 4. The loop.
  auto deadline = std::chrono::steady_clock::now() + start->timeout;
  bool outputNoted = false;
  std::unique_lock lk(state->mu);
  while (true) {
    state->cv.wait_until(lk, deadline, [&] {
      return state->stopped || !state->input.empty() || state->exited || (state->outputEnded && !outputNoted);
    });
    if (state->stopped) {
      lk.unlock();
      term->Close();
      conn->close();
      return;
    }
    if (!state->input.empty()) {
      http::WebSocketMessage m = std::move(state->input.front());
      state->input.pop_front();
      lk.unlock();
      Status applied;
      if (m.binary) {
        term->writeNoWait(m.data);
      } else if (auto c = decodeRecord<pluginInteractiveControl>(m.data); c && c->type == "start") {
        return failAfterStart("duplicate start request");
      } else if (c && c->type == "resize" && c->cols && c->rows && *c->cols > 0 && *c->rows > 0) {
        applied = term->Resize(static_cast<int>(std::min<int64_t>(*c->rows, 10000)),
                               static_cast<int>(std::min<int64_t>(*c->cols, 10000)));
      } else {
        term->writeNoWait(m.data);
      }
      if (!applied) return failAfterStart("interactive terminal operation failed");
      lk.lock();
      continue;
    }
    if (state->outputEnded && !outputNoted) {
      outputNoted = true;
      const auto& err = state->outputError;
      if (err && !err->is(ssh::kKindClosed) && err->message() != "EOF") {
        lk.unlock();
        return failAfterStart("interactive terminal failed");
      }
      continue;
    }
    if (state->exited) {
      Status st = state->exitStatus;
      lk.unlock();
      if (!st && !st.error().is(ssh::kKindExitStatus)) return failAfterStart("interactive terminal failed");
      return finish("exited", false);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lk.unlock();
      term->writeNoWait("\x03");
      lk.lock();
      bool exited = state->cv.wait_for(lk, 100ms, [&] { return state->exited; });
      lk.unlock();
      // A command that ended on the Ctrl-C has its last output sent first; one still running is cut off.
      return finish("aborted", !exited);
    }
  }
}

}  // namespace hostdeck::api
