/*
 * Moves quick commands between the quick_commands table, C++ records and JSON. Writes bind their
 * values through one helper and reads go through one row reader, both tied by position to a fixed
 * column order, while the variable list travels as JSON text inside a single column. The Store
 * methods run in with(), which holds the connection's lock and turns SQLite exceptions into an
 * Error.
 */
#include "store/quick_commands.h"

#include "store/store.h"

namespace hostdeck::store {

OrderedJson QuickCommandVariable::toJSON() const {
  return OrderedJson{{"name", Name}, {"default", Default}};
}

void QuickCommandVariable::readJSON(JsonReader& r) {
  r.field("name", Name).field("default", Default);
}

OrderedJson QuickCommand::toJSON() const {
  return OrderedJson{{"id", ID},
                     {"name", Name},
                     {"command", Command},
                     {"variables", toJSONList(Variables)},
                     {"scope", Scope},
                     {"terminal_enabled", TerminalEnabled},
                     {"online_enabled", OnlineEnabled},
                     {"sort_order", SortOrder},
                     {"created_at", CreatedAt},
                     {"updated_at", UpdatedAt}};
}

std::string encodeVariables(const std::vector<QuickCommandVariable>& vars) {
  return encodeJSON(toJSONList(vars));
}

// All or nothing: a single element that recordFrom rejects empties the whole list, so a
// half-readable column gives no variables instead of a partial set, and the command itself still
// loads.
std::vector<QuickCommandVariable> decodeVariables(const std::string& text) {
  auto j = parseJSON(text);
  if (!j || !j->is_array()) return {};
  std::vector<QuickCommandVariable> out;
  for (const auto& e : *j) {
    auto v = recordFrom<QuickCommandVariable>(e);
    if (!v) return {};
    out.push_back(std::move(*v));
  }
  return out;
}

namespace {

// readRow fetches these by index, 0 for id up to 9 for updated_at, so a column added or moved here
// must change there too.
constexpr const char* kColumns =
    "id, name, command, variables, scope, terminal_enabled, online_enabled, sort_order, created_at, "
    "updated_at";

QuickCommand readRow(SQLite::Statement& q) {
  QuickCommand c;
  c.ID = q.getColumn(0).getInt64();
  c.Name = q.getColumn(1).getString();
  c.Command = q.getColumn(2).getString();
  c.Variables = decodeVariables(q.getColumn(3).getString());
  c.Scope = q.getColumn(4).getString();
  c.TerminalEnabled = q.getColumn(5).getInt() != 0;
  c.OnlineEnabled = q.getColumn(6).getInt() != 0;
  c.SortOrder = q.getColumn(7).getInt64();
  c.CreatedAt = q.getColumn(8).getString();
  c.UpdatedAt = q.getColumn(9).getString();
  return c;
}

// Binds the seven stored members from position `at` on.
void bindCommand(SQLite::Statement& q, int at, const QuickCommand& c) {
  q.bind(at, c.Name);
  q.bind(at + 1, c.Command);
  q.bind(at + 2, encodeVariables(c.Variables));
  q.bind(at + 3, c.Scope);
  q.bind(at + 4, c.TerminalEnabled ? 1 : 0);
  q.bind(at + 5, c.OnlineEnabled ? 1 : 0);
  q.bind(at + 6, c.SortOrder);
}

}  // namespace

Result<std::vector<QuickCommand>> Store::ListQuickCommands(const std::string& scope) {
  return with([&](SQLite::Database& db) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM quick_commands";
    // The placeholder exists only for a non-empty scope, hence the same test again before the
    // bind.
    if (!scope.empty()) sql += " WHERE scope = ?";
    // New rows default to sort_order 0, so ties are common; the id keeps their order stable.
    sql += " ORDER BY sort_order, id";
    SQLite::Statement q(db, sql);
    if (!scope.empty()) q.bind(1, scope);
    std::vector<QuickCommand> out;
    while (q.executeStep()) out.push_back(readRow(q));
    return out;
  });
}

Result<QuickCommand> Store::CreateQuickCommand(const QuickCommand& c) {
  return with([&](SQLite::Database& db) -> Result<QuickCommand> {
    SQLite::Statement ins(db,
                          "INSERT INTO quick_commands (name, command, variables, scope, terminal_enabled, "
                          "online_enabled, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)");
    bindCommand(ins, 1, c);
    ins.exec();
    // Reads the row back because the id and both timestamps come from the table, not from `c`. The
    // lock spans both statements, so no other insert through this Store can change the last row id
    // in between.
    SQLite::Statement q(db, std::string("SELECT ") + kColumns + " FROM quick_commands WHERE id = ?");
    q.bind(1, db.getLastInsertRowid());
    if (!q.executeStep()) return ErrNotFound();
    return readRow(q);
  });
}

Status Store::UpdateQuickCommand(int64_t id, const QuickCommand& c) {
  // SQLite counts a matched row as changed even when its new values equal the old ones, so saving
  // a command unmodified still succeeds.
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(
        db,
        "UPDATE quick_commands SET name = ?, command = ?, variables = ?, scope = ?, "
        "terminal_enabled = ?, online_enabled = ?, sort_order = ?, updated_at = datetime('now') "
        "WHERE id = ?");
    bindCommand(q, 1, c);
    // bindCommand started at 1 and filled placeholders 1 to 7, which leaves 8 for the WHERE
    // clause.
    q.bind(8, id);
    return q.exec();
  }));
}

Status Store::DeleteQuickCommand(int64_t id) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "DELETE FROM quick_commands WHERE id = ?");
    q.bind(1, id);
    return q.exec();
  }));
}

}  // namespace hostdeck::store
