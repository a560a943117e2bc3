/*
 * Answers front-end requests out of memory and holds the conditional and range logic for any byte
 * string served as a file. A request path is looked up by name: a hit goes to serveContent with
 * its type and ETag, a miss falls back to the index page. serveContent settles the preconditions
 * first, then the Range header, and sends the whole body last; each stage returns once it has
 * answered. Headers go in before writeHeader, and the body follows it.
 */
#include "http/static_files.h"

#include <optional>

#include "base/random.h"
#include "base/strings.h"
#include "http/respond.h"
#include "http/sniff.h"

namespace hostdeck::http {

Result<StaticHandler> StaticHandler::create(std::vector<EmbeddedFile> files) {
  StaticHandler h;
  // emplace keeps the first entry when two files share a name.
  for (auto& f : files) h.files_.emplace(f.name, f);
  auto it = h.files_.find("index.html");
  if (it == h.files_.end()) return Error("embedded front end has no index.html");
  // index_ is a view, so the bytes behind it have to outlive the handler.
  h.index_ = it->second.data;
  return h;
}

void StaticHandler::operator()(Request& req, ResponseWriter& w) const {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Pragma", "no-cache");
  const std::string& path = req.path();
  // A mistyped API call gets a 404 here rather than the page with status 200. The trailing slash
  // counts: "/api" alone still gets the page.
  if (path.starts_with("/api/") || path.starts_with("/ws/")) {
    writeNotFound(w);
    return;
  }
  std::string_view name = path;
  if (name.starts_with("/")) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  auto it = files_.find(name);
  // The index page leaves by this branch even when asked for by name, so it carries no ETag and
  // ignores Range.
  if (it == files_.end() || name == "index.html") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(index_);
    return;
  }
  const EmbeddedFile& f = it->second;
  serveContent(req, w, f.data, contentTypeFor(f.name, f.data), f.etag);
}

std::string contentTypeFor(std::string_view name, std::string_view data) {
  if (auto byName = typeByExtension(name)) return *byName;
  return sniffContentType(data);
}

namespace {

// A slice inside the file: start + length never exceeds the size given to parseRange.
struct Range {
  size_t start, length;
};

// Parses "bytes=..." against a file of `size` bytes. nullopt: the header is malformed (ignored, whole file);
// an empty list: nothing satisfiable.
std::optional<std::vector<Range>> parseRange(std::string_view header, size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::vector<Range> out;
  bool anyNotSatisfiable = false;
  for (const auto& part : split(header.substr(6), ',')) {
    std::string_view p = trimSpace(part);
    if (p.empty()) continue;
    auto dash = p.find('-');
    // One malformed item voids the whole header, including ranges already parsed.
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trimSpace(p.substr(0, dash)), b = trimSpace(p.substr(dash + 1));
    if (a.empty()) {
      // "-n": the last n bytes
      auto n = parseInt64(b);
      if (!n || *n < 0 || b.starts_with("+") || b.starts_with("-")) return std::nullopt;
      if (*n == 0) {
        anyNotSatisfiable = true;
        continue;
      }
      // With size 100, "-30" gives start 70 and length 30; "-500" is cut to start 0 and length
      // 100.
      size_t len = std::min(static_cast<size_t>(*n), size);
      out.push_back({size - len, len});
      continue;
    }
    auto s = parseInt64(a);
    if (!s || *s < 0 || a.starts_with("+")) return std::nullopt;
    // A start past the end only drops this item; the others may still be served. With an empty
    // file every start lands here, so size - 1 below cannot wrap.
    if (static_cast<size_t>(*s) >= size) {
      anyNotSatisfiable = true;
      continue;
    }
    size_t start = static_cast<size_t>(*s);
    size_t end = size - 1;
    if (!b.empty()) {
      auto e = parseInt64(b);
      if (!e || *e < *s || b.starts_with("+")) return std::nullopt;
      // Both ends are inclusive: with size 100, "90-200" gets end 99 and length 10.
      end = std::min(end, static_cast<size_t>(*e));
    }
    out.push_back({start, end - start + 1});
  }
  // "bytes=" or "bytes=," names no range at all, which counts as malformed and not as
  // unsatisfiable.
  if (out.empty() && !anyNotSatisfiable) return std::nullopt;
  return out;
}

bool etagMatches(std::string_view list, const std::string& etag) {
  for (const auto& t : split(list, ',')) {
    std::string_view tag = trimSpace(t);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);  // weak comparison
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

// %a and %b follow the process locale, which must stay "C" for the English names that HTTP dates
// need.
std::string httpTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Text left over after "GMT" fails the parse, and the caller then ignores the condition. timegm
// reads the fields as UTC; mktime would shift them by the local zone.
std::optional<std::time_t> parseHttpTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

void serveContent(Request& req, ResponseWriter& w, std::string_view data, const std::string& contentType,
                  const std::string& etag, std::optional<std::time_t> modTime) {
  bool getOrHead = req.method() == "GET" || req.method() == "HEAD";
  if (!etag.empty()) w.header().set("ETag", etag);
  if (modTime) {
    w.header().set("Last-Modified", httpTime(*modTime));
    std::string ims = req.header("If-Modified-Since");
    // If-None-Match takes precedence: when it is sent, the date is not looked at, even if the tag
    // turns out not to match.
    if (getOrHead && !ims.empty() && req.header("If-None-Match").empty()) {
      if (auto since = parseHttpTime(ims); since && *modTime <= *since) {
        w.writeHeader(304);
        return;
      }
    }
  }
  // A matching tag means "unchanged" to a reader (304) but a failed precondition to other methods
  // (412).
  if (std::string inm = req.header("If-None-Match");
      !inm.empty() && !etag.empty() && etagMatches(inm, etag)) {
    if (getOrHead) {
      w.writeHeader(304);
    } else {
      w.writeHeader(412);
    }
    return;
  }
  w.header().set("Accept-Ranges", "bytes");
  std::string range = req.header("Range");
  // If-Range is compared exactly with the ETag. On a mismatch, or when it holds a date, the range
  // is dropped and the client gets the whole file instead of a piece of a different one.
  if (std::string ifRange = req.header("If-Range"); !ifRange.empty() && ifRange != etag) range.clear();
  if (!range.empty() && getOrHead) {
    auto ranges = parseRange(range, data.size());
    if (ranges && ranges->empty()) {
      w.header().set("Content-Range", "bytes */" + std::to_string(data.size()));
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(416);
      w.write("invalid range: failed to overlap\n");
      return;
    }
    // Overlaps count twice: "bytes=0-59,40-99" of a 100-byte file adds up to 120.
    size_t total = 0;
    if (ranges) {
      for (auto& r : *ranges) total += r.length;
    }
    // Ranges that add up to more than the file are answered with the whole file.
    if (ranges && total <= data.size()) {
      // The last position is inclusive, so start 0 and length 10 of 100 bytes give "bytes
      // 0-9/100".
      auto contentRange = [&](const Range& r) {
        return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
               std::to_string(data.size());
      };
      if (ranges->size() == 1) {
        const Range& r = ranges->front();
        w.header().set("Content-Range", contentRange(r));
        w.header().set("Content-Type", contentType);
        w.header().set("Content-Length", std::to_string(r.length));
        w.writeHeader(206);
        w.write(data.substr(r.start, r.length));
        return;
      }
      auto boundary = randomHex(15);
      std::string b = boundary ? *boundary : "hostdeck-boundary";
      // All parts are joined before sending because Content-Length must cover the part headers and
      // boundaries too.
      std::string body;
      for (const Range& r : *ranges) {
        body += "\r\n--" + b + "\r\nContent-Type: " + contentType + "\r\nContent-Range: " + contentRange(r) +
                "\r\n\r\n";
        body.append(data.substr(r.start, r.length));
      }
      body += "\r\n--" + b + "--\r\n";
      w.header().set("Content-Type", "multipart/byteranges; boundary=" + b);
      w.header().set("Content-Length", std::to_string(body.size()));
      w.writeHeader(206);
      w.write(body);
      return;
    }
  }
  w.header().set("Content-Type", contentType);
  w.header().set("Content-Length", std::to_string(data.size()));
  w.writeHeader(200);
  w.write(data);
}

}  // namespace hostdeck::http
