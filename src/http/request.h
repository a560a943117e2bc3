#pragma once
// One HTTP request as a handler sees it: the parsed head, and the body read on demand (in pieces for uploads,
// whole for JSON), so nothing is held in memory that the handler did not ask for.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "base/context.h"
#include "base/error.h"

namespace hostdeck::http {

inline constexpr const char* kKindBodyTooLarge = "http.body_too_large";

class Connection;

using Fields = boost::beast::http::fields;

class Request {
 public:
  Request(Connection* conn, std::string method, std::string target, unsigned version, const Fields* headers,
          std::string remoteAddr);

  const std::string& method() const { return method_; }
  // The request target as sent ("/api/x?y=1").
  const std::string& target() const { return target_; }
  // The path with percent-escapes decoded.
  const std::string& path() const { return path_; }
  const std::string& rawPath() const { return rawPath_; }
  const std::string& rawQuery() const { return rawQuery_; }
  unsigned version() const { return version_; }
  const std::string& remoteAddr() const { return remoteAddr_; }
  const Fields& headers() const { return *headers_; }

  // The first value of a header, or "".
  std::string header(std::string_view name) const;
  // The first value of a query parameter (decoded), or nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> queryPairs() const;
  std::optional<std::string> cookie(std::string_view name) const;

  // Reads up to n bytes of the body; 0 at its end. Errors when the client breaks off or stalls.
  Result<size_t> readSome(char* buf, size_t n);
  // The whole body; fails with "http: request body too large" (kind kKindBodyTooLarge) past `limit` bytes.
  Result<std::string> readBody(size_t limit);

  // Ends when the client hangs up while the request is handled, and when the handler returns.
  const Context& context();

  // For tests and internal callers that build a request without a connection.
  void setBodyForTest(std::string body);

 private:
  friend class Connection;
  friend class WebSocket;
  Connection* conn_;
  std::string method_, target_, path_, rawPath_, rawQuery_;
  unsigned version_;
  const Fields* headers_;
  std::string remoteAddr_;
  std::optional<std::string> testBody_;
  std::optional<Context> ctx_;
};

// Percent-decoding; '+' stays '+' unless plusAsSpace. nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

}  // namespace hostdeck::http
