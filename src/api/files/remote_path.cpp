/*
 * Builds remote paths in two halves: cleanPath normalises the directory, pathBase cuts out the
 * name, and joinInDir puts them together. uploadTarget and tempSibling both follow that route, so
 * a temporary file made for an upload target sits in the target's own directory. A refused name
 * travels as an empty string from sanitizeFilename through uploadTarget, so callers must test for
 * it.
 */
#include "api/files/remote_path.h"

#include <cstdlib>
#include <vector>

#include "base/random.h"

namespace hostdeck::api {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a real name can be cancelled, so "../.." stays whole. "a/../../b" drops a, keeps one
      // ".." and gives "../b"; "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string pathDir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the cut, so "/b" gives "/" and not an empty text that would clean to ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1));
}

std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string joinInDir(std::string_view dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir) + "/" + std::string(name);
}

std::string sanitizeFilename(std::string_view path) {
  std::string p(path);
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  std::string name = pathBase(p);
  if (name == "." || name == ".." || name == "/" || name.empty() || name.find('\0') != std::string::npos)
    return "";
  return name;
}

std::string uploadTarget(std::string_view path) {
  std::string name = sanitizeFilename(path);
  if (name.empty()) return "";
  // With "/srv/x\a.txt" the directory is "/srv" and the name "a.txt", giving "/srv/a.txt".
  return joinInDir(pathDir(path), name);
}

std::string tempSibling(std::string_view target, std::string_view marker) {
  auto hex = randomHex(8);
  if (!hex) std::abort();  // without a random source no name can be trusted to be fresh
  return joinInDir(pathDir(target), "." + pathBase(target) + std::string(marker) + *hex);
}

std::string contentDisposition(std::string_view name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  // Unsigned, because a negative char would index kHex out of range; the bytes C3 A9 become
  // "%C3%A9".
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += "; filename=\"";
  for (char c : name) {
    // A line break would end the header early, and a quote or backslash would upset the quoted
    // string.
    if (c != '\n' && c != '\r' && c != '"' && c != '\\') out += c;
  }
  out += '"';
  return out;
}

bool usablePath(std::string_view p) {
  return !p.empty() && p.find('\0') == std::string_view::npos;
}

}  // namespace hostdeck::api
