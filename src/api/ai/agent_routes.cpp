// The agent on the local API: start a run on a server and stream its events, re-attach a stream to a run,
// and deliver the user's decisions. Runs live in the engine: a stream that closes leaves its run going.
#include <algorithm>

#include "api/app.h"
#include "base/strings.h"
#include "http/event_stream.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

// Starts agent runs and lets a browser watch and steer them. A start request is checked, its
// server is probed for a short description, and the run goes to agentRuns_, which keeps it apart
// from the HTTP request. The starting request and a later re-attach both end in forwardAgentRun,
// which copies the run's events to the client until one side stops. requestOwner ties the three
// endpoints together: the string stored at the start must match when a stream is re-attached, and
// it accompanies each decision. The limits on parallel runs and step time come from the store's
// settings.
struct RunBody {
  int64_t server_id = 0;
  std::string prompt, reasoning_effort, approval_mode;
  std::vector<ai::Message> history;
  int64_t model_id = 0;
  void readJSON(JsonReader& r) {
    r.field("server_id", server_id)
        .field("prompt", prompt)
        .field("history", history)
        .field("reasoning_effort", reasoning_effort)
        .field("model_id", model_id)
        .field("approval_mode", approval_mode);
  }
};

struct DecideBody {
  std::string run_id, action, decision_id, answer;
  void readJSON(JsonReader& r) {
    r.field("run_id", run_id)
        .field("action", action)
        .field("decision_id", decision_id)
        .field("answer", answer);
  }
};

// A value outside the range is replaced by the fallback and not clamped: with 1 to 20 and fallback
// 8, a stored "25" gives 8, not 20. A failed read, an unset key and text that is no number give
// the fallback too.
int64_t settingWithin(store::Store& store, const char* key, int64_t lo, int64_t hi, int64_t fallback) {
  auto v = store.GetSetting(key);
  if (!v || !v->has_value()) return fallback;
  auto n = parseInt64(**v);
  return n && *n >= lo && *n <= hi ? *n : fallback;
}

}  // namespace

// The session cookie wins over a guest token, and a non-empty "guest" query wins over the header.
// The prefixes keep the two kinds apart, so a guest token "abc" becomes "g:abc" and cannot equal
// the session owner "s:abc".
std::string App::requestOwner(http::Request& req) {
  if (auto c = req.cookie("hostdeck_session")) return "s:" + *c;
  std::string token = req.query("guest").value_or("");
  if (token.empty()) token = req.header("X-Guest-Token");
  return token.empty() ? "" : "g:" + token;
}

int App::agentMaxConcurrent() {
  return static_cast<int>(settingWithin(store_, "ai_agent_max_concurrent", 1, 20, 8));
}

std::chrono::seconds App::agentStepTimeout() {
  return std::chrono::seconds(settingWithin(store_, "ai_agent_step_timeout", 30, 3600, 600));
}

// Called by App::New and again after the settings are saved, so a new limit reaches the manager
// without a restart.
void App::applyAgentConcurrency() {
  agentRuns_.SetMaxConcurrent(agentMaxConcurrent());
}

// Blocks the request's thread until the client leaves or the run's queue closes. Leaving only ends
// the subscription; the run itself is not touched.
void App::forwardAgentRun(http::Request& req, http::eventStream& events, agent::Run& run) {
  auto sub = run.Subscribe();
  // The events handed over with the subscription go out before the queue is read, which keeps the
  // order for a client that re-attaches in mid-run.
  for (const auto& e : sub.initial) events.send(e.kind, e.toJSON());
  auto nextBeat = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!events.failed() && !req.context().done()) {
    // The short wait bounds how long a vanished client goes unnoticed while the run is silent. An
    // event restarts the loop at once, so the closed test and the heartbeat below are reached only
    // when a wait brought nothing.
    auto e = sub.queue->recvFor(std::chrono::milliseconds(250));
    if (e) {
      events.send(e->kind, e->toJSON());
      continue;
    }
    if (sub.queue->closed()) break;  // the run ended, or this watcher fell too far behind
    if (std::chrono::steady_clock::now() >= nextBeat) {
      events.comment("heartbeat");
      nextBeat += std::chrono::seconds(15);
    }
  }
  sub.unsubscribe();
}

// Everything that can be refused with a status code is checked before the event stream is opened;
// later failures have to travel as events.
void App::handleAIAgentRun(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto b = http::readRecord<RunBody>(req, 524288);
  if (!b || trimSpace(b->prompt).empty()) return http::writeErr(w, 400, "prompt is required");
  if (!b->approval_mode.empty() && b->approval_mode != "auto" && b->approval_mode != "request")
    return http::writeErr(w, 400, "invalid approval_mode");
  // The prompt is measured in bytes: at three UTF-8 bytes per Chinese character, 16000 allows
  // about 5333 of them.
  if (b->prompt.size() > 16000 || b->history.size() > 100)
    return http::writeErr(w, 400, "prompt or history too large");
  for (auto& m : b->history) {
    if (m.Role != "user" && m.Role != "assistant")
      return http::writeErr(w, 400, "history only accepts user/assistant text");
    if (m.Content.size() > 64000) return http::writeErr(w, 400, "history message too large");
    // Only the text of earlier turns is taken from the client, so tool calls and their ids never
    // enter the run through the history.
    m.ToolCalls.clear();
    m.ToolCallID.clear();
  }
  auto cred = requestCredential(req, b->server_id);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  auto cfg = modelConfig(b->model_id);
  if (!cfg) return http::writeErr(w, 400, cfg.error().message());
  if (ssh_ == nullptr) return http::writeErr(w, 503, "ssh service unavailable");
  http::eventStream events(w);
  std::string info = collectSystemInfo(Context::withTimeout(req.context(), std::chrono::seconds(30)), *cred);
  // The probe can take up to 30 seconds; if the client left meanwhile, no run is started.
  if (req.context().done()) return;

  agent::RunRequest run;
  run.Client = std::shared_ptr<ai::AIClient>(aiClient(*cfg));
  ssh::SSHService* svc = ssh_;
  // The tool is called long after this request may have ended, so it holds its own copies of the
  // service pointer and the credential and refers to nothing on this stack.
  run.CommandTool = std::make_shared<agent::commandTool>(
      [svc, c = *cred](const Context& ctx, const std::string& command, std::chrono::milliseconds timeout) {
        auto r = svc->Run(ctx, c, command, timeout);
        // Output is kept even when the command failed, so the caller gets both the partial text
        // and the error.
        agent::ToolOutput out{std::move(r.output), std::nullopt};
        if (!r.status) out.error = r.status.error();
        return out;
      },
      agentStepTimeout());
  run.Prompt = b->prompt;
  run.SystemInfo = info;
  run.History = std::move(b->history);
  run.ReasoningEffort = b->reasoning_effort;
  run.Owner = requestOwner(req);
  run.Cfg.ApprovalMode = b->approval_mode;
  run.Cfg.StepTimeout = agentStepTimeout();
  // The background context detaches the run from the request; with req.context() a closed page
  // would end it.
  auto started = agentRuns_.Start(Context::background(), nullptr, std::move(run));
  if (!started) {
    agent::Event e;
    e.kind = "error";
    e.message = started.error().message();
    return events.send("error", e.toJSON());
  }
  forwardAgentRun(req, events, **started);
}

void App::handleAIAgentRunStream(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  // The path must begin with the route's prefix, since substr throws on anything shorter than it.
  // "/api/ai/agent/run/42/stream" leaves "42" and "stream".
  auto pieces =
      split(std::string_view(req.path()).substr(std::string_view("/api/ai/agent/run/").size()), '/');
  if (pieces.size() != 2 || pieces[0].empty() || pieces[1] != "stream")
    return http::writeErr(w, 404, "not found");
  auto run = agentRuns_.Get(pieces[0]);
  // Another owner's run looks like one that does not exist.
  if (!run || run->owner() != requestOwner(req)) return http::writeErr(w, 404, "任务不存在或已结束");
  http::eventStream events(w);
  forwardAgentRun(req, events, *run);
}

void App::handleAIAgentDecide(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto b = http::readRecord<DecideBody>(req, 20000);
  if (!b || b->run_id.empty()) return http::writeErr(w, 400, "run_id is required");
  static const std::vector<std::string> actions{"approve", "reject", "stop", "answer"};
  if (std::find(actions.begin(), actions.end(), b->action) == actions.end())
    return http::writeErr(w, 400, "action 仅支持 approve/reject/stop/answer");
  // Stop concerns the whole run, while the other actions answer one pending request and must name
  // it.
  if (b->action != "stop" && b->decision_id.empty()) return http::writeErr(w, 400, "decision_id is required");
  auto st = agentRuns_.Decide(b->run_id, requestOwner(req), b->action,
                              agent::Decision{b->decision_id, "", b->answer});
  if (st) return http::writeOK(w);
  const std::string& m = st.error().message();
  // The status is chosen by the exact text of the engine's error. A message reworded there without
  // the same change here is answered with 500.
  int status = m == "任务不存在或已结束"                  ? 404
               : m == "无权操作该任务"                    ? 403
               : m == "等待请求已变化，请刷新后重试"      ? 409
               : m == "回答不能为空且不能超过 16000 字节" ? 400
                                                          : 500;
  http::writeErr(w, status, m);
}

}  // namespace hostdeck::api
