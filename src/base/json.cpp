/*
 * Writes JSON by walking a value recursively and appending to one string, and parses it with
 * exceptions turned off. Strings and floating-point numbers have their own encoders because their
 * text follows rules of its own; other scalars go through the library's dump(). Both encodeJSON
 * overloads share one template, so the order of members is that of the container passed in. The
 * member lookup that JsonReader::field() relies on is here too.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace hostdeck {
namespace {

void encodeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Repairing first lets the loop copy bytes from 0x80 up unchanged, since they now belong to
  // valid sequences.
  std::string valid = isValidUTF8(s) ? std::string(s) : toValidUTF8(s, "\xEF\xBF\xBD");
  out += '"';
  for (size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside a script.
      out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own ++i steps past the first byte.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double: plain decimals between 1e-6 and 1e21, an exponent
// with at least one digit outside that range.
void encodeFloat(std::string& out, double f) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Zero is tested apart because it lies below 1e-6 and would otherwise get an exponent.
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, r.ptr);
  if (!plain) {
    // "1e-07" -> "1e-7", as other JSON writers print it.
    size_t e = text.find('e');
    // e + 2 is the first exponent digit, after the sign. to_chars writes at least two digits, so
    // dropping one leading zero still leaves a digit; "1e+21" stays as it is.
    if (e != std::string::npos && e + 3 < text.size() + 1 && text[e + 2] == '0' && text.size() - e > 3)
      text.erase(e + 2, 1);
  }
  out += text;
}

template <class J>
void encode(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        encodeString(out, it.key());
        out += ':';
        encode(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        encode(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      encodeString(out, j.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_float:
      encodeFloat(out, j.template get<double>());
      return;
    default:
      // Integers, booleans and null have no characters that need escaping.
      out += j.dump();
  }
}

}  // namespace

std::string encodeJSON(const Json& j) {
  std::string out;
  encode(out, j);
  return out;
}

std::string encodeJSON(const OrderedJson& j) {
  std::string out;
  encode(out, j);
  return out;
}

std::optional<Json> parseJSON(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // A syntax error, or text left after the value, gives a discarded value instead of an exception.
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// With members "ID" and "id", asking for "id" gets the exact one. Only when no name matches
// exactly does the first match in key order win. The pointer refers into the JSON being read, so
// it must not outlive it.
const Json* JsonReader::find(std::string_view name) const {
  auto it = j_.find(std::string(name));
  if (it != j_.end()) return &*it;
  for (auto i = j_.begin(); i != j_.end(); ++i) {
    if (equalFold(i.key(), name)) return &i.value();
  }
  return nullptr;
}

}  // namespace hostdeck
