/*
 * Finds a MIME type in two independent ways: from the first bytes of the content or from the
 * extension of a file name. Sniffing takes the first match from ordered signature tables, with an
 * mp4 test between them, and falls back to binary or plain text by looking for control bytes. The
 * extension lookup asks a built-in table and then the system's, which is read once on first use,
 * and may find nothing. The tables don't change after they are built, so calls share them without
 * a lock.
 */
#include "http/sniff.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/strings.h"

namespace hostdeck::http {

namespace {

// The resource header the standard reads.
constexpr size_t kHeaderBytes = 1445;

// A mask, when given, is as long as bytes. Only the data is masked before the comparison, so bytes
// must hold the masked value already: a mask byte of 0x00 needs a 0x00 there.
struct Pattern {
  // Given as sv literals, whose length includes zero bytes; a plain char pointer would end at the
  // first one.
  std::string_view bytes;
  std::string_view mask;  // empty: every byte compared exactly
  std::string_view type;
  bool skipWhiteSpace = false;  // leading white space bytes of the data are ignored
  bool tagTerminated = false;   // a space or ">" must follow (the HTML patterns)
};

bool isWhiteSpaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool matches(std::string_view data, const Pattern& p) {
  size_t at = 0;
  if (p.skipWhiteSpace) {
    while (at < data.size() && isWhiteSpaceByte(static_cast<unsigned char>(data[at]))) ++at;
  }
  // at never exceeds the size, so the subtraction can't wrap. Tag patterns need one more byte for
  // the terminator, so data ending right after "<html" doesn't match.
  if (data.size() - at < p.bytes.size() + (p.tagTerminated ? 1 : 0)) return false;
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    unsigned char m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    // A mask of 0xDF clears the bit that sets lower case apart: 'h' is 0x68, and 0x68 & 0xDF is
    // 0x48, 'H'.
    if ((static_cast<unsigned char>(data[at + i]) & m) != static_cast<unsigned char>(p.bytes[i]))
      return false;
  }
  if (p.tagTerminated) {
    char t = data[at + p.bytes.size()];
    // Keeps short tags from matching longer ones: "<p>" passes as "<P", while "<pre>" fails on its
    // 'r'.
    return t == ' ' || t == '>';
  }
  return true;
}

using namespace std::string_view_literals;

// An HTML pattern: the letters compared in either case.
constexpr Pattern html(std::string_view upper, std::string_view mask) {
  return Pattern{upper, mask, "text/html; charset=utf-8", true, true};
}

// Scriptable types first, then the byte-order marks, then images, audio and video, and archives, in the
// standard's order.
const Pattern kPatterns[] = {
    html("<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv),
    html("<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<H1"sv, "\xFF\xDF\xFF"sv),
    html("<DIV"sv, "\xFF\xDF\xDF\xDF"sv),
    html("<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<A"sv, "\xFF\xDF"sv),
    html("<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<B"sv, "\xFF\xDF"sv),
    html("<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<BR"sv, "\xFF\xDF\xDF"sv),
    html("<P"sv, "\xFF\xDF"sv),
    html("<!--"sv, ""sv),
    {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    // Audio and video.
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    {".snd"sv, ""sv, "audio/basic"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// Tried only after isMP4(), which is no Pattern because the brand may stand at several offsets.
const Pattern kArchives[] = {
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
};

// The caller makes sure that four bytes exist at `at`. Each goes through unsigned char first, as a
// negative char would spread its sign over the higher bits.
uint32_t bigEndian32(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// An ISO media file whose "ftyp" box names an mp4 brand.
bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = bigEndian32(d, 0);
  // The whole box must lie within the header, which also keeps the offsets read below in range.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // The major brand is at 8; the version at 12 is skipped and the compatible brands follow, four
  // bytes each. A box of 24 bytes has them at 16 and 20. Comparing three letters accepts both
  // "mp41" and "mp42".
  for (size_t at = 16; at < boxSize; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Leaves out tab, line feed, form feed, carriage return and escape, which occur in text, and all
// bytes from 0x80, so UTF-8 text is not taken for binary.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The system's table of extensions (without the dot) to types.
const std::map<std::string, std::string, std::less<>>& systemTypes() {
  static const auto* table = [] {
    // Never deleted, so the returned reference stays valid until the process ends. If the file
    // can't be opened, the loop doesn't run and the table stays empty.
    auto* m = new std::map<std::string, std::string, std::less<>>();
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto words = splitFields(line);
      // The line "image/jpeg jpeg jpg" adds two entries, and a type without extensions adds none.
      // emplace() keeps the first type listed for an extension.
      for (size_t i = 1; i < words.size(); ++i) m->emplace(toLower(words[i]), std::string(words[0]));
    }
    return m;
  }();
  return *table;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  std::string_view header = data.substr(0, kHeaderBytes);
  for (const auto& p : kPatterns) {
    if (matches(header, p)) return std::string(p.type);
  }
  // Media files whose signature is not a fixed pattern. (MP3 frames without an ID3 tag begin with the byte
  // 0xFF and are left to the rules below.)
  if (isMP4(header)) return "video/mp4";
  for (const auto& p : kArchives) {
    if (matches(header, p)) return std::string(p.type);
  }
  // Empty data matches nothing above and has no byte to reject here, so it counts as plain text.
  for (unsigned char c : header) {
    if (isBinaryDataByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::string> typeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kWebTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
  };
  auto dot = name.rfind('.');
  // A separator after the last dot means the dot belongs to a directory: "conf.d/hosts" has no
  // extension, while "a.tar.gz" has ".gz".
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string ext = toLower(name.substr(dot));
  // Asked first, so the types listed here don't depend on the machine's own table.
  if (auto it = kWebTypes.find(ext); it != kWebTypes.end()) return it->second;
  const auto& sys = systemTypes();
  if (auto it = sys.find(std::string_view(ext).substr(1)); it != sys.end()) return it->second;
  return std::nullopt;
}

}  // namespace hostdeck::http
