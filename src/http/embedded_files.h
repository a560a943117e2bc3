#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace hostdeck::http {

// One file of the front end built into the binary.
struct EmbeddedFile {
  std::string name;       // path inside dist, e.g. "assets/index-3f2a.js"
  std::string_view data;  // lives for the whole process
  std::string etag;       // quoted content hash
};

// The front end ("dist") compiled into this binary.
std::vector<EmbeddedFile> embeddedDist();

}  // namespace hostdeck::http
