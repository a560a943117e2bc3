// The AI records in the database: providers with their models, chat sessions and their messages.
#include "store/ai.h"

#include <map>

#include <SQLiteCpp/Transaction.h>

#include "store/rows.h"
#include "store/store.h"

namespace hostdeck::store {

namespace {

// Unset becomes null rather than 0, because 0 is a temperature a user can really choose.
Json optionalNumber(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The null test comes first because getDouble() turns a NULL column into 0.0, which would make an
// unset value look like a chosen one.
std::optional<double> readOptional(SQLite::Column c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

// Binding with an index alone stores NULL. It cannot be skipped for an unset value: a reused
// statement keeps its bindings across reset(), so a model without a temperature would inherit the
// 0.7 of the model before it.
void bindOptional(SQLite::Statement& q, int at, const std::optional<double>& v) {
  if (v) {
    q.bind(at, *v);
  } else {
    q.bind(at);
  }
}

// readModel picks these columns by position, so the list and the reader have to change together.
constexpr const char* kModelColumns = "id, provider_id, name, temperature, top_p, created_at";

// Relies on two orders at once: the columns in kModelColumns and the members of AIModel, which is
// filled by position.
AIModel readModel(SQLite::Statement& q) {
  return AIModel{q.getColumn(0).getInt64(),    q.getColumn(1).getInt64(),    q.getColumn(2).getString(),
                 readOptional(q.getColumn(3)), readOptional(q.getColumn(4)), q.getColumn(5).getString()};
}

// A session with its message count and newest message, as the list shows it.
constexpr const char* kSessionQuery =
    "SELECT s.id, s.title, s.created_at, s.updated_at, "
    "(SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = s.id), "
    "COALESCE((SELECT content FROM chat_messages m WHERE m.session_id = s.id ORDER BY m.id DESC LIMIT 1), "
    "'') "
    "FROM chat_sessions s";

// Expects the columns of kSessionQuery in their order; 4 is the message count and 5 the newest
// message's content.
ChatSession readSession(SQLite::Statement& q) {
  return ChatSession{q.getColumn(0).getInt64(),  q.getColumn(1).getString(), q.getColumn(2).getString(),
                     q.getColumn(3).getString(), q.getColumn(4).getInt64(),  q.getColumn(5).getString()};
}

}  // namespace

// Opens no transaction of its own; both callers here hold one, so a failing row also undoes the
// provider change. Rows are tied to providerID, and any ID or ProviderID already in the models is
// ignored. An empty list inserts nothing.
void insertAIModels(SQLite::Database& db, int64_t providerID, const std::vector<AIModel>& models) {
  SQLite::Statement q(db,
                      "INSERT INTO ai_models (provider_id, name, temperature, top_p) VALUES (?, ?, ?, ?)");
  for (const auto& m : models) {
    q.bind(1, providerID);
    q.bind(2, m.Name);
    bindOptional(q, 3, m.Temperature);
    bindOptional(q, 4, m.TopP);
    q.exec();
    // A statement that has run must be reset before it accepts new bindings for the next model.
    q.reset();
  }
}

OrderedJson AIModel::toJSON() const {
  return OrderedJson{{"id", ID},
                     {"provider_id", ProviderID},
                     {"name", Name},
                     {"temperature", optionalNumber(Temperature)},
                     {"top_p", optionalNumber(TopP)}};
}

// Takes only what a client may choose; the id and the provider are not read from the input.
void AIModel::readJSON(JsonReader& r) {
  r.field("name", Name).field("temperature", Temperature).field("top_p", TopP);
}

OrderedJson AIProvider::toJSON() const {
  OrderedJson models = OrderedJson::array();
  for (const auto& m : Models) models.push_back(m.toJSON());
  return OrderedJson{{"id", ID},      {"name", Name},     {"base_url", BaseURL},
                     {"api_key", ""}, {"models", models}, {"created_at", CreatedAt}};
}

OrderedJson ChatSession::toJSON() const {
  OrderedJson j{{"id", ID},
                {"title", Title},
                {"created_at", CreatedAt},
                {"updated_at", UpdatedAt},
                {"message_count", MessageCount}};
  // The key is left out when there is no text to show, so readers of this JSON must cope with its
  // absence.
  if (!Preview.empty()) j["preview"] = Preview;
  return j;
}

OrderedJson ChatMessage::toJSON() const {
  return OrderedJson{
      {"id", ID}, {"session_id", SessionID}, {"role", Role}, {"content", Content}, {"created_at", CreatedAt}};
}

Result<std::vector<AIModel>> Store::ListAIModels() {
  return with([&](SQLite::Database& db) {
    SQLite::Statement q(db, std::string("SELECT ") + kModelColumns + " FROM ai_models ORDER BY id");
    std::vector<AIModel> out;
    while (q.executeStep()) out.push_back(readModel(q));
    return out;
  });
}

// Uses two queries and joins them in memory, instead of one model query per provider. Models with
// ids 1, 2, 3 belonging to providers 2, 1, 2 are grouped as 1: {2} and 2: {1, 3}, keeping their id
// order.
Result<std::vector<AIProvider>> Store::ListAIProviders() {
  return with([&](SQLite::Database& db) -> Result<std::vector<AIProvider>> {
    // A Store method called from inside with(), so this depends on with() accepting a nested call.
    auto models = ListAIModels();
    if (!models) return models.error();
    std::map<int64_t, std::vector<AIModel>> byProvider;
    for (auto& m : *models) byProvider[m.ProviderID].push_back(std::move(m));
    SQLite::Statement q(db, "SELECT id, name, base_url, api_key, created_at FROM ai_providers ORDER BY id");
    std::vector<AIProvider> out;
    while (q.executeStep()) {
      AIProvider p{q.getColumn(0).getInt64(),
                   q.getColumn(1).getString(),
                   q.getColumn(2).getString(),
                   q.getColumn(3).getString(),
                   {},
                   q.getColumn(4).getString()};
      // The lookup creates an empty list for a provider without models. Moving the list out is
      // fine because each provider id comes up once.
      p.Models = std::move(byProvider[p.ID]);
      out.push_back(std::move(p));
    }
    return out;
  });
}

// A missing provider is an error, while a provider without models is returned with an empty list.
Result<AIProvider> Store::GetAIProvider(int64_t id) {
  return with([&](SQLite::Database& db) -> Result<AIProvider> {
    SQLite::Statement q(db, "SELECT id, name, base_url, api_key, created_at FROM ai_providers WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return ErrNotFound();
    AIProvider p{q.getColumn(0).getInt64(),
                 q.getColumn(1).getString(),
                 q.getColumn(2).getString(),
                 q.getColumn(3).getString(),
                 {},
                 q.getColumn(4).getString()};
    SQLite::Statement m(
        db, std::string("SELECT ") + kModelColumns + " FROM ai_models WHERE provider_id = ? ORDER BY id");
    m.bind(1, id);
    while (m.executeStep()) p.Models.push_back(readModel(m));
    return p;
  });
}

Result<AIProvider> Store::CreateAIProvider(const AIProvider& p) {
  auto id = with([&](SQLite::Database& db) {
    // Provider and models are stored together or not at all: leaving the block by an exception
    // before commit() rolls everything back.
    SQLite::Transaction tx(db);
    SQLite::Statement q(db, "INSERT INTO ai_providers (name, base_url, api_key, model) VALUES (?, ?, ?, '')");
    q.bind(1, p.Name);
    q.bind(2, p.BaseURL);
    q.bind(3, p.APIKeyEnc);
    q.exec();
    // Must be read before the models are inserted, since each of those inserts changes the last
    // row id.
    int64_t id = db.getLastInsertRowid();
    insertAIModels(db, id, p.Models);
    tx.commit();
    return id;
  });
  if (!id) return id.error();
  // Read back after the commit, so the result carries the ids and the creation time that the
  // database assigned.
  return GetAIProvider(*id);
}

// Replaces the provider's whole model list instead of comparing old and new. Even an unchanged
// model gets a new row, so a model id obtained before an update must not be relied on after it.
Status Store::UpdateAIProvider(int64_t id, const AIProvider& p) {
  return with([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    SQLite::Statement q(
        db, "UPDATE ai_providers SET name = ?, base_url = ?, api_key = ?, model = '' WHERE id = ?");
    q.bind(1, p.Name);
    q.bind(2, p.BaseURL);
    q.bind(3, p.APIKeyEnc);
    q.bind(4, id);
    // SQLite counts a matched row as changed even when the new values equal the old ones, so 0
    // means that no such provider exists.
    if (q.exec() == 0) return ErrNotFound();  // the transaction rolls back unused
    SQLite::Statement del(db, "DELETE FROM ai_models WHERE provider_id = ?");
    del.bind(1, id);
    del.exec();
    insertAIModels(db, id, p.Models);
    tx.commit();
    return {};
  });
}

// Names only the provider's row; what becomes of its models is up to the database schema. The
// number of deleted rows goes to matched(), which makes the Status.
Status Store::DeleteAIProvider(int64_t id) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "DELETE FROM ai_providers WHERE id = ?");
    q.bind(1, id);
    return q.exec();
  }));
}

Result<AIModel> Store::GetAIModel(int64_t id) {
  return with([&](SQLite::Database& db) -> Result<AIModel> {
    SQLite::Statement q(db, std::string("SELECT ") + kModelColumns + " FROM ai_models WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return ErrNotFound();
    return readModel(q);
  });
}

Result<std::vector<ChatSession>> Store::ListChatSessions() {
  return with([&](SQLite::Database& db) {
    // The times written by datetime('now') have whole seconds, so sessions touched within the same
    // second are ordered by id, newest first.
    SQLite::Statement q(db, std::string(kSessionQuery) + " ORDER BY s.updated_at DESC, s.id DESC");
    std::vector<ChatSession> out;
    while (q.executeStep()) out.push_back(readSession(q));
    return out;
  });
}

// With a title it inserts a new session. Without one it first looks for the most recently updated
// session that has no messages, and returns it with its title and time untouched, even if it was
// renamed meanwhile.
Result<ChatSession> Store::CreateChatSession(const std::string& title) {
  return with([&](SQLite::Database& db) -> Result<ChatSession> {
    SQLite::Transaction tx(db);
    // 0 stands for "nothing to reuse" and leads to the insert below.
    int64_t id = 0;
    if (title.empty()) {
      // Asking for a new chat again before saying anything reuses the empty one.
      SQLite::Statement q(db,
                          "SELECT id FROM chat_sessions s WHERE NOT EXISTS "
                          "(SELECT 1 FROM chat_messages m WHERE m.session_id = s.id) "
                          "ORDER BY updated_at DESC, id DESC LIMIT 1");
      if (q.executeStep()) id = q.getColumn(0).getInt64();
    }
    if (id == 0) {
      SQLite::Statement ins(db, "INSERT INTO chat_sessions (server_id, title) VALUES (0, ?)");
      ins.bind(1, title.empty() ? std::string("新会话") : title);
      ins.exec();
      id = db.getLastInsertRowid();
    }
    // Both paths end in the list's own query, so a new and a reused session come back in the same
    // form, including timestamps set by the database.
    SQLite::Statement q(db, std::string(kSessionQuery) + " WHERE s.id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return ErrNotFound();
    auto s = readSession(q);
    tx.commit();
    return s;
  });
}

// Renaming also renews updated_at, which moves the session to the top of the list. An empty title
// falls back to the same default as in CreateChatSession.
Status Store::UpdateChatSessionTitle(int64_t id, const std::string& title) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE chat_sessions SET title = ?, updated_at = datetime('now') WHERE id = ?");
    q.bind(1, title.empty() ? std::string("新会话") : title);
    q.bind(2, id);
    return q.exec();
  }));
}

Status Store::DeleteChatSession(int64_t id) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "DELETE FROM chat_sessions WHERE id = ?");
    q.bind(1, id);
    return q.exec();
  }));
}

// The session itself is not looked up, so an unknown id gives an empty list and not an error.
Result<std::vector<ChatMessage>> Store::ListChatMessages(int64_t sessionID) {
  return with([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT id, session_id, role, content, created_at FROM chat_messages WHERE "
                        "session_id = ? ORDER BY id");
    q.bind(1, sessionID);
    std::vector<ChatMessage> out;
    while (q.executeStep()) {
      out.push_back(ChatMessage{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(),
                                q.getColumn(2).getString(), q.getColumn(3).getString(),
                                q.getColumn(4).getString()});
    }
    return out;
  });
}

Result<int64_t> Store::AppendChatMessage(int64_t sessionID, const std::string& role,
                                         const std::string& content) {
  return with([&](SQLite::Database& db) -> Result<int64_t> {
    SQLite::Transaction tx(db);
    // Doing this first serves two ends: it moves the session up in the list, and its row count
    // shows whether the session exists before a message is attached to it. If the insert then
    // fails, the transaction takes the new time back as well.
    SQLite::Statement bump(db, "UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?");
    bump.bind(1, sessionID);
    if (bump.exec() == 0) return ErrNotFound();
    SQLite::Statement q(db, "INSERT INTO chat_messages (session_id, role, content) VALUES (?, ?, ?)");
    q.bind(1, sessionID);
    q.bind(2, role);
    q.bind(3, content);
    q.exec();
    int64_t id = db.getLastInsertRowid();
    tx.commit();
    return id;
  });
}

// Leaves the session's updated_at alone, so rewriting a message does not reorder the list. The
// preview does follow if this is the newest message, as it is read from the messages on each
// query.
Status Store::UpdateChatMessage(int64_t id, const std::string& content) {
  return matched(with([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE chat_messages SET content = ? WHERE id = ?");
    q.bind(1, content);
    q.bind(2, id);
    return q.exec();
  }));
}

}  // namespace hostdeck::store
