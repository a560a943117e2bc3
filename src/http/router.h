#pragma once
// Path routing: a pattern ending in "/" matches every path that begins with it, any other pattern only
// itself; the longest matching pattern wins.
#include <map>
#include <string>
#include <string_view>

#include "http/response.h"

namespace hostdeck::http {

class Router {
 public:
  void handle(std::string pattern, Handler h);
  // The handler for `path` and its pattern, or nullptr.
  const Handler* match(std::string_view path, std::string* pattern = nullptr) const;
  // Serves the request, or answers 404 "404 page not found" when nothing matches.
  void serve(Request& req, ResponseWriter& w) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> prefix_;
};

}  // namespace hostdeck::http
