// The assistant panel's questions, answered whole or as an event stream, the one-command WebSocket, and the
// short probe of a server that the agent puts into its prompt.
#include <future>

#include "api/app.h"
#include "base/strings.h"
#include "http/event_stream.h"
#include "http/respond.h"
#include "http/websocket.h"

namespace hostdeck::api {

namespace {

// Answers single questions to the model, runs one command over a WebSocket and describes a server
// for the agent's prompt. Both question endpoints begin in assistStart, which either yields a
// request with its client or has already written the error, so callers just return. The WebSocket
// handler bridges two threads: the socket's callbacks fulfil a promise, and the request thread
// waits on it, runs the command and sends the result.
struct AssistBody {
  int64_t server_id = 0;
  std::string prompt, reasoning_effort;
  std::vector<ai::Message> history;
  int64_t model_id = 0;
  void readJSON(JsonReader& r) {
    r.field("server_id", server_id)
        .field("prompt", prompt)
        .field("history", history)
        .field("reasoning_effort", reasoning_effort)
        .field("model_id", model_id);
  }
};

struct ExecMessage {
  int64_t server_id = 0;
  std::string command;
  void readJSON(JsonReader& r) { r.field("server_id", server_id).field("command", command); }
};

}  // namespace

// The common start of both assist endpoints: the question and its client, or the error already answered.
std::optional<std::pair<ai::Request, std::unique_ptr<ai::AIClient>>> App::assistStart(
    http::Request& req, http::ResponseWriter& w) {
  // Decoded by hand so that a broken body and a missing prompt get the same 400 answer.
  Json j;
  AssistBody b;
  bool decoded = http::decodeBodyJSON(req, j);
  if (decoded) {
    JsonReader r(j);
    b.readJSON(r);
    decoded = r.ok();
  }
  if (!decoded || b.prompt.empty()) {
    http::writeErr(w, 400, "prompt is required");
    return std::nullopt;
  }
  auto cfg = modelConfig(b.model_id);
  if (!cfg) {
    http::writeErr(w, 400, cfg.error().message());
    return std::nullopt;
  }
  ai::Request q;
  q.Prompt = b.prompt;
  q.History = std::move(b.history);
  q.ReasoningEffort = b.reasoning_effort;
  return std::pair{std::move(q), aiClient(*cfg)};
}

void App::handleAIAssist(http::Request& req, http::ResponseWriter& w) {
  auto start = assistStart(req, w);
  if (!start) return;
  auto& [q, client] = *start;
  // The deadline derives from the request's context, so the call also ends when the client leaves.
  auto res = client->Assist(Context::withTimeout(req.context(), std::chrono::seconds(30)), q);
  if (!res) return http::writeErr(w, 502, "AI 调用失败: " + res.error().message());
  http::writeJSON(w, 200, res->toJSON());
}

void App::handleAIAssistStream(http::Request& req, http::ResponseWriter& w) {
  auto start = assistStart(req, w);
  if (!start) return;
  auto& [q, client] = *start;
  // Opened only after assistStart succeeded, because that function answers with plain 400 errors.
  // From here on a failure is sent as an "error" event.
  http::eventStream events(w);
  auto res = client->AssistStream(Context::withTimeout(req.context(), std::chrono::seconds(120)), q,
                                  [&](const ai::StreamEvent& e) {
                                    // The kind reported by the client becomes the event name;
                                    // "done" with the whole result follows once the call has
                                    // returned.
                                    events.send(e.Kind, OrderedJson{{"text", e.Text}});
                                  });
  if (!res) return events.send("error", OrderedJson{{"message", res.error().message()}});
  events.send("done", res->toJSON());
}

// Runs the commands one after another, each with at most 10 seconds, which together fill the 30
// seconds the agent's start allows. If the context ends after the first, the other two labels stay
// with nothing behind them.
std::string App::collectSystemInfo(const Context& ctx, const ssh::Credential& cred) {
  std::string out[3];
  const char* commands[] = {"hostname", "uname -srmo", "id -un"};
  for (int i = 0; i < 3; ++i) {
    if (ssh_ == nullptr || ctx.done()) break;
    // A failed piece keeps whatever output it had (usually none); the probe itself never fails.
    out[i] = ssh_->Run(ctx, cred, commands[i], std::chrono::seconds(10)).output;
  }
  return "主机名: " + out[0] + " | 系统: " + out[1] + " | 用户: " + out[2];
}

void App::handleWSAIExec(http::Request& req, http::ResponseWriter& w) {
  auto ws = http::WebSocket::upgrade(req, w);
  if (!ws) return;
  auto conn = *ws;
  // The socket's read loop hands over the one message; this thread runs the command and answers.
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(60));
  // Shared with the socket's callbacks, which may still run after this function has returned.
  auto first = std::make_shared<std::promise<std::optional<std::string>>>();
  // A promise accepts one value and throws on a second. The first of message and close to flip
  // this flag sets it; later messages are dropped.
  auto taken = std::make_shared<std::atomic<bool>>(false);
  auto future = first->get_future();
  conn->start(
      [first, taken](http::WebSocketMessage m) {
        if (!taken->exchange(true)) first->set_value(std::move(m.data));
      },
      [first, taken, ctx] {
        // Done even when a message was already taken, since that is the case in which a command
        // may be running.
        ctx.cancel();  // the page went away: the command ends with it
        if (!taken->exchange(true)) first->set_value(std::nullopt);
      });
  auto finish = [&](OrderedJson last) {
    conn->sendText(encodeJSON(last));
    conn->close();
  };
  // A page that connects but sends nothing would otherwise hold this thread.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return finish({{"error", "invalid request"}});
  auto text = future.get();
  // An empty optional comes from the close callback, so there is nobody left to answer.
  if (!text) return;
  ExecMessage m;
  auto j = parseJSON(*text);
  bool ok = j && j->is_object();
  if (ok) {
    JsonReader r(*j);
    m.readJSON(r);
    ok = r.ok();
  }
  if (!ok) return finish({{"error", "invalid request"}});
  auto cred = requestCredential(req, m.server_id);
  if (!cred) return finish({{"error", cred.error().message()}});
  if (ssh_ == nullptr) return finish({{"error", "ssh service unavailable"}});
  // The context's 60 seconds began before the wait for the message, so a message that arrives
  // after 20 leaves the command about 40.
  auto res = ssh_->Run(ctx, *cred, m.command, std::chrono::seconds(60));
  // A failure is one message with the output so far and the error; success is two, the output and
  // then "done".
  if (!res.status) return finish({{"output", res.output}, {"error", res.status.error().message()}});
  conn->sendText(encodeJSON(OrderedJson{{"output", res.output}}));
  finish({{"done", true}});
}

}  // namespace hostdeck::api
