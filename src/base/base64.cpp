/*
 * Converts bytes to Base64 text and back by regrouping 24 bits at a time: three bytes become four
 * 6-bit characters. The encoder pads a short last group with '=', and the decoder insists on that
 * padding. Neither keeps state between calls.
 */
#include "base/base64.h"

namespace hostdeck {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: a lone "M" gives 19 and 16, then two pads, so "TQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // The reported offset counts skipped line breaks too.
    auto bad = [&] { return Error("illegal base64 data at input byte " + std::to_string(i)); };
    if (c == '=') {
      // Padding may only complete a group of two or three characters.
      if (have < 2 || padding + have >= 4) return bad();
      ++padding;
      // Padding ends the data, so only line breaks may follow.
      if (have + padding == 4) {
        for (size_t k = i + 1; k < text.size(); ++k) {
          if (text[k] != '\r' && text[k] != '\n')
            return Error("illegal base64 data at input byte " + std::to_string(k));
        }
      }
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return bad();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      // The casts keep the low eight bits, so no masking is needed.
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // Rejects an unfinished last group, such as "TQ" or "TQ=".
  if (have + padding != 4) return Error("illegal base64 data at input byte " + std::to_string(text.size()));
  // Two characters carry 12 bits, of which the low 4 are filler: "TQ==" leaves 1232, and 1232 >> 4
  // is 77, "M". Three carry 18, with 2 of filler.
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace hostdeck
