// Saved servers from an OpenSSH client configuration: what a file offers (each concrete Host with its key
// file checked), then the hosts the user picked, created with their keys encrypted and their ProxyJump
// chains resolved to other imported hosts, saved servers, or servers created for the hops.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"
#include "ssh/dial.h"
#include "ssh/ssh_config.h"

namespace hostdeck::api {

namespace {

struct ReadBody {
  std::string path;
  void readJSON(JsonReader& r) { r.field("path", path); }
};

struct ImportBody {
  std::string path;
  std::vector<std::string> aliases;
  std::optional<int64_t> group_id;
  std::string on_conflict = "skip";
  void readJSON(JsonReader& r) {
    r.field("path", path)
        .field("aliases", aliases)
        .field("group_id", group_id)
        .field("on_conflict", on_conflict);
  }
};

// The user running this program: home folder and login name.
ssh::ConfigContext localContext() {
  ssh::ConfigContext ctx;
  const passwd* pw = ::getpwuid(::geteuid());
  const char* home = std::getenv("HOME");
  ctx.home = home != nullptr && *home != '\0' ? home : (pw != nullptr ? pw->pw_dir : "/");
  ctx.localUser = pw != nullptr ? pw->pw_name : "root";
  return ctx;
}

std::string configPath(const std::string& given, const ssh::ConfigContext& ctx) {
  std::string p(trimSpace(given));
  if (p.empty()) return ctx.home + "/.ssh/config";
  if (p == "~") return ctx.home;
  if (p.starts_with("~/")) return ctx.home + p.substr(1);
  return p;
}

// The private key a host logs in with: the first of its IdentityFile lines (or of OpenSSH's default files
// when it names none) that exists, read and checked. Never returned to the browser.
struct KeyChoice {
  std::string file;    // "" when none exists
  std::string status;  // "ok", "encrypted", "invalid", "missing" (named files, none there), "none"
  std::string pem;     // the key text when ok
};

KeyChoice chooseKey(const std::vector<std::string>& named, const ssh::ConfigContext& ctx) {
  std::vector<std::string> files = named;
  bool defaults = files.empty();
  if (defaults) {
    for (const char* f : {"id_ed25519", "id_ecdsa", "id_rsa"}) files.push_back(ctx.home + "/.ssh/" + f);
  }
  KeyChoice firstProblem;
  for (const auto& f : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(f, ec)) continue;
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      if (firstProblem.file.empty()) firstProblem = {f, "invalid", ""};
      continue;
    }
    auto key = ssh::parsePrivateKey(text.str());
    if (key) {
      ssh_key_free(*key);
      return {f, "ok", text.str()};
    }
    bool encrypted = key.error().message().find("passphrase") != std::string::npos;
    if (firstProblem.file.empty()) firstProblem = {f, encrypted ? "encrypted" : "invalid", ""};
  }
  if (!firstProblem.file.empty()) return firstProblem;
  return {"", defaults ? "none" : "missing", ""};
}

// Why a host cannot be imported as it is; "" when it can.
std::string keyProblem(const KeyChoice& k) {
  if (k.status == "encrypted") return "私钥 " + k.file + " 受密码保护，已跳过";
  if (k.status == "invalid") return "私钥 " + k.file + " 无法读取或格式不受支持";
  return "";
}

// "[user@]host[:port]" of a ProxyJump hop ("[v6]:port" too).
struct HopAddress {
  std::string user, host;
  int port = 0;  // 0: none given
};

std::optional<HopAddress> parseHop(std::string_view text) {
  HopAddress h;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    h.user = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    h.host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = text.substr(close + 2);
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    h.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  } else {
    h.host = std::string(text);
  }
  if (!port.empty()) {
    auto n = parseInt64(port);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    h.port = static_cast<int>(*n);
  }
  if (h.host.empty()) return std::nullopt;
  return h;
}

// One import: the file's hosts, the saved servers, and what has been created so far.
class Importer {
 public:
  Importer(store::Store& store, const crypto::Manager& crypto, const ssh::ConfigRead& config,
           const ssh::ConfigContext& ctx, const ImportBody& body)
      : store_(store), crypto_(crypto), ctx_(ctx), body_(body) {
    for (const auto& h : config.hosts) hosts_.emplace(h.alias, h);
  }

  Status loadSaved() {
    auto saved = store_.ListServers();
    if (!saved) return saved.error();
    saved_ = std::move(*saved);
    return {};
  }

  // Imports `alias` (with the jump hosts it needs, first); records it as imported or skipped.
  void importPicked(const std::string& alias) {
    if (!hosts_.contains(alias)) {
      skipped_.push_back({{"alias", alias}, {"reason", "配置文件中没有该主机"}});
      return;
    }
    auto r = importAlias(alias, std::nullopt, 0);
    if (!r) skipped_.push_back({{"alias", alias}, {"reason", r.error().message()}});
  }

  OrderedJson answer() const { return OrderedJson{{"imported", imported_}, {"skipped", skipped_}}; }

 private:
  // The id `alias` ends up as: created now, or the saved server of that name when names clash and the user
  // chose to skip them. `jumpOverride` is the hop before it in a ProxyJump chain naming it.
  Result<int64_t> importAlias(const std::string& alias, std::optional<int64_t> jumpOverride, int depth) {
    if (auto done = resolved_.find(alias); done != resolved_.end()) return done->second;
    if (depth > ssh::kMaxJumps) return Error("跳板机链过长：最多 8 级跳板机");
    if (inProgress_.contains(alias)) return Error("ProxyJump 形成循环: " + alias);
    const ssh::ConfigHost& h = hosts_.at(alias);
    if (body_.on_conflict != "rename") {
      if (const store::Server* same = savedNamed(alias)) {
        resolved_[alias] = same->ID;
        skipped_.push_back({{"alias", alias}, {"reason", "已存在同名服务器，已跳过"}});
        return same->ID;
      }
    }
    KeyChoice key = chooseKey(h.identityFiles, ctx_);
    if (auto why = keyProblem(key); !why.empty()) return Error(why);
    inProgress_.insert(alias);
    std::optional<int64_t> jump = jumpOverride;
    if (!jump && !h.proxyJump.empty()) {
      auto chain = resolveChain(h.proxyJump, depth);
      if (!chain) {
        inProgress_.erase(alias);
        return Error::wrap("跳板机 " + h.proxyJump + ": ", chain.error());
      }
      jump = *chain;
    }
    inProgress_.erase(alias);
    store::Server s;
    s.Name = uniqueName(alias);
    s.Host = h.hostName;
    s.Port = h.port;
    s.Username = h.user.empty() ? ctx_.localUser : h.user;
    s.JumpServerID = jump;
    auto id = create(s, key, alias);
    if (!id) return id.error();
    resolved_[alias] = *id;
    return *id;
  }

  // The server the last hop of "a,b,c" ends up as, each hop reached through the one before it.
  Result<int64_t> resolveChain(const std::string& proxyJump, int depth) {
    std::optional<int64_t> previous;
    for (const auto& text : split(proxyJump, ',')) {
      std::string hop(trimSpace(text));
      auto id = resolveHop(hop, previous, depth + 1);
      if (!id) return id.error();
      previous = *id;
    }
    if (!previous) return Error("ProxyJump 为空");
    return *previous;
  }

  Result<int64_t> resolveHop(const std::string& text, std::optional<int64_t> previous, int depth) {
    if (hosts_.contains(text)) return importAlias(text, previous, depth);
    auto hop = parseHop(text);
    if (!hop) return Error("无法识别的跳板机 " + text);
    int port = hop->port == 0 ? 22 : hop->port;
    // A saved server at that address (and login, when the hop names one) is the jump host itself.
    for (const auto& s : saved_) {
      if (s.Host == hop->host && s.Port == port && (hop->user.empty() || s.Username == hop->user))
        return s.ID;
    }
    if (auto done = resolved_.find(text); done != resolved_.end()) return done->second;
    KeyChoice key = chooseKey({}, ctx_);
    if (auto why = keyProblem(key); !why.empty()) return Error(why);
    store::Server s;
    s.Name = uniqueName(text);
    s.Host = hop->host;
    s.Port = port;
    s.Username = hop->user.empty() ? ctx_.localUser : hop->user;
    s.JumpServerID = previous;
    auto id = create(s, key, text);
    if (!id) return id.error();
    resolved_[text] = *id;
    return *id;
  }

  Result<int64_t> create(store::Server s, const KeyChoice& key, const std::string& alias) {
    s.GroupID = body_.group_id;
    if (key.status == "ok") {
      auto enc = crypto_.Encrypt(key.pem);
      if (!enc) return enc.error();
      s.AuthType = "key";
      s.KeyEnc = *enc;
    } else {
      s.AuthType = "password";  // no key: the password is filled in afterwards
    }
    auto created = store_.CreateServer(s);
    if (!created) return created.error();
    saved_.push_back(*created);
    OrderedJson item{{"alias", alias}, {"id", created->ID}, {"name", created->Name}};
    if (key.status != "ok") item["note"] = "没有可用的私钥，请在服务器设置中填写密码";
    imported_.push_back(std::move(item));
    return created->ID;
  }

  const store::Server* savedNamed(const std::string& name) const {
    for (const auto& s : saved_) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  }

  // `name`, or "name (2)", "name (3)"... when a saved server has it.
  std::string uniqueName(const std::string& name) const {
    if (!savedNamed(name)) return name;
    for (int i = 2;; ++i) {
      std::string candidate = name + " (" + std::to_string(i) + ")";
      if (!savedNamed(candidate)) return candidate;
    }
  }

  store::Store& store_;
  const crypto::Manager& crypto_;
  const ssh::ConfigContext& ctx_;
  const ImportBody& body_;
  std::map<std::string, ssh::ConfigHost> hosts_;
  std::vector<store::Server> saved_;
  std::map<std::string, int64_t> resolved_;  // alias or hop text → server id
  std::set<std::string> inProgress_;
  OrderedJson imported_ = OrderedJson::array();
  OrderedJson skipped_ = OrderedJson::array();
};

}  // namespace

void App::handleSshConfigRead(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  ReadBody body;
  if (!http::decodeBody(req, w, body)) return;
  auto ctx = localContext();
  std::string path = configPath(body.path, ctx);
  auto config = ssh::ReadSshConfig(path, ctx);
  if (!config) return http::writeErr(w, 400, config.error().message());
  auto saved = store_.ListServers();
  if (!saved) return http::writeErr(w, 500, saved.error().message());
  std::set<std::string> names;
  for (const auto& s : *saved) names.insert(s.Name);
  OrderedJson hosts = OrderedJson::array();
  for (const auto& h : config->hosts) {
    KeyChoice key = chooseKey(h.identityFiles, ctx);
    std::string why = keyProblem(key);
    hosts.push_back(OrderedJson{{"alias", h.alias},
                                {"host", h.hostName},
                                {"port", h.port},
                                {"username", h.user.empty() ? ctx.localUser : h.user},
                                {"identity_file", key.file},
                                {"key_status", key.status},
                                {"proxy_jump", h.proxyJump},
                                {"notes", h.notes},
                                {"exists", names.contains(h.alias)},
                                {"importable", why.empty()},
                                {"reason", why}});
  }
  http::writeJSON(w, 200, OrderedJson{{"path", path}, {"notes", config->notes}, {"hosts", std::move(hosts)}});
}

void App::handleSshConfigImport(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"POST"})) return;
  ImportBody body;
  if (!http::decodeBody(req, w, body)) return;
  if (body.on_conflict != "skip" && body.on_conflict != "rename")
    return http::writeErr(w, 400, "on_conflict 只能是 skip 或 rename");
  if (body.aliases.empty()) return http::writeErr(w, 400, "请选择要导入的主机");
  if (body.group_id) {
    auto groups = store_.ListGroups();
    if (!groups) return http::writeErr(w, 500, groups.error().message());
    bool found = false;
    for (const auto& g : *groups) found = found || g.ID == *body.group_id;
    if (!found) return http::writeErr(w, 400, "分组不存在");
  }
  auto ctx = localContext();
  auto config = ssh::ReadSshConfig(configPath(body.path, ctx), ctx);
  if (!config) return http::writeErr(w, 400, config.error().message());
  Importer importer(store_, crypto_, *config, ctx, body);
  if (auto st = importer.loadSaved(); !st) return http::writeErr(w, 500, st.error().message());
  for (const auto& alias : body.aliases) importer.importPicked(alias);
  http::writeJSON(w, 200, importer.answer());
}

}  // namespace hostdeck::api
