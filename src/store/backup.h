#pragma once
// The backup document's records (inventory with plain secrets, quick commands, AI providers, settings and
// conversations) and what an import reports. Ids in a document are informational: import matches by name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/ai.h"
#include "store/quick_commands.h"

namespace hostdeck::store {

struct BackupGroup {
  int64_t ID = 0;
  std::string Name;
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct BackupServer {
  int64_t ID = 0;
  std::optional<int64_t> GroupID;
  std::string GroupName, ProxyName, Name, Host;
  int Port = 0;
  std::string Username, AuthType, Password, Key;  // secrets in plain
  // The jump host, by its group name ("" for none) and name; written only when there is one.
  std::string JumpGroupName, JumpName;
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct BackupProxy {
  int64_t ID = 0;
  std::string Name, Type, Host;
  int Port = 0;
  std::string Username, Password;  // plain
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct BackupQuickCommand {
  std::string Name, Command;
  std::vector<QuickCommandVariable> Variables;
  std::string Scope;
  bool TerminalEnabled = false, OnlineEnabled = false;
  int64_t SortOrder = 0;
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct BackupAIProvider {
  int64_t ID = 0;
  std::string Name, BaseURL, APIKey;  // key in plain
  std::vector<AIModel> Models;
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct BackupChatMessage {
  std::string Role, Content;
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct BackupChatSession {
  std::string Title;
  std::vector<BackupChatMessage> Messages;
  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct BackupData {
  std::vector<BackupGroup> Groups;
  std::vector<BackupServer> Servers;
  std::vector<BackupProxy> Proxies;
  std::vector<BackupQuickCommand> QuickCommands;
  std::vector<BackupAIProvider> AIProviders;
  std::vector<std::pair<std::string, std::string>> Settings;  // in the document's order
  std::vector<BackupChatSession> Chat;

  // Empty sections are written as null; the settings always as an object.
  OrderedJson toJSON() const;
  // Reads every section; false when a member has the wrong type (a setting that is not text included).
  static std::optional<BackupData> fromJSON(const Json& j);
};

struct ImportStats {
  int64_t Groups = 0, Servers = 0, Proxies = 0, QuickCommands = 0, Providers = 0, Models = 0, Chats = 0,
          Messages = 0;
  OrderedJson toJSON() const;
};

// Seals a plain secret for storage (the master key's Encrypt); no function stores secrets as they come.
using SecretSealer = std::function<Result<std::string>(const std::string&)>;

}  // namespace hostdeck::store
