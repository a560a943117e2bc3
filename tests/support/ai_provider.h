#pragma once
// The pieces a chat-completions provider sends, for scripting the test HTTP server as one: whole answers and
// server-sent-event streams with their "data:" lines, comments, reasoning, tool calls split over chunks,
// usage and the final "[DONE]".
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peers.h"

namespace hostdeck::test::provider {

using nlohmann::json;

inline std::string sse(const json& chunk) {
  return "data: " + chunk.dump() + "\n\n";
}
inline std::string comment(const std::string& text) {
  return ": " + text + "\n\n";
}
inline std::string done() {
  return "data: [DONE]\n\n";
}

inline json choiceChunk(const json& delta, const std::string& finish = "") {
  json choice{{"index", 0}, {"delta", delta}};
  choice["finish_reason"] = finish.empty() ? json(nullptr) : json(finish);
  return json{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"choices", json::array({choice})}};
}
inline std::string content(const std::string& text) {
  return sse(choiceChunk({{"content", text}}));
}
inline std::string reasoning(const std::string& text) {
  return sse(choiceChunk({{"reasoning_content", text}}));
}
inline std::string finish(const std::string& reason) {
  return sse(choiceChunk(json::object(), reason));
}
// One fragment of a tool call; empty texts are left out, as providers do after the first fragment.
inline std::string toolDelta(int index, const std::string& id, const std::string& name,
                             const std::string& args) {
  json call{{"index", index}};
  if (!id.empty()) call["id"] = id, call["type"] = "function";
  json fn = json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = args;
  call["function"] = fn;
  return sse(choiceChunk({{"tool_calls", json::array({call})}}));
}
inline std::string usage() {
  return sse(json{{"id", "chatcmpl-1"},
                  {"choices", json::array()},
                  {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}});
}

inline std::string wholeAnswer(const std::string& text) {
  return json{{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"choices", json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}}
      .dump();
}

// A stream route from pieces sent one after another, each after `gapMs`.
inline std::vector<StreamChunk> pieces(const std::vector<std::string>& parts, int gapMs = 0) {
  std::vector<StreamChunk> out;
  for (const auto& p : parts) out.push_back({p, gapMs});
  return out;
}

}  // namespace hostdeck::test::provider
