// Quick-command templates: the list (all, or the guest's "all" scope), create, update and delete.
#include "api/app.h"
#include "api/quick/templates.h"
#include "base/strings.h"
#include "http/respond.h"

namespace hostdeck::api {

namespace {

// Takes the store's result unopened, so the full list and the guest list share one error path.
void writeCommands(http::ResponseWriter& w, const Result<std::vector<store::QuickCommand>>& list) {
  if (!list) return http::writeErr(w, 500, list.error().message());
  http::writeJSON(w, 200, OrderedJson{{"commands", toJSONList(*list)}});
}

// The payload checked into a record; on failure the answer has been written.
std::optional<store::QuickCommand> commandFrom(http::Request& req, http::ResponseWriter& w) {
  quickCommandPayload p;
  if (!http::decodeBody(req, w, p)) return std::nullopt;
  auto c = quickCommandFromPayload(p);
  if (!c) {
    http::writeErr(w, 400, c.error().message());
    return std::nullopt;
  }
  // The move hands the record over to the optional without copying its strings and variables.
  return std::move(*c);
}

}  // namespace

void App::handleQuickCommands(http::Request& req, http::ResponseWriter& w) {
  if (req.method() == "GET") return writeCommands(w, store_.ListQuickCommands());
  if (!http::allowMethods(req, w, {"POST"})) return;
  auto c = commandFrom(req, w);
  if (!c) return;
  auto created = store_.CreateQuickCommand(*c);
  if (!created) return http::writeErr(w, 500, created.error().message());
  http::writeJSON(w, 200, created->toJSON());
}

void App::handleQuickCommandByID(http::Request& req, http::ResponseWriter& w) {
  // The path must begin with this prefix, as substr throws when the path is shorter.
  // "/api/quick-commands/7" leaves "7", which parses to 7.
  auto id = parseInt64(std::string_view(req.path()).substr(std::string_view("/api/quick-commands/").size()));
  // Rejects zero and negative ids as well as text that is no number, before the store is touched.
  if (!id || *id < 1) return http::writeErr(w, 400, "invalid id");
  if (req.method() == "DELETE") {
    if (!store_.DeleteQuickCommand(*id)) return http::writeErr(w, 404, "快捷命令不存在");
    return http::writeOK(w);
  }
  if (!http::allowMethods(req, w, {"PUT"})) return;
  // The body is checked before the id is looked up, so an invalid payload gets 400 even when the
  // command does not exist.
  auto c = commandFrom(req, w);
  if (!c) return;
  if (!store_.UpdateQuickCommand(*id, *c)) return http::writeErr(w, 404, "快捷命令不存在");
  http::writeOK(w);
}

void App::handleGuestQuickCommands(http::Request& req, http::ResponseWriter& w) {
  if (!http::allowMethods(req, w, {"GET"})) return;
  // The scope is fixed here and not read from the request, so a guest cannot ask for other
  // templates.
  writeCommands(w, store_.ListQuickCommands("all"));
}

}  // namespace hostdeck::api
