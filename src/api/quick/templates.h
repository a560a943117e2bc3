#pragma once
// Quick-command templates: the {{name}} placeholders of a command and the checks a template passes before it
// is stored (every placeholder declared, every declared variable used).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/quick_commands.h"

namespace hostdeck::api {

// The request record of create and update. An omitted switch counts as true.
struct quickCommandPayload {
  std::string name, command;
  std::vector<store::QuickCommandVariable> variables;
  std::string scope;
  std::optional<bool> terminal_enabled, online_enabled;
  int64_t sort_order = 0;

  void readJSON(JsonReader& r);
};

// The distinct placeholder names of a command in order of first appearance, or the refusal
// ("存在未闭合的 {{ 占位符", "变量名不能为空").
Result<std::vector<std::string>> parsePlaceholders(std::string_view command);

// The record to store, or the first rule the payload breaks (its message is the answer's).
Result<store::QuickCommand> quickCommandFromPayload(const quickCommandPayload& p);

}  // namespace hostdeck::api
