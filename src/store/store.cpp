#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/schema.h"

namespace hostdeck::store {

Error storeError(const std::exception& e) {
  return Error(e.what(), "store");
}

namespace {

// The database holds every password and key of the inventory (encrypted) and the web password's hash: it
// and SQLite's -wal and -shm files, which take the database's mode, are for the owner alone, wherever the
// path points and whatever the umask.
Status restrictToOwner(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error(path + ": " + std::strerror(errno), "store");
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string companion = path + suffix;
    if (::stat(companion.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
      ::chmod(companion.c_str(), 0600);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  if (path != ":memory:" && !path.empty()) {
    if (auto s = restrictToOwner(path); !s) return s.error();
  }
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

Result<int64_t> Store::CountSecrets() {
  return with([](SQLite::Database& db) -> int64_t {
    return db
        .execAndGet(
            "SELECT (SELECT COUNT(*) FROM servers WHERE password_enc <> '' OR key_enc <> '')"
            " + (SELECT COUNT(*) FROM proxies WHERE password_enc <> '')"
            " + (SELECT COUNT(*) FROM ai_providers WHERE api_key <> '')")
        .getInt64();
  });
}

}  // namespace hostdeck::store
