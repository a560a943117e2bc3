/*
 * Turns a request head into the pieces handlers ask for and passes body reads on to the
 * connection. The constructor splits and decodes the target once, while query parameters and
 * cookies are parsed again on each lookup. Body bytes come through readSome(), which readBody()
 * repeats until the end, so both consume the same stream and a byte read by one is gone for the
 * other.
 */
#include "http/request.h"

#include "base/strings.h"
#include "http/connection.h"

namespace hostdeck::http {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow: "%41" passes and gives 4 * 16 + 1 = 65, 'A', while "%4" is
      // malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps order and duplicates. "a=1=2&&b" gives a = "1=2" and b = "": only the first '=' splits,
// and a name alone has an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : split(raw, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = std::string_view(part).substr(0, eq);
    std::string_view v = eq == std::string::npos ? std::string_view{} : std::string_view(part).substr(eq + 1);
    auto dk = percentDecode(k, true), dv = percentDecode(v, true);
    if (!dk || !dv) continue;  // a malformed pair is skipped, the rest still count
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

// `headers` is kept as a pointer, so the fields must outlive the request.
Request::Request(Connection* conn, std::string method, std::string target, unsigned version,
                 const Fields* headers, std::string remoteAddr)
    : conn_(conn),
      method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(headers),
      remoteAddr_(std::move(remoteAddr)) {
  std::string_view t = target_;
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // Split before decoding, so an escaped "%3F" stays part of the path. "/a%20b?y=1" gives rawPath_
  // "/a%20b", path_ "/a b" and rawQuery_ "y=1".
  auto q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  auto decoded = percentDecode(rawPath_, false);
  // A malformed escape does not reject the request; the path is then used undecoded.
  path_ = decoded ? *decoded : rawPath_;
}

// Beast matches field names without regard to case. A missing header and an empty one both give
// "".
std::string Request::header(std::string_view name) const {
  auto it = headers_->find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers_->end()) return {};
  return std::string(it->value());
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery_)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::queryPairs() const {
  return parseQuery(rawQuery_);
}

// Searches every Cookie header in order and returns the first match. Names compare
// case-sensitively, and the value is not percent-decoded.
std::optional<std::string> Request::cookie(std::string_view name) const {
  auto range = headers_->equal_range(boost::beast::http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    for (const auto& piece : split(std::string_view(it->value().data(), it->value().size()), ';')) {
      std::string_view p = trimSpace(piece);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = p.substr(eq + 1);
      // The size check keeps a lone quote character from counting as both ends of a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// A test body takes precedence even once it is used up, when it reports the end with 0. Without a
// connection the body is empty.
Result<size_t> Request::readSome(char* buf, size_t n) {
  if (testBody_) {
    size_t k = std::min(n, testBody_->size());
    std::copy_n(testBody_->data(), k, buf);
    testBody_->erase(0, k);
    return k;
  }
  if (conn_ == nullptr) return size_t{0};
  return conn_->readBodySome(buf, n);
}

Result<std::string> Request::readBody(size_t limit) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = readSome(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return body;
    // Checked before appending, so `body` never exceeds `limit`. With a limit of 20000, 16384
    // bytes followed by 3616 pass and one more fails.
    if (body.size() + *n > limit) return Error("http: request body too large", kKindBodyTooLarge);
    body.append(buf, *n);
  }
}

void Request::setBodyForTest(std::string body) {
  testBody_ = std::move(body);
}

// Created on first use, so a request whose handler never asks is not watched for hang-ups. Later
// calls return the same context.
const Context& Request::context() {
  if (!ctx_) {
    ctx_ = Context::withCancel(Context::background());
    if (conn_ != nullptr) conn_->watchHangup(*ctx_);
  }
  return *ctx_;
}

}  // namespace hostdeck::http
