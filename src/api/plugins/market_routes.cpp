// The plugin market and publication: browsing the market's index with the local install state, installing
// or updating a plugin from it, and submitting a local plugin for review with its receipt kept in the
// settings (the status token encrypted).
#include <openssl/evp.h>

#include "api/app.h"
#include "api/plugins/market_client.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/respond.h"
#include "plugins/market.h"

namespace hostdeck::api {

namespace {

// Body limit in bytes for the install and publish requests, which carry just a few short fields.
constexpr size_t kMaxSmallBody = 4096;

struct installPayload {
  std::string market_id, version;
  void readJSON(JsonReader& r) { r.field("market_id", market_id).field("version", version); }
};

struct publishPayload {
  std::string plugin_id, market_id, version;
  bool confirmed = false;
  void readJSON(JsonReader& r) {
    r.field("plugin_id", plugin_id)
        .field("market_id", market_id)
        .field("version", version)
        .field("confirmed", confirmed);
  }
};

// Read from the review service's answers and from the stored receipt, and written to both the
// receipt and the page, so a renamed field changes all of these at once.
struct publicationView {
  std::string submission_id, market_id, version, status, message;
  void readJSON(JsonReader& r) {
    r.field("submission_id", submission_id)
        .field("market_id", market_id)
        .field("version", version)
        .field("status", status)
        .field("message", message);
  }
  // Leaves out submission_id and message when they are empty; the other three fields are written
  // even when empty.
  OrderedJson toJSON() const {
    OrderedJson j = OrderedJson::object();
    if (!submission_id.empty()) j["submission_id"] = submission_id;
    j["market_id"] = market_id;
    j["version"] = version;
    j["status"] = status;
    if (!message.empty()) j["message"] = message;
    return j;
  }
};

// The receipt of a plugin's submission, as the settings keep it.
struct publicationRecord {
  // The part shown to the page; the fields below stay on the server side of the API.
  publicationView view;
  // In memory the token is plain: readReceipt decrypts it and saveReceipt encrypts it again.
  std::string request_id, token, sha256;
  // Reads the nested view through a second reader. A view that is absent or not an object leaves
  // the fields of view empty instead of failing the record.
  void readJSON(JsonReader& r) {
    Json v;
    r.field("view", v).field("request_id", request_id).field("token", token).field("sha256", sha256);
    if (v.is_object()) {
      JsonReader vr(v);
      view.readJSON(vr);
    }
  }
};

std::string receiptKey(const std::string& pluginID) {
  return "plugin_publication:" + pluginID;
}

// The digest as text, 64 hexadecimal digits for the 32 bytes of SHA-256. It is compared with the
// stored sha256 to tell whether a retry carries the same package.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// The statuses accepted from the review service. "unknown", "failed" and "draft" are set on this
// side, so an answer carrying one of them is refused.
bool reviewStatus(const std::string& s) {
  return s == "pending" || s == "approved" || s == "rejected";
}

bool oneLine(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

// Has three outcomes: an error when the settings cannot be read or the text does not decode, an
// empty optional when nothing or just white space is stored, and otherwise the record with its
// token in plain. Callers stop on the error, so an unreadable receipt is not overwritten by a new
// submission.
Result<std::optional<publicationRecord>> readReceipt(store::Store& store, const crypto::Manager& crypto,
                                                     const std::string& pluginID) {
  auto stored = store.GetSetting(receiptKey(pluginID));
  if (!stored) return stored.error();
  if (!stored->has_value() || trimSpace(**stored).empty()) return std::optional<publicationRecord>();
  auto rec = decodeRecord<publicationRecord>(**stored);
  if (!rec) return Error("receipt does not decode");
  // A token that does not decrypt was written in plain by an older version.
  if (!rec->token.empty()) {
    if (auto plain = crypto.Decrypt(rec->token)) rec->token = *plain;
  }
  return std::optional<publicationRecord>(std::move(*rec));
}

// Replaces the whole receipt of the plugin. If encryption fails nothing is written, and the
// previous receipt stays.
Status saveReceipt(store::Store& store, const crypto::Manager& crypto, const std::string& pluginID,
                   const publicationRecord& rec) {
  auto token = crypto.Encrypt(rec.token);
  if (!token) return token.error();
  return store.SetSetting(receiptKey(pluginID), encodeJSON(OrderedJson{{"view", rec.view.toJSON()},
                                                                       {"request_id", rec.request_id},
                                                                       {"token", *token},
                                                                       {"sha256", rec.sha256}}));
}

}  // namespace

void App::handlePluginMarketConfig(http::Request& req, http::ResponseWriter& w) {
  if (req.method() != "GET") return http::writeErr(w, 405, "插件市场使用固定官方地址，不支持修改");
  http::writeJSON(w, 200, OrderedJson{{"url", marketIndexURL()}});
}

// Checks the configured address before any request goes out, then fetches at most kMaxIndexBytes
// and parses the text against that address. Nothing is cached, so each call sees the current
// index.
Result<plugins::marketIndex> App::loadMarket(const Context& ctx) {
  std::string url = marketIndexURL();
  if (auto st = marketURL(url); !st) return st.error();
  auto text = marketClient::fromEnvironment().fetchMarket(ctx, url, plugins::kMaxIndexBytes);
  if (!text) return text.error();
  return plugins::ParseMarketIndex(*text, url);
}

void App::handlePluginMarket(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  auto index = loadMarket(req.context());
  if (!index) return http::writeErr(w, 502, index.error().message());
  // Holds a placeholder error until List() fills it, so that the lock covers the listing alone and
  // not the download above or the answer below.
  Result<std::vector<plugins::Plugin>> local = Error("");
  {
    std::lock_guard lk(pluginMu_);
    local = plugins_.List();
  }
  if (!local) return http::writeErr(w, 500, "读取本地插件失败");
  // Marks the index entries in place by matching market ids. If two local plugins share one market
  // id, the later in the list decides the installed fields.
  for (auto& e : index->plugins) {
    for (const auto& p : *local) {
      if (p.marketID != e.marketID) continue;
      e.installedID = p.id;
      e.installedVersion = p.version;
      e.updateAvailable = plugins::MarketVersionNewer(e.version, p.version);
    }
  }
  http::writeJSON(w, 200, index->toJSON());
}

// Takes just an id and a version from the page; the download address comes from an index fetched
// anew here, so the page cannot choose what is downloaded.
void App::handlePluginMarketInstall(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto p = http::readRecord<installPayload>(req, kMaxSmallBody);
  if (!p) return http::writeErr(w, 400, "无效的安装请求");
  auto index = loadMarket(req.context());
  if (!index) return http::writeErr(w, 502, index.error().message());
  // Points into index->plugins, which must stay unchanged while entry is used. On duplicate ids
  // the last entry wins.
  const plugins::marketEntry* entry = nullptr;
  for (const auto& e : index->plugins) {
    if (e.marketID == p->market_id) entry = &e;
  }
  if (entry == nullptr) return http::writeErr(w, 404, "市场中未找到该插件，请刷新清单");
  // Versions are compared as exact text: if the page showed 1.2.0 and the index now says 1.3.0,
  // the user must refresh before installing.
  if (entry->version != p->version) return http::writeErr(w, 409, "市场版本已变化，请刷新后重试");
  auto package =
      marketClient::fromEnvironment().fetchMarket(req.context(), entry->download, plugins::kMaxPackageBytes);
  if (!package) return http::writeErr(w, 502, package.error().message());
  // Taken after the download, so a slow transfer does not block other plugin requests, and held
  // until the answer is written.
  std::lock_guard lk(pluginMu_);
  auto installed = plugins::InstallMarket(plugins_, *package, p->market_id, p->version);
  if (!installed) return http::writeErr(w, 400, installed.error().message());
  http::writeJSON(w, 200, installed->toAPIJSON());
}

// Publishes in two phases: the receipt is saved as "unknown" before the upload and completed from
// the answer. A lost answer thus leaves the same request id and token to retry with.
void App::handlePluginPublish(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto p = http::readRecord<publishPayload>(req, kMaxSmallBody);
  if (!p || !p->confirmed || !plugins::IDValid(p->market_id) || !plugins::ValidMarketVersion(p->version)) {
    return http::writeErr(w, 400, "请确认发布须知，并填写有效的固定市场标识和版本号");
  }
  // Held to the end, upload included, because the receipt is read, changed and saved. A second
  // request gets 409 at once instead of waiting.
  std::unique_lock busy(publicationMu_, std::try_to_lock);
  if (!busy.owns_lock()) return http::writeErr(w, 409, "正在处理投稿，请稍后重试");

  plugins::Plugin meta;
  std::string package;
  {
    // Metadata and package are taken under one lock, so both describe the same state of the
    // plugin.
    std::lock_guard lk(pluginMu_);
    auto m = plugins_.readMeta(p->plugin_id);
    Result<std::string> zip = m ? plugins::PublicationZip(plugins_, p->plugin_id, p->market_id, p->version)
                                : Result<std::string>(m.error());
    if (!zip) {
      if (zip.error().is(plugins::kNotFound)) return http::writeErr(w, 404, "请先保存插件");
      return http::writeErr(w, 400, zip.error().message());
    }
    meta = std::move(*m);
    package = std::move(*zip);
  }

  auto stored = readReceipt(store_, crypto_, p->plugin_id);
  if (!stored) return http::writeErr(w, 500, "读取投稿回执失败");
  publicationRecord rec = stored->value_or(publicationRecord{});
  const std::string& status = rec.view.status;
  if (status == "pending") return http::writeErr(w, 409, "已有稿件等待审核，请先查询审核状态");
  // The market id is fixed by the receipt if it has one, otherwise by the local plugin's own
  // market id. With neither, this submission chooses it.
  if ((!rec.view.market_id.empty() && rec.view.market_id != p->market_id) ||
      (rec.view.market_id.empty() && !meta.marketID.empty() && meta.marketID != p->market_id)) {
    return http::writeErr(w, 409, "投稿市场标识已固定，不能修改");
  }
  // After an approved 1.2.0, another 1.2.0 is refused. A rejected 1.2.0 may be sent again under
  // that number, provided the local plugin's version is empty or lower.
  if ((status == "approved" && !plugins::MarketVersionNewer(p->version, rec.view.version)) ||
      (!meta.version.empty() && !plugins::MarketVersionNewer(p->version, meta.version))) {
    return http::writeErr(w, 409, "更新投稿需要更高的版本号");
  }

  std::string hash = sha256Hex(package);
  // Must be computed before rec is replaced below: status refers into rec and would then read
  // "unknown" for a first attempt too.
  bool retry = status == "unknown";
  if (retry) {
    // The earlier upload may have arrived, so its request id may be reused just for the identical
    // package.
    if (hash != rec.sha256) {
      return http::writeErr(w, 409, "上次投稿结果尚未确认，请恢复原稿重试以取得回执，再提交修改");
    }
  } else {
    auto requestID = randomHex(16);
    auto token = randomHex(32);
    if (!requestID || !token) return http::writeErr(w, 500, "无法生成投稿凭据");
    rec = publicationRecord{};
    // The request id fills the submission id until the service's answer replaces it.
    rec.view = {*requestID, p->market_id, p->version, "unknown", ""};
    rec.request_id = *requestID;
    rec.token = *token;
    rec.sha256 = hash;
    // Saved before anything is sent; without a stored token an accepted upload could not be
    // followed up.
    if (!saveReceipt(store_, crypto_, p->plugin_id, rec))
      return http::writeErr(w, 500, "保存投稿凭据失败，未上传");
  }

  auto boundary = randomHex(16);
  if (!boundary) return http::writeErr(w, 500, "创建投稿包失败");
  // The random part makes it practically impossible for the zip's bytes to contain the boundary.
  // Delimiter lines put "--" before it, and the last one also after it.
  std::string b = "hostdeck-" + *boundary;
  std::string body;
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"request_id", rec.request_id}, {"status_token", rec.token}}) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + p->market_id +
          ".zip\"\r\nContent-Type: application/zip\r\n\r\n" + package + "\r\n--" + b + "--\r\n";

  auto answer = marketClient::fromEnvironment().postReview(req.context(), publicationSubmitURL(),
                                                           "multipart/form-data; boundary=" + b, body);
  if (!answer) {
    const Error& e = answer.error();
    int code = 0;
    // Skips the seven characters of "status:", so "status:422" gives 422. Other kinds of error
    // leave code at 0.
    if (e.kind().starts_with("status:")) code = std::stoi(e.kind().substr(7));
    // A first attempt refused with, say, 422 becomes "failed", and the next one starts with new
    // credentials. Codes 408 and 409, 5xx, transport errors and failed retries leave the outcome
    // open, so the receipt stays "unknown".
    if (!retry && code >= 400 && code <= 499 && code != 408 && code != 409) {
      rec.view.status = "failed";
      rec.view.message = e.message();
      (void)saveReceipt(store_, crypto_, p->plugin_id, rec);
    }
    return http::writeErr(w, 502, e.message());
  }
  auto view = decodeRecord<publicationView>(*answer);
  // On a bad answer the stored receipt is still "unknown", which lets the same package be sent
  // again.
  if (!view || view->submission_id.empty() || view->submission_id.size() > 128 ||
      !oneLine(view->submission_id) || !reviewStatus(view->status)) {
    return http::writeErr(w, 502, "投稿回执无效，请重试同一份稿件");
  }
  // An approval may assign a different market id, which then becomes the fixed one, but it must be
  // for the version just sent.
  if (view->status == "approved") {
    if (!plugins::IDValid(view->market_id) || view->version != p->version) {
      return http::writeErr(w, 502, "审核回执无效");
    }
    rec.view.market_id = view->market_id;
  }
  rec.view.submission_id = view->submission_id;
  rec.view.status = view->status;
  rec.view.message.clear();
  if (!saveReceipt(store_, crypto_, p->plugin_id, rec)) {
    return http::writeErr(w, 500, "上传已响应但回执保存失败，请重试同一份稿件");
  }
  http::writeJSON(w, 201, rec.view.toJSON());
}

// GET returns the stored receipt without asking the service; POST asks the service and saves the
// new status.
void App::handlePluginPublication(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET", "POST"})) return;
  std::string pluginID = req.query("plugin_id").value_or("");
  plugins::Plugin meta;
  {
    std::lock_guard lk(pluginMu_);
    auto m = plugins_.readMeta(pluginID);
    if (!m) return http::writeErr(w, 404, "本地插件不存在");
    meta = std::move(*m);
  }
  // Shared with publishing, since both rewrite the receipt. pluginMu_ is already released here, so
  // the two locks are not held together in this method.
  std::unique_lock busy(publicationMu_, std::try_to_lock);
  if (!busy.owns_lock()) return http::writeErr(w, 409, "正在处理投稿，请稍后重试");
  auto stored = readReceipt(store_, crypto_, pluginID);
  if (!stored) return http::writeErr(w, 500, "读取投稿回执失败");
  if (!stored->has_value() || (*stored)->request_id.empty()) {
    // With no submission yet, a draft is suggested from the local plugin: its own id when it has
    // no market id, and 1.0.0 when it has no version. Nothing is saved.
    return http::writeJSON(w, 200,
                           publicationView{"", meta.marketID.empty() ? meta.id : meta.marketID,
                                           meta.version.empty() ? "1.0.0" : meta.version, "draft", ""}
                               .toJSON());
  }
  publicationRecord rec = std::move(**stored);
  if (req.method() == "GET") return http::writeJSON(w, 200, rec.view.toJSON());

  if (rec.view.submission_id.empty()) return http::writeErr(w, 409, "尚未取得回执，请重试提交同一份稿件");
  auto answer = marketClient::fromEnvironment().postReview(
      req.context(), publicationStatusURL(), "application/json",
      encodeJSON(OrderedJson{{"status_token", rec.token}, {"submission_id", rec.view.submission_id}}));
  if (!answer) return http::writeErr(w, 502, answer.error().message());
  auto view = decodeRecord<publicationView>(*answer);
  // The answer must concern the submission asked about, and its message is limited to 2000 code
  // points because it is stored and shown.
  if (!view || view->submission_id != rec.view.submission_id || !reviewStatus(view->status) ||
      codePointCount(view->message) > 2000) {
    return http::writeErr(w, 502, "审核状态响应无效");
  }
  if (view->status == "approved") {
    if (!plugins::IDValid(view->market_id) || view->version != rec.view.version) {
      return http::writeErr(w, 502, "审核通过的标识或版本无效");
    }
    rec.view.market_id = view->market_id;
  }
  // Only the view changes; request id, token and hash are saved back as they were, so later
  // queries still work.
  rec.view.status = view->status;
  rec.view.message = view->message;
  if (!saveReceipt(store_, crypto_, pluginID, rec))
    return http::writeErr(w, 500, "保存审核状态失败，请重新查询");
  http::writeJSON(w, 200, rec.view.toJSON());
}

}  // namespace hostdeck::api
