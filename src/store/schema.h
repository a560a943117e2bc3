#pragma once
#include <SQLiteCpp/Database.h>

namespace hostdeck::store {

// The schema script: foreign keys on, then every table, each only when missing.
extern const char* const kSchema;

// Upgrade steps that bring a database made by an older version to the current schema. Each runs at every
// open and does nothing on a current database. They throw SQLite's exceptions.
void migrateAIModels(SQLite::Database& db);
void migrateQuickCommands(SQLite::Database& db);
void migrateProxySupport(SQLite::Database& db);
void migrateJumpHosts(SQLite::Database& db);

}  // namespace hostdeck::store
