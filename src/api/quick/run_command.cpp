// Running a finished command: on one server (saved, or the request's guest connection) and on up to 100
// saved servers, at most 10 at a time, 30 s each.
#include <atomic>
#include <thread>

#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

// The timeout message in runFinishedCommand spells out 30 seconds, and the batch refusal spells
// out 100 servers; change the texts along with these constants.
constexpr auto kCommandTimeout = std::chrono::seconds(30);
constexpr size_t kBatchLimit = 100;
constexpr size_t kBatchSlots = 10;

struct CommandBody {
  std::string command;
  void readJSON(JsonReader& r) { r.field("command", command); }
};

struct BatchBody {
  std::vector<int64_t> server_ids;
  std::string command;
  void readJSON(JsonReader& r) { r.field("server_ids", server_ids).field("command", command); }
};

// One entry per distinct server, in request order. An entry without cred already carries its error
// and is not run.
struct BatchResult {
  int64_t serverID = 0;
  std::string name, host, output, error;
  std::optional<ssh::Credential> cred;  // set for the servers that run

  OrderedJson toJSON() const {
    return OrderedJson{
        {"server_id", serverID}, {"name", name}, {"host", host}, {"output", output}, {"error", error}};
  }
};

}  // namespace

App::CommandOutcome App::runFinishedCommand(const Context& parent, const ssh::Credential& cred,
                                            const std::string& command) {
  // Derived from the parent, so the run ends with the request as well as at the time limit.
  auto ctx = Context::withTimeout(parent, kCommandTimeout);
  auto res = ssh_->Run(ctx, cred, command, kCommandTimeout);
  // Output is kept even when the run fails, so the caller can show what arrived before the error.
  CommandOutcome out{std::move(res.output), ""};
  if (!res.status) {
    // A timeout may surface as the command's own error or only on the context, so both are
    // checked.
    bool timedOut = res.status.error().is("deadline") || (ctx.err() && ctx.err()->kind() == "deadline");
    out.error = timedOut ? "执行超时（30 秒），已返回部分输出" : "执行失败: " + res.status.error().message();
  }
  return out;
}

void App::handleRunCommand(http::Request& req, http::ResponseWriter& w, int64_t serverID) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  CommandBody b;
  if (!http::decodeBody(req, w, b)) return;
  if (trimSpace(b.command).empty()) return http::writeErr(w, 400, "命令不能为空");
  auto cred = requestCredential(req, serverID);
  if (!cred) return http::writeErr(w, 400, cred.error().message());
  auto out = runFinishedCommand(req.context(), *cred, b.command);
  // A failed command still answers 200; the client has to look at "error".
  http::writeJSON(w, 200, OrderedJson{{"error", out.error}, {"output", out.output}});
}

void App::handleBatchRunCommand(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  BatchBody b;
  if (!http::decodeBody(req, w, b)) return;
  if (trimSpace(b.command).empty()) return http::writeErr(w, 400, "命令不能为空");
  if (b.server_ids.empty()) return http::writeErr(w, 400, "至少选择一台主机");
  // Counts the ids as sent, before duplicates are dropped: 101 copies of one id are refused.
  if (b.server_ids.size() > kBatchLimit) return http::writeErr(w, 400, "单次批量执行最多 100 台主机");

  std::vector<BatchResult> results;
  for (int64_t id : b.server_ids) {
    if (id < 1) return http::writeErr(w, 400, "invalid server id");
    // Each server runs once: {3, 5, 3} becomes 3, 5. The linear search is cheap with at most 100
    // entries.
    bool seen = false;
    for (const auto& r : results) seen = seen || r.serverID == id;
    if (!seen) results.push_back(BatchResult{id, "", "", "", "", std::nullopt});
  }
  for (auto& r : results) {
    auto srv = store_.GetServer(r.serverID);
    // A lookup failure is recorded in its own entry, and the other servers still run.
    if (!srv) {
      r.error = "主机不存在";
      continue;
    }
    r.name = srv->Name;
    r.host = srv->Host;
    auto cred = credentialFor(r.serverID);
    if (!cred) {
      r.error = "读取凭据失败: " + cred.error().message();
      continue;
    }
    r.cred = std::move(*cred);
  }

  // Ten workers take the runnable servers in order; each writes only the entries it took. The request's
  // context is made here, before the workers share it.
  const Context ctx = req.context();
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to one worker. The vector is not resized while they
    // run, so the references stay valid.
    for (size_t i = next++; i < results.size(); i = next++) {
      auto& r = results[i];
      if (!r.cred) continue;
      auto out = runFinishedCommand(ctx, *r.cred, b.command);
      r.output = std::move(out.output);
      r.error = std::move(out.error);
    }
  };
  size_t runnable = 0;
  for (const auto& r : results) runnable += r.cred ? 1 : 0;
  std::vector<std::thread> workers;
  // Starts at 1 because this thread works too: 25 runnable servers give 9 threads plus this one,
  // and a single server needs no thread.
  for (size_t i = 1; i < std::min(kBatchSlots, runnable); ++i) workers.emplace_back(work);
  work();
  // The workers use locals by reference, so all must finish before the results are read and the
  // function returns.
  for (auto& t : workers) t.join();
  http::writeJSON(w, 200, OrderedJson{{"results", toJSONList(results)}});
}

}  // namespace hostdeck::api
