#pragma once
// A streaming reader of multipart/form-data request bodies: the parts one after another, each part's body
// read in pieces, with never more than a small window of the body in memory and the whole body bounded.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace hostdeck::http {

struct MultipartPart {
  std::string name;      // form field name
  std::string filename;  // as sent; empty for a plain field
  std::string contentType;
};

class MultipartReader {
 public:
  // Reads the boundary from the request's Content-Type; the body may be at most `bodyLimit` bytes.
  static Result<MultipartReader> create(Request& req, size_t bodyLimit);
  // For callers that already have the boundary (and for tests): reads from `source`.
  MultipartReader(Request& source, std::string boundary, size_t bodyLimit);

  // The next part, skipping what is left of the current one; nullopt after the closing boundary.
  Result<std::optional<MultipartPart>> next();
  // Up to n bytes of the current part's body; 0 at its end.
  Result<size_t> read(char* buf, size_t n);

 private:
  Status fill();
  int delimiterAt(size_t at) const;
  Status readHeaders(MultipartPart& part);

  enum class State { Start, InPart, AtDelimiter, Done };
  Request* req_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  size_t limit_;
  size_t taken_ = 0;  // body bytes read from the request
  bool eof_ = false;
  State state_ = State::Start;
};

// Parses `value` of a header such as Content-Disposition or Content-Type into its main value and
// parameters (names lower-cased, quoted strings unquoted).
struct HeaderParams {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  std::string param(std::string_view name) const;
};
HeaderParams parseHeaderParams(std::string_view text);

}  // namespace hostdeck::http
