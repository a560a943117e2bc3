// The chat-completions client's own rules: the request it builds, think sections, fences, the line reader.
#include <gtest/gtest.h>

#include "ai/client.h"
#include "ai/line_reader.h"
#include "base/strings.h"

using namespace hostdeck;
using namespace hostdeck::ai;

TEST(AiRequest, ChatModeSendsThePromptTheConversationAndTheQuestion) {
  // The values are positional: address, key, model, then options that start out unset. Temperature
  // and TopP are filled in further down.
  Config cfg{"http://p/v1", "", "m1", {}, {}, {}};
  Request req;
  req.Prompt = "磁盘满了吗";
  req.SystemInfo = "Debian 12";
  // Each entry is role, content, tool calls and tool call ID. The five cover a kept role,
  // untrimmed content, two roles that get rewritten and a blank entry.
  req.History = {{"user", "hi", {}, ""},
                 {"assistant", " ok ", {}, ""},
                 {"system", "sys", {}, ""},
                 {"tool", "out", {}, "call1"},
                 {"user", "  \n", {}, ""}};
  auto j = buildChatRequest(false, req, cfg);
  // Parsing the text and dumping it again must give the same bytes, which also needs the key order
  // to survive.
  EXPECT_EQ(j.dump(), OrderedJson::parse(j.dump()).dump());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream"}));  // absent options left out
  const auto& m = j["messages"];
  // One system prompt, four of the five history entries and the question; the entry of two spaces
  // and a line break is dropped.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0]["role"], "system");
  EXPECT_TRUE(
      m[0]["content"].get<std::string>().ends_with("分析时优先利用这些信息。\n服务器信息：Debian 12"));
  // Roles other than user and assistant become user; blank entries are not sent; content stays untrimmed.
  EXPECT_EQ(m[2]["content"], " ok ");
  EXPECT_EQ(m[3]["role"], "user");
  EXPECT_EQ(m[4]["role"], "user");
  // This was the tool entry. Its call ID goes together with its role, since a user message answers
  // no tool call.
  EXPECT_FALSE(m[4].contains("tool_call_id"));
  EXPECT_EQ(m[5], OrderedJson({{"role", "user"}, {"content", "磁盘满了吗"}}));
  EXPECT_FALSE(j["stream"].get<bool>());

  cfg.Temperature = 0.2;
  cfg.TopP = 0.9;
  req.ReasoningEffort = "high";
  j = buildChatRequest(true, req, cfg);
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Options that are set go between the messages and the stream flag, in this fixed order. The
  // first argument is now true, so it is the flag's value that changes and not its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "top_p", "reasoning_effort",
                                            "stream"}));
}

// In agent mode the conversation comes from Messages. Prompt and History are filled in here just
// to show that they do not reach the request.
TEST(AiRequest, AgentModeSendsItsToolsAndItsMessages) {
  Config cfg{"http://p", "k", "m1", {}, {}, {}};
  Request req;
  req.Agent = true;
  req.Prompt = "ignored";
  req.History = {{"user", "ignored too", {}, ""}};
  req.SystemInfo = "vm";
  req.Messages = {{"user", "task", {}, ""},
                  {"assistant", "", {{"c1", "run_command", R"({"command":"ls"})"}}, ""},
                  {"tool", "a\nb", {}, "c1"}};
  auto j = buildChatRequest(true, req, cfg);
  ASSERT_EQ(j["tools"].size(), 3u);
  EXPECT_EQ(j["tools"][0]["function"]["name"], "run_command");
  EXPECT_EQ(j["tools"][0]["function"]["parameters"]["required"], OrderedJson::array({"command"}));
  EXPECT_EQ(j["tools"][1]["function"]["name"], "ask_user");
  EXPECT_EQ(j["tools"][1]["function"]["parameters"]["additionalProperties"], false);
  EXPECT_EQ(j["tools"][2]["function"]["name"], "finish_task");
  const auto& m = j["messages"];
  // The system prompt and the three entries of Messages; either ignored field would raise the
  // count.
  ASSERT_EQ(m.size(), 4u);
  std::string prompt = m[0]["content"];
  EXPECT_TRUE(prompt.starts_with("你是一个 Linux 服务器运维 Agent。"));
  EXPECT_TRUE(prompt.ends_with("\n服务器信息：vm"));
  // Pins the number of lines in the prompt, the server information included, so adding or removing
  // a line there means changing this number.
  EXPECT_EQ(split(prompt, '\n').size(), 10u);
  // The arguments travel as a string that contains JSON, not as a nested object, and must come out
  // exactly as they went in.
  EXPECT_EQ(m[2]["tool_calls"][0],
            OrderedJson({{"id", "c1"},
                         {"type", "function"},
                         {"function", {{"name", "run_command"}, {"arguments", R"({"command":"ls"})"}}}}));
  // A message that consists of tool calls still sends its content, as an empty string.
  EXPECT_EQ(m[2]["content"], "");
  EXPECT_EQ(m[3]["tool_call_id"], "c1");
}

TEST(AiRequest, OneSlashBeforeTheEndpoint) {
  // All trailing slashes are removed before the path is added, so none, one or two of them give
  // the same address.
  for (const char* base : {"http://p/v1", "http://p/v1/", "http://p/v1//"})
    EXPECT_EQ(chatURL(base), "http://p/v1/chat/completions") << base;
}

// The filter turns pieces of streamed text into reasoning and content events. Reasoning is
// gathered until its closing tag, so "a" and "b" from two pieces arrive as one "ab". A tag split
// between pieces is not recognised and passes through as content.
TEST(AiText, ThinkSectionsInStreamedContent) {
  struct Case {
    std::vector<std::string> pieces;
    std::string events;  // kind:text, joined by |
    std::string visible;
  } cases[] = {
      {{"<think>a</think>b"}, "reasoning:a|content:b", "b"},
      {{"x<think>a", "b</think>y"}, "content:x|reasoning:ab|content:y", "xy"},
      {{"<thi", "nk>a</think>"}, "content:<thi|content:nk>a</think>", "<think>a</think>"},  // tags only whole
      {{"<think></think>z"}, "content:z", "z"},           // no empty reasoning
      {{"<think>left open"}, "reasoning:left open", ""},  // flushed at the end
  };
  for (const auto& c : cases) {
    // The filter remembers an open section between pieces, so each case needs a new one.
    thinkFilter f;
    std::string events;
    StreamCallback cb = [&](const StreamEvent& e) {
      events += (events.empty() ? "" : "|") + e.Kind + ":" + e.Text;
    };
    for (const auto& p : c.pieces) f.feedContent(p, cb);
    // Without this call the text of a section that was never closed would not be reported.
    f.finish(cb);
    EXPECT_EQ(events, c.events) << c.pieces[0];
    EXPECT_EQ(f.visible(), c.visible) << c.pieces[0];
  }
}

// Thinking goes first, then a fence around the whole answer together with its language word. If
// nothing but thinking was there, the thinking itself is returned, so the answer does not end up
// empty. An unclosed tag and a fence in mid-text are left as they are.
TEST(AiText, PlainTextStripsThinkingAndFences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  hello  ", "hello"},
      {"```bash\nls\n```", "ls"},
      {"<think>why</think>\n```sh\ndf -h\n```\n", "df -h"},
      {"<think> only thinking </think>", "only thinking"},
      {"<think>a</think>x<think>b</think>y", "xy"},
      {"<think>unclosed", "<think>unclosed"},
      {"```\nno newline at end```", "no newline at end"},
      {"text with ``` inside", "text with ``` inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.in), c.out) << c.in;
  // The first half is the thinking and the second the rest, each joined over all sections without
  // a separator.
  EXPECT_EQ(stripThink("<think>a</think>x<think>b</think>y"),
            (std::pair<std::string, std::string>{"ab", "xy"}));
}

TEST(AiText, QuotedErrorBodiesAreCutOnACharacterBoundary) {
  std::string body = "a";  // shifts the three-byte characters so that byte 300 falls inside one
  for (int i = 0; i < 1000; ++i) body += "错";
  auto cut = cutUTF8(body, 300);
  EXPECT_EQ(cut.size(), 298u);  // "a" and 99 whole characters
  EXPECT_TRUE(isValidUTF8(cut));
  EXPECT_EQ(cutUTF8("short", 300), "short");
}

TEST(AiLineReader, LinesAcrossPiecesWithTheirLimit) {
  // The limit of 16 is wide enough for each line below, so this part tests splitting alone.
  lineReader r(16);
  std::vector<std::string> got;
  auto on = [&](std::string_view l) -> Result<void> {
    got.emplace_back(l);
    return {};
  };
  // Delivers "data: a" without its carriage return and keeps "da" for the next piece.
  ASSERT_TRUE(r.feed("data: a\r\nda", on));
  // Completes the kept "da" to "data: b". The second line break gives an empty line, which is
  // delivered too, because blank lines separate events in such a stream.
  ASSERT_TRUE(r.feed("ta: b\n\n", on));
  ASSERT_TRUE(r.feed("tail", on));
  // "tail" has no line break, so it is handed over here and not by feed().
  ASSERT_TRUE(r.finish(on));
  EXPECT_EQ(got, (std::vector<std::string>{"data: a", "data: b", "", "tail"}));

  lineReader small(8);
  auto tooLong = small.feed("0123456789\n", on);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "token too long");
  lineReader pieces(8);
  ASSERT_TRUE(pieces.feed("01234", on));
  // Five bytes are waiting and five more make ten, over the limit of eight. It fails although no
  // line break has come, so an endless line cannot grow the buffer.
  EXPECT_FALSE(pieces.feed("56789", on));  // the limit holds across pieces too
}

// The fuzz target's entry point, linked into this test as well. C linkage and this signature are
// what libFuzzer expects, so the definition and this line must stay alike.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Runs the fuzz target over prefixes of a realistic stream: a comment line, CRLF and LF endings,
// both kinds of reasoning, the end mark, a long line and an unclosed tag. Nothing is asserted
// here, so a failure has to come from the target itself.
TEST(AiLineReader, TheFuzzChecksHoldOnAProviderStreamCutEveryWay) {
  std::string stream =
      ": OPENROUTER PROCESSING\r\n\r\ndata: "
      "{\"choices\":[{\"delta\":{\"content\":\"<think>a</think>b\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\n\ndata: [DONE]\n\n" +
      std::string(300, 'x') + "\n<think>open";
  for (int step = 0; step < 64; ++step) {
    std::string input = static_cast<char>(step) + stream;
    // Byte 0 is the step value, so a cut of 2 is the shortest input that holds any of the stream.
    // Moving on by 7 bytes makes the cuts fall at varying places inside lines, tags and
    // characters.
    for (size_t cut = 2; cut <= input.size(); cut += 7) {
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), cut);
    }
  }
}
