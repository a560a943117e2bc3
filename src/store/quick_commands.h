#pragma once
// Quick commands: saved shell command templates with declared {{name}} variables, offered to every user
// (scope "all", guests included) or to logged-in users only ("admin").
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace hostdeck::store {

struct QuickCommandVariable {
  std::string Name, Default;

  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct QuickCommand {
  int64_t ID = 0;
  std::string Name;
  std::string Command;  // the template as sent
  std::vector<QuickCommandVariable> Variables;
  std::string Scope = "all";
  bool TerminalEnabled = true;
  bool OnlineEnabled = true;
  int64_t SortOrder = 0;
  std::string CreatedAt, UpdatedAt;

  OrderedJson toJSON() const;
};

// The variables column: the JSON text of the list; text that is empty or does not decode reads as none.
std::string encodeVariables(const std::vector<QuickCommandVariable>& vars);
std::vector<QuickCommandVariable> decodeVariables(const std::string& text);

}  // namespace hostdeck::store
