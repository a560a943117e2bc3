/*
 * Holds the script that creates the tables and the steps that add what CREATE TABLE IF NOT EXISTS
 * cannot: columns absent from an existing table, and model rows derived from providers.
 * Store::Open runs the script first, since the steps read and alter its tables. The steps look at
 * the database's present state, not at a stored version number, which is what makes them
 * repeatable.
 */
#include "store/schema.h"

#include <set>
#include <string>

#include <SQLiteCpp/Statement.h>

namespace hostdeck::store {

const char* const kSchema = R"SQL(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS proxies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 1080,
  username TEXT NOT NULL DEFAULT '',
  password_enc TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER REFERENCES groups(id) ON DELETE SET NULL,
  proxy_id INTEGER REFERENCES proxies(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 22,
  username TEXT NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'password',
  password_enc TEXT NOT NULL DEFAULT '',
  key_enc TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '新会话',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS ai_providers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  base_url TEXT NOT NULL,
  api_key TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS ai_models (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id INTEGER NOT NULL REFERENCES ai_providers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  temperature REAL,
  top_p REAL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS quick_commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  command TEXT NOT NULL,
  variables TEXT NOT NULL DEFAULT '[]',
  scope TEXT NOT NULL DEFAULT 'all',
  terminal_enabled INTEGER NOT NULL DEFAULT 1,
  online_enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)SQL";

namespace {

std::set<std::string> columnNames(SQLite::Database& db, const char* table) {
  // The table name is one of ours, never outside input.
  SQLite::Statement q(db, std::string("PRAGMA table_info(") + table + ")");
  std::set<std::string> names;
  while (q.executeStep()) names.insert(q.getColumn(1).getString());
  return names;
}

}  // namespace

// A provider with model "m" and no rows in ai_models gets one row named "m"; at the next open NOT
// EXISTS is false and nothing is added. A provider that later loses all its models gets this one
// back at the next open. TRIM only filters out blank names; the name is copied as stored.
void migrateAIModels(SQLite::Database& db) {
  db.exec(
      "INSERT INTO ai_models (provider_id, name) "
      "SELECT p.id, p.model FROM ai_providers p "
      "WHERE p.model IS NOT NULL AND TRIM(p.model) <> '' "
      "AND NOT EXISTS (SELECT 1 FROM ai_models m WHERE m.provider_id = p.id)");
}

// The two columns are tested separately, so an upgrade that stopped after the first ALTER is
// completed at the next open. SQLite demands a non-null default when adding a NOT NULL column;
// with 1, existing commands start enabled in both places.
void migrateQuickCommands(SQLite::Database& db) {
  auto cols = columnNames(db, "quick_commands");
  if (!cols.contains("terminal_enabled")) {
    db.exec("ALTER TABLE quick_commands ADD COLUMN terminal_enabled INTEGER NOT NULL DEFAULT 1");
  }
  if (!cols.contains("online_enabled")) {
    db.exec("ALTER TABLE quick_commands ADD COLUMN online_enabled INTEGER NOT NULL DEFAULT 1");
  }
}

void migrateProxySupport(SQLite::Database& db) {
  if (!columnNames(db, "servers").contains("proxy_id")) {
    // With foreign keys on, SQLite accepts an added REFERENCES column only if it defaults to NULL,
    // so existing servers start without a proxy.
    db.exec("ALTER TABLE servers ADD COLUMN proxy_id INTEGER REFERENCES proxies(id) ON DELETE SET NULL");
  }
}

// Needed on new databases as well, because the script creates servers without this column.
void migrateJumpHosts(SQLite::Database& db) {
  if (!columnNames(db, "servers").contains("jump_server_id")) {
    // No action on delete: a server others are reached through is not deleted under them.
    db.exec("ALTER TABLE servers ADD COLUMN jump_server_id INTEGER REFERENCES servers(id)");
  }
}

}  // namespace hostdeck::store
