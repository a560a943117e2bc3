/*
 * These tests run the store against real SQLite files, each in a temporary directory of its own.
 * Upgrade tests first write tables of an older shape through a separate connection, then open the
 * store, which must bring the file up to date while keeping its rows. Results are read back by raw
 * SQL on the store's own connection or through its record methods. Expected ids such as 1 or 2
 * rest on each file being new, so rows are numbered from 1 in insertion order.
 */
#include <filesystem>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "store/store.h"

using namespace hostdeck;
using namespace hostdeck::store;

namespace {

// gtest builds a new fixture for each test, so no path or file passes from one test to the next. A
// test that needs old tables must call prepare before open, because opening is what runs the
// upgrade.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the binary apart, and the test name separates tests
    // within one run.
    dir_ = std::filesystem::temp_directory_path() /
           ("hostdeck-store-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run never reaches TearDown, and process ids get reused, so leftovers are cleared
    // before the directory is made.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
  }
  // Runs after the test body has returned, even on a failed ASSERT, so the body's local stores are
  // already destroyed when the files go.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs SQL on the file with a separate connection, as an older version of the program would have.
  void prepare(const char* sql) {
    // The connection is local and closes on return, so the store later opens a file that nobody
    // else holds.
    SQLite::Database db(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(sql);
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // its message and null is returned. The caller's ASSERT_TRUE(s) then stops the test.
  std::unique_ptr<Store> open() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // Reads the first column of the first row. The column is turned into a number inside the
  // callback, so nothing tied to the connection leaves it.
  template <class T>
  T query(Store& s, const std::string& sql) {
    auto r = s.with([&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); });
    EXPECT_TRUE(r);
    return static_cast<T>(*r);
  }

  std::filesystem::path dir_;
  std::string path_;
};

// Names are pasted between single quotes into the SQL below, so an entry must not contain a quote.
const char* kTables[] = {"groups",        "proxies",      "servers",   "settings",      "chat_sessions",
                         "chat_messages", "ai_providers", "ai_models", "quick_commands"};

}  // namespace

TEST_F(StoreTest, NewFileGetsEveryTableAndReopeningChangesNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  for (const char* t : kTables) {
    EXPECT_EQ(query<int>(*s, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") +
                                 t + "'"),
              1)
        << t;
  }
  // SQLite keeps this switch per connection and not in the file, so it has to be read through the
  // store itself.
  EXPECT_EQ(query<int>(*s, "PRAGMA foreign_keys"), 1);
  auto schema = [&](Store& st) {
    return *st.with([](SQLite::Database& db) {
      std::string all;
      // Sorting by name makes the two texts comparable. An automatic index has no SQL text and
      // adds only its semicolon.
      SQLite::Statement q(db, "SELECT sql FROM sqlite_master ORDER BY name");
      while (q.executeStep()) all += q.getColumn(0).getString() + ";";
      return all;
    });
  };
  std::string before = schema(*s);
  // The first store is destroyed here, so the second one starts from what the file holds.
  s.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(schema(*again), before);
}

TEST_F(StoreTest, QuickCommandsGainMissingSwitchesEnabled) {
  prepare(
      "CREATE TABLE quick_commands (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, command TEXT "
      "NOT "
      "NULL, variables TEXT NOT NULL DEFAULT '[]', scope TEXT NOT NULL DEFAULT 'all', sort_order INTEGER NOT "
      "NULL "
      "DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT "
      "(datetime('now')));"
      "INSERT INTO quick_commands (name, command) VALUES ('a', 'uptime'), ('b', 'df -h');");
  auto s = open();
  ASSERT_TRUE(s);
  // Both old rows must read 1 in both added columns. A NULL or 0 in either would bring the count
  // below 2.
  EXPECT_EQ(
      query<int>(*s, "SELECT COUNT(*) FROM quick_commands WHERE terminal_enabled = 1 AND online_enabled = 1"),
      2);
}

TEST_F(StoreTest, QuickCommandsLackingOnlyOnlineSwitchGainOnlyThat) {
  // The row holds 0 where the column's default is 1, so an upgrade that rewrote the existing
  // switch would show up as 1.
  prepare(
      "CREATE TABLE quick_commands (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, command TEXT "
      "NOT "
      "NULL, terminal_enabled INTEGER NOT NULL DEFAULT 1);"
      "INSERT INTO quick_commands (name, command, terminal_enabled) VALUES ('a', 'x', 0);");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(query<int>(*s, "SELECT terminal_enabled FROM quick_commands"), 0);
  EXPECT_EQ(query<int>(*s, "SELECT online_enabled FROM quick_commands"), 1);
}

TEST_F(StoreTest, ServersGainProxyColumnWithDirectConnection) {
  prepare(
      "CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER, name TEXT NOT NULL, "
      "host "
      "TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 22, username TEXT NOT NULL, auth_type TEXT NOT NULL "
      "DEFAULT "
      "'password', password_enc TEXT NOT NULL DEFAULT '', key_enc TEXT NOT NULL DEFAULT '', created_at TEXT "
      "NOT "
      "NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "INSERT INTO servers (name, host, username) VALUES ('web', '10.0.0.1', 'root');");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM servers WHERE proxy_id IS NULL"), 1);
  // The new column keeps its foreign key: deleting a proxy makes its servers connect directly.
  ASSERT_TRUE(s->with([](SQLite::Database& db) {
    // The proxies table was created by the opening and is empty, so this proxy gets id 1, the
    // value the UPDATE sets.
    db.exec(
        "INSERT INTO proxies (name, type, host) VALUES ('p', 'socks', 'h'); UPDATE servers SET proxy_id = "
        "1;");
    db.exec("DELETE FROM proxies");
  }));
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM servers WHERE proxy_id IS NULL"), 1);
}

TEST_F(StoreTest, ServersGainAJumpHostColumnOnceAndKeepTheirJumpHostsFromDeletion) {
  // A file from before jump hosts: its servers keep connecting as they did.
  prepare(
      "CREATE TABLE proxies (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, type TEXT NOT "
      "NULL, host TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 1080, username TEXT NOT NULL DEFAULT '', "
      "password_enc TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at "
      "TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER, proxy_id INTEGER "
      "REFERENCES proxies(id) ON DELETE SET NULL, name TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT "
      "NULL DEFAULT 22, username TEXT NOT NULL, auth_type TEXT NOT NULL DEFAULT 'password', password_enc "
      "TEXT "
      "NOT NULL DEFAULT '', key_enc TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT "
      "(datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "INSERT INTO servers (name, host, username) VALUES ('bastion', '10.0.0.1', 'root'), ('db', "
      "'10.0.1.5', 'ops');");
  auto schema = [](Store& st) {
    return *st.with([](SQLite::Database& db) {
      return db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'servers'").getString();
    });
  };
  auto s = open();
  ASSERT_TRUE(s);
  // The rows were inserted in order, so bastion is 1 and db is 2.
  auto db = s->GetServer(2);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->JumpServerID);
  // The key must be present with null, not left out.
  EXPECT_NE(encodeJSON(db->toJSON()).find("\"jump_server_id\":null"), std::string::npos);
  std::string upgraded = schema(*s);
  s.reset();
  s = open();
  // A further column would change the CREATE text that SQLite stores for the table.
  EXPECT_EQ(schema(*s), upgraded);  // a second open changes nothing

  // The record read before reopening is reused whole, so the update changes only the jump host.
  db->JumpServerID = 1;
  ASSERT_TRUE(s->UpdateServer(2, *db));
  EXPECT_EQ(s->GetServer(2)->JumpServerID, std::optional<int64_t>(1));
  auto through = s->ServersJumpingThrough(1);
  ASSERT_TRUE(through);
  ASSERT_EQ(through->size(), 1u);
  EXPECT_EQ((*through)[0].Name, "db");
  // No dependants is a successful empty list, not an error.
  EXPECT_TRUE(s->ServersJumpingThrough(2)->empty());
  // The file itself refuses to lose a jump host under its servers.
  EXPECT_FALSE(s->DeleteServer(1));
  ASSERT_TRUE(s->GetServer(1));
  // With the reference cleared, the same deletion that was just refused goes through.
  db->JumpServerID.reset();
  ASSERT_TRUE(s->UpdateServer(2, *db));
  EXPECT_TRUE(s->DeleteServer(1));
}

TEST_F(StoreTest, LegacyProviderModelsMoveIntoTheModelsTable) {
  // Providers get ids 1 to 4 in the order listed. They cover a usable model name, an empty one,
  // one of spaces only, and a provider that already has a row in ai_models.
  prepare(
      "CREATE TABLE ai_providers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, base_url TEXT "
      "NOT "
      "NULL, api_key TEXT NOT NULL DEFAULT '', model TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
      "(datetime('now')));"
      "CREATE TABLE ai_models (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id INTEGER NOT NULL REFERENCES "
      "ai_providers(id) ON DELETE CASCADE, name TEXT NOT NULL, temperature REAL, top_p REAL, created_at TEXT "
      "NOT "
      "NULL DEFAULT (datetime('now')));"
      "INSERT INTO ai_providers (name, base_url, model) VALUES ('named', 'u', 'gpt-4o'), ('blank', 'u', ''), "
      "('spaces', 'u', '   '), ('has', 'u', 'legacy');"
      "INSERT INTO ai_models (provider_id, name) VALUES (4, 'current');");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(query<int>(*s,
                       "SELECT COUNT(*) FROM ai_models WHERE provider_id = 1 AND name = 'gpt-4o' AND "
                       "temperature IS NULL AND top_p IS NULL"),
            1);
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM ai_models WHERE provider_id IN (2, 3)"), 0);
  // Provider 4 keeps just 'current'; its old 'legacy' value is not added beside it.
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM ai_models WHERE provider_id = 4"), 1);
  s.reset();
  auto again = open();  // runs every upgrade step once more
  // The two rows are gpt-4o and current. Moving gpt-4o a second time would make three.
  EXPECT_EQ(query<int>(*again, "SELECT COUNT(*) FROM ai_models"), 2);
}

TEST_F(StoreTest, ForeignKeysSetNullAndCascade) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->with([](SQLite::Database& db) {
    // Each table is empty, so every inserted row has id 1 and the references can be written as
    // constants. Deleting the group must keep the server, while deleting the session must take its
    // message along.
    db.exec(
        "INSERT INTO groups (name) VALUES ('g');"
        "INSERT INTO servers (group_id, name, host, username) VALUES (1, 'a', 'h', 'u');"
        "INSERT INTO chat_sessions (server_id) VALUES (1);"
        "INSERT INTO chat_messages (session_id, role, content) VALUES (1, 'user', 'hi');"
        "DELETE FROM groups; DELETE FROM chat_sessions;");
  }));
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM servers WHERE group_id IS NULL"), 1);
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM chat_messages"), 0);
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM chat_sessions"), 0);
}

TEST_F(StoreTest, SettingsMissingKeyIsNotAnError) {
  auto s = open();
  ASSERT_TRUE(s);
  // The outer result tells whether the read worked, the inner optional whether the key exists.
  auto missing = s->GetSetting("web_password_hash");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(s->SetSetting("k", "1"));
  ASSERT_TRUE(s->SetSetting("k", "2"));
  EXPECT_EQ(**s->GetSetting("k"), "2");
  // The second write replaced the first. The count also shows that opening puts no settings of its
  // own in the table.
  EXPECT_EQ(query<int>(*s, "SELECT COUNT(*) FROM settings"), 1);
  s->Close();
  EXPECT_FALSE(s->GetSetting("k"));  // closed store reports, never crashes
}

TEST_F(StoreTest, NotADatabaseFailsToOpen) {
  {
    // The inner scope closes the stream, so all 4096 bytes are on disk before the store opens the
    // file.
    std::ofstream f(path_);
    f << std::string(4096, 'x');
  }
  auto s = Store::Open(path_);
  ASSERT_FALSE(s);
  // SQLite reads the file header only on first access, so this error from Open shows that it
  // already touches the content.
  EXPECT_NE(s.error().message().find("not a database"), std::string::npos) << s.error().message();
  auto dir = Store::Open(dir_.string());  // a directory
  EXPECT_FALSE(dir);
}

TEST_F(StoreTest, InventoryRecords) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ListGroups()->empty());
  EXPECT_TRUE(s->ListServers()->empty());
  EXPECT_TRUE(s->ListProxies()->empty());

  auto g = s->CreateGroup("web");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "web");
  EXPECT_FALSE(g->CreatedAt.empty());
  auto dup = s->CreateGroup("web");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
  // SQLite counts the rows an UPDATE matches, even if the value stays the same, so this is told
  // apart from the unknown id 999 below.
  EXPECT_TRUE(s->RenameGroup(g->ID, "web"));  // its own name again: matched
  EXPECT_TRUE(s->RenameGroup(999, "x").error().is(kKindNotFound));

  // Values are given by position, so they must follow the field order of Proxy. The last one is
  // the stored secret looked for below.
  auto p = s->CreateProxy(Proxy{0, "p1", "socks", "127.0.0.1", 1080, "alice", "ENC"});
  ASSERT_TRUE(p);
  Server in;
  in.GroupID = g->ID;
  in.ProxyID = p->ID;
  in.Name = "db";
  in.Host = "10.0.0.2";
  in.Port = 2222;
  in.Username = "root";
  in.AuthType = "key";
  in.KeyEnc = "KEYENC";
  auto srv = s->CreateServer(in);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->GroupID, g->ID);
  EXPECT_EQ(srv->KeyEnc, "KEYENC");
  // The JSON form never carries a secret.
  std::string json = encodeJSON(srv->toJSON());
  // The value and the column suffix are searched separately, so neither the secret nor an empty
  // secret field can slip into the output.
  EXPECT_EQ(json.find("KEYENC"), std::string::npos);
  EXPECT_EQ(json.find("_enc"), std::string::npos);
  EXPECT_EQ(encodeJSON(p->toJSON()).find("ENC\""), std::string::npos);

  // Updating a missing server inserts nothing.
  auto missing = s->UpdateServer(777, in);
  EXPECT_EQ(missing.error().message(), "not found");
  EXPECT_EQ(s->ListServers()->size(), 1u);

  // Deleting the proxy and the group leaves the server connecting directly, without a group.
  ASSERT_TRUE(s->DeleteProxy(p->ID));
  ASSERT_TRUE(s->DeleteGroup(g->ID));
  auto again = s->GetServer(srv->ID);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ProxyID);
  EXPECT_FALSE(again->GroupID);
  // This also fixes the key order, since the two must stand side by side.
  EXPECT_NE(encodeJSON(again->toJSON()).find("\"group_id\":null,\"proxy_id\":null"), std::string::npos);

  ASSERT_TRUE(s->DeleteServer(srv->ID));
  auto gone = s->GetServer(srv->ID);
  EXPECT_EQ(gone.error().message(), "not found");
  // Deleting again reports not found instead of passing silently.
  EXPECT_TRUE(s->DeleteServer(srv->ID).error().is(kKindNotFound));

  // A group id that names no group is refused by the foreign key.
  Server orphan = in;
  orphan.GroupID = 4242;
  // The proxy copied from the earlier record is deleted by now. Left in place, it would break a
  // foreign key too, and the refusal would not prove anything about the group.
  orphan.ProxyID.reset();
  EXPECT_FALSE(s->CreateServer(orphan));
}
