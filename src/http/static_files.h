#pragma once
// The front end: every path that names a file of the embedded folder gets that file; every other path gets
// the application page, whose client-side router takes over. Nothing is cacheable; files answer conditional
// (ETag) and range requests.
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/embedded_files.h"
#include "http/response.h"

namespace hostdeck::http {

class StaticHandler {
 public:
  // Fails when the folder has no index.html.
  static Result<StaticHandler> create(std::vector<EmbeddedFile> files);

  void operator()(Request& req, ResponseWriter& w) const;

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
  std::string_view index_;
};

// Content type by file extension ("text/javascript; charset=utf-8" for ".js"), else by sniffing the data.
std::string contentTypeFor(std::string_view name, std::string_view data);

// Serves `data` as a file: Content-Type, ETag, If-None-Match / If-Range, and byte ranges (one range gives 206
// with Content-Range, several give multipart/byteranges, none that fit give 416).
// With a modification time it also answers If-Modified-Since and sends Last-Modified.
void serveContent(Request& req, ResponseWriter& w, std::string_view data, const std::string& contentType,
                  const std::string& etag, std::optional<std::time_t> modTime = std::nullopt);

// "Mon, 02 Jan 2006 15:04:05 GMT" and back.
std::string httpTime(std::time_t t);
std::optional<std::time_t> parseHttpTime(const std::string& text);

}  // namespace hostdeck::http
