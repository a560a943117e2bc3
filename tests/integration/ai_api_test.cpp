// AI providers, settings and saved conversations through the API, with a scripted provider for the model
// test.
#include <gtest/gtest.h>

#include "integration/app_fixture.h"
#include "support/ai_provider.h"

using namespace hostdeck;
namespace provider = hostdeck::test::provider;

namespace {

class AiApiTest : public apptest::AppFixture {
 protected:
  void SetUp() override { start(true); }
  // POSTs a provider and answers its JSON.
  Json addProvider(const std::string& name, const std::string& url, const std::string& models,
                   const std::string& key = "sk-stored") {
    auto r = req("POST", "/api/ai/providers",
                 R"({"name":")" + name + R"(","base_url":")" + url + R"(","api_key":")" + key +
                     R"(","models":)" + models + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
};

}  // namespace

TEST_F(AiApiTest, ProvidersKeepTheirKeysSecretAndReplaceTheirModels) {
  EXPECT_EQ(json(req("GET", "/api/ai/providers"))["providers"], nullptr);
  auto p =
      addProvider("one", "http://p1/v1", R"([{"name":"m-a","temperature":0.3},{"name":"m-b","top_p":0.8}])");
  int64_t id = p["id"];
  EXPECT_EQ(p["api_key"], "");
  ASSERT_EQ(p["models"].size(), 2u);
  EXPECT_EQ(p["models"][0]["temperature"], 0.3);
  EXPECT_EQ(p["models"][0]["top_p"], nullptr);
  // Stored encrypted, never in the clear.
  auto stored = boot_->Store->GetAIProvider(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->APIKeyEnc.find("sk-stored"), std::string::npos);
  EXPECT_EQ(*boot_->Crypto.Decrypt(stored->APIKeyEnc), "sk-stored");

  // An empty key on update keeps the stored one; the models are replaced and get new ids.
  auto r = req("PUT", "/api/ai/providers/" + std::to_string(id),
               R"({"name":"one","base_url":"http://p1/v2","api_key":"","models":[{"name":"m-c"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  stored = boot_->Store->GetAIProvider(id);
  EXPECT_EQ(*boot_->Crypto.Decrypt(stored->APIKeyEnc), "sk-stored");
  ASSERT_EQ(stored->Models.size(), 1u);
  EXPECT_GT(stored->Models[0].ID, p["models"][1]["id"].get<int64_t>());
  auto list = json(req("GET", "/api/ai/providers"))["providers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["api_key"], "");
  EXPECT_EQ(list[0]["base_url"], "http://p1/v2");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/ai/providers", R"({"name":" ","base_url":"http://x","models":[{"name":"m"}]})", 400,
       "name/base_url are required"},
      {"POST", "/api/ai/providers", R"({"name":"n","base_url":"http://x","models":[]})", 400,
       "至少需要一个模型"},
      {"POST", "/api/ai/providers", R"({"name":"n","base_url":"http://x","models":[{"name":"  "}]})", 400,
       "模型名不能为空"},
      {"POST", "/api/ai/providers", "{nope", 400, "invalid JSON"},
      {"PUT", "/api/ai/providers/999", R"({"name":"n","base_url":"http://x","models":[{"name":"m"}]})", 404,
       "provider not found"},
      {"DELETE", "/api/ai/providers/999", "", 404, "provider not found"},
      {"GET", "/api/ai/providers/abc", "", 400, "invalid id"},
      {"PATCH", "/api/ai/providers", "", 405, "method not allowed"},
      {"GET", "/api/ai/models/5/foo", "", 405, "method not allowed"},
      {"GET", "/api/ai/models/x/test", "", 400, "invalid id"},
      {"GET", "/api/ai/models/99999/test", "", 404, "model not found"},
  };
  for (const auto& c : cases) {
    auto a = req(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(json(a)["error"], c.error) << c.method << " " << c.path;
  }

  // Guests see names only; deleting a provider takes its models.
  auto guest = json(req("GET", "/api/guest/providers"));
  EXPECT_EQ(
      guest["providers"][0],
      Json({{"id", id}, {"name", "one"}, {"models", {{{"id", stored->Models[0].ID}, {"name", "m-c"}}}}}));
  ASSERT_EQ(req("DELETE", "/api/ai/providers/" + std::to_string(id)).status, 200);
  EXPECT_TRUE(boot_->Store->ListAIModels()->empty());
  EXPECT_EQ(json(req("GET", "/api/guest/providers"))["providers"], Json::array());
}

TEST_F(AiApiTest, TheDefaultModelAndItsFallbacks) {
  auto& app = *running_->app;
  auto none = app.modelConfig(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未配置 AI 模型，请先到 AI 设置添加");
  // The first provider has no models: the second's first model is used.
  ASSERT_TRUE(boot_->Store->CreateAIProvider(store::AIProvider{0, "empty", "http://e", "", {}, ""}));
  auto second = addProvider("second", "http://s/v1", R"([{"name":"s-1","temperature":0.5},{"name":"s-2"}])");
  auto cfg = app.modelConfig(0);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Model, "s-1");
  EXPECT_EQ(cfg->BaseURL, "http://s/v1");
  EXPECT_EQ(cfg->APIKey, "sk-stored");
  EXPECT_EQ(cfg->Temperature, 0.5);
  EXPECT_EQ(cfg->Timeout, std::chrono::seconds(120));
  // A default that resolves wins; one that does not falls back silently.
  int64_t s2 = second["models"][1]["id"];
  ASSERT_TRUE(boot_->Store->SetSetting("ai_default_model_id", std::to_string(s2)));
  EXPECT_EQ(app.modelConfig(0)->Model, "s-2");
  ASSERT_TRUE(boot_->Store->SetSetting("ai_default_model_id", "424242"));
  EXPECT_EQ(app.modelConfig(0)->Model, "s-1");
  EXPECT_EQ(app.modelConfig(s2)->Model, "s-2");
  EXPECT_EQ(app.modelConfig(424242).error().message(), "model not found");
  // A key an older version stored in plain is used as it is.
  auto plain = boot_->Store->CreateAIProvider(store::AIProvider{0, "old", "http://o", "sk-plain", {{}}, ""});
  ASSERT_TRUE(plain);
  EXPECT_EQ(app.modelConfig(plain->Models[0].ID)->APIKey, "sk-plain");
}

TEST_F(AiApiTest, TheModelTestAsksTheProvider) {
  if (auto why = test::ScriptedHttpServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::ScriptedHttpServer fake;
  auto p = addProvider("fake", fake.url() + "/v1", R"([{"name":"tester"}])", "sk-model-test");
  std::string path = "/api/ai/models/" + std::to_string(p["models"][0]["id"].get<int64_t>()) + "/test";
  fake.setRoute("POST", "/v1/chat/completions", 200, provider::wholeAnswer("pong"));
  EXPECT_EQ(json(req("POST", path)), Json({{"ok", true}}));
  auto sent = fake.lastRequest("POST", "/v1/chat/completions");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("Authorization").value_or(""), "Bearer sk-model-test");
  auto body = *parseJSON(sent->body);
  EXPECT_EQ(body["messages"].back()["content"], "ping");
  fake.setRoute("POST", "/v1/chat/completions", 401, R"({"error":{"message":"bad key"}})");
  auto failed = json(req("POST", path));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], R"(AI API error 401: {"error":{"message":"bad key"}})");
}

TEST_F(AiApiTest, SettingsAreOneGroup) {
  EXPECT_EQ(json(req("GET", "/api/ai/settings")), Json({{"default_model_id", ""},
                                                        {"default_reasoning", "max"},
                                                        {"history_rounds", ""},
                                                        {"step_timeout", "600"},
                                                        {"max_concurrent", "8"},
                                                        {"max_steps", "0"},
                                                        {"run_timeout", "0"}}));
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"history_rounds":"0"})", "history_rounds must be 1-50"},
      {R"({"history_rounds":"51"})", "history_rounds must be 1-50"},
      {R"({"history_rounds":"x"})", "history_rounds must be 1-50"},
      {R"({"default_reasoning":"extreme"})", "invalid reasoning level"},
      {R"({"step_timeout":"29"})", "step_timeout must be 30-3600"},
      {R"({"max_concurrent":"21"})", "max_concurrent must be 1-20"},
      {R"({"history_rounds":"0","max_concurrent":"99"})", "history_rounds must be 1-50"},  // first bad one
  };
  for (const auto& c : bad) {
    auto r = req("PUT", "/api/ai/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.body;
  }
  ASSERT_EQ(req("PUT", "/api/ai/settings", R"({"history_rounds":"10","step_timeout":"60"})").status, 200);
  // A PUT replaces the whole group: what is left out is cleared.
  ASSERT_EQ(req("PUT", "/api/ai/settings", R"({"max_concurrent":"4"})").status, 200);
  auto s = json(req("GET", "/api/ai/settings"));
  EXPECT_EQ(s["max_concurrent"], "4");
  EXPECT_EQ(s["history_rounds"], "");
  EXPECT_EQ(s["step_timeout"], "600");
  EXPECT_EQ(**boot_->Store->GetSetting("ai_agent_step_timeout"), "");
}

TEST_F(AiApiTest, ConversationsAndTheirMessages) {
  EXPECT_EQ(json(req("GET", "/api/ai/sessions"))["sessions"], nullptr);
  auto a = json(req("POST", "/api/ai/sessions", R"({"title":""})"));
  auto again = json(req("POST", "/api/ai/sessions", "{}"));
  EXPECT_EQ(a["id"], again["id"]);  // a new chat without messages is reused
  EXPECT_EQ(a["title"], "新会话");
  EXPECT_EQ(a["message_count"], 0);
  EXPECT_FALSE(a.contains("preview"));
  std::string base = "/api/ai/sessions/" + std::to_string(a["id"].get<int64_t>());
  auto m1 = json(req("POST", base + "/messages", R"({"role":"user","content":"磁盘满了吗"})"));
  auto m2 = json(req("POST", base + "/messages", R"({"role":"ai","content":"根目录 30%\n详情如下"})"));
  ASSERT_TRUE(m1.contains("id") && m2.contains("id"));
  auto named = json(req("POST", "/api/ai/sessions", R"({"title":"部署"})"));
  EXPECT_NE(named["id"], a["id"]);

  auto sessions = json(req("GET", "/api/ai/sessions"))["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    if (s["id"] == a["id"]) {
      EXPECT_EQ(s["message_count"], 2);
      EXPECT_EQ(s["preview"], "根目录 30%\n详情如下");
    } else {
      EXPECT_FALSE(s.contains("preview"));
    }
  }
  ASSERT_EQ(req("PUT", base + "/messages/" + std::to_string(m2["id"].get<int64_t>()), R"({"content":"改过"})")
                .status,
            200);
  auto msgs = json(req("GET", base + "/messages"))["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["content"], "改过");
  EXPECT_EQ(msgs[1]["role"], "ai");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", base + "/messages", R"({"role":"assistant","content":"x"})", 400, "role must be user or ai"},
      {"POST", base + "/messages", "{bad", 400, "role must be user or ai"},
      {"POST", base + "/messages", R"({"role":"user","content":"  "})", 400, "content is required"},
      {"POST", "/api/ai/sessions/9999/messages", R"({"role":"user","content":"x"})", 404, "会话不存在"},
      {"PUT", base + "/messages/9999", R"({"content":"x"})", 404, "消息不存在"},
      {"PUT", base + "/messages/x", R"({"content":"x"})", 400, "invalid message id"},
      {"PUT", "/api/ai/sessions/9999", R"({"title":"t"})", 404, "会话不存在"},
      {"GET", "/api/ai/sessions/", "", 400, "invalid path"},
      {"GET", "/api/ai/sessions/abc", "", 400, "invalid session id"},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.method << " " << c.path;
  }

  ASSERT_EQ(req("PUT", base, R"({"title":""})").status, 200);
  ASSERT_EQ(req("DELETE", base).status, 200);
  EXPECT_TRUE(boot_->Store->ListChatMessages(a["id"].get<int64_t>())->empty());
  EXPECT_EQ(req("DELETE", base).status, 404);
}

TEST_F(AiApiTest, OlderSingleProviderSettingsBecomeAProviderOnce) {
  ASSERT_TRUE(boot_->Store->SetSetting("ai_base_url", "http://legacy/v1"));
  ASSERT_TRUE(boot_->Store->SetSetting("ai_api_key", "sk-legacy"));
  start(true);  // a new App converts them
  auto list = boot_->Store->ListAIProviders();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "默认供应商");
  EXPECT_EQ((*list)[0].Models.at(0).Name, "gpt-4o-mini");
  EXPECT_EQ(*boot_->Crypto.Decrypt((*list)[0].APIKeyEnc), "sk-legacy");
  start(true);  // and never again
  EXPECT_EQ(boot_->Store->ListAIProviders()->size(), 1u);
}
