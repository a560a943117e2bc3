/*
 * Text helpers that work on bytes and decode UTF-8 only where characters matter. Trimming,
 * quoting, validating, repairing and counting all step through utf8SeqLen, and each decides what
 * its 0 for an invalid sequence means: stop, escape, fail, replace or count one. Case folding
 * changes ASCII letters only. splitFields uses the C library's isspace, not the Unicode list
 * behind trimSpace. Returned string_views point into the caller's text, which must outlive them.
 */
#include "base/strings.h"

#include <cctype>
#include <charconv>

namespace hostdeck {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8SeqLen(std::string_view s, size_t i, uint32_t* cp = nullptr) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    if (cp) *cp = b;
    return 1;
  }
  size_t n;
  uint32_t c;
  uint32_t min;
  // The lead byte gives the length n and the top bits of the code point; min is the smallest code
  // point that needs n bytes.
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. The bytes C0 80 decode
  // to 0, which is below min 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (cp) *cp = c;
  return n;
}

bool isUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    size_t n = utf8SeqLen(s, start, &cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    uint32_t cp;
    size_t n = utf8SeqLen(s, k, &cp);
    // k + n != end means the character found at k does not reach the end, so stray bytes follow it
    // and trimming stops.
    if (n == 0 || k + n != end || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // toLower keeps the length, so unequal sizes can be ruled out before anything is copied.
  return a.size() == b.size() && toLower(a) == toLower(b);
}

// Gives one part more than there are separators: empty text yields one empty string, and "a,"
// yields "a" and "".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Unlike split(), a final newline adds no entry: "a\n" is one line and empty text is none.
// Trimming also removes the CR of a CRLF ending.
std::vector<std::string_view> lineViews(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.push_back(trimSpace(s.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t v = 0;
  // Reading into an unsigned type accepts no further sign, so "--5" fails. The check on p refuses
  // trailing text such as "12x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    // The negative range reaches one further than the positive. That magnitude does not fit in
    // int64_t before negation, so INT64_MIN is returned directly.
    if (v > kMaxPos + 1) return std::nullopt;
    return v == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Puts the text in double quotes with backslash escapes. Valid characters beyond ASCII are copied
// whole, while an invalid byte is written by value, 0xFF as \xff.
std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8SeqLen(s, i, &cp);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string toValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool lastInvalid = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      // A run of invalid bytes becomes one replacement.
      if (!lastInvalid) out.append(replacement);
      // Remembered until the next valid character, so "a", FF, FE, "b" with replacement "?"
      // becomes "a?b".
      lastInvalid = true;
      ++i;
      continue;
    }
    lastInvalid = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t codePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = utf8SeqLen(s, i);
    // An invalid byte counts as one character; stepping by n alone would loop forever on it.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string hexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a signed char from 0x80 up would give a negative index.
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing white space leaves i and j both at the end, and no empty field is added for it.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace hostdeck
