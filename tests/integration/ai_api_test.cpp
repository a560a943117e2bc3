// AI providers, settings and saved conversations through the API, with a scripted provider for the model
// test.
#include <gtest/gtest.h>

#include <unistd.h>

#include "integration/app_fixture.h"
#include "integration/ws_client.h"
#include "support/ai_provider.h"

using namespace hostdeck;
namespace provider = hostdeck::test::provider;
using namespace std::chrono_literals;

namespace {

// Each test starts with a fresh app in desktop mode. `boot_` gives direct access to the store and
// the encryption, to check what was saved or to plant data that the API would refuse.
class AiApiTest : public apptest::AppFixture {
 protected:
  void SetUp() override { start(true); }
  // POSTs a provider and answers its JSON.
  Json addProvider(const std::string& name, const std::string& url, const std::string& models,
                   const std::string& key = "sk-stored") {
    // The body is joined as text: `models` must be a JSON array already, and the other arguments
    // are not escaped, so they must not contain double quotes or backslashes.
    auto r = req("POST", "/api/ai/providers",
                 R"({"name":")" + name + R"(","base_url":")" + url + R"(","api_key":")" + key +
                     R"(","models":)" + models + "}");
    // EXPECT and not ASSERT, since ASSERT can only be used in functions that return nothing.
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
};

}  // namespace

TEST_F(AiApiTest, ProvidersKeepTheirKeysSecretAndReplaceTheirModels) {
  // With no provider the owner's list reads as null, while the guest list at the end of this test
  // is an empty array. A client has to handle both.
  EXPECT_EQ(json(req("GET", "/api/ai/providers"))["providers"], nullptr);
  auto p =
      addProvider("one", "http://p1/v1", R"([{"name":"m-a","temperature":0.3},{"name":"m-b","top_p":0.8}])");
  int64_t id = p["id"];
  // Answers carry the key field but leave it empty, even right after the key was sent.
  EXPECT_EQ(p["api_key"], "");
  ASSERT_EQ(p["models"].size(), 2u);
  EXPECT_EQ(p["models"][0]["temperature"], 0.3);
  // A parameter that was not given stays null, which keeps "not set" apart from a real 0.
  EXPECT_EQ(p["models"][0]["top_p"], nullptr);
  // Stored encrypted, never in the clear.
  auto stored = boot_->Store->GetAIProvider(id);
  ASSERT_TRUE(stored);
  // Two checks are needed: the first shows that the key is not readable in the stored text, the
  // second that it can still be recovered.
  EXPECT_EQ(stored->APIKeyEnc.find("sk-stored"), std::string::npos);
  EXPECT_EQ(*boot_->Crypto.Decrypt(stored->APIKeyEnc), "sk-stored");

  // An empty key on update keeps the stored one; the models are replaced and get new ids.
  auto r = req("PUT", "/api/ai/providers/" + std::to_string(id),
               R"({"name":"one","base_url":"http://p1/v2","api_key":"","models":[{"name":"m-c"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  stored = boot_->Store->GetAIProvider(id);
  EXPECT_EQ(*boot_->Crypto.Decrypt(stored->APIKeyEnc), "sk-stored");
  ASSERT_EQ(stored->Models.size(), 1u);
  // The new id is above the highest old one, that of m-b, so replacing the models does not hand an
  // old id to a different model.
  EXPECT_GT(stored->Models[0].ID, p["models"][1]["id"].get<int64_t>());
  auto list = json(req("GET", "/api/ai/providers"))["providers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["api_key"], "");
  EXPECT_EQ(list[0]["base_url"], "http://p1/v2");

  // Names of spaces only count as empty. The PUT to 999 has a valid body, so it gets past the
  // checks of the fields and fails on the lookup.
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
  // Comparing the whole object makes the test fail if any further field, such as the base URL,
  // shows up for guests.
  EXPECT_EQ(
      guest["providers"][0],
      Json({{"id", id}, {"name", "one"}, {"models", {{{"id", stored->Models[0].ID}, {"name", "m-c"}}}}}));
  ASSERT_EQ(req("DELETE", "/api/ai/providers/" + std::to_string(id)).status, 200);
  // Asks the store for the models of all providers, so one left behind by the deletion would be
  // seen here.
  EXPECT_TRUE(boot_->Store->ListAIModels()->empty());
  EXPECT_EQ(json(req("GET", "/api/guest/providers"))["providers"], Json::array());
}

// Calls modelConfig directly. An id of 0 means the default model, any other id names one model.
// The provider without models is written through the store because the API refuses an empty list.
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
  // The configuration holds the decrypted key, ready to be sent to the provider.
  EXPECT_EQ(cfg->APIKey, "sk-stored");
  EXPECT_EQ(cfg->Temperature, 0.5);
  EXPECT_EQ(cfg->Timeout, std::chrono::seconds(120));
  // A default that resolves wins; one that does not falls back silently.
  int64_t s2 = second["models"][1]["id"];
  // The setting is the model's id as decimal text. s-2 is chosen because the fallback would give
  // s-1, so the two outcomes can be told apart.
  ASSERT_TRUE(boot_->Store->SetSetting("ai_default_model_id", std::to_string(s2)));
  EXPECT_EQ(app.modelConfig(0)->Model, "s-2");
  ASSERT_TRUE(boot_->Store->SetSetting("ai_default_model_id", "424242"));
  EXPECT_EQ(app.modelConfig(0)->Model, "s-1");
  // The default still points to 424242 here, which shows that an explicit id does not depend on
  // it.
  EXPECT_EQ(app.modelConfig(s2)->Model, "s-2");
  // An unknown id is forgiven as the default but is an error when asked for directly: the caller
  // named a model and must not silently get another.
  EXPECT_EQ(app.modelConfig(424242).error().message(), "model not found");
  // A key an older version stored in plain is used as it is.
  auto plain = boot_->Store->CreateAIProvider(store::AIProvider{0, "old", "http://o", "sk-plain", {{}}, ""});
  ASSERT_TRUE(plain);
  // The model was created with empty fields, as only its id is needed to reach the provider's key.
  EXPECT_EQ(app.modelConfig(plain->Models[0].ID)->APIKey, "sk-plain");
}

TEST_F(AiApiTest, TheModelTestAsksTheProvider) {
  if (auto why = test::ScriptedHttpServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  // Local to this test, so its routes and recorded requests start empty.
  test::ScriptedHttpServer fake;
  auto p = addProvider("fake", fake.url() + "/v1", R"([{"name":"tester"}])", "sk-model-test");
  std::string path = "/api/ai/models/" + std::to_string(p["models"][0]["id"].get<int64_t>()) + "/test";
  fake.setRoute("POST", "/v1/chat/completions", 200, provider::wholeAnswer("pong"));
  // Success is exactly this object, with no error field beside it.
  EXPECT_EQ(json(req("POST", path)), Json({{"ok", true}}));
  auto sent = fake.lastRequest("POST", "/v1/chat/completions");
  ASSERT_TRUE(sent);
  // The key was stored encrypted by addProvider; here it is seen decrypted in the request that
  // really went out.
  EXPECT_EQ(sent->header("Authorization").value_or(""), "Bearer sk-model-test");
  auto body = *parseJSON(sent->body);
  EXPECT_EQ(body["messages"].back()["content"], "ping");
  fake.setRoute("POST", "/v1/chat/completions", 401, R"({"error":{"message":"bad key"}})");
  auto failed = json(req("POST", path));
  EXPECT_EQ(failed["ok"], false);
  // The provider's status and its raw body are passed on, so the owner can read the actual reason.
  EXPECT_EQ(failed["error"], R"(AI API error 401: {"error":{"message":"bad key"}})");
}

// Nothing has been saved yet, so the first answer shows the defaults. The limits are strings even
// though they hold numbers; only guest_access is a boolean. An empty string means that no value is
// set and that there is no default to show.
TEST_F(AiApiTest, SettingsAreOneGroup) {
  EXPECT_EQ(json(req("GET", "/api/ai/settings")), Json({{"default_model_id", ""},
                                                        {"default_reasoning", "max"},
                                                        {"history_rounds", ""},
                                                        {"step_timeout", "600"},
                                                        {"max_concurrent", "8"},
                                                        {"max_steps", "0"},
                                                        {"run_timeout", "0"},
                                                        {"guest_access", false}}));
  // The values lie just outside the limits: 0 and 51 for 1-50, 29 for a minimum of 30, 21 for a
  // maximum of 20. Text that is not a number gets the same message as a number out of range.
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
  // Both values differ from what an empty setting reads as, so the next PUT is seen to clear them.
  ASSERT_EQ(req("PUT", "/api/ai/settings", R"({"history_rounds":"10","step_timeout":"60"})").status, 200);
  // A PUT replaces the whole group: what is left out is cleared.
  ASSERT_EQ(req("PUT", "/api/ai/settings", R"({"max_concurrent":"4"})").status, 200);
  auto s = json(req("GET", "/api/ai/settings"));
  EXPECT_EQ(s["max_concurrent"], "4");
  EXPECT_EQ(s["history_rounds"], "");
  // A cleared setting reads as its default, 600, while history_rounds has no default and reads as
  // empty.
  EXPECT_EQ(s["step_timeout"], "600");
  // The first star opens the result, the second the optional value: the cleared setting is stored
  // as empty text and is not absent. The default is filled in on reading.
  EXPECT_EQ(**boot_->Store->GetSetting("ai_agent_step_timeout"), "");
}

TEST_F(AiApiTest, GuestsSpendTheOwnersProvidersOnlyWhenAllowed) {
  // Added before the restart and kept by it: the guest list at the end of the test counts this
  // provider.
  addProvider("owner's", "http://127.0.0.1:9/v1", R"([{"name":"m"}])");
  start(false);  // -serve: guests are people without the web password
  // A guest session needs no owner account; at this point nobody has set the web password.
  auto guest = req("POST", "/api/guest/session", R"({"host":"h.example","username":"u","password":"p"})");
  ASSERT_EQ(guest.status, 200) << guest.body;
  const test::Headers asGuest{{"X-Guest-Token", json(guest)["token"].get<std::string>()}};
  // Guest requests bypass `req`, which carries the owner's cookie once that is kept below. They
  // must be judged by the guest token alone.
  auto ask = [&](const std::string& path, const std::string& body) {
    return test::httpRequest("127.0.0.1", port_, "POST", path, body, asGuest);
  };
  // Every way for a guest to make the server ask a model: a whole answer, a streamed one and an
  // agent run. All three must refuse with the same message.
  const std::vector<std::pair<std::string, std::string>> uses = {
      {"/api/ai/assist", R"({"prompt":"hi"})"},
      {"/api/ai/assist/stream", R"({"prompt":"hi"})"},
      {"/api/ai/agent/run", R"({"prompt":"hi"})"},
  };
  for (const auto& [path, body] : uses) {
    auto r = ask(path, body);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(json(r)["error"], "游客不能使用 AI 服务：管理员未在 AI 设置中允许游客使用") << path;
  }
  auto names = json(test::httpRequest("127.0.0.1", port_, "GET", "/api/guest/providers", "", asGuest));
  // The names are withheld as well while use is not allowed, and guest_access tells the page why
  // the list is empty.
  EXPECT_EQ(names["providers"], Json::array());
  EXPECT_EQ(names["guest_access"], false);

  // The owner allows it: the guest's questions reach the provider (here one that does not answer).
  auto setup = req("POST", "/api/setup", setupJSON("owner"));
  ASSERT_EQ(setup.status, 200);
  // From here on `req` acts as the logged-in owner, which the change of settings below needs.
  keepCookie(setup);
  ASSERT_EQ(req("PUT", "/api/ai/settings", R"({"guest_access":true})").status, 200);
  EXPECT_EQ(json(req("GET", "/api/ai/settings"))["guest_access"], true);
  auto r = ask("/api/ai/assist", R"({"prompt":"hi"})");
  // The provider cannot be reached, so the request still fails. The test only requires that the
  // failure is not one of permission or login.
  EXPECT_NE(r.status, 403) << r.body;
  EXPECT_NE(r.status, 401) << r.body;
  // The token issued before the change works without a new session, so the setting is looked up at
  // the time of the request.
  names = json(test::httpRequest("127.0.0.1", port_, "GET", "/api/guest/providers", "", asGuest));
  EXPECT_EQ(names["providers"].size(), 1u);
}

TEST_F(AiApiTest, ConversationsAndTheirMessages) {
  EXPECT_EQ(json(req("GET", "/api/ai/sessions"))["sessions"], nullptr);
  auto a = json(req("POST", "/api/ai/sessions", R"({"title":""})"));
  auto again = json(req("POST", "/api/ai/sessions", "{}"));
  // An empty title and a missing one are treated alike; both calls end at the same chat with the
  // standard title.
  EXPECT_EQ(a["id"], again["id"]);  // a new chat without messages is reused
  EXPECT_EQ(a["title"], "新会话");
  EXPECT_EQ(a["message_count"], 0);
  // The preview is left out altogether, not sent empty, while a chat has no messages.
  EXPECT_FALSE(a.contains("preview"));
  std::string base = "/api/ai/sessions/" + std::to_string(a["id"].get<int64_t>());
  auto m1 = json(req("POST", base + "/messages", R"({"role":"user","content":"磁盘满了吗"})"));
  auto m2 = json(req("POST", base + "/messages", R"({"role":"ai","content":"根目录 30%\n详情如下"})"));
  ASSERT_TRUE(m1.contains("id") && m2.contains("id"));
  // Created after the first chat got its messages, so that one no longer qualifies for reuse and a
  // second row must appear.
  auto named = json(req("POST", "/api/ai/sessions", R"({"title":"部署"})"));
  EXPECT_NE(named["id"], a["id"]);

  auto sessions = json(req("GET", "/api/ai/sessions"))["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  // The chats are told apart by id because the test makes no claim about the order of the list.
  for (const auto& s : sessions) {
    if (s["id"] == a["id"]) {
      EXPECT_EQ(s["message_count"], 2);
      // The preview is the text of the latest message, line break included.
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
  // The edit changes the content only: the message keeps its place after the question and its
  // role.
  EXPECT_EQ(msgs[1]["content"], "改过");
  EXPECT_EQ(msgs[1]["role"], "ai");

  // The stored role is "ai", so the provider's word "assistant" is refused. A broken body has no
  // role, and the role is checked before the content, hence the message in the second row.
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

  // An empty title is accepted when renaming.
  ASSERT_EQ(req("PUT", base, R"({"title":""})").status, 200);
  ASSERT_EQ(req("DELETE", base).status, 200);
  // Deleting a chat takes its messages along. The store is asked directly, as the chat can no
  // longer be reached through the API.
  EXPECT_TRUE(boot_->Store->ListChatMessages(a["id"].get<int64_t>())->empty());
  EXPECT_EQ(req("DELETE", base).status, 404);
}

TEST_F(AiApiTest, OlderSingleProviderSettingsBecomeAProviderOnce) {
  // Written after SetUp has started the app, so the conversion can happen only at the next start.
  ASSERT_TRUE(boot_->Store->SetSetting("ai_base_url", "http://legacy/v1"));
  ASSERT_TRUE(boot_->Store->SetSetting("ai_api_key", "sk-legacy"));
  start(true);  // a new App converts them
  auto list = boot_->Store->ListAIProviders();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "默认供应商");
  // The old settings name no model here, so the conversion supplies this one. `at` throws if the
  // list is empty, where plain indexing would be undefined.
  EXPECT_EQ((*list)[0].Models.at(0).Name, "gpt-4o-mini");
  // The key was planted in plain text and is stored encrypted by the conversion.
  EXPECT_EQ(*boot_->Crypto.Decrypt((*list)[0].APIKeyEnc), "sk-legacy");
  start(true);  // and never again
  // A second start finds the same single provider and does not add a copy.
  EXPECT_EQ(boot_->Store->ListAIProviders()->size(), 1u);
}

TEST_F(AiApiTest, QuestionsAnsweredWholeAndAsAnEventStream) {
  if (auto why = test::ScriptedHttpServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  // Nothing configured: both refuse before asking anyone, and the stream writes no event.
  for (const char* path : {"/api/ai/assist", "/api/ai/assist/stream"}) {
    auto r = req("POST", path, R"({"prompt":"hi"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(json(r)["error"], "未配置 AI 模型，请先到 AI 设置添加") << path;
  }
  test::ScriptedHttpServer fake;
  addProvider("fake", fake.url() + "/v1", R"([{"name":"m"}])");
  const std::string api = "/v1/chat/completions";
  // The answer is wrapped in a code fence and the reply below is the bare command: the fence is
  // removed, as the text is meant to be run.
  fake.setRoute("POST", api, 200, provider::wholeAnswer("```\nfree -h\n```"));
  // One space is a valid question here, although the agent refuses a prompt of spaces only. The
  // history uses the saved role "ai" to show how it is translated for the provider.
  auto r =
      req("POST", "/api/ai/assist",
          R"({"prompt":" ","history":[{"role":"user","content":"内存?"},{"role":"ai","content":"看看"}],)"
          R"("reasoning_effort":"low"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r), Json({{"content", "free -h"}}));
  auto sent = *parseJSON(fake.lastRequest("POST", api)->body);
  EXPECT_EQ(sent["messages"].size(), 4u);          // system, two history entries, the question of one space
  EXPECT_EQ(sent["messages"][2]["role"], "user");  // "ai" is not a provider role
  EXPECT_EQ(sent["messages"][3]["content"], " ");
  EXPECT_EQ(sent["reasoning_effort"], "low");
  // No server was named, so the system prompt ends at this label with nothing behind it.
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().ends_with("服务器信息："));
  for (const char* body : {R"({"prompt":""})", "{oops"}) {
    auto bad = req("POST", "/api/ai/assist", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json(bad)["error"], "prompt is required");
  }
  fake.setRoute("POST", api, 500, "<html>down</html>");
  r = req("POST", "/api/ai/assist", R"({"prompt":"x"})");
  // A failing provider gives 502, which sets it apart from the 400 for a wrong request.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json(r)["error"], "AI 调用失败: AI API error 500: <html>down</html>");

  // Streamed: reasoning and content as they come, then "done" with the final text.
  fake.setStreamingRoute(
      "POST", api, 200,
      provider::pieces({provider::reasoning("想"), provider::content("<think>再想</think>答"),
                        provider::content("案"), provider::finish("stop"), provider::done()}));
  // Five events come from five pieces, but not one for one. 想 is reasoning; the second piece
  // splits at its think tags into the reasoning 再想 and the content 答; 案 is content. The last two
  // pieces only end the stream, and "done" repeats the content joined, 答案, without any reasoning.
  r = req("POST", "/api/ai/assist/stream", R"({"prompt":"x"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/event-stream");
  // Tells a proxy such as nginx not to buffer the answer; otherwise the events could be held back
  // and arrive all at once.
  EXPECT_EQ(r.header("X-Accel-Buffering").value_or(""), "no");
  auto ev = apptest::parseEvents(r.body);
  ASSERT_EQ(ev.size(), 5u) << r.body;
  EXPECT_EQ(ev[0], (std::pair<std::string, Json>{"reasoning", {{"text", "想"}}}));
  EXPECT_EQ(ev[1], (std::pair<std::string, Json>{"reasoning", {{"text", "再想"}}}));
  EXPECT_EQ(ev[2], (std::pair<std::string, Json>{"content", {{"text", "答"}}}));
  EXPECT_EQ(ev[4], (std::pair<std::string, Json>{"done", {{"content", "答案"}}}));
  // Only reasoning: a "done" with empty content.
  fake.setStreamingRoute("POST", api, 200, provider::pieces({provider::reasoning("只想"), provider::done()}));
  ev = apptest::parseEvents(req("POST", "/api/ai/assist/stream", R"({"prompt":"x"})").body);
  ASSERT_EQ(ev.size(), 2u);
  // The reasoning does not stand in for the missing answer; the client gets an explicit empty text
  // and still sees a regular end.
  EXPECT_EQ(ev[1], (std::pair<std::string, Json>{"done", {{"content", ""}}}));
  // A refusal by the provider is one "error" event.
  fake.setRoute("POST", api, 401, R"({"error":{"message":"invalid key"}})");
  ev = apptest::parseEvents(req("POST", "/api/ai/assist/stream", R"({"prompt":"x"})").body);
  // No "done" follows the error, so a client must treat either of the two as the end.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "error");
  EXPECT_EQ(ev[0].second["message"], R"(AI API error 401: {"error":{"message":"invalid key"}})");
}

TEST_F(AiApiTest, OneCommandOverTheWebSocketAndTheServerProbe) {
  if (auto why = test::SshServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshServer ssh;
  int64_t id = addPasswordServer(ssh, "rig");
  // Opens a connection for a single command and collects replies until no more come. The check for
  // a closed connection tells a proper end by the server from a mere wait that ran out.
  auto exec = [&](const std::string& message) {
    apptest::WsClient c;
    // connect answers with something only when it fails, so false means connected.
    EXPECT_FALSE(c.connect(port_, "/ws/ai/exec"));
    c.text(message);
    std::vector<Json> replies;
    while (auto m = c.nextText(30s)) replies.push_back(parseJSON(*m).value_or(Json()));
    EXPECT_TRUE(c.isClosed());
    return replies;
  };
  auto ok = exec(R"({"server_id":)" + std::to_string(id) + R"(,"command":"echo hello; echo err >&2"})");
  ASSERT_EQ(ok.size(), 2u);
  // Standard output and standard error come as one text, and the last line end is removed:
  // "hello\n" and "err\n" become "hello\nerr".
  EXPECT_EQ(ok[0]["output"], "hello\nerr");
  EXPECT_EQ(ok[1], Json({{"done", true}}));
  auto failed = exec(R"({"server_id":)" + std::to_string(id) + R"(,"command":"ls /nonexistent-dir"})");
  ASSERT_EQ(failed.size(), 1u);  // no "done" after a failure
  // What the command printed is kept beside the error, because it holds the real reason.
  EXPECT_NE(failed[0]["output"].get<std::string>().find("No such file"), std::string::npos);
  EXPECT_FALSE(failed[0].value("error", "").empty());
  // Refused requests give one reply with only an error and then the connection ends, just as after
  // a failed command.
  EXPECT_EQ(exec("not json"), std::vector<Json>{Json({{"error", "invalid request"}})});
  EXPECT_EQ(exec(R"({"server_id":424242,"command":"true"})"),
            std::vector<Json>{Json({{"error", "not found"}})});

  // The probe: three answers from a real server, three empty places from one that is not there.
  auto& app = *running_->app;
  auto info = app.collectSystemInfo(Context::withTimeout(Context::background(), 30s), *app.credentialFor(id));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // stops after "Linux " because the rest depends on the host's kernel.
  EXPECT_EQ(info.rfind(std::string("主机名: ") + host + " | 系统: Linux ", 0), 0u) << info;
  EXPECT_TRUE(info.ends_with(" | 用户: " + ssh.user())) << info;
  // Nothing is expected to listen on this local port, so the connection fails without leaving the
  // machine.
  ssh::Credential gone{"127.0.0.1", 9, "nobody", "x"};
  // The probe reports no error: the labels stay and their values are empty, so the text keeps its
  // form for whoever uses it.
  EXPECT_EQ(app.collectSystemInfo(Context::withTimeout(Context::background(), 30s), gone),
            "主机名:  | 系统:  | 用户: ");
}
