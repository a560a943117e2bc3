/*
 * Reads and writes single text settings by key, under the lock that with() takes.
 */
#include <SQLiteCpp/Statement.h>

#include "store/store.h"

namespace hostdeck::store {

Result<std::optional<std::string>> Store::GetSetting(const std::string& key) {
  return with([&](SQLite::Database& db) -> std::optional<std::string> {
    SQLite::Statement q(db, "SELECT value FROM settings WHERE key = ?");
    q.bind(1, key);
    // Only a missing row is nullopt; a stored empty string comes back as a value.
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  });
}

Status Store::SetSetting(const std::string& key, const std::string& value) {
  return with([&](SQLite::Database& db) {
    // Insert and replace are one statement, relying on key being the primary key.
    SQLite::Statement q(db,
                        "INSERT INTO settings (key, value) VALUES (?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    q.bind(1, key);
    q.bind(2, value);
    q.exec();
  });
}

}  // namespace hostdeck::store
