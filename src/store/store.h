#pragma once
// The database: one SQLite connection that every statement and transaction of the process shares, one after
// another. Record operations lock it through with().
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/error.h"
#include "store/ai.h"
#include "store/backup.h"
#include "store/inventory.h"
#include "store/quick_commands.h"

namespace hostdeck::store {

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();

  void Close();
  bool closed() const;
  // How many stored values are encrypted with the master key (server and proxy passwords and keys, AI keys).
  Result<int64_t> CountSecrets();

  // Settings: text values under text keys. A missing key is nullopt, not an error.
  Result<std::optional<std::string>> GetSetting(const std::string& key);
  Status SetSetting(const std::string& key, const std::string& value);

  // Runs fn(db) holding the connection; SQLite exceptions become an Error with SQLite's message. fn may
  // return a plain value (wrapped in a Result) or a Result of its own.
  template <class F>
  auto with(F&& fn);

  // Groups, servers and proxies. A missing row is ErrNotFound; database errors come back unchanged.
  Result<std::vector<Group>> ListGroups();
  Result<Group> CreateGroup(const std::string& name);
  Status RenameGroup(int64_t id, const std::string& name);
  Status DeleteGroup(int64_t id);
  Result<std::vector<Server>> ListServers();
  Result<Server> GetServer(int64_t id);
  Result<Server> CreateServer(const Server& s);
  Status UpdateServer(int64_t id, const Server& s);
  // The servers reached through this one, in id order.
  Result<std::vector<Server>> ServersJumpingThrough(int64_t id);
  Status DeleteServer(int64_t id);
  Result<std::vector<Proxy>> ListProxies();
  Result<Proxy> GetProxy(int64_t id);
  Result<Proxy> CreateProxy(const Proxy& p);
  Status UpdateProxy(int64_t id, const Proxy& p);
  Status DeleteProxy(int64_t id);

  // AI providers with their models (by id), and chat sessions with their messages. A provider's key is
  // stored as given (the caller encrypts it); updating a provider replaces its models, which get new ids.
  Result<std::vector<AIModel>> ListAIModels();
  Result<std::vector<AIProvider>> ListAIProviders();
  Result<AIProvider> GetAIProvider(int64_t id);
  Result<AIProvider> CreateAIProvider(const AIProvider& p);
  Status UpdateAIProvider(int64_t id, const AIProvider& p);
  Status DeleteAIProvider(int64_t id);
  Result<AIModel> GetAIModel(int64_t id);
  // Newest first (updated_at, then id).
  Result<std::vector<ChatSession>> ListChatSessions();
  // An empty title reuses the newest session without messages, if there is one.
  Result<ChatSession> CreateChatSession(const std::string& title);
  Status UpdateChatSessionTitle(int64_t id, const std::string& title);
  Status DeleteChatSession(int64_t id);
  Result<std::vector<ChatMessage>> ListChatMessages(int64_t sessionID);
  // Bumps the session's updated_at; returns the new message's id.
  Result<int64_t> AppendChatMessage(int64_t sessionID, const std::string& role, const std::string& content);
  Status UpdateChatMessage(int64_t id, const std::string& content);

  // Quick commands, by sort order then id; `scope` non-empty keeps only that scope. Update and delete of a
  // missing row are ErrNotFound.
  Result<std::vector<QuickCommand>> ListQuickCommands(const std::string& scope = "");
  Result<QuickCommand> CreateQuickCommand(const QuickCommand& c);
  Status UpdateQuickCommand(int64_t id, const QuickCommand& c);
  Status DeleteQuickCommand(int64_t id);

  // Imports a backup in one transaction: "overwrite" empties the inventory, quick commands, AI providers and
  // conversations first, "merge" matches by name. Secrets go through `sealer` (none: stored as they come).
  // On any failure nothing of the import remains.
  Result<ImportStats> ImportBackup(const std::string& mode, const SecretSealer& sealer,
                                   const BackupData& data);

 private:
  explicit Store(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

  mutable std::recursive_mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

Error storeError(const std::exception& e);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class F>
auto Store::with(F&& fn) {
  using R = decltype(fn(std::declval<SQLite::Database&>()));
  using Out = std::conditional_t<IsResult<R>::value, R, Result<R>>;
  std::lock_guard lk(mu_);
  if (!db_) return Out(Error("sql: database is closed"));
  try {
    if constexpr (std::is_void_v<R>) {
      fn(*db_);
      return Out();
    } else {
      return Out(fn(*db_));
    }
  } catch (const std::exception& e) {
    return Out(storeError(e));
  }
}

}  // namespace hostdeck::store
