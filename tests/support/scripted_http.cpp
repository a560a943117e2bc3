// C++ side of scripted_http.py: starts it and drives its /__control/ API.
#include "peers.h"

#include <unistd.h>

#include <stdexcept>
#include "paths.h"


namespace hostdeck::test {
namespace {

// The control protocol carries bytes as latin-1 code points (see the
// script's docstring), so every byte outside printable ASCII becomes \u00XX.
std::string jsonString(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string jsonHeaders(const Headers& headers) {
  std::string out = "[";
  for (const auto& [name, value] : headers) {
    if (out.size() > 1) out += ",";
    out += "[" + jsonString(name) + "," + jsonString(value) + "]";
  }
  return out + "]";
}

// Just enough JSON to read the control replies.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::vector<std::pair<std::string, Json>> object;

  const Json& operator[](std::string_view key) const {
    for (const auto& [k, v] : object)
      if (k == key) return v;
    throw std::runtime_error("control reply lacks \"" + std::string(key) + "\"");
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json parseDocument() {
    Json value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("trailing data");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("bad JSON from control endpoint (" + what + " at " + std::to_string(pos_) +
                             "): " + std::string(text_));
  }
  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  bool consume(std::string_view token) {
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  void expect(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  Json parseValue(int depth) {
    if (depth > 32) fail("nested too deep");
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    Json v;
    const char c = text_[pos_];
    if (c == '{') {
      v.kind = Json::Kind::Object;
      ++pos_;
      skipSpace();
      if (consume("}")) return v;
      do {
        skipSpace();
        std::string key = parseString();
        expect(':');
        v.object.emplace_back(std::move(key), parseValue(depth + 1));
        skipSpace();
      } while (consume(","));
      expect('}');
    } else if (c == '[') {
      v.kind = Json::Kind::Array;
      ++pos_;
      skipSpace();
      if (consume("]")) return v;
      do {
        v.array.push_back(parseValue(depth + 1));
        skipSpace();
      } while (consume(","));
      expect(']');
    } else if (c == '"') {
      v.kind = Json::Kind::String;
      v.string = parseString();
    } else if (consume("true")) {
      v.kind = Json::Kind::Bool;
      v.boolean = true;
    } else if (consume("false")) {
      v.kind = Json::Kind::Bool;
    } else if (consume("null")) {
      v.kind = Json::Kind::Null;
    } else {
      std::size_t end = pos_;
      while (end < text_.size() &&
             std::string_view("+-.0123456789eE").find(text_[end]) != std::string_view::npos)
        ++end;
      if (end == pos_) fail("unexpected character");
      v.kind = Json::Kind::Number;
      v.number = std::stod(std::string(text_.substr(pos_, end - pos_)));
      pos_ = end;
    }
    return v;
  }

  std::string parseString() {
    if (!consume("\"")) fail("expected string");
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated escape");
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (pos_ + 4 > text_.size()) fail("short \\u escape");
          unsigned code = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
          pos_ += 4;
          if (code > 0xff) fail("code point above U+00FF in a latin-1 string");
          out += static_cast<char>(code);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string routeJson(const std::string& method, const std::string& path, int status, const Headers& headers,
                      int delayMs) {
  return "{\"method\":" + jsonString(method) + ",\"path\":" + jsonString(path) +
         ",\"status\":" + std::to_string(status) + ",\"headers\":" + jsonHeaders(headers) +
         ",\"delay_ms\":" + std::to_string(delayMs);
}

std::string keyJson(const std::string& method, const std::string& path) {
  return "{\"method\":" + jsonString(method) + ",\"path\":" + jsonString(path) + "}";
}

// The script is run from the source tree, so edits need no rebuild.
std::string script() { return std::string(sourceDir()) + "/tests/support/scripted_http.py"; }

std::string python() {
  // Prefer the distribution's interpreter over version-manager shims.
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return findExecutable("python3");
}

}  // namespace

std::string ScriptedHttpServer::skipReason() {
  if (python().empty()) return "python3 is not installed";
  if (!std::filesystem::exists(script()))
    return script() + " is missing";
  return {};
}

ScriptedHttpServer::ScriptedHttpServer() : ScriptedHttpServer(Tls{}) {}

ScriptedHttpServer::ScriptedHttpServer(const Tls& tls) : dir_("hostdeck-http") {
  if (auto why = skipReason(); !why.empty())
    throw std::runtime_error("ScriptedHttpServer cannot run: " + why);
  std::vector<std::string> argv{python(), "-u", script()};
  if (!tls.address.empty()) argv.insert(argv.end(), {"--tls", tls.address, tls.certFile, tls.keyFile});
  process_ = std::make_unique<ChildProcess>(argv, dir_.path(), "scripted_http");
  const std::string line = process_->waitForFirstStdoutLine();
  try {
    size_t used = 0;
    const unsigned long port = std::stoul(line, &used);
    if (port == 0 || port > 65535) throw std::out_of_range("port");
    port_ = static_cast<std::uint16_t>(port);
    if (!tls.address.empty()) {
      const unsigned long secure = std::stoul(line.substr(used));
      if (secure == 0 || secure > 65535) throw std::out_of_range("port");
      tlsPort_ = static_cast<std::uint16_t>(secure);
      tlsURL_ = "https://" + (tls.advertised.empty() ? tls.address : tls.advertised) + ":" + std::to_string(secure);
    }
  } catch (const std::exception&) {
    throw std::runtime_error("scripted HTTP server printed \"" + line +
                             "\" instead of its port: " + process_->describe());
  }
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

std::string ScriptedHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedHttpServer::tlsURL() const {
  return tlsURL_;
}

std::string ScriptedHttpServer::log() const {
  return process_->stderrText();
}

std::string ScriptedHttpServer::control(const std::string& endpoint, const std::string& json) {
  HttpResponse r = httpRequest(host(), port_, "POST", "/__control/" + endpoint, json,
                               {{"Content-Type", "application/json"}});
  if (r.status != 200)
    throw std::runtime_error("control " + endpoint + " answered " + std::to_string(r.status) + ": " + r.body);
  return r.body;
}

void ScriptedHttpServer::setRoute(const std::string& method, const std::string& path, int status,
                                  const std::string& body, const Headers& headers, int delayMs) {
  control("route", routeJson(method, path, status, headers, delayMs) + ",\"body\":" + jsonString(body) + "}");
}

namespace {
std::string chunkList(const std::vector<StreamChunk>& chunks) {
  std::string list = "[";
  for (const auto& chunk : chunks) {
    if (list.size() > 1) list += ",";
    list += "{\"data\":" + jsonString(chunk.data) + ",\"delay_ms\":" + std::to_string(chunk.delayMs) + "}";
  }
  return list + "]";
}
}  // namespace

void ScriptedHttpServer::setStreamingRoute(const std::string& method, const std::string& path, int status,
                                           const std::vector<StreamChunk>& chunks, const Headers& headers,
                                           int delayMs, bool cutShort) {
  control("route", routeJson(method, path, status, headers, delayMs) + ",\"chunks\":" + chunkList(chunks) +
                       (cutShort ? ",\"cut\":true}" : "}"));
}

void ScriptedHttpServer::queueStreamingRoute(const std::string& method, const std::string& path, int status,
                                             const std::vector<StreamChunk>& chunks, const Headers& headers) {
  control("queue", routeJson(method, path, status, headers, 0) + ",\"chunks\":" + chunkList(chunks) + "}");
}

int ScriptedHttpServer::hits(const std::string& method, const std::string& path) {
  Json reply = JsonParser(control("hits", keyJson(method, path))).parseDocument();
  return static_cast<int>(reply["hits"].number);
}

std::optional<RecordedRequest> ScriptedHttpServer::lastRequest(const std::string& method,
                                                               const std::string& path) {
  Json reply = JsonParser(control("last", keyJson(method, path))).parseDocument();
  if (!reply["found"].boolean) return std::nullopt;
  RecordedRequest request;
  request.method = reply["method"].string;
  request.path = reply["path"].string;
  request.query = reply["query"].string;
  request.body = reply["body"].string;
  for (const auto& pair : reply["headers"].array) {
    if (pair.array.size() != 2) throw std::runtime_error("control reply has a malformed header pair");
    request.headers.emplace_back(pair.array[0].string, pair.array[1].string);
  }
  return request;
}

void ScriptedHttpServer::reset() {
  control("reset", "{}");
}

}  // namespace hostdeck::test
