/*
 * Keeps groups, servers and proxies in SQLite and turns their rows into records and the records
 * into JSON. Every operation runs its statements in a callback passed to the store's with, which
 * hands it the database. Creating a record inserts it and reads the row back, so the caller sees
 * the values the database filled in. Updates and deletes pass their changed-row count through one
 * helper that turns zero into a not-found error. Column lists, row readers and bind helpers work
 * by position, so they have to change together.
 */
#include "store/inventory.h"

#include <SQLiteCpp/Statement.h>

#include "store/store.h"

namespace hostdeck::store {

// The kind, not the text, is what sets this error apart from other failures.
Error ErrNotFound() {
  return Error("not found", kKindNotFound);
}

namespace {

Json optionalID(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The null test comes first because SQLite reads a NULL integer as 0, which would turn "no group"
// into group 0.
std::optional<int64_t> optionalColumn(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

// Bind without a value writes NULL, the counterpart of optionalColumn: an empty optional survives
// a write and a read.
void bindOptional(SQLite::Statement& q, int index, const std::optional<int64_t>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    q.bind(index);
  }
}

// The order is a contract with readServer, which reads positions 0 to 12. A new column belongs at
// the end, with its read added there; one put in the middle would shift the fields after it.
constexpr const char* kServerColumns =
    "id, group_id, proxy_id, name, host, port, username, auth_type, password_enc, key_enc, created_at, "
    "updated_at, jump_server_id";
// Same contract with readProxy, positions 0 to 8.
constexpr const char* kProxyColumns =
    "id, name, type, host, port, username, password_enc, created_at, updated_at";

// Reads the row the statement stands on and does not step it, so the caller must have had a true
// executeStep first.
Server readServer(SQLite::Statement& q) {
  Server s;
  s.ID = q.getColumn(0).getInt64();
  s.GroupID = optionalColumn(q.getColumn(1));
  s.ProxyID = optionalColumn(q.getColumn(2));
  s.Name = q.getColumn(3).getString();
  s.Host = q.getColumn(4).getString();
  s.Port = q.getColumn(5).getInt();
  s.Username = q.getColumn(6).getString();
  s.AuthType = q.getColumn(7).getString();
  s.PasswordEnc = q.getColumn(8).getString();
  s.KeyEnc = q.getColumn(9).getString();
  s.CreatedAt = q.getColumn(10).getString();
  s.UpdatedAt = q.getColumn(11).getString();
  s.JumpServerID = optionalColumn(q.getColumn(12));
  return s;
}

Proxy readProxy(SQLite::Statement& q) {
  Proxy p;
  p.ID = q.getColumn(0).getInt64();
  p.Name = q.getColumn(1).getString();
  p.Type = q.getColumn(2).getString();
  p.Host = q.getColumn(3).getString();
  p.Port = q.getColumn(4).getInt();
  p.Username = q.getColumn(5).getString();
  p.PasswordEnc = q.getColumn(6).getString();
  p.CreatedAt = q.getColumn(7).getString();
  p.UpdatedAt = q.getColumn(8).getString();
  return p;
}

}  // namespace

// A database error passes through; a count of 0 means that no row had the id. SQLite counts
// matched rows even when the values stay the same, so renaming a group to its current name still
// succeeds.
Status matched(Result<int> changed) {
  if (!changed) return changed.error();
  if (*changed == 0) return ErrNotFound();
  return {};
}

OrderedJson Group::toJSON() const {
  return OrderedJson{{"id", ID}, {"name", Name}, {"created_at", CreatedAt}};
}

// The encrypted password and key are left out, so a server's JSON does not show whether they are
// set. Ids that are not set appear as null.
OrderedJson Server::toJSON() const {
  return OrderedJson{{"id", ID},
                     {"group_id", optionalID(GroupID)},
                     {"proxy_id", optionalID(ProxyID)},
                     {"jump_server_id", optionalID(JumpServerID)},
                     {"name", Name},
                     {"host", Host},
                     {"port", Port},
                     {"username", Username},
                     {"auth_type", AuthType},
                     {"created_at", CreatedAt},
                     {"updated_at", UpdatedAt}};
}

// The encrypted password is left out here too.
OrderedJson Proxy::toJSON() const {
  return OrderedJson{{"id", ID},
                     {"name", Name},
                     {"type", Type},
                     {"host", Host},
                     {"port", Port},
                     {"username", Username},
                     {"created_at", CreatedAt},
                     {"updated_at", UpdatedAt}};
}

// --- Groups

Result<std::vector<Group>> Store::ListGroups() {
  return with([](SQLite::Database& db) {
    std::vector<Group> out;
    // The braces below fill a Group by position, so this column order has to follow the order of
    // its members.
    SQLite::Statement q(db, "SELECT id, name, created_at FROM groups ORDER BY id ASC");
    while (q.executeStep())
      out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    return out;
  });
}

Result<Group> Store::CreateGroup(const std::string& name) {
  // The return type is spelled out because the lambda returns both an Error and a Group, from
  // which no single type can be deduced.
  return with([&](SQLite::Database& db) -> Result<Group> {
    SQLite::Statement ins(db, "INSERT INTO groups (name) VALUES (?)");
    ins.bind(1, name);
    ins.exec();
    int64_t id = db.getLastInsertRowid();
    // The insert gives only the name, so the row is read back for its id and created_at.
    SQLite::Statement q(db, "SELECT id, name, created_at FROM groups WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return ErrNotFound();
    return Group{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()};
  });
}

Status Store::RenameGroup(int64_t id, const std::string& name) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE groups SET name = ? WHERE id = ?");
    q.bind(1, name);
    q.bind(2, id);
    // Exec returns the number of changed rows, which is what matched tests.
    return q.exec();
  }));
}

Status Store::DeleteGroup(int64_t id) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "DELETE FROM groups WHERE id = ?");
    q.bind(1, id);
    return q.exec();
  }));
}

// --- Servers

Result<std::vector<Server>> Store::ListServers() {
  return with([](SQLite::Database& db) {
    std::vector<Server> out;
    SQLite::Statement q(db, std::string("SELECT ") + kServerColumns + " FROM servers ORDER BY id ASC");
    while (q.executeStep()) out.push_back(readServer(q));
    return out;
  });
}

Result<Server> Store::GetServer(int64_t id) {
  return with([&](SQLite::Database& db) -> Result<Server> {
    SQLite::Statement q(db, std::string("SELECT ") + kServerColumns + " FROM servers WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return ErrNotFound();
    return readServer(q);
  });
}

namespace {
// Fills parameters 1 to 10 for both the insert and the update, whose column lists follow this
// order. Adding a column here also moves the id that UpdateServer binds at 11.
void bindServer(SQLite::Statement& q, const Server& s) {
  bindOptional(q, 1, s.GroupID);
  bindOptional(q, 2, s.ProxyID);
  q.bind(3, s.Name);
  q.bind(4, s.Host);
  q.bind(5, s.Port);
  q.bind(6, s.Username);
  q.bind(7, s.AuthType);
  q.bind(8, s.PasswordEnc);
  q.bind(9, s.KeyEnc);
  bindOptional(q, 10, s.JumpServerID);
}
}  // namespace

// The ID and timestamps in the argument are not used; the returned record has those of the stored
// row. The read back is a separate with call, so an error from it can come after the row was
// stored.
Result<Server> Store::CreateServer(const Server& s) {
  auto id = with([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO servers (group_id, proxy_id, name, host, port, username, auth_type, "
                        "password_enc, key_enc, jump_server_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bindServer(q, s);
    q.exec();
    return db.getLastInsertRowid();
  });
  if (!id) return id.error();
  return GetServer(*id);
}

// Replaces all ten columns, secrets and optional ids included. A caller changing one field must
// pass the rest as they were: an empty PasswordEnc erases the stored password, and an empty
// JumpServerID removes the jump host. The row is chosen by the id argument, not by the record's
// ID.
Status Store::UpdateServer(int64_t id, const Server& s) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(
        db,
        "UPDATE servers SET group_id = ?, proxy_id = ?, name = ?, host = ?, port = ?, username = ?, "
        "auth_type = ?, password_enc = ?, key_enc = ?, jump_server_id = ?, updated_at = datetime('now') "
        "WHERE id = ?");
    bindServer(q, s);
    q.bind(11, id);
    return q.exec();
  }));
}

// Finds direct users only. If A jumps through B and B through C, asking for C gives B but not A.
Result<std::vector<Server>> Store::ServersJumpingThrough(int64_t id) {
  return with([&](SQLite::Database& db) {
    std::vector<Server> out;
    SQLite::Statement q(db, std::string("SELECT ") + kServerColumns +
                                " FROM servers WHERE jump_server_id = ? ORDER BY id ASC");
    q.bind(1, id);
    while (q.executeStep()) out.push_back(readServer(q));
    return out;
  });
}

Status Store::DeleteServer(int64_t id) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "DELETE FROM servers WHERE id = ?");
    q.bind(1, id);
    return q.exec();
  }));
}

// --- Proxies

Result<std::vector<Proxy>> Store::ListProxies() {
  return with([](SQLite::Database& db) {
    std::vector<Proxy> out;
    SQLite::Statement q(db, std::string("SELECT ") + kProxyColumns + " FROM proxies ORDER BY id ASC");
    while (q.executeStep()) out.push_back(readProxy(q));
    return out;
  });
}

Result<Proxy> Store::GetProxy(int64_t id) {
  return with([&](SQLite::Database& db) -> Result<Proxy> {
    SQLite::Statement q(db, std::string("SELECT ") + kProxyColumns + " FROM proxies WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return ErrNotFound();
    return readProxy(q);
  });
}

namespace {
// Fills parameters 1 to 6 for the insert and the update; the update's id follows at 7.
void bindProxy(SQLite::Statement& q, const Proxy& p) {
  q.bind(1, p.Name);
  q.bind(2, p.Type);
  q.bind(3, p.Host);
  q.bind(4, p.Port);
  q.bind(5, p.Username);
  q.bind(6, p.PasswordEnc);
}
}  // namespace

// Works like CreateServer: the id leaves the first with call, and GetProxy then reads the stored
// row.
Result<Proxy> Store::CreateProxy(const Proxy& p) {
  auto id = with([&](SQLite::Database& db) {
    SQLite::Statement q(
        db, "INSERT INTO proxies (name, type, host, port, username, password_enc) VALUES (?, ?, ?, ?, ?, ?)");
    bindProxy(q, p);
    q.exec();
    return db.getLastInsertRowid();
  });
  if (!id) return id.error();
  return GetProxy(*id);
}

// Writes the encrypted password along with the other columns, so a caller that wants to keep it
// has to pass the stored value back.
Status Store::UpdateProxy(int64_t id, const Proxy& p) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(
        db,
        "UPDATE proxies SET name = ?, type = ?, host = ?, port = ?, username = ?, password_enc = ?, "
        "updated_at = datetime('now') WHERE id = ?");
    bindProxy(q, p);
    q.bind(7, id);
    return q.exec();
  }));
}

// Deleting an id that is already gone gives the not-found error, so a second delete does not
// report success.
Status Store::DeleteProxy(int64_t id) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "DELETE FROM proxies WHERE id = ?");
    q.bind(1, id);
    return q.exec();
  }));
}

}  // namespace hostdeck::store
