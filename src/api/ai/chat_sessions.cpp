// The assistant panel's saved conversations: sessions and their messages.
#include "api/app.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

// Lists, creates, renames and deletes saved conversations, and reads, appends and edits their
// messages, all directly in the store. One handler serves the collection; the other splits the
// path below it and picks the operation from the number of pieces and the method. Nothing is
// cached here, so each answer reflects the store at that moment.
struct TitleBody {
  std::string title;
  void readJSON(JsonReader& r) { r.field("title", title); }
};

struct MessageBody {
  std::string role, content;
  void readJSON(JsonReader& r) { r.field("role", role).field("content", content); }
};

}  // namespace

// GET is handled before allowMethods, which therefore names only the remaining method; the handler
// below follows the same pattern.
void App::handleChatSessions(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") {
    auto list = store_.ListChatSessions();
    if (!list) return http::writeErr(w, 500, "查询会话失败");
    return http::writeJSON(w, 200, OrderedJson{{"sessions", toJSONListOrNull(*list)}});
  }
  if (!http::allowMethods(req, w, {"POST"})) return;
  TitleBody b;
  if (!http::decodeBody(req, w, b)) return;
  auto s = store_.CreateChatSession(b.title);
  if (!s) return http::writeErr(w, 500, "创建会话失败");
  http::writeJSON(w, 200, s->toJSON());
}

// The branches run from the message paths down to the session itself: "7/messages" lists or
// appends, "7/messages/12" edits one message, and "7" renames or deletes the session. The message
// branches return in every case, so a request for them never reaches the delete below.
void App::handleChatSessionByID(http::Request& req, http::ResponseWriter& w) {
  auto pieces = http::pathPieces(req.path(), "/api/ai/sessions/");
  if (pieces.empty()) return http::writeErr(w, 400, "invalid path");
  auto id = parseInt64(pieces[0]);
  if (!id) return http::writeErr(w, 400, "invalid session id");

  if (pieces.size() == 2 && pieces[1] == "messages") {
    if (req.method() == "GET") {
      auto list = store_.ListChatMessages(*id);
      if (!list) return http::writeErr(w, 500, "查询消息失败");
      return http::writeJSON(w, 200, OrderedJson{{"messages", toJSONListOrNull(*list)}});
    }
    if (!http::allowMethods(req, w, {"POST"})) return;
    auto b = http::readRecord<MessageBody>(req);
    // The model's side is stored as "ai" here, while the agent's history accepts "assistant"; the
    // two spellings are not interchangeable.
    if (!b || (b->role != "user" && b->role != "ai"))
      return http::writeErr(w, 400, "role must be user or ai");
    if (trimSpace(b->content).empty()) return http::writeErr(w, 400, "content is required");
    // There is no separate lookup of the session: a failed append is what produces the 404.
    auto mid = store_.AppendChatMessage(*id, b->role, b->content);
    if (!mid) return http::writeErr(w, 404, "会话不存在");
    return http::writeJSON(w, 200, OrderedJson{{"id", *mid}});
  }
  if (pieces.size() == 3 && pieces[1] == "messages") {
    auto mid = parseInt64(pieces[2]);
    if (!mid) return http::writeErr(w, 400, "invalid message id");
    if (!http::allowMethods(req, w, {"PUT"})) return;
    // Only the content is used; a role in the body is ignored, so an edit cannot change who spoke.
    auto b = http::readRecord<MessageBody>(req);
    if (!b || trimSpace(b->content).empty()) return http::writeErr(w, 400, "content is required");
    if (!store_.UpdateChatMessage(*mid, b->content)) return http::writeErr(w, 404, "消息不存在");
    return http::writeOK(w);
  }
  if (req.method() == "DELETE") {
    if (!store_.DeleteChatSession(*id)) return http::writeErr(w, 404, "会话不存在");
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  TitleBody b;
  if (!http::decodeBody(req, w, b)) return;
  if (!store_.UpdateChatSessionTitle(*id, b.title)) return http::writeErr(w, 404, "会话不存在");
  http::writeOK(w);
}

}  // namespace hostdeck::api
