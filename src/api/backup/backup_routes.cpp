// Backups: the export (secrets decrypted, so another installation can take them), as JSON or as a file, and
// the import (checked first, then one transaction, secrets sealed with this installation's key).
#include <chrono>
#include <map>

#include "api/app.h"
#include "api/backup/encrypted_backup.h"
#include "api/files/remote_path.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/passphrase.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

// Written into each export and compared for equality on import, so raising it makes this code
// refuse the files exported before.
constexpr int kBackupVersion = 1;
// 32 * 1024 * 1024 = 33554432 bytes. The 413 message in handleBackupImport spells out 32MB and has
// to change along with this value.
constexpr size_t kImportLimit = 32u << 20;

// The settings a backup carries, in this order; no other key is exported or imported.
constexpr const char* kBackupSettingKeys[] = {"ai_base_url",
                                              "ai_api_key",
                                              "ai_model",
                                              "monitor_interval",
                                              "monitor_page_interval",
                                              "process_interval",
                                              "editor_text_extensions",
                                              "terminal_prefs",
                                              "ai_default_model_id",
                                              "ai_default_reasoning",
                                              "ai_history_rounds",
                                              "ai_agent_max_steps",
                                              "ai_agent_step_timeout",
                                              "ai_agent_run_timeout",
                                              "ai_agent_max_concurrent"};

// An exact, case-sensitive match: "AI_MODEL" is not allowed although "ai_model" is.
bool allowedSetting(const std::string& key) {
  for (const char* k : kBackupSettingKeys) {
    if (key == k) return true;
  }
  return false;
}

// A name made of spaces alone counts as missing.
bool blank(const std::string& s) {
  return trimSpace(s).empty();
}

// The first rule the document breaks, before anything is written.
std::optional<std::string> validateBackupData(const store::BackupData& d) {
  // Checks run section by section and stop at the first broken rule, whose text handleBackupImport
  // sends to the user as it stands. An empty section passes.
  for (const auto& g : d.Groups) {
    if (blank(g.Name)) return "分组名称不能为空";
  }
  for (const auto& p : d.Proxies) {
    if (blank(p.Name) || blank(p.Host)) return "代理 name/host 不能为空";
    if (p.Type != "socks" && p.Type != "http") return "代理 type 只能是 socks 或 http";
  }
  for (const auto& s : d.Servers) {
    if (blank(s.Name) || blank(s.Host) || blank(s.Username)) return "主机 name/host/username 不能为空";
    if (s.AuthType != "password" && s.AuthType != "key") return "主机 auth_type 只能是 password 或 key";
  }
  for (const auto& c : d.QuickCommands) {
    if (blank(c.Name) || blank(c.Command)) return "快捷命令名称/命令不能为空";
    if (c.Scope != "all" && c.Scope != "admin") return "快捷命令 scope 只能是 all 或 admin";
    // With both flags off the command could not be run from anywhere, so the document is refused.
    if (!c.TerminalEnabled && !c.OnlineEnabled) return "快捷命令至少启用一种执行方式";
  }
  for (const auto& p : d.AIProviders) {
    if (blank(p.Name) || blank(p.BaseURL)) return "AI 厂商 name/base_url 不能为空";
    if (p.Models.empty()) return "AI 厂商至少需要一个模型";
    for (const auto& m : p.Models) {
      if (blank(m.Name)) return "模型名不能为空";
    }
  }
  for (const auto& [k, v] : d.Settings) {
    // One unknown key refuses the whole document instead of being skipped, so a key dropped from
    // kBackupSettingKeys makes older files that carry it fail here.
    if (!allowedSetting(k)) return "设置项 " + k + " 不允许导入";
  }
  for (const auto& c : d.Chat) {
    // A session without messages passes, and its title is not checked.
    for (const auto& m : c.Messages) {
      if (m.Role != "user" && m.Role != "ai") return "聊天消息 role 只能是 user 或 ai";
      if (blank(m.Content)) return "聊天消息内容不能为空";
    }
  }
  return std::nullopt;
}

// Decoded twice for a sealed file: once from the request, and once from the decrypted document, of
// which only version and data are used. A version left out stays 0 and is refused later as
// unsupported.
struct ImportBody {
  int64_t version = 0;
  std::string mode;
  Json data;
  // A sealed backup file as it was read, and the passphrase that opens it.
  Json encrypted;
  std::string passphrase;
  void readJSON(JsonReader& r) {
    r.field("version", version).field("mode", mode).field("data", data);
    r.field("encrypted", encrypted).field("passphrase", passphrase);
  }
};

struct ExportFileBody {
  std::string passphrase;
  Json browserPrefs;
  void readJSON(JsonReader& r) { r.field("passphrase", passphrase).field("browser_prefs", browserPrefs); }
};
// The appearance preferences may hold a background picture.
constexpr size_t kExportBodyLimit = 16u << 20;

}  // namespace

// Any failed store read ends the export with that error, so no partial backup is returned. A
// secret that cannot be decrypted does not stop it: it is exported empty and counted in
// decryptFailed.
Result<store::BackupData> App::exportBackupData(int64_t& decryptFailed) {
  decryptFailed = 0;
  store::BackupData d;
  auto plain = [&](const std::string& sealed) -> std::string {
    auto p = crypto_.Decrypt(sealed);
    // An empty stored value counts as a failure too. Callers for which having no secret is normal
    // must test for that first, as the proxy loop does.
    if (!p || sealed.empty()) {
      ++decryptFailed;
      return "";
    }
    return *p;
  };
  // Keys that do not decrypt were kept in plain by older versions and are written as stored.
  auto keyText = [&](const std::string& sealed) {
    // The fallback is not added to decryptFailed.
    auto p = crypto_.Decrypt(sealed);
    return p ? *p : sealed;
  };

  auto groups = store_.ListGroups();
  if (!groups) return groups.error();
  // Servers point to groups by ID, while the backup also carries names; this map, filled in the
  // same pass, supplies them for the servers below. An ID without a group yields an empty name.
  std::map<int64_t, std::string> groupNames;
  for (const auto& g : *groups) {
    d.Groups.push_back({g.ID, g.Name});
    groupNames[g.ID] = g.Name;
  }
  auto proxies = store_.ListProxies();
  if (!proxies) return proxies.error();
  std::map<int64_t, std::string> proxyNames;
  for (const auto& p : *proxies) {
    d.Proxies.push_back({p.ID, p.Name, p.Type, p.Host, p.Port, p.Username,
                         p.PasswordEnc.empty() ? "" : plain(p.PasswordEnc)});
    proxyNames[p.ID] = p.Name;
  }
  auto servers = store_.ListServers();
  if (!servers) return servers.error();
  // Filled in a pass of its own because a jump host may come later in the list than the server
  // using it: server 1 may jump through server 9. The pointers lead into *servers, which must not
  // be changed while the map is in use.
  std::map<int64_t, const store::Server*> byID;
  for (const auto& s : *servers) byID[s.ID] = &s;
  for (const auto& s : *servers) {
    // The values follow the member order of BackupServer, so a member added in the middle there
    // shifts them. The empty strings are placeholders for the names and secrets filled in below.
    store::BackupServer b{s.ID, s.GroupID, "", "", s.Name, s.Host, s.Port, s.Username, s.AuthType, "", ""};
    if (s.GroupID) b.GroupName = groupNames[*s.GroupID];
    if (s.ProxyID) b.ProxyName = proxyNames[*s.ProxyID];
    // A jump ID with no server in the list leaves the jump names empty instead of failing the
    // export.
    if (s.JumpServerID && byID.contains(*s.JumpServerID)) {
      const auto& jump = *byID[*s.JumpServerID];
      b.JumpName = jump.Name;
      if (jump.GroupID) b.JumpGroupName = groupNames[*jump.GroupID];
    }
    // Only the secret that AuthType calls for is exported; a password still stored on a server
    // that now uses a key is neither written nor counted.
    if (s.AuthType == "password") b.Password = plain(s.PasswordEnc);
    if (s.AuthType == "key") b.Key = plain(s.KeyEnc);
    d.Servers.push_back(std::move(b));
  }
  auto commands = store_.ListQuickCommands();
  if (!commands) return commands.error();
  for (const auto& c : *commands) {
    d.QuickCommands.push_back(
        {c.Name, c.Command, c.Variables, c.Scope, c.TerminalEnabled, c.OnlineEnabled, c.SortOrder});
  }
  auto providers = store_.ListAIProviders();
  if (!providers) return providers.error();
  for (const auto& p : *providers) {
    d.AIProviders.push_back({p.ID, p.Name, p.BaseURL, keyText(p.APIKeyEnc), p.Models});
  }
  for (const char* k : kBackupSettingKeys) {
    auto v = store_.GetSetting(k);
    if (!v) return v.error();
    // A setting that was never stored is left out, while one stored as an empty string is exported
    // as such.
    if (!v->has_value()) continue;
    // ai_api_key is the one setting here that goes through decryption. The string_view makes ==
    // compare the text; two plain char pointers would be compared by address.
    d.Settings.emplace_back(k, std::string_view(k) == "ai_api_key" ? keyText(**v) : **v);
  }
  auto sessions = store_.ListChatSessions();
  if (!sessions) return sessions.error();
  for (const auto& s : *sessions) {
    auto messages = store_.ListChatMessages(s.ID);
    if (!messages) return messages.error();
    store::BackupChatSession c{s.Title, {}};
    for (const auto& m : *messages) c.Messages.push_back({m.Role, m.Content});
    d.Chat.push_back(std::move(c));
  }
  return d;
}

// The secrets in this answer are readable text, and decrypt_failed tells the caller how many of
// them came out empty.
void App::handleBackupExport(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  int64_t failed = 0;
  auto d = exportBackupData(failed);
  if (!d) return http::writeErr(w, 500, "导出失败");
  http::writeJSON(w, 200,
                  OrderedJson{{"data", d->toJSON()},
                              {"decrypt_failed", failed},
                              {"exported_at", rfc3339(std::chrono::system_clock::now())},
                              {"version", kBackupVersion}});
}

void App::handleBackupExportFile(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET", "POST"})) return;
  // GET: the plain file. POST {"passphrase", "browser_prefs"}: the same document sealed with the passphrase
  // (never in the address, which lands in logs and history).
  OrderedJson prefs = OrderedJson::object();
  std::string passphrase;
  if (req.method() == "POST") {
    auto body = http::readRecord<ExportFileBody>(req, kExportBodyLimit);
    if (!body) return http::writeErr(w, 400, "invalid JSON");
    // A passphrase that is too short is refused here, so a POST does not quietly fall back to the
    // plain file that an empty passphrase produces below.
    if (body->passphrase.size() < kMinBackupPassphrase) return http::writeErr(w, 400, "备份密码至少 8 位");
    passphrase = std::move(body->passphrase);
    if (body->browserPrefs.is_object()) prefs = OrderedJson::parse(body->browserPrefs.dump());
  } else {
    const std::string given = req.query("browser_prefs").value_or("");
    if (auto text = trimSpace(given); !text.empty()) {
      // Kept as the page wrote it, members in their order.
      auto j = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
      // Unreadable preferences are dropped and the file carries {} in their place; the backup data
      // matters more than failing over them. With exceptions off, the parser reports bad input as
      // a discarded value.
      if (!j.is_discarded()) prefs = std::move(j);
    }
  }
  int64_t failed = 0;
  auto d = exportBackupData(failed);
  if (!d) return http::writeErr(w, 500, "导出失败");
  auto now = std::chrono::system_clock::now();
  OrderedJson doc{{"browser_prefs", std::move(prefs)},
                  {"data", d->toJSON()},
                  {"exported_at", rfc3339(now)},
                  {"version", kBackupVersion}};
  std::string body = doc.dump(2);
  std::string name = "hostdeck-backup-" + localTimeText(now, "%Y%m%d-%H%M%S");
  if (!passphrase.empty()) {
    // The complete document is sealed, preferences and time included, and the file name then ends
    // in .encrypted.json.
    auto sealed = encryptBackup(body, passphrase);
    if (!sealed) return http::writeErr(w, 500, "导出失败");
    body = std::move(*sealed);
    name += ".encrypted";
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  // Taken after sealing, since encryption replaces the body and the plain length would no longer
  // fit.
  w.header().set("Content-Length", std::to_string(body.size()));
  w.header().set("Content-Disposition", contentDisposition(name + ".json"));
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(body);
}

void App::handleBackupImport(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  // The limit covers the whole request, so a sealed file counts with its wrapping and the other
  // fields.
  auto text = req.readBody(kImportLimit);
  if (!text) {
    if (text.error().is(http::kKindBodyTooLarge)) return http::writeErr(w, 413, "备份文件过大（上限 32MB）");
    return http::writeErr(w, 400, "无效的备份文件");
  }
  auto body = decodeRecord<ImportBody>(*text);
  if (!body) return http::writeErr(w, 400, "无效的备份文件");
  // Mode still comes from the request, because merge or overwrite is chosen at import time; a mode
  // inside the sealed document is ignored.
  if (!body->encrypted.is_null()) {
    // A sealed file: the document inside stands for the version and data of the request.
    if (!isEncryptedBackup(body->encrypted)) return http::writeErr(w, 400, "无效的备份文件");
    if (body->passphrase.empty()) return http::writeErr(w, 400, "该备份已加密，请输入备份密码");
    auto doc = decryptBackup(body->encrypted, body->passphrase);
    if (!doc) {
      // A wrong passphrase gets its own message so the user knows to try again; other failures are
      // reported as an invalid file.
      if (doc.error().is(crypto::kWrongPassphrase)) return http::writeErr(w, 400, "备份密码错误或文件已损坏");
      return http::writeErr(w, 400, "无效的备份文件");
    }
    auto inner = decodeRecord<ImportBody>(*doc);
    if (!inner) return http::writeErr(w, 400, "无效的备份文件");
    body->version = inner->version;
    body->data = std::move(inner->data);
  }
  // Missing data is read as an empty object, so it goes through the same parsing and checks as a
  // real document.
  auto data = store::BackupData::fromJSON(body->data.is_null() ? Json::object() : body->data);
  if (!data) return http::writeErr(w, 400, "无效的备份文件");
  // Must come after the sealed branch, which replaces the version with the one from the decrypted
  // document.
  if (body->version != kBackupVersion) return http::writeErr(w, 400, "不支持的备份文件版本");
  if (body->mode != "merge" && body->mode != "overwrite")
    return http::writeErr(w, 400, "mode 必须是 merge 或 overwrite");
  // The last check before the store is touched; a refusal up to here leaves the installation as it
  // was.
  if (auto bad = validateBackupData(*data)) return http::writeErr(w, 400, *bad);
  // The document holds its secrets in plain text, so the store is handed Encrypt to seal them with
  // the local key before keeping them.
  auto stats = store_.ImportBackup(
      body->mode, [this](const std::string& plain) { return crypto_.Encrypt(plain); }, *data);
  if (!stats) return http::writeErr(w, 500, "导入失败: " + stats.error().message());
  http::writeJSON(w, 200, OrderedJson{{"ok", true}, {"stats", stats->toJSON()}});
}

}  // namespace hostdeck::api
