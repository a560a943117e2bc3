/*
 * Keeps patterns in two maps, split by whether they end in a slash, so a lookup costs one exact
 * probe plus one probe per slash in the path, not a scan of all patterns.
 */
#include "http/router.h"

namespace hostdeck::http {

void Router::handle(std::string pattern, Handler h) {
  if (!pattern.empty() && pattern.back() == '/') {
    prefix_[std::move(pattern)] = std::move(h);
  } else {
    exact_[std::move(pattern)] = std::move(h);
  }
}

const Handler* Router::match(std::string_view path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  // Try every prefix of the path that ends in "/", longest first.
  for (size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    // For /a/b/c the probes are /a/b/, /a/ and /, made with views that std::less<> compares
    // without building strings.
    if (auto it = prefix_.find(path.substr(0, end)); it != prefix_.end()) {
      if (pattern) *pattern = it->first;
      return &it->second;
    }
  }
  return nullptr;
}

void Router::serve(Request& req, ResponseWriter& w) const {
  if (const Handler* h = match(req.path())) {
    (*h)(req, w);
    return;
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace hostdeck::http
