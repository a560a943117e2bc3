/*
 * Funnels the JSON answers through writeEncoded(), and gives handlers checks that either yield a
 * value or report failure. allowMethods() and parseID() have already sent the error response when
 * they fail, so the handler must simply return; decodeBodyJSON() sends nothing and leaves that to
 * its caller.
 */
#include "http/respond.h"

#include <algorithm>

#include "base/strings.h"

namespace hostdeck::http {

namespace {
// Takes the body by value so the closing newline can be appended in place.
void writeEncoded(ResponseWriter& w, int status, std::string body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  body += '\n';
  w.write(body);
}
}  // namespace

void writeJSON(ResponseWriter& w, int status, const Json& v) {
  writeEncoded(w, status, encodeJSON(v));
}
void writeJSON(ResponseWriter& w, int status, const OrderedJson& v) {
  writeEncoded(w, status, encodeJSON(v));
}

void writeErr(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, Json{{"error", std::string(message)}});
}

void writeOK(ResponseWriter& w) {
  writeJSON(w, 200, Json{{"ok", true}});
}

bool allowMethods(Request& req, ResponseWriter& w, std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
    if (req.method() == m) return true;
  }
  writeErr(w, 405, "method not allowed");
  return false;
}

// An oversized, broken-off or unparsable body all give false, and `out` is assigned only on
// success.
bool decodeBodyJSON(Request& req, Json& out) {
  auto body = req.readBody(kMaxJSONBody);
  if (!body) return false;
  auto j = parseJSON(*body);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

std::optional<int64_t> parseID(std::string_view text, ResponseWriter& w) {
  auto id = parseInt64(text);
  if (!id) writeErr(w, 400, "invalid id");
  return id;
}

// Only the length of `prefix` counts; it is not compared with the path. "/api/x//7/" after "/api/"
// gives "x" and "7".
std::vector<std::string> pathPieces(std::string_view path, std::string_view prefix) {
  std::vector<std::string> pieces;
  // Capped because substr throws when the start lies past the end; a path shorter than the prefix
  // gives no pieces.
  for (auto& p : split(path.substr(std::min(prefix.size(), path.size())), '/')) {
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  return pieces;
}

void writeNotFound(ResponseWriter& w) {
  writeErr(w, 404, "not found");
}

}  // namespace hostdeck::http
