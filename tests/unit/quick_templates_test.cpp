// Quick-command templates: which placeholders a command has, and every rule a template must pass.
#include <gtest/gtest.h>

#include "api/quick/templates.h"

using namespace hostdeck;
using namespace hostdeck::api;

namespace {

quickCommandPayload payload(std::string command, std::vector<std::pair<std::string, std::string>> vars = {}) {
  quickCommandPayload p;
  p.name = "n";
  p.command = std::move(command);
  p.scope = "all";
  for (auto& [n, d] : vars) p.variables.push_back({n, d});
  return p;
}

}  // namespace

TEST(QuickTemplates, Placeholders) {
  struct Case {
    std::string command;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {"df -h {{ path }}", {"path"}, ""},
      {"echo {{a}} {{a}} {{b}}", {"a", "b"}, ""},
      {"ls {{dir}} && du -sh {{dir}}", {"dir"}, ""},
      {"echo {{a", {}, "存在未闭合的 {{ 占位符"},
      {"echo {{a}} {{", {}, "存在未闭合的 {{ 占位符"},
      {"echo {{a{b}}", {}, "存在未闭合的 {{ 占位符"},
      {"echo {{}}", {}, "变量名不能为空"},
      {"echo {{   }}", {}, "变量名不能为空"},
      {"echo {{{a}}", {"a"}, ""},  // the placeholder starts at the last "{{" before the name
      {"awk '{print $1}' }}", {}, ""},
      {"no placeholders", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = parsePlaceholders(c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.command << ": " << got.error().message();
      EXPECT_EQ(*got, c.names) << c.command;
    } else {
      ASSERT_FALSE(got) << c.command;
      EXPECT_EQ(got.error().message(), c.error) << c.command;
    }
  }
}

TEST(QuickTemplates, RulesInOrder) {
  auto refuse = [](quickCommandPayload p) {
    auto c = quickCommandFromPayload(p);
    return c ? std::string("accepted") : c.error().message();
  };
  auto p = payload("echo {{a}}", {{"a", "1"}});
  EXPECT_EQ(refuse(p), "accepted");

  auto noName = p;
  noName.name = "  ";
  EXPECT_EQ(refuse(noName), "名称不能为空");
  EXPECT_EQ(refuse(payload("   ")), "命令不能为空");
  auto upper = p;
  upper.scope = "ALL";
  EXPECT_EQ(refuse(upper), "scope 只能是 all 或 admin");
  auto noWay = p;
  noWay.terminal_enabled = false;
  noWay.online_enabled = false;
  EXPECT_EQ(refuse(noWay), "至少勾选一种执行方式");
  EXPECT_EQ(refuse(payload("echo {{a}}", {{" ", ""}})), "变量名不能为空");
  EXPECT_EQ(refuse(payload("echo {{a}}", {{"a", ""}, {" a", ""}})), "变量名重复: a");
  EXPECT_EQ(refuse(payload("echo {{a}}")), "变量 a 缺少定义");
  EXPECT_EQ(refuse(payload("echo {{a}}", {{"a", ""}, {"b", ""}})), "变量 b 未在命令中使用");
  // A declared name with white space around it matches the placeholder but not the "used" rule.
  EXPECT_EQ(refuse(payload("echo {{a}}", {{" a ", ""}})), "变量  a  未在命令中使用");

  // What is stored: the name trimmed, the command as sent, omitted switches on, one switch off kept.
  auto one = payload("  echo {{ a }}  ", {{"a", "x"}});
  one.name = "  disk  ";
  one.online_enabled = false;
  one.sort_order = 7;
  auto c = quickCommandFromPayload(one);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "disk");
  EXPECT_EQ(c->Command, "  echo {{ a }}  ");
  EXPECT_TRUE(c->TerminalEnabled);
  EXPECT_FALSE(c->OnlineEnabled);
  EXPECT_EQ(c->SortOrder, 7);
  ASSERT_EQ(c->Variables.size(), 1u);
  EXPECT_EQ(c->Variables[0].Default, "x");
}
