// The backup document's records, and the import: one transaction that merges the document into the
// database (or empties the inventory, AI and chat tables first) and leaves nothing behind when it fails.
#include "store/backup.h"

#include <map>
#include <set>

#include <SQLiteCpp/Transaction.h>

#include "store/rows.h"
#include "store/store.h"

namespace hostdeck::store {

namespace {

// An empty optional becomes an explicit JSON null, so "group_id" stays present in the document for
// a server outside any group.
Json optionalInt(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

OrderedJson BackupGroup::toJSON() const {
  return OrderedJson{{"id", ID}, {"name", Name}};
}
void BackupGroup::readJSON(JsonReader& r) {
  r.field("id", ID).field("name", Name);
}

OrderedJson BackupServer::toJSON() const {
  OrderedJson j{{"id", ID},
                {"group_id", optionalInt(GroupID)},
                {"group_name", GroupName},
                {"proxy_name", ProxyName},
                {"name", Name},
                {"host", Host},
                {"port", Port},
                {"username", Username},
                {"auth_type", AuthType},
                {"password", Password},
                {"key", Key}};
  // The test is on the server name alone, because an empty jump group name is a valid value: it
  // points at a jump host outside any group.
  if (!JumpName.empty()) {
    j["jump_group_name"] = JumpGroupName;
    j["jump_server_name"] = JumpName;
  }
  return j;
}
void BackupServer::readJSON(JsonReader& r) {
  r.field("id", ID)
      .field("group_id", GroupID)
      .field("group_name", GroupName)
      .field("proxy_name", ProxyName)
      .field("name", Name)
      .field("host", Host)
      .field("port", Port)
      .field("username", Username)
      .field("auth_type", AuthType)
      .field("password", Password)
      .field("key", Key)
      .field("jump_group_name", JumpGroupName)
      .field("jump_server_name", JumpName);
}

OrderedJson BackupProxy::toJSON() const {
  return OrderedJson{{"id", ID},     {"name", Name},         {"type", Type},        {"host", Host},
                     {"port", Port}, {"username", Username}, {"password", Password}};
}
void BackupProxy::readJSON(JsonReader& r) {
  r.field("id", ID)
      .field("name", Name)
      .field("type", Type)
      .field("host", Host)
      .field("port", Port)
      .field("username", Username)
      .field("password", Password);
}

OrderedJson BackupQuickCommand::toJSON() const {
  return OrderedJson{{"name", Name},
                     {"command", Command},
                     {"variables", toJSONList(Variables)},
                     {"scope", Scope},
                     {"terminal_enabled", TerminalEnabled},
                     {"online_enabled", OnlineEnabled},
                     {"sort_order", SortOrder}};
}
void BackupQuickCommand::readJSON(JsonReader& r) {
  r.field("name", Name)
      .field("command", Command)
      .field("variables", Variables)
      .field("scope", Scope)
      .field("terminal_enabled", TerminalEnabled)
      .field("online_enabled", OnlineEnabled)
      .field("sort_order", SortOrder);
}

OrderedJson BackupAIProvider::toJSON() const {
  return OrderedJson{
      {"id", ID}, {"name", Name}, {"base_url", BaseURL}, {"api_key", APIKey}, {"models", toJSONList(Models)}};
}
void BackupAIProvider::readJSON(JsonReader& r) {
  r.field("id", ID)
      .field("name", Name)
      .field("base_url", BaseURL)
      .field("api_key", APIKey)
      .field("models", Models);
}

OrderedJson BackupChatMessage::toJSON() const {
  return OrderedJson{{"role", Role}, {"content", Content}};
}
void BackupChatMessage::readJSON(JsonReader& r) {
  r.field("role", Role).field("content", Content);
}

OrderedJson BackupChatSession::toJSON() const {
  return OrderedJson{{"title", Title}, {"messages", toJSONList(Messages)}};
}
void BackupChatSession::readJSON(JsonReader& r) {
  r.field("title", Title).field("messages", Messages);
}

// Starts the settings from an empty object because a default JSON value is null. If Settings holds
// a key twice, the later value overwrites the earlier one.
OrderedJson BackupData::toJSON() const {
  OrderedJson settings = OrderedJson::object();
  for (const auto& [k, v] : Settings) settings[k] = v;
  return OrderedJson{{"groups", toJSONListOrNull(Groups)},
                     {"servers", toJSONListOrNull(Servers)},
                     {"proxies", toJSONListOrNull(Proxies)},
                     {"quick_commands", toJSONListOrNull(QuickCommands)},
                     {"ai_providers", toJSONListOrNull(AIProviders)},
                     {"settings", std::move(settings)},
                     {"chat", toJSONListOrNull(Chat)}};
}

// All or nothing: the sections fill a local record that is dropped on the first failed check, so a
// caller never gets a half-read document. The settings are taken as raw JSON first, because their
// keys are free and each value needs its own type check.
std::optional<BackupData> BackupData::fromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  BackupData d;
  Json settings;
  JsonReader r(j);
  r.field("groups", d.Groups)
      .field("servers", d.Servers)
      .field("proxies", d.Proxies)
      .field("quick_commands", d.QuickCommands)
      .field("ai_providers", d.AIProviders)
      .field("settings", settings)
      .field("chat", d.Chat);
  // The reader collects failures across the whole chain, so one test after the last field covers
  // all seven sections.
  if (!r.ok()) return std::nullopt;
  // A null "settings" counts as no settings. An array or a text there rejects the document.
  if (!settings.is_null()) {
    if (!settings.is_object()) return std::nullopt;
    for (const auto& [k, v] : settings.items()) {
      // One value of another type rejects everything: {"a": "1", "b": 2} fails on "b", though "a"
      // was already added.
      if (!v.is_string()) return std::nullopt;
      d.Settings.emplace_back(k, v.get<std::string>());
    }
  }
  return d;
}

OrderedJson ImportStats::toJSON() const {
  return OrderedJson{
      {"groups", Groups},       {"servers", Servers}, {"proxies", Proxies}, {"quick_commands", QuickCommands},
      {"providers", Providers}, {"models", Models},   {"chats", Chats},     {"messages", Messages}};
}

namespace {

// Entries that share a key collapse to the last one, kept at the place of the first.
template <class T, class KeyFn>
std::vector<T> lastByKey(const std::vector<T>& items, KeyFn key) {
  std::vector<T> out;
  // The key type comes from key(items[0]) inside decltype, which is never evaluated, so an empty
  // list is fine here. The map holds positions in out rather than iterators, which push_back could
  // invalidate.
  std::map<decltype(key(items[0])), size_t> at;
  for (const auto& item : items) {
    auto k = key(item);
    auto it = at.find(k);
    if (it == at.end()) {
      at.emplace(k, out.size());
      out.push_back(item);
    } else {
      // Overwrites in place: the keys a, b, a with the values 1, 2, 3 give a=3, b=2.
      out[it->second] = item;
    }
  }
  return out;
}

// Name → id of the rows of a table with a unique-ish name column (the last row wins on duplicates).
std::map<std::string, int64_t> idsByName(SQLite::Database& db, const char* table) {
  // The ascending id order is what makes the highest id win when names repeat. The table name is
  // joined into the text because SQLite cannot bind an identifier; callers here pass literals.
  std::map<std::string, int64_t> out;
  SQLite::Statement q(db, std::string("SELECT id, name FROM ") + table + " ORDER BY id");
  while (q.executeStep()) out[q.getColumn(1).getString()] = q.getColumn(0).getInt64();
  return out;
}

// An empty std::function tests false and would throw if called, so that case hands the text back
// unchanged. Otherwise the sealer's own result, error included, goes to the caller.
Result<std::string> seal(const SecretSealer& sealer, const std::string& plain) {
  if (!sealer) return plain;
  return sealer(plain);
}

// Bind with an index and no value writes NULL, which is how a server without a group or proxy is
// stored.
void bindOptionalID(SQLite::Statement& q, int at, std::optional<int64_t> id) {
  if (id) {
    q.bind(at, *id);
  } else {
    q.bind(at);
  }
}

// The import inside its transaction; an error leaves the caller to roll back.
Result<ImportStats> importInto(SQLite::Database& db, const std::string& mode, const SecretSealer& sealer,
                               const BackupData& data) {
  ImportStats stats;
  // Only the exact text "overwrite" clears the tables; any other mode merges. The name maps below
  // are loaded after this step, so after clearing they start empty and every name is inserted
  // anew.
  if (mode == "overwrite") {
    // Rows that refer to others go before the rows they point at: messages before sessions, models
    // before providers, servers before proxies and groups. The settings table is not in the list,
    // so settings the document does not name survive in both modes.
    for (const char* table : {"chat_messages", "chat_sessions", "ai_models", "ai_providers", "quick_commands",
                              "servers", "proxies", "groups"}) {
      db.exec(std::string("DELETE FROM ") + table);
    }
  }

  // Groups, by name; each distinct name counts once.
  auto groups = idsByName(db, "groups");
  // Finds a group's id or creates the group, adding it to the map so the next request for that
  // name finds it. The server loop below uses it too, so a server may name a group that the
  // document's own list lacks.
  auto groupID = [&](const std::string& name) {
    auto it = groups.find(name);
    if (it == groups.end()) {
      SQLite::Statement q(db, "INSERT INTO groups (name) VALUES (?)");
      q.bind(1, name);
      q.exec();
      // The row id has to be read straight after the insert, before another insert on this
      // connection replaces it.
      it = groups.emplace(name, db.getLastInsertRowid()).first;
      ++stats.Groups;  // a group a server needed
    }
    return it->second;
  };
  // The document's groups count once per distinct name, present before or not.
  std::set<std::string> named;
  // With "a" already in the database and the document listing a, a, b, the count is 2: "a" once,
  // its repeat skipped, and "b" through groupID, which does its own counting. A server that then
  // needs a new group "c" makes it 3.
  for (const auto& g : data.Groups) {
    if (!named.insert(g.Name).second) continue;
    if (groups.count(g.Name)) {
      ++stats.Groups;
    } else {
      groupID(g.Name);
    }
  }

  // Proxies, by name.
  auto proxies = idsByName(db, "proxies");
  // Repeats collapse before the loop, so the count below is of distinct names and a secret of a
  // dropped entry is never sealed.
  for (const auto& p : lastByKey(data.Proxies, [](const BackupProxy& p) { return p.Name; })) {
    auto pw = seal(sealer, p.Password);
    if (!pw) return Error::wrap("加密代理密码失败: ", pw.error());
    auto it = proxies.find(p.Name);
    if (it != proxies.end()) {
      // Updating in place keeps the proxy's id, so servers that already point at it stay attached.
      SQLite::Statement q(
          db,
          "UPDATE proxies SET name = ?, type = ?, host = ?, port = ?, username = ?, password_enc = ?, "
          "updated_at = datetime('now') WHERE id = ?");
      q.bind(1, p.Name);
      q.bind(2, p.Type);
      q.bind(3, p.Host);
      q.bind(4, p.Port);
      q.bind(5, p.Username);
      q.bind(6, *pw);
      q.bind(7, it->second);
      q.exec();
    } else {
      SQLite::Statement q(
          db,
          "INSERT INTO proxies (name, type, host, port, username, password_enc) VALUES (?, ?, ?, ?, ?, ?)");
      q.bind(1, p.Name);
      q.bind(2, p.Type);
      q.bind(3, p.Host);
      q.bind(4, p.Port);
      q.bind(5, p.Username);
      q.bind(6, *pw);
      q.exec();
      // The server loop resolves proxy names through this map, which is why proxies are imported
      // before servers.
      proxies[p.Name] = db.getLastInsertRowid();
    }
    ++stats.Proxies;
  }

  // Servers, keyed by (group name or "", server name).
  using ServerKey = std::pair<std::string, std::string>;
  // A server name is unique only within its group here: "web" in group "a" and "web" in group "b"
  // are two servers, and neither overwrites the other.
  std::map<ServerKey, int64_t> servers;
  {
    // The LEFT JOIN keeps servers that have no group, and COALESCE gives them "" as the group
    // name, matching the empty GroupName of an ungrouped server in the document.
    SQLite::Statement q(
        db,
        "SELECT s.id, COALESCE(g.name, ''), s.name FROM servers s LEFT JOIN groups g ON g.id = "
        "s.group_id ORDER BY s.id");
    while (q.executeStep()) {
      servers[{q.getColumn(1).getString(), q.getColumn(2).getString()}] = q.getColumn(0).getInt64();
    }
  }
  auto serverKey = [](const BackupServer& s) { return ServerKey{s.GroupName, s.Name}; };
  for (const auto& s : lastByKey(data.Servers, serverKey)) {
    std::optional<int64_t> gid, pid;
    if (!s.GroupName.empty()) gid = groupID(s.GroupName);
    if (!s.ProxyName.empty()) {
      auto it = proxies.find(s.ProxyName);
      // Unlike a group, a proxy cannot be made from its name alone, so an unknown one stops the
      // import. When merging, the name may also match a proxy that was in the database before.
      if (it == proxies.end()) return Error("主机 " + s.Name + " 引用的代理不存在: " + s.ProxyName);
      pid = it->second;
    }
    // Only the secret that fits the auth type is sealed and kept; the other column gets an empty
    // text, on an update too. Every type other than "password" takes the key branch.
    std::string passwordEnc, keyEnc;
    if (s.AuthType == "password") {
      auto pw = seal(sealer, s.Password);
      if (!pw) return Error::wrap("加密主机密码失败: ", pw.error());
      passwordEnc = *pw;
    } else {
      auto key = seal(sealer, s.Key);
      if (!key) return Error::wrap("加密主机密钥失败: ", key.error());
      keyEnc = *key;
    }
    // Port 0, also the field's default, becomes 22, the standard SSH port; 2222 stays 2222.
    int port = s.Port == 0 ? 22 : s.Port;
    auto it = servers.find(serverKey(s));
    if (it != servers.end()) {
      // Neither this statement nor the insert below names jump_server_id, because the jump host
      // may not have an id yet. The next pass sets it.
      SQLite::Statement q(
          db,
          "UPDATE servers SET group_id = ?, proxy_id = ?, name = ?, host = ?, port = ?, username = ?, "
          "auth_type = ?, password_enc = ?, key_enc = ?, updated_at = datetime('now') WHERE id = ?");
      bindOptionalID(q, 1, gid);
      bindOptionalID(q, 2, pid);
      q.bind(3, s.Name);
      q.bind(4, s.Host);
      q.bind(5, port);
      q.bind(6, s.Username);
      q.bind(7, s.AuthType);
      q.bind(8, passwordEnc);
      q.bind(9, keyEnc);
      q.bind(10, it->second);
      q.exec();
    } else {
      SQLite::Statement q(db,
                          "INSERT INTO servers (group_id, proxy_id, name, host, port, username, auth_type, "
                          "password_enc, key_enc) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      bindOptionalID(q, 1, gid);
      bindOptionalID(q, 2, pid);
      q.bind(3, s.Name);
      q.bind(4, s.Host);
      q.bind(5, port);
      q.bind(6, s.Username);
      q.bind(7, s.AuthType);
      q.bind(8, passwordEnc);
      q.bind(9, keyEnc);
      q.exec();
      // Adds the new id so the jump pass can find this server, both as a target and as the one
      // being changed.
      servers[serverKey(s)] = db.getLastInsertRowid();
    }
    ++stats.Servers;
  }
  // Jump hosts once every server of the backup is in, so a server may name one that comes after it.
  for (const auto& s : lastByKey(data.Servers, serverKey)) {
    if (s.JumpName.empty()) continue;
    // The lookup covers servers already in the database as well as the document's. A server that
    // names itself is found here and is caught by the chain check further down.
    auto jump = servers.find({s.JumpGroupName, s.JumpName});
    if (jump == servers.end()) return Error("主机 " + s.Name + " 引用的跳板机不存在: " + s.JumpName);
    SQLite::Statement q(db, "UPDATE servers SET jump_server_id = ? WHERE id = ?");
    q.bind(1, jump->second);
    // This lookup cannot miss: the loop above either found or added an id for every key this same
    // collapsed list yields.
    q.bind(2, servers.at(serverKey(s)));
    q.exec();
  }
  // No loop and no chain beyond eight jump hosts (what a connection may pass through), whatever the file
  // said.
  auto jumpOf = [&](int64_t id) -> std::optional<int64_t> {
    SQLite::Statement q(db, "SELECT jump_server_id FROM servers WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getInt64();
  };
  // This needs its own pass after all the links are written, since a chain may run through servers
  // whose link is set later in the list.
  for (const auto& s : lastByKey(data.Servers, serverKey)) {
    if (s.JumpName.empty()) continue;
    int jumps = 0;
    // Follows the links and counts them. Eight jumps end with an empty link and pass; a ninth
    // makes the count 9, which stops the loop and fails the test below. A loop such as A to B to A
    // never runs out of links, so it also ends at 9 instead of running forever.
    for (auto at = jumpOf(servers.at(serverKey(s))); at && jumps <= 8; at = jumpOf(*at)) ++jumps;
    if (jumps > 8) return Error("主机 " + s.Name + " 的跳板机形成循环或超过 8 级");
  }

  // Quick commands, by name.
  auto commands = idsByName(db, "quick_commands");
  for (const auto& c : lastByKey(data.QuickCommands, [](const BackupQuickCommand& c) { return c.Name; })) {
    auto it = commands.find(c.Name);
    // Both statements take the same first seven parameters in the same order, so the binds are
    // shared. The eighth exists only in the UPDATE, and binding it on the INSERT would fail.
    SQLite::Statement q(
        db, it != commands.end()
                ? "UPDATE quick_commands SET name = ?, command = ?, variables = ?, scope = ?, "
                  "terminal_enabled = ?, online_enabled = ?, sort_order = ?, updated_at = "
                  "datetime('now') WHERE id = ?"
                : "INSERT INTO quick_commands (name, command, variables, scope, terminal_enabled, "
                  "online_enabled, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, c.Name);
    q.bind(2, c.Command);
    q.bind(3, encodeVariables(c.Variables));
    q.bind(4, c.Scope);
    q.bind(5, c.TerminalEnabled ? 1 : 0);
    q.bind(6, c.OnlineEnabled ? 1 : 0);
    q.bind(7, c.SortOrder);
    if (it != commands.end()) q.bind(8, it->second);
    q.exec();
    if (it == commands.end()) commands[c.Name] = db.getLastInsertRowid();
    ++stats.QuickCommands;
  }

  // AI providers, by name; a match gets its models replaced.
  auto providers = idsByName(db, "ai_providers");
  for (const auto& p : lastByKey(data.AIProviders, [](const BackupAIProvider& p) { return p.Name; })) {
    auto key = seal(sealer, p.APIKey);
    if (!key) return key.error();
    int64_t id = 0;
    auto it = providers.find(p.Name);
    if (it != providers.end()) {
      // The provider keeps its id while its old models are deleted. That has to happen before
      // insertAIModels runs below, or the new models would be removed with the old.
      id = it->second;
      SQLite::Statement q(
          db, "UPDATE ai_providers SET name = ?, base_url = ?, api_key = ?, model = '' WHERE id = ?");
      q.bind(1, p.Name);
      q.bind(2, p.BaseURL);
      q.bind(3, *key);
      q.bind(4, id);
      q.exec();
      SQLite::Statement del(db, "DELETE FROM ai_models WHERE provider_id = ?");
      del.bind(1, id);
      del.exec();
    } else {
      SQLite::Statement q(db,
                          "INSERT INTO ai_providers (name, base_url, api_key, model) VALUES (?, ?, ?, '')");
      q.bind(1, p.Name);
      q.bind(2, p.BaseURL);
      q.bind(3, *key);
      q.exec();
      id = db.getLastInsertRowid();
      providers[p.Name] = id;
    }
    // Runs for a matched provider and a new one alike, which is why both branches leave the id in
    // one variable.
    insertAIModels(db, id, p.Models);
    ++stats.Providers;
    stats.Models += static_cast<int64_t>(p.Models.size());
  }

  // Settings, upserted; the old single-provider key is a secret too.
  for (const auto& [k, v] : data.Settings) {
    // The database keeps its own value for this key whatever the document carries, even in
    // overwrite mode.
    if (k == "web_password_hash") continue;
    std::string value = v;
    // The document holds this value in plain, so it is sealed like the other secrets before it is
    // stored. The remaining settings are written as they are.
    if (k == "ai_api_key") {
      auto sealed = seal(sealer, v);
      if (!sealed) return sealed.error();
      value = *sealed;
    }
    // ON CONFLICT needs a unique index or primary key on the key column. A key that comes twice
    // ends with its later value.
    SQLite::Statement q(
        db,
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value");
    q.bind(1, k);
    q.bind(2, value);
    q.exec();
  }

  // Conversations are always added.
  for (const auto& c : data.Chat) {
    SQLite::Statement q(db, "INSERT INTO chat_sessions (server_id, title) VALUES (0, ?)");
    q.bind(1, c.Title.empty() ? std::string("新会话") : c.Title);
    q.exec();
    // Read before any message goes in: after that, the last row id would be a message's.
    int64_t sid = db.getLastInsertRowid();
    ++stats.Chats;
    // One prepared statement serves all messages of the conversation. It has to be reset after
    // each run, because SQLite refuses new binds on a statement that has been stepped and not
    // reset.
    SQLite::Statement m(db, "INSERT INTO chat_messages (session_id, role, content) VALUES (?, ?, ?)");
    for (const auto& msg : c.Messages) {
      m.bind(1, sid);
      m.bind(2, msg.Role);
      m.bind(3, msg.Content);
      m.exec();
      m.reset();
      ++stats.Messages;
    }
  }
  return stats;
}

}  // namespace

// The transaction lives on the stack, so leaving without a commit undoes everything, including the
// clearing done in overwrite mode. That holds for an error returned by importInto and for an
// exception SQLiteCpp throws from a statement.
Result<ImportStats> Store::ImportBackup(const std::string& mode, const SecretSealer& sealer,
                                        const BackupData& data) {
  return with([&](SQLite::Database& db) -> Result<ImportStats> {
    SQLite::Transaction tx(db);
    auto stats = importInto(db, mode, sealer, data);
    if (!stats) return stats.error();  // the transaction rolls back as it goes
    // The counts go back to the caller only after this succeeds, so they describe rows that are
    // really stored.
    tx.commit();
    return stats;
  });
}

}  // namespace hostdeck::store
