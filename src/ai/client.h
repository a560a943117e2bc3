#pragma once
// The chat-completions client: the only code that talks to an AI provider. One POST per question to
// <base URL>/chat/completions, answered whole (Assist) or as a server-sent-event stream read as it arrives
// (AssistStream). Chat mode sends the operations-assistant prompt, the conversation and the question and
// returns text; agent mode sends the agent prompt, its three tools and the agent's messages and returns text
// plus the tool calls the model asked for. A client holds only its configuration; one is made per request.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace hostdeck::ai {

struct Config {
  std::string BaseURL;
  std::string APIKey;  // may be empty; sent only in the Authorization header
  std::string Model;
  std::chrono::nanoseconds Timeout{0};  // one whole exchange; below 1 ns means 60 s
  std::optional<double> Temperature, TopP;
};

struct ToolCall {
  std::string ID, Name, Arguments;  // Arguments: the raw JSON text of the arguments object
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct Message {
  std::string Role, Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct Request {
  std::string Prompt, SystemInfo;
  std::vector<Message> History;   // chat mode
  std::vector<Message> Messages;  // agent mode
  bool Agent = false;
  std::string ReasoningEffort;
  void readJSON(JsonReader& r);
};

struct Response {
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  OrderedJson toJSON() const;
};

struct StreamEvent {
  std::string Kind;  // "reasoning" or "content"
  std::string Text;
};
using StreamCallback = std::function<void(const StreamEvent&)>;

class AIClient {
 public:
  virtual ~AIClient() = default;
  virtual Result<Response> Assist(const Context& ctx, const Request& req) = 0;
  // Calls `onEvent` (when given) on the calling thread as pieces arrive; events delivered before a failure
  // stay delivered.
  virtual Result<Response> AssistStream(const Context& ctx, const Request& req,
                                        const StreamCallback& onEvent) = 0;
};

std::unique_ptr<AIClient> newClient(Config cfg);

// The pieces with rules of their own, exposed for tests and for the agent engine.
OrderedJson buildChatRequest(bool stream, const Request& req, const Config& cfg);
std::string chatURL(std::string_view baseURL);

// Separates "<think>" sections from streamed content: visible text goes out as "content" events, a think
// section as one "reasoning" event once it closes. A tag is recognised only whole inside one piece.
class thinkFilter {
 public:
  void feedContent(std::string_view piece, const StreamCallback& onEvent);
  // The end of the stream: a think section left open goes out as reasoning.
  void finish(const StreamCallback& onEvent);
  const std::string& visible() const { return visible_; }

 private:
  bool inside_ = false;
  std::string visible_, think_;
};

// (think text, rest): every "<think>…</think>" block removed from the rest, their insides joined.
std::pair<std::string, std::string> stripThink(std::string_view text);
std::string stripFences(std::string_view text);
std::string plainText(std::string_view text);

// At most `max` bytes of `s`, the cut moved back to the start of a UTF-8 character.
std::string_view cutUTF8(std::string_view s, size_t max);

}  // namespace hostdeck::ai
