/*
 * Turns a quick-command request into a record to store, stopping at the first broken rule.
 * quickCommandFromPayload checks the plain fields, then compares the names found by
 * parsePlaceholders with the declared variables in both directions.
 */
#include "api/quick/templates.h"

#include <algorithm>

#include "base/strings.h"

namespace hostdeck::api {

void quickCommandPayload::readJSON(JsonReader& r) {
  r.field("name", name)
      .field("command", command)
      .field("variables", variables)
      .field("scope", scope)
      .field("terminal_enabled", terminal_enabled)
      .field("online_enabled", online_enabled)
      .field("sort_order", sort_order);
}

Result<std::vector<std::string>> parsePlaceholders(std::string_view command) {
  // A placeholder is "{{", then text without braces, then "}}". Every "{{" must open one.
  size_t opens = 0;
  // Counts "{{" without overlap, to be compared with the matches found below. "{{{a}}" counts 1
  // and, after the scan moves on one character, matches once as "a"; "{{{{a}}" counts 2 but
  // matches once, so it is refused.
  for (size_t at = command.find("{{"); at != std::string_view::npos; at = command.find("{{", at + 2)) ++opens;
  std::vector<std::string> names;
  size_t found = 0;
  bool emptyName = false;
  for (size_t i = 0; i + 1 < command.size();) {
    if (command[i] != '{' || command[i + 1] != '{') {
      ++i;
      continue;
    }
    // The match that starts here: no brace until "}}" (a regex scan would move on by one character).
    size_t j = i + 2;
    while (j < command.size() && command[j] != '{' && command[j] != '}') ++j;
    if (j + 1 < command.size() && command[j] == '}' && command[j + 1] == '}') {
      ++found;
      std::string name(trimSpace(command.substr(i + 2, j - i - 2)));
      // Only noted here, so an unclosed placeholder is reported first: "{{}} {{a" gives that
      // error.
      if (name.empty()) emptyName = true;
      // Names are compared after trimming, so "{{a}} {{ a }}" yields one name.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      i = j + 2;
    } else {
      ++i;
    }
  }
  if (found != opens) return Error("存在未闭合的 {{ 占位符");
  if (emptyName) return Error("变量名不能为空");
  return names;
}

Result<store::QuickCommand> quickCommandFromPayload(const quickCommandPayload& p) {
  store::QuickCommand c;
  c.Name = std::string(trimSpace(p.name));
  if (c.Name.empty()) return Error("名称不能为空");
  if (trimSpace(p.command).empty()) return Error("命令不能为空");
  c.Command = p.command;
  if (p.scope != "all" && p.scope != "admin") return Error("scope 只能是 all 或 admin");
  c.Scope = p.scope;
  c.TerminalEnabled = p.terminal_enabled.value_or(true);
  c.OnlineEnabled = p.online_enabled.value_or(true);
  if (!c.TerminalEnabled && !c.OnlineEnabled) return Error("至少勾选一种执行方式");
  auto placeholders = parsePlaceholders(p.command);
  if (!placeholders) return placeholders.error();
  std::vector<std::string> declared;
  for (const auto& v : p.variables) {
    std::string name(trimSpace(v.Name));
    if (name.empty()) return Error("变量名不能为空");
    if (std::find(declared.begin(), declared.end(), name) != declared.end())
      return Error("变量名重复: " + name);
    declared.push_back(name);
  }
  for (const auto& name : *placeholders) {
    if (std::find(declared.begin(), declared.end(), name) == declared.end())
      return Error("变量 " + name + " 缺少定义");
  }
  for (const auto& v : p.variables) {
    // Compares the name untrimmed: a variable sent as " a " passes the checks above as "a" but is
    // refused here, so stored names match their placeholders exactly.
    if (std::find(placeholders->begin(), placeholders->end(), v.Name) == placeholders->end())
      return Error("变量 " + v.Name + " 未在命令中使用");
  }
  c.Variables = p.variables;
  c.SortOrder = p.sort_order;
  return c;
}

}  // namespace hostdeck::api
