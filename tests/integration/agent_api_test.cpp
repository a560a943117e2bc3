// The agent through the API: runs on the rig's real OpenSSH server, steered by a scripted provider whose
// every turn is queued; approvals, watchers, re-attaching, stopping and the concurrency limit.
#include <gtest/gtest.h>

#include <thread>

#include "ai/line_reader.h"
#include "base/channel.h"
#include "http/client.h"
#include "integration/app_fixture.h"
#include "support/ai_provider.h"

using namespace hostdeck;
namespace provider = hostdeck::test::provider;
using namespace std::chrono_literals;

namespace {

using NamedEvent = std::pair<std::string, Json>;

// Reads an event stream as it arrives, on a thread of its own.
class StreamReader {
 public:
  // `cookie`: the client's Cookie header (the desktop instance's launch secret).
  StreamReader(const std::string& method, const std::string& url, const std::string& body,
               const std::string& cookie) {
    // The lambda copies its four strings because the constructor's references may be gone before
    // the thread reads them. It also captures `this`, so the object must stay where it was built.
    thread_ = std::thread([this, method, url, body, cookie] {
      http::ClientRequest r;
      r.method = method;
      r.url = url;
      r.body = body;
      r.headers.emplace_back("Content-Type", "application/json");
      if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
      r.timeout = 120s;
      std::string name;
      ai::lineReader lines;
      // The body arrives in pieces cut at arbitrary bytes, so `lines` and `name` live outside this
      // callback: half a line, or an event name whose data has not come yet, carries over to the
      // next piece.
      r.onBody = [&](int status, std::string_view piece) {
        status_ = status;
        if (status != 200) {
          // Only the bodies of 200 answers are parsed as events. Anything else is collected whole
          // as error text, and next() then yields nothing but the end.
          errorBody_.append(piece);
          return true;
        }
        (void)lines.feed(piece, [&](std::string_view l) -> Result<void> {
          if (l.starts_with("event: ")) name = std::string(l.substr(7));
          // "event: done" sets `name` to "done", and the "data: " line after it sends the pair.
          // Data that is not valid JSON arrives as null instead of being dropped, so the count of
          // events still holds.
          if (l.starts_with("data: ")) events_.send({name, parseJSON(l.substr(6)).value_or(Json())});
          if (l.starts_with(": heartbeat")) ++heartbeats_;
          return {};
        });
        return true;
      };
      (void)http::fetch(r, nullptr);
      // Closing comes after fetch whether it succeeded or failed. A test blocked in next() learns
      // of the end at once instead of waiting out its limit.
      events_.close();
    });
  }
  // Joining waits for fetch to return, so the run must have ended before the reader goes out of
  // scope or the test hangs here. It also keeps the members alive for as long as the thread uses
  // them.
  ~StreamReader() { thread_.join(); }
  // The next event, or nullopt at the end of the stream.
  std::optional<NamedEvent> next(std::chrono::seconds limit = 60s) { return events_.recvFor(limit); }
  // Events up to and including the first of kind `kind`.
  std::vector<NamedEvent> until(const std::string& kind) {
    // The result can lack `kind` when the stream ends first, which is why the tests check the last
    // event's name before using its data.
    std::vector<NamedEvent> out;
    while (auto e = next()) {
      out.push_back(*e);
      if (e->first == kind) break;
    }
    return out;
  }
  int status() const { return status_; }
  // A plain string filled by the reader thread: read it only once the stream has ended, as the
  // last append comes before the channel is closed.
  std::string errorBody() const { return errorBody_; }

 private:
  Channel<NamedEvent> events_{4096};
  // Atomic because the reader thread writes them while the test thread may read.
  std::atomic<int> status_{0}, heartbeats_{0};
  std::string errorBody_;
  std::thread thread_;
};

// Builds one complete model turn that calls a single tool, as event stream text ready to be
// queued. The loop moves the cut back while it stands on a UTF-8 continuation byte: 测 is E6 B5 8B,
// so a cut before B5 or 8B moves to before E6.
std::string toolTurn(const std::string& id, const std::string& name, const Json& args) {
  std::string a = args.dump();
  // Arguments split in two fragments, as providers stream them (between characters: each fragment is text).
  size_t half = a.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(a[half]) & 0xC0) == 0x80) --half;
  // Both fragments carry index 0 and the same id, and only the first has the name. The client must
  // join their arguments before the JSON can be parsed.
  return provider::toolDelta(0, id, name, a.substr(0, half)) +
         provider::toolDelta(0, id, "", a.substr(half)) + provider::finish("tool_calls") + provider::done();
}

// The SSH server and the scripted provider are started once and shared by the whole suite, while
// the app, its registered server and the call counter are new for each test.
class AgentApiTest : public apptest::AppFixture {
 protected:
  static void SetUpTestSuite() {
    // Both are created or neither is, so SetUp can test `ssh_` alone to know about the two.
    if (test::SshServer::skipReason().empty() && test::ScriptedHttpServer::skipReason().empty()) {
      ssh_ = new test::SshServer();
      fake_ = new test::ScriptedHttpServer();
    }
  }
  static void TearDownTestSuite() {
    delete ssh_;
    delete fake_;
    ssh_ = nullptr;
    fake_ = nullptr;
  }
  void SetUp() override {
    if (ssh_ == nullptr) GTEST_SKIP() << "needs sshd (root) and python3";
    // The provider is shared, so turns and routes of an earlier test are cleared before this one
    // queues its own.
    fake_->reset();
    start(true);
    server_ = addPasswordServer(*ssh_, "rig");
    auto p = req(
        "POST", "/api/ai/providers",
        R"({"name":"fake","base_url":")" + fake_->url() + R"(/v1","api_key":"k","models":[{"name":"m"}]})");
    ASSERT_EQ(p.status, 200) << p.body;
  }
  // Adds one turn to the script. Turns are answered in the order queued, one for each request to
  // the model, so a test queues as many as its run will ask for.
  void queue(const std::string& turn) {
    fake_->queueStreamingRoute("POST", kChat, 200, {{turn, 0}}, {{"Content-Type", "text/event-stream"}});
  }
  void queueCommand(const std::string& command) {
    // The counter gives ids "call-1", "call-2" and so on, distinct within a test, so each tool
    // result can be matched to its call.
    queue(toolTurn("call-" + std::to_string(++calls_), "run_command",
                   {{"command", command}, {"description", "测试"}}));
  }
  // The run ends through a tool call too: finish_task carries the answer and is not counted among
  // the steps.
  void queueFinish(const std::string& answer) {
    queue(toolTurn("call-" + std::to_string(++calls_), "finish_task", {{"answer", answer}}));
  }
  // Starts the request at once and returns a pointer, since a StreamReader cannot be moved while
  // its thread holds `this`. Turns must be queued before this call.
  std::unique_ptr<StreamReader> startRun(const std::string& mode = "request") {
    return std::make_unique<StreamReader>(
        "POST", origin() + "/api/ai/agent/run",
        Json({{"server_id", server_}, {"prompt", "看一下"}, {"approval_mode", mode}}).dump(), cookies());
  }
  // Fields an action does not need go out as empty strings, so a missing decision id is tested as
  // "" and not as an absent key.
  test::HttpResponse decide(const std::string& run, const std::string& action,
                            const std::string& decision = "", const std::string& answer = "") {
    return req(
        "POST", "/api/ai/agent/decide",
        Json({{"run_id", run}, {"action", action}, {"decision_id", decision}, {"answer", answer}}).dump());
  }

  // The provider's base URL ends in /v1 and the app adds the rest; both must add up to this path
  // or the scripted answers are not found.
  static constexpr const char* kChat = "/v1/chat/completions";
  static test::SshServer* ssh_;
  static test::ScriptedHttpServer* fake_;
  int64_t server_ = 0;
  int calls_ = 0;
};

test::SshServer* AgentApiTest::ssh_ = nullptr;
test::ScriptedHttpServer* AgentApiTest::fake_ = nullptr;

}  // namespace

TEST_F(AgentApiTest, ATwoStepTaskRunsOnTheServerAndFinishes) {
  queueCommand("echo agent-one");
  queueCommand("uname -s");
  // Three turns for two steps: after each command the model is asked again with its output, and
  // the third answer ends the run.
  queueFinish("两步都完成了");
  auto run = startRun();
  auto events = run->until("done");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "snapshot");
  EXPECT_EQ(events.back().first, "done");
  const Json& done = events.back().second;
  EXPECT_EQ(done["answer"], "两步都完成了");
  ASSERT_EQ(done["steps"].size(), 2u);
  // The newline that echo prints is gone: outputs are compared without their line end.
  EXPECT_EQ(done["steps"][0]["output"], "agent-one");
  EXPECT_EQ(done["steps"][1]["output"], "Linux");
  EXPECT_FALSE(run->next(10s));  // the stream ends with the run
  // The model was told about the server and saw each real output.
  auto last = *parseJSON(fake_->lastRequest("POST", kChat)->body);
  // This is the third request, the one answered by finish_task. It holds the whole conversation so
  // far, from the system prompt to the output of the second command.
  std::string system = last["messages"][0]["content"];
  EXPECT_NE(system.find("服务器信息：主机名: "), std::string::npos);
  EXPECT_NE(system.find("| 用户: " + ssh_->user()), std::string::npos);
  EXPECT_EQ(last["messages"].back()["role"], "tool");
  EXPECT_EQ(last["messages"].back()["content"], "Linux");
}

TEST_F(AgentApiTest, ApprovalInThePageWatchersAndReattaching) {
  // The file does not exist and `rm -f` succeeds all the same, so approving the deletion is
  // harmless on the host.
  queueCommand("rm -f /tmp/hostdeck-agent-api-never-there");
  queueFinish("删好了");
  auto first = startRun("auto");  // a deletion waits even in auto mode
  auto upTo = first->until("approval_request");
  ASSERT_EQ(upTo.back().first, "approval_request");
  // A decision needs both ids: one names the run, the other the request that is waiting.
  std::string runID = upTo.back().second["run_id"], decisionID = upTo.back().second["decision_id"];
  EXPECT_TRUE(upTo.back().second["step"]["requires_approval"].get<bool>());

  // A second tab attaches by id and starts from the same state; a guest of another token cannot.
  StreamReader second("GET", origin() + "/api/ai/agent/run/" + runID + "/stream", "", cookies());
  auto snap = second.next();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->first, "snapshot");
  EXPECT_EQ(snap->second["state"]["status"], "awaiting_approval");
  EXPECT_EQ(snap->second["state"]["decision_id"], decisionID);
  auto foreign =
      req("GET", "/api/ai/agent/run/" + runID + "/stream", "", {{"X-Guest-Token", "someone-else"}});
  // Another guest gets the same 404 as for an unknown run, so the answer does not reveal that the
  // run exists.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json(foreign)["error"], "任务不存在或已结束");
  EXPECT_EQ(req("GET", "/api/ai/agent/run/" + runID + "/x").status, 404);

  // The refusal leaves the request pending, and the next approval, with the id, still goes
  // through.
  auto noID = decide(runID, "approve");
  EXPECT_EQ(noID.status, 400);
  EXPECT_EQ(json(noID)["error"], "decision_id is required");
  EXPECT_EQ(decide(runID, "approve", decisionID).status, 200);
  auto again = decide(runID, "approve", decisionID);
  // Which status comes depends on timing: the run may still be going on with nothing left to
  // decide, or may have ended already.
  EXPECT_TRUE(again.status == 409 || again.status == 404) << again.body;

  // Reading one stream to its end before the other is fine: the second reader's thread keeps
  // filling its own channel meanwhile.
  auto a = first->until("done"), b = second.until("done");
  ASSERT_EQ(a.back().first, "done");
  ASSERT_EQ(b.back().first, "done");
  EXPECT_EQ(a.back().second, b.back().second);  // the same final event, numbered alike
  // After the end, re-attaching gives the final snapshot and the end of the stream.
  StreamReader late("GET", origin() + "/api/ai/agent/run/" + runID + "/stream", "", cookies());
  auto only = late.next();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->second["state"]["status"], "done");
  EXPECT_EQ(only->second["state"]["answer"], "删好了");
  EXPECT_FALSE(late.next(10s));
}

TEST_F(AgentApiTest, StopEndsTheRemoteCommand) {
  // The sleep outlasts both polls below, about 5 and 10 seconds, so its disappearance is due to
  // the stop and not to its natural end.
  queueCommand("sleep 47");
  auto run = startRun();
  auto upTo = run->until("step_status");
  ASSERT_EQ(upTo.back().first, "step_status");
  std::string runID = upTo.back().second["run_id"];
  // The whole command line is matched, and only among the SSH user's processes, so the test's own
  // processes are not counted when that user is a different one.
  auto sleeping = [&] {
    return test::runCommand({"pgrep", "-u", ssh_->user(), "-f", "sleep 47"}).exitCode == 0;
  };
  // The step event can arrive before the remote process exists. Without this wait, the later check
  // that it is gone could pass without it ever having run.
  for (int i = 0; i < 100 && !sleeping(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(decide(runID, "stop").status, 200);  // no decision id needed to stop
  auto end = run->until("aborted");
  ASSERT_EQ(end.back().first, "aborted");
  EXPECT_EQ(end.back().second["message"], "已停止");
  // The interrupted step stays in the final list with an error of its own.
  EXPECT_EQ(end.back().second["steps"][0]["error"], "命令已终止");
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = !sleeping()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone) << "the remote command outlived the stop";
}

TEST_F(AgentApiTest, TheConcurrencyLimitAndABrokenProvider) {
  ASSERT_EQ(req("PUT", "/api/ai/settings", R"({"max_concurrent":"1"})").status, 200);
  // A run that waits for approval executes nothing, yet it holds the only slot. That keeps the
  // limit reached for as long as the test needs.
  queueCommand("rm -f /tmp/hostdeck-agent-api-never-there-2");
  auto first = startRun();
  auto upTo = first->until("approval_request");
  ASSERT_EQ(upTo.back().first, "approval_request");
  auto refused = startRun();
  auto only = refused->next();
  ASSERT_TRUE(only);
  // The reader parses only 200 bodies, so the refusal comes as an event inside a normal stream,
  // not as an HTTP error status.
  EXPECT_EQ(only->first, "error");
  EXPECT_EQ(only->second["message"], "已有其他任务在执行，请稍后再试");
  EXPECT_FALSE(refused->next(10s));
  // The provider breaks on the next turn: the run fails with its error and runs nothing more.
  fake_->setRoute("POST", kChat, 500, "<html>upstream broke</html>");
  // The broken route is set before this approval, because the run asks the model again as soon as
  // the command has finished.
  ASSERT_EQ(decide(upTo.back().second["run_id"], "approve", upTo.back().second["decision_id"]).status, 200);
  auto end = first->until("error");
  ASSERT_EQ(end.back().first, "error");
  EXPECT_EQ(end.back().second["message"], "AI 调用失败: AI API error 500: <html>upstream broke</html>");
  // The approved command is still reported although the turn after it failed.
  EXPECT_EQ(end.back().second["steps"].size(), 1u);
}

TEST_F(AgentApiTest, RequestsThatAreRefused) {
  std::string many = "[";
  // Makes 101 valid entries joined by commas, with none before the first. Each text is one
  // character, so the row using it tests a long history and not a long message.
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"role":"user","content":"x"})";
  many += "]";
  // Each row is wrong in one respect. A body that is not JSON counts as an empty request, so
  // "{nope" is refused for its missing prompt.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/ai/agent/run", R"({"prompt":"  "})", 400, "prompt is required"},
      {"/api/ai/agent/run", "{nope", 400, "prompt is required"},
      {"/api/ai/agent/run", R"({"prompt":"x","approval_mode":"manual"})", 400, "invalid approval_mode"},
      {"/api/ai/agent/run", R"({"prompt":"x","history":[{"role":"tool","content":"x"}]})", 400,
       "history only accepts user/assistant text"},
      {"/api/ai/agent/run", R"({"prompt":"x","history":)" + many + "}", 400, "prompt or history too large"},
      {"/api/ai/agent/run", R"({"prompt":"x","server_id":424242})", 400, "not found"},
      {"/api/ai/agent/decide", R"({"action":"stop"})", 400, "run_id is required"},
      {"/api/ai/agent/decide", R"({"run_id":"r","action":"go"})", 400,
       "action 仅支持 approve/reject/stop/answer"},
      {"/api/ai/agent/decide", R"({"run_id":"run-unknown","action":"stop"})", 404, "任务不存在或已结束"},
  };
  for (const auto& c : cases) {
    auto r = req("POST", c.path, c.body);
    // The body is cut to 60 characters in the failure message because one row carries the long
    // history.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(json(r)["error"], c.error) << c.path << " " << c.body.substr(0, 60);
  }
  // The path exists but takes only other methods, hence 405; an unknown run is 404.
  EXPECT_EQ(req("GET", "/api/ai/agent/run").status, 405);
  EXPECT_EQ(req("GET", "/api/ai/agent/run/run-unknown/stream").status, 404);
}
