// The chat-completions client against a scripted provider over real HTTP: whole answers, streams as providers
// send them (comments, reasoning, tool calls in pieces, usage, "[DONE]"), and their faults.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/client.h"
#include "support/ai_provider.h"

using namespace hostdeck;
using namespace hostdeck::ai;
namespace provider = hostdeck::test::provider;
using Clock = std::chrono::steady_clock;

namespace {

// Drives a real AI client against one scripted HTTP server shared by the whole suite. A test
// scripts the answer for kPath, sends a request through a fresh client, then checks the result,
// the streamed events or the request the server recorded. A default Request is chat mode;
// agentRequest() switches on agent mode, the one in which tool calls are returned. SetUp resets
// the shared server, so a test has to script its route before it sends anything.
class AiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer stays null when there is a reason to skip; SetUp reads that null and skips with
    // the same reason.
    if (test::ScriptedHttpServer::skipReason().empty()) server_ = new test::ScriptedHttpServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    // Deleting a null pointer does nothing, so this also holds when the suite was skipped.
    server_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the null server is not reset, and gtest does not run the
    // test body after it.
    if (server_ == nullptr) GTEST_SKIP() << test::ScriptedHttpServer::skipReason();
    server_->reset();
  }
  std::unique_ptr<AIClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                   const std::string& key = "sk-test-secret") {
    // The base address ends in a slash while kPath has just one before "chat", so the client must
    // join the two without doubling it, or the request would not be found under kPath.
    return newClient(Config{server_->url() + "/v1/", key, "test-model", timeout, {}, {}});
  }
  // Scripts one event-stream answer for kPath, one piece per string. gapMs spaces the pieces out
  // and cutShort breaks the answer off before its proper end.
  void stream(const std::vector<std::string>& parts, bool cutShort = false, int gapMs = 0) {
    server_->setStreamingRoute("POST", kPath, 200, provider::pieces(parts, gapMs),
                               {{"Content-Type", "text/event-stream"}}, 0, cutShort);
  }
  // Runs a stream and keeps its events as "kind:text".
  Result<Response> run(const Request& req, std::vector<std::string>* events = nullptr,
                       const Context& ctx = Context::background()) {
    // A new client for each run, so nothing carries over from an earlier stream. A null events
    // pointer is allowed and drops the events.
    return client()->AssistStream(ctx, req, [events](const StreamEvent& e) {
      if (events != nullptr) events->push_back(e.Kind + ":" + e.Text);
    });
  }
  static Request agentRequest() {
    Request r;
    r.Agent = true;
    r.Messages = {{"user", "list files", {}, ""}};
    return r;
  }

  static constexpr const char* kPath = "/v1/chat/completions";
  static test::ScriptedHttpServer* server_;
};

// The declaration in the class reserves no storage; without this definition the tests would not
// link.
test::ScriptedHttpServer* AiClientTest::server_ = nullptr;

}  // namespace

TEST_F(AiClientTest, AWholeAnswerAndWhatWasSent) {
  // The command comes wrapped in a fenced block with a language tag and newlines around it.
  // Content must be the bare "uptime", so Assist has to strip all of that.
  server_->setRoute("POST", kPath, 200, provider::wholeAnswer("\n```bash\nuptime\n```\n"),
                    {{"Content-Type", "application/json"}});
  Request req;
  req.Prompt = "负载多少";
  auto r = client()->Assist(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "uptime");
  EXPECT_TRUE(r->ToolCalls.empty());
  auto sent = server_->lastRequest("POST", kPath);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("Authorization").value_or(""), "Bearer sk-test-secret");
  EXPECT_EQ(sent->header("Content-Type").value_or(""), "application/json");
  auto body = parseJSON(sent->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "test-model");
  // A missing member would read as null, which is not equal to false, so the client must send
  // "stream" explicitly.
  EXPECT_EQ((*body)["stream"], false);

  // No key, no header at all.
  server_->setRoute("POST", kPath, 200, provider::wholeAnswer("ok"));
  ASSERT_TRUE(client(std::chrono::seconds(20), "")->Assist(Context::background(), req));
  EXPECT_FALSE(server_->lastRequest("POST", kPath)->header("Authorization"));
}

TEST_F(AiClientTest, WholeAnswerFaults) {
  std::string wide = "a";  // byte 300 falls inside a three-byte character
  // Gives 1 + 1000 * 3 = 3001 bytes, far more than an error message quotes.
  for (int i = 0; i < 1000; ++i) wide += "误";
  // Failing statuses quote the start of the body; the 200 rows fail on their content. The last row
  // is blanks, 10 bytes over 8 MiB, so the size refusal has to come before a JSON parse error.
  struct Case {
    int status;
    std::string body;
    std::string want;  // the error's beginning
  } cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
       R"(AI API error 401: {"error":{"message":"Incorrect API key provided")"},
      {429, "rate limited", "AI API error 429: rate limited"},
      {500, "<html><body><h1>500 Internal Server Error</h1></body></html>", "AI API error 500: <html>"},
      {502, wide, "AI API error 502: " + wide.substr(0, 298)},
      {200, R"({"choices":[]})", "AI API returned no choices"},
      {200, R"({"id":"x"})", "AI API returned no choices"},
      {200, std::string(8 * 1024 * 1024 + 10, ' '), "AI response exceeds size limit"},
  };
  for (const auto& c : cases) {
    server_->setRoute("POST", kPath, c.status, c.body);
    auto r = client()->Assist(Context::background(), Request{});
    ASSERT_FALSE(r) << c.status;
    // rfind with position 0 looks only at the start, so this means "begins with want". The printed
    // text is cut to 200 bytes to keep a failure readable.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message().substr(0, 200);
    // No error may carry the API key, since these messages can end up in front of a user.
    EXPECT_EQ(r.error().message().find("sk-test-secret"), std::string::npos);
    if (c.status == 502) {
      // The prefix check above would also pass with more bytes after it; this pins the exact
      // length. 298 = 1 + 99 * 3, so the quote ends on a whole character and the two bytes that
      // would reach 300 are dropped.
      EXPECT_EQ(r.error().message(), "AI API error 502: " + wide.substr(0, 298));
    }
  }
  // Only the failure is checked, not its text.
  server_->setRoute("POST", kPath, 200, "{not json");
  EXPECT_FALSE(client()->Assist(Context::background(), Request{}));
}

TEST_F(AiClientTest, AStreamWithReasoningCommentsAndUsage) {
  // Reasoning arrives in two ways: as deltas of its own, and as a <think> block inside the
  // content. Both must be reported as reasoning and kept out of the answer.
  stream({provider::comment("OPENROUTER PROCESSING"), provider::reasoning("先看"),
          provider::reasoning("磁盘"), provider::content("<think>内部</think>根目录"),
          provider::content("用了 30%"), provider::finish("stop"), provider::usage(), provider::done()});
  std::vector<std::string> events;
  auto r = run(Request{}, &events);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "根目录用了 30%");
  // Eight pieces give five events: the comment, finish, usage and done pieces give none, and the
  // piece with the <think> block gives two.
  EXPECT_EQ(events, (std::vector<std::string>{"reasoning:先看", "reasoning:磁盘", "reasoning:内部",
                                              "content:根目录", "content:用了 30%"}));
  EXPECT_EQ((*parseJSON(server_->lastRequest("POST", kPath)->body))["stream"], true);
}

TEST_F(AiClientTest, ToolCallsAssembledFromTheirPieces) {
  // Two calls interleaved, the later index first, names and arguments split, id and name repeated.
  stream({provider::content("我先看看"), provider::toolDelta(1, "call_b", "ask_user", ""),
          provider::toolDelta(0, "call_a", "run_comm", ""), provider::toolDelta(0, "", "and", R"({"comm)"),
          provider::toolDelta(1, "call_b", "ask_user", R"({"question":"继续?"})"),
          provider::toolDelta(0, "call_a", "", R"(and":"ls -la"})"), provider::finish("tool_calls"),
          provider::done()});
  auto r = run(agentRequest());
  // "run_comm" then "and": a changed name within one index is refused, as providers send a name whole.
  ASSERT_FALSE(r);
  // The pieces would join to "run_command" with the valid arguments {"command":"ls -la"}, yet the
  // stream fails: names are compared within an index, not appended.
  EXPECT_EQ(r.error().message(), "conflicting AI tool name");

  // Indexes arrive as 2, 0, 0, 1 and the result must be in index order. Repeating the same id and
  // name is fine; only the arguments are joined, {"command": and "ls"} giving {"command":"ls"}.
  stream({provider::toolDelta(2, "c2", "finish_task", R"({"answer":"done"})"),
          provider::toolDelta(0, "c0", "run_command", R"({"command":)"),
          provider::toolDelta(0, "c0", "run_command", R"("ls"})"),
          provider::toolDelta(1, "c1", "ask_user", "{}"), provider::finish("tool_calls"), provider::done()});
  r = run(agentRequest());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->ToolCalls.size(), 3u);
  EXPECT_EQ(r->ToolCalls[0].ID, "c0");
  EXPECT_EQ(r->ToolCalls[0].Arguments, R"({"command":"ls"})");
  EXPECT_EQ(r->ToolCalls[1].Name, "ask_user");
  EXPECT_EQ(r->ToolCalls[2].Name, "finish_task");

  // The same stream in chat mode returns no tool calls.
  r = run(Request{});
  // The route still holds the three calls, so in chat mode they are dropped without making the
  // stream fail.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ToolCalls.empty());
}

TEST_F(AiClientTest, StreamFaults) {
  using P = std::vector<std::string>;
  // Not valid JSON either, but the size error is expected: the limit applies while pieces are
  // gathered, before the arguments are judged as a whole.
  std::string longArgs(70 * 1024, 'x');
  // An empty want marks a stream that must succeed; otherwise want is the beginning of the error.
  // The tool-call rows set agent, since chat mode drops tool calls.
  struct Case {
    const char* what;
    P parts;
    bool agent;
    std::string want;
  } cases[] = {
      {"stop without [DONE] completes", {provider::content("hi"), provider::finish("stop")}, false, ""},
      {"neither stop nor [DONE]", {provider::content("hi")}, false, "AI stream ended before completion"},
      {"length",
       {provider::content("partial"), provider::finish("length")},
       false,
       "AI response ended with length"},
      {"malformed line",
       {provider::content("a"), "data: {\"choices\":[{\"delta\":\n\n"},
       false,
       "invalid AI stream chunk: "},
      {"error member",
       {"data: {\"error\":{\"message\":\"overloaded\"}}\n\n"},
       false,
       R"(AI stream error: {"message":"overloaded"})"},
      {"index 64",
       {provider::toolDelta(64, "c", "run_command", "{}"), provider::done()},
       true,
       "invalid AI tool index or type"},
      {"wrong type",
       {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"type\":\"code\"}]}}]}\n\n"},
       true,
       "invalid AI tool index or type"},
      {"changed id",
       {provider::toolDelta(0, "a", "run_command", ""), provider::toolDelta(0, "b", "", "{}")},
       true,
       "conflicting AI tool ID"},
      {"arguments too long",
       {provider::toolDelta(0, "a", "run_command", longArgs)},
       true,
       "AI tool call exceeds size limit"},
      {"arguments null",
       {provider::toolDelta(0, "a", "run_command", "null"), provider::done()},
       true,
       "incomplete or invalid AI tool call"},
      {"arguments empty",
       {provider::toolDelta(0, "a", "run_command", ""), provider::done()},
       true,
       "incomplete or invalid AI tool call"},
      {"no name",
       {provider::toolDelta(0, "a", "", "{}"), provider::done()},
       true,
       "incomplete or invalid AI tool call"},
      {"duplicate id",
       {provider::toolDelta(0, "a", "x", "{}"), provider::toolDelta(1, "a", "y", "{}"), provider::done()},
       true,
       "incomplete or invalid AI tool call"},
  };
  for (const auto& c : cases) {
    stream(c.parts);
    Request req = c.agent ? agentRequest() : Request{};
    auto r = run(req);
    if (c.want.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.what << ": " << r.error().message();
  }

  // A non-200 stream answer quotes its body.
  server_->setRoute("POST", kPath, 503, "upstream unavailable");
  auto r = run(Request{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "AI API error 503: upstream unavailable");

  // The provider dies mid-answer: what arrived was delivered, the call fails.
  stream({provider::content("half")}, true);
  std::vector<std::string> events;
  r = run(Request{}, &events);
  EXPECT_FALSE(r);
  // Events go out before the outcome is known, so a caller that has received text must still check
  // the result.
  EXPECT_EQ(events, std::vector<std::string>{"content:half"});
}

TEST_F(AiClientTest, PiecesArriveAsTheyAreSentAndAStalledStreamCanBeLeft) {
  // The second piece comes 1.5 s after the first: the first must reach the callback before it.
  stream(
      {provider::content("first"), provider::content("second"), provider::finish("stop"), provider::done()},
      false, 1500);
  auto start = Clock::now();
  std::vector<Clock::duration> at;
  auto r = client()->AssistStream(Context::background(), Request{},
                                  [&](const StreamEvent&) { at.push_back(Clock::now() - start); });
  ASSERT_TRUE(r) << r.error().message();
  // Finish and done give no event, so there are exactly two times; the check also guards the
  // indexing below.
  ASSERT_EQ(at.size(), 2u);
  // The pieces are 1500 ms apart, which leaves 500 ms of slack for scheduling. A client that
  // buffered the whole answer would show a gap near zero.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(1000));

  // A stream that stalls: leaving it (the asker went away) ends the call without waiting for the provider.
  server_->setStreamingRoute("POST", kPath, 200, {{provider::content("a"), 0}, {provider::done(), 30000}});
  auto ctx = Context::withCancel(Context::background());
  // Cancels after 300 ms, while the next piece is still almost 30 s away, so the call is waiting
  // on the network when it happens.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  start = Clock::now();
  r = client()->AssistStream(ctx, Request{}, nullptr);
  // Joined before any ASSERT: returning from the test with a joinable thread would terminate the
  // program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Context::kCanceled);
  // 10 s is below both the 30 s stall and the client's default 20 s time-out, so neither of them
  // can pass for the cancellation.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // And the whole exchange is bounded by the configured time-out.
  r = client(std::chrono::milliseconds(500))->AssistStream(Context::background(), Request{}, nullptr);
  // The stalled route is still in place and nothing cancels the background context, so it is the
  // 500 ms limit that ends the call.
  ASSERT_FALSE(r);
}
