#include "store/store.h"

#include "store/schema.h"

namespace hostdeck::store {

Error storeError(const std::exception& e) {
  return Error(e.what(), "store");
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec(kSchema);
    migrateAIModels(*db);
    migrateQuickCommands(*db);
    migrateProxySupport(*db);
    migrateJumpHosts(*db);
    return std::unique_ptr<Store>(new Store(std::move(db)));
  } catch (const std::exception& e) {
    return storeError(e);
  }
}

Store::~Store() {
  Close();
}

void Store::Close() {
  std::lock_guard lk(mu_);
  db_.reset();
}

bool Store::closed() const {
  std::lock_guard lk(mu_);
  return db_ == nullptr;
}

}  // namespace hostdeck::store
