#pragma once
// The database: one SQLite connection that every statement and transaction of the process shares, one after
// another. Record operations lock it through with().
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

#include "base/error.h"

namespace hostdeck::store {

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();

  void Close();
  bool closed() const;

  // Settings: text values under text keys. A missing key is nullopt, not an error.
  Result<std::optional<std::string>> GetSetting(const std::string& key);
  Status SetSetting(const std::string& key, const std::string& value);

  // Runs fn(db) holding the connection; SQLite exceptions become an Error with SQLite's message.
  template <class F>
  auto with(F&& fn) -> Result<decltype(fn(std::declval<SQLite::Database&>()))>;

 private:
  explicit Store(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

  mutable std::recursive_mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

Error storeError(const std::exception& e);

template <class F>
auto Store::with(F&& fn) -> Result<decltype(fn(std::declval<SQLite::Database&>()))> {
  using R = decltype(fn(std::declval<SQLite::Database&>()));
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  try {
    if constexpr (std::is_void_v<R>) {
      fn(*db_);
      return {};
    } else {
      return fn(*db_);
    }
  } catch (const std::exception& e) {
    return storeError(e);
  }
}

}  // namespace hostdeck::store
