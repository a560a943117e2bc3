#pragma once
// How every JSON endpoint answers: writeJSON and writeErr, and the shared conventions for methods, bodies
// and ids, so each handler states only what is its own.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/response.h"

namespace hostdeck::http {

// Largest JSON request body an endpoint reads.
constexpr size_t kMaxJSONBody = 8 << 20;

void writeJSON(ResponseWriter& w, int status, const Json& v);
void writeJSON(ResponseWriter& w, int status, const OrderedJson& v);
// {"error": message}
void writeErr(ResponseWriter& w, int status, std::string_view message);
// 200 {"ok": true}
void writeOK(ResponseWriter& w);

// Checks the method; otherwise answers 405 "method not allowed" and returns false.
bool allowMethods(Request& req, ResponseWriter& w, std::initializer_list<std::string_view> methods);

// Decodes the body into a record that has `void readJSON(JsonReader&)`; on failure answers 400 "invalid JSON"
// and returns false.
bool decodeBodyJSON(Request& req, Json& out);
template <class T>
bool decodeBody(Request& req, ResponseWriter& w, T& out) {
  Json j;
  if (decodeBodyJSON(req, j)) {
    if (auto t = recordFrom<T>(j)) {
      out = std::move(*t);
      return true;
    }
  }
  writeErr(w, 400, "invalid JSON");
  return false;
}

// The body, read up to `limit` bytes, as one JSON object decoded into a record; nothing when it is not one.
// For endpoints that answer a bad body with their own message.
template <class T>
std::optional<T> readRecord(Request& req, size_t limit = kMaxJSONBody) {
  auto body = req.readBody(limit);
  if (!body) return std::nullopt;
  return decodeRecord<T>(*body);
}

// A base-10 64-bit id; otherwise answers 400 "invalid id" and returns nullopt.
std::optional<int64_t> parseID(std::string_view text, ResponseWriter& w);
// The path after `prefix` split at "/", empty pieces dropped (so doubled or trailing slashes are harmless).
std::vector<std::string> pathPieces(std::string_view path, std::string_view prefix);

void writeNotFound(ResponseWriter& w);

}  // namespace hostdeck::http
