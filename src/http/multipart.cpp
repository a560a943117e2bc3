/*
 * Pulls a multipart body through one sliding buffer, buf_, and cuts it at the delimiter. A caller
 * loops over next() for a part's headers and read() for its content; both refill the buffer
 * through fill(), which also enforces the size limit. state_ ties them together: next() enters
 * InPart once the headers are parsed, and read() moves to AtDelimiter when the delimiter reaches
 * the front of the buffer. From AtDelimiter on, buf_ starts with the delimiter, and next() relies
 * on that to parse the boundary line.
 */
#include "http/multipart.h"

#include "base/strings.h"

namespace hostdeck::http {

namespace {
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxPreamble = 64 * 1024;
}  // namespace

// The first match wins, and a missing parameter looks the same as an empty one. Stored names are
// lower-case, so `name` must be too.
std::string HeaderParams::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// For `Form-Data; x; name="a;b"` the value is "form-data" and the only parameter is name = "a;b":
// the bare x is dropped, and the quoted semicolon does not split.
HeaderParams parseHeaderParams(std::string_view text) {
  HeaderParams out;
  size_t i = text.find(';');
  out.value = toLower(trimSpace(text.substr(0, i)));
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t eq = text.find('=', i);
    size_t semi = text.find(';', i);
    // The next '=' lies beyond this piece's semicolon, so the piece has no value; without this
    // test its name would swallow the following parameter.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = toLower(trimSpace(text.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string value;
    if (j < text.size() && text[j] == '"') {
      ++j;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\' && j + 1 < text.size()) ++j;
        value += text[j++];
      }
      // An unterminated quote leaves j at the end of the text: the value so far is kept and the
      // loop ends.
      if (j < text.size()) ++j;  // closing quote
      i = text.find(';', j);
    } else {
      size_t end = text.find(';', j);
      value = std::string(
          trimSpace(text.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Consumes nothing from the body. The boundary keeps its case, since only the main value and
// parameter names are lower-cased.
Result<MultipartReader> MultipartReader::create(Request& req, size_t bodyLimit) {
  auto ct = parseHeaderParams(req.header("Content-Type"));
  if (ct.value != "multipart/form-data" && ct.value != "multipart/mixed") {
    return Error("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = ct.param("boundary");
  if (boundary.empty() || boundary.size() > 200) return Error("no multipart boundary param in Content-Type");
  return MultipartReader(req, boundary, bodyLimit);
}

// Keeps a pointer to `source`, which must outlive the reader. buf_ is seeded with a line break so
// that a boundary on the body's very first line still matches delim_; those two bytes don't count
// towards the limit.
MultipartReader::MultipartReader(Request& source, std::string boundary, size_t bodyLimit)
    : req_(&source), delim_("\r\n--" + boundary), buf_("\r\n"), limit_(bodyLimit) {}

// Reaching the end is a success that sets eof_, so callers look at the buffer once more with that
// knowledge; a further call is the error. A body of exactly limit_ bytes passes.
Status MultipartReader::fill() {
  if (eof_) return Error("multipart: unexpected EOF");
  // Read straight into the buffer's tail.
  size_t had = buf_.size();
  buf_.resize(had + kChunk);
  auto n = req_->readSome(buf_.data() + had, kChunk);
  buf_.resize(had + (n ? *n : 0));
  if (!n) return n.error();
  if (*n == 0) {
    eof_ = true;
    return {};
  }
  taken_ += *n;
  if (taken_ > limit_) return Error("http: request body too large");
  return {};
}

// Whether the delimiter at `at` really is one: it must be followed by "--", white space or a line break.
// 1: yes, -1: no (the bytes are content), 0: not enough data yet to tell.
int MultipartReader::delimiterAt(size_t at) const {
  size_t after = at + delim_.size();
  // At the end of the body no more bytes can settle the question, so an unfinished delimiter
  // counts as content.
  if (after >= buf_.size()) return eof_ ? -1 : 0;
  char c = buf_[after];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (after + 1 >= buf_.size()) return eof_ ? -1 : 0;
    return buf_[after + 1] == '-' ? 1 : -1;
  }
  return -1;
}

// May return fewer than n bytes well before the part ends, so callers loop until 0. Once it has
// returned 0 it keeps doing so until next() opens another part.
Result<size_t> MultipartReader::read(char* out, size_t n) {
  if (state_ != State::InPart) return size_t{0};
  for (;;) {
    // The first real delimiter; look-alikes are content.
    size_t at = buf_.find(delim_);
    int real = 0;
    while (at != std::string::npos && (real = delimiterAt(at)) < 0) at = buf_.find(delim_, at + 1);
    if (at == 0 && real == 1) {
      state_ = State::AtDelimiter;
      return size_t{0};
    }
    // Bytes before a possible delimiter are safe to hand out; a tail that could start one waits for more.
    size_t safe =
        at != std::string::npos ? at : (buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : 0);
    // With a 5-byte delimiter and 12 buffered bytes without a match, 12 - 5 + 1 = 8 bytes can go
    // out; the last 4 stay, as they may be the start of a delimiter.
    if (safe > 0) {
      size_t k = std::min(n, safe);
      std::copy_n(buf_.data(), k, out);
      buf_.erase(0, k);
      return k;
    }
    if (eof_) return Error("multipart: unexpected EOF");
    if (auto s = fill(); !s) return s.error();
  }
}

// Expects buf_ to begin with the line break that next() inserts, which makes an empty header block
// end at offset 0. Lines without a colon are skipped, and a repeated header overrides the earlier
// one.
Status MultipartReader::readHeaders(MultipartPart& part) {
  for (;;) {
    size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string_view block(buf_.data(), end);
      for (const auto& line : split(block, '\n')) {
        std::string_view l = line;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = toLower(trimSpace(l.substr(0, colon)));
        std::string_view value = trimSpace(l.substr(colon + 1));
        if (key == "content-disposition") {
          auto cd = parseHeaderParams(value);
          part.name = cd.param("name");
          part.filename = cd.param("filename");
        } else if (key == "content-type") {
          part.contentType = std::string(value);
        }
      }
      // Erased only now, because the views parsed above point into buf_.
      buf_.erase(0, end + 4);
      return {};
    }
    // Tested only after the search fails: buf_ may already hold much of the part's body, so its
    // size says nothing once the blank line is found.
    if (buf_.size() > kMaxHeaderBytes) return Error("multipart: part headers too large");
    if (eof_) return Error("multipart: unexpected EOF");
    if (auto s = fill(); !s) return s;
  }
}

Result<std::optional<MultipartPart>> MultipartReader::next() {
  if (state_ == State::Done) return std::optional<MultipartPart>();
  // Drains the unread rest of the part; the final read() that returns 0 also sets AtDelimiter.
  if (state_ == State::InPart) {
    char skip[kChunk];
    for (;;) {
      auto n = read(skip, sizeof skip);
      if (!n) return n.error();
      if (*n == 0) break;
    }
  }
  if (state_ == State::Start) {
    // Anything before the first boundary is a preamble and is skipped.
    for (;;) {
      size_t at = buf_.find(delim_);
      int real = 0;
      while (at != std::string::npos && (real = delimiterAt(at)) < 0) at = buf_.find(delim_, at + 1);
      if (at != std::string::npos && real == 1) {
        buf_.erase(0, at);
        break;
      }
      if (buf_.size() > kMaxPreamble) return Error("multipart: no boundary found");
      if (eof_) return Error("multipart: NextPart: EOF");
      if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
      if (auto s = fill(); !s) return s.error();
    }
    state_ = State::AtDelimiter;
  }
  // At a delimiter: "--" closes the body; otherwise optional padding and a line break open the next part.
  for (;;) {
    size_t after = delim_.size();
    size_t lineEnd = buf_.find("\r\n", after);
    // Checked ahead of the line break, because a closing delimiter may be the last thing in the
    // body. Whatever follows it is not examined.
    if (buf_.size() >= after + 2 && buf_.compare(after, 2, "--") == 0) {
      state_ = State::Done;
      return std::optional<MultipartPart>();
    }
    if (lineEnd != std::string::npos) {
      if (trimSpace(std::string_view(buf_).substr(after, lineEnd - after)) != "") {
        return Error("multipart: expecting a new Part; got line " +
                     quote(buf_.substr(after, lineEnd - after)));
      }
      buf_.erase(0, lineEnd + 2);
      break;
    }
    if (buf_.size() > after + 1024) return Error("multipart: malformed boundary line");
    if (eof_) return Error("multipart: NextPart: EOF");
    if (auto s = fill(); !s) return s.error();
  }
  MultipartPart part;
  // The header block may be empty, in which case the blank line follows at once.
  buf_.insert(0, "\r\n");
  if (auto s = readHeaders(part); !s) return s.error();
  // readHeaders consumed the blank line; the body follows. The delimiter search needs its leading CRLF,
  // which the body end supplies.
  state_ = State::InPart;
  return std::optional<MultipartPart>(std::move(part));
}

}  // namespace hostdeck::http
