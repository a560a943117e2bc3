// AI providers and their models, the AI settings, the model test, the guest provider list, and finding the
// model a request is for.
#include <algorithm>

#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

// Manages the AI providers and settings, and turns a model id into the configuration that the
// assistant, the agent and the model test use. API keys are encrypted before they reach the store
// and decrypted in modelConfig, the one place here that needs them in plain. Settings are stored
// as text, where an empty value means the default. Saving them also pushes the concurrency limit
// to the agent's manager.
struct ProviderPayload {
  std::string name, base_url, api_key;
  std::vector<store::AIModel> models;
  void readJSON(JsonReader& r) {
    r.field("name", name).field("base_url", base_url).field("api_key", api_key).field("models", models);
  }
};

// Returns the text for the 400 answer, or nothing when the payload is acceptable. The key is not
// checked because an update may leave it empty to keep the stored one.
std::optional<std::string> validateProvider(const ProviderPayload& p) {
  if (trimSpace(p.name).empty() || trimSpace(p.base_url).empty()) return "name/base_url are required";
  if (p.models.empty()) return "至少需要一个模型";
  for (const auto& m : p.models) {
    if (trimSpace(m.Name).empty()) return "模型名不能为空";
  }
  return std::nullopt;
}

// The numbers arrive as strings so that an empty one can mean "use the default"; emptyOrWithin
// checks the rest.
struct SettingsBody {
  std::string default_model_id, default_reasoning, history_rounds, step_timeout, max_concurrent;
  bool guest_access = false;
  void readJSON(JsonReader& r) {
    r.field("guest_access", guest_access)
        .field("default_model_id", default_model_id)
        .field("default_reasoning", default_reasoning)
        .field("history_rounds", history_rounds)
        .field("step_timeout", step_timeout)
        .field("max_concurrent", max_concurrent);
  }
};

// Empty, or a base-10 integer within [lo, hi].
bool emptyOrWithin(const std::string& v, int64_t lo, int64_t hi) {
  if (v.empty()) return true;
  auto n = parseInt64(v);
  // Both ends are allowed: for 1 to 50, "50" passes while "0", "51" and "ten" fail.
  return n && *n >= lo && *n <= hi;
}

}  // namespace

void App::handleAIProviders(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    auto list = store_.ListAIProviders();
    if (!list) return http::writeErr(w, 500, list.error().message());
    return http::writeJSON(w, 200, OrderedJson{{"providers", toJSONListOrNull(*list)}});
  }
  if (!http::allowMethods(req, w, {"POST"})) return;
  ProviderPayload p;
  if (!http::decodeBody(req, w, p)) return;
  if (auto why = validateProvider(p)) return http::writeErr(w, 400, *why);
  auto key = crypto_.Encrypt(p.api_key);
  if (!key) return http::writeErr(w, 500, key.error().message());
  auto created = store_.CreateAIProvider(store::AIProvider{0, p.name, p.base_url, *key, p.models, ""});
  if (!created) return http::writeErr(w, 500, created.error().message());
  http::writeJSON(w, 200, created->toJSON());
}

void App::handleAIProviderByID(http::Request& req, http::ResponseWriter& w) {
  auto pieces = http::pathPieces(req.path(), "/api/ai/providers/");
  // The emptiness test must come first, as a path without an id has no first piece to read.
  auto id = pieces.empty() ? std::nullopt : parseInt64(pieces[0]);
  if (!id) return http::writeErr(w, 400, "invalid id");
  if (req.method() == "DELETE") {
    if (!store_.DeleteAIProvider(*id)) return http::writeErr(w, 404, "provider not found");
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  ProviderPayload p;
  if (!http::decodeBody(req, w, p)) return;
  if (auto why = validateProvider(p)) return http::writeErr(w, 400, *why);
  std::string keyEnc;
  if (p.api_key.empty()) {
    // No new key keeps the stored one.
    auto old = store_.GetAIProvider(*id);
    if (!old) return http::writeErr(w, 404, "provider not found");
    // Already encrypted, so it is copied as it is; encrypting it again would leave modelConfig
    // with ciphertext after its single decryption.
    keyEnc = old->APIKeyEnc;
  } else {
    auto key = crypto_.Encrypt(p.api_key);
    if (!key) return http::writeErr(w, 404, "provider not found");
    keyEnc = *key;
  }
  if (!store_.UpdateAIProvider(*id, store::AIProvider{0, p.name, p.base_url, keyEnc, p.models, ""}))
    return http::writeErr(w, 404, "provider not found");
  http::writeOK(w);
}

void App::handleGuestProviders(http::Request& req, http::ResponseWriter& w) {
  // A guest whom the owner has not let use AI sees no providers, and why.
  if (!loggedIn(req) && !guestsMayUseAI()) {
    // Answered with 200 and a flag instead of an error, so the page can tell "not allowed" from
    // "none configured".
    return http::writeJSON(w, 200, OrderedJson{{"providers", OrderedJson::array()}, {"guest_access", false}});
  }
  auto list = store_.ListAIProviders();
  if (!list) return http::writeErr(w, 500, list.error().message());
  OrderedJson out = OrderedJson::array();
  for (const auto& p : *list) {
    OrderedJson models = OrderedJson::array();
    // Built field by field and not with toJSON, so that guests get the ids and names needed to
    // choose a model but neither the address nor the key.
    for (const auto& m : p.Models) models.push_back(OrderedJson{{"id", m.ID}, {"name", m.Name}});
    out.push_back(OrderedJson{{"id", p.ID}, {"name", p.Name}, {"models", std::move(models)}});
  }
  http::writeJSON(w, 200, OrderedJson{{"providers", std::move(out)}, {"guest_access", true}});
}

// Tries the requested model, then the default from the settings, then the first model of the first
// provider that has any. Only an id of 0 or less reaches the last two steps.
Result<ai::Config> App::modelConfig(int64_t modelID) {
  auto build = [this](const store::AIModel& m, const store::AIProvider& p) {
    ai::Config c;
    c.BaseURL = p.BaseURL;
    // A key that does not decrypt was written in plain by an older version and is used as it is.
    auto key = crypto_.Decrypt(p.APIKeyEnc);
    c.APIKey = key ? *key : p.APIKeyEnc;
    c.Model = m.Name;
    c.Temperature = m.Temperature;
    c.TopP = m.TopP;
    // A general limit; the model test replaces it with a shorter one in its own copy.
    c.Timeout = std::chrono::seconds(120);
    return c;
  };
  // An explicit id never falls back: a deleted model is an error, not a silent switch to another
  // one.
  if (modelID > 0) {
    auto m = store_.GetAIModel(modelID);
    if (!m) return Error("model not found");
    auto p = store_.GetAIProvider(m->ProviderID);
    if (!p) return p.error();
    return build(*m, *p);
  }
  // A default that is unset, unreadable or points to a deleted model is no error; the search goes
  // on below.
  if (auto v = store_.GetSetting("ai_default_model_id"); v && v->has_value()) {
    if (auto id = parseInt64(**v); id && *id > 0) {
      if (auto m = store_.GetAIModel(*id)) {
        if (auto p = store_.GetAIProvider(m->ProviderID)) return build(*m, *p);
      }
    }
  }
  if (auto list = store_.ListAIProviders()) {
    for (const auto& p : *list) {
      // Providers without models are passed over: if the first has none and the second has two,
      // the second's first model is used.
      if (!p.Models.empty()) return build(p.Models.front(), p);
    }
  }
  return Error("未配置 AI 模型，请先到 AI 设置添加");
}

std::unique_ptr<ai::AIClient> App::aiClient(ai::Config cfg) {
  // A factory given to App::New replaces the real client, which lets tests run without a network.
  return aiFactory_ ? aiFactory_(std::move(cfg)) : ai::newClient(std::move(cfg));
}

void App::handleAIModelTest(http::Request& req, http::ResponseWriter& w) {
  auto pieces = http::pathPieces(req.path(), "/api/ai/models/");
  auto id = pieces.empty() ? std::nullopt : parseInt64(pieces[0]);
  if (!id) return http::writeErr(w, 400, "invalid id");
  if (pieces.size() != 2 || pieces[1] != "test") return http::writeErr(w, 405, "method not allowed");
  // An id of 0 or less tests the default model, by the rule of modelConfig.
  auto cfg = modelConfig(*id);
  if (!cfg) return http::writeErr(w, 404, cfg.error().message());
  // Both this and the context's deadline are shortened, so a dead provider is reported after about
  // 15 seconds.
  cfg->Timeout = std::chrono::seconds(15);
  ai::Request ping;
  ping.Prompt = "ping";
  auto res = aiClient(*cfg)->Assist(Context::withTimeout(req.context(), std::chrono::seconds(15)), ping);
  // A model that does not answer is a valid result of the test, hence 200 with "ok" false; error
  // codes are kept for a bad path or an unknown model.
  if (!res) return http::writeJSON(w, 200, OrderedJson{{"ok", false}, {"error", res.error().message()}});
  http::writeJSON(w, 200, OrderedJson{{"ok", true}});
}

void App::handleAISettings(http::Request& req, http::ResponseWriter& w) {
  // A stored empty string counts as unset here, so the form shows the default in force.
  auto setting = [this](const char* key, const char* fallback) {
    auto v = store_.GetSetting(key);
    return v && v->has_value() && !(*v)->empty() ? **v : std::string(fallback);
  };
  if (req.method() == "GET") {
    return http::writeJSON(w, 200,
                           OrderedJson{{"default_model_id", setting("ai_default_model_id", "")},
                                       {"default_reasoning", setting("ai_default_reasoning", "max")},
                                       {"history_rounds", setting("ai_history_rounds", "")},
                                       {"step_timeout", setting("ai_agent_step_timeout", "600")},
                                       {"max_concurrent", setting("ai_agent_max_concurrent", "8")},
                                       {"max_steps", "0"},
                                       {"run_timeout", "0"},
                                       {"guest_access", guestsMayUseAI()}});
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  SettingsBody b;
  if (!http::decodeBody(req, w, b)) return;
  // All checks come before the first write, so a refused request changes no setting.
  static const std::vector<std::string> levels{"", "low", "medium", "high", "max"};
  if (std::find(levels.begin(), levels.end(), b.default_reasoning) == levels.end())
    return http::writeErr(w, 400, "invalid reasoning level");
  if (!emptyOrWithin(b.history_rounds, 1, 50)) return http::writeErr(w, 400, "history_rounds must be 1-50");
  if (!emptyOrWithin(b.step_timeout, 30, 3600)) return http::writeErr(w, 400, "step_timeout must be 30-3600");
  if (!emptyOrWithin(b.max_concurrent, 1, 20)) return http::writeErr(w, 400, "max_concurrent must be 1-20");
  // Empty values are written too, which is how a setting returns to its default: an empty
  // step_timeout reads back as 600 seconds.
  const std::pair<const char*, const std::string*> writes[] = {
      {"ai_default_model_id", &b.default_model_id},
      {"ai_default_reasoning", &b.default_reasoning},
      {"ai_history_rounds", &b.history_rounds},
      {"ai_agent_step_timeout", &b.step_timeout},
      {"ai_agent_max_concurrent", &b.max_concurrent}};
  for (const auto& [key, value] : writes) {
    if (!store_.SetSetting(key, *value)) return http::writeErr(w, 500, "save failed");
  }
  if (!store_.SetSetting("ai_guest_access", b.guest_access ? "1" : "0"))
    return http::writeErr(w, 500, "save failed");
  // The manager holds its limit and has to be told. The step timeout needs no such call, because
  // it is read anew for each run.
  applyAgentConcurrency();
  http::writeOK(w);
}

// Only a stored "1" grants access; a missing value or a failed read means no.
bool App::guestsMayUseAI() {
  auto v = store_.GetSetting("ai_guest_access");
  return v && v->has_value() && **v == "1";
}

void App::migrateAIProviders() {
  auto list = store_.ListAIProviders();
  // Any existing provider ends the migration, as does a failed listing, which must not be mistaken
  // for an empty one.
  if (!list || !list->empty()) return;
  auto setting = [this](const char* key) {
    auto v = store_.GetSetting(key);
    return v && v->has_value() ? **v : std::string();
  };
  std::string base = setting("ai_base_url");
  // Without a base address there is no old configuration to carry over.
  if (trimSpace(base).empty()) return;
  // The old key is encrypted on the way, so the new provider looks like one created through the
  // API.
  auto key = crypto_.Encrypt(setting("ai_api_key"));
  if (!key) return;
  std::string model = setting("ai_model");
  store::AIModel m;
  m.Name = trimSpace(model).empty() ? "gpt-4o-mini" : model;
  (void)store_.CreateAIProvider(store::AIProvider{0, "默认供应商", base, *key, {m}, ""});
}

}  // namespace hostdeck::api
