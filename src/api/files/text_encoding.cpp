/*
 * Turns the editor's UTF-8 text into the bytes a file is saved with. An encoding name is first
 * mapped to a converter name and a byte order mark; the encoder then writes the mark if asked for
 * and either copies validated UTF-8 or converts through iconv. Text that cannot be represented
 * fails as a whole, so no partial result is returned.
 */
#include "api/files/text_encoding.h"

#include <iconv.h>

#include <cerrno>

#include "base/strings.h"

namespace hostdeck::api {

std::optional<TextEncoding> normalizeTextEncoding(std::string_view name) {
  std::string n = toLower(trimSpace(name));
  // An empty converter name means that no conversion is needed.
  if (n.empty() || n == "utf8" || n == "utf-8") return TextEncoding{"", "\xEF\xBB\xBF"};
  // GB18030 contains the two older sets, so their text keeps its bytes while further characters
  // can be saved too.
  if (n == "gbk" || n == "gb2312" || n == "gb18030") return TextEncoding{"GB18030", ""};
  if (n == "big5") return TextEncoding{"BIG5", ""};
  if (n == "sjis" || n == "shift-jis" || n == "shift_jis") return TextEncoding{"SHIFT_JIS", ""};
  if (n == "utf16be" || n == "utf-16be") return TextEncoding{"UTF-16BE", "\xFE\xFF"};
  if (n == "utf16le" || n == "utf-16le") return TextEncoding{"UTF-16LE", "\xFF\xFE"};
  if (n == "cp1252" || n == "latin1" || n == "latin-1" || n == "iso-8859-1" || n == "windows-1252")
    return TextEncoding{"WINDOWS-1252", ""};
  return std::nullopt;
}

Result<std::string> encodeTextContent(std::string_view utf8, std::string_view name, bool bom) {
  auto enc = normalizeTextEncoding(name);
  if (!enc) return Error("不支持的编码: " + std::string(name));
  // Encodings without a mark ignore `bom`.
  std::string out = bom ? enc->bom : "";
  if (enc->iconvName.empty()) {
    if (!isValidUTF8(utf8)) return Error("内容不是有效的 UTF-8 文本");
    out.append(utf8);
    return out;
  }
  iconv_t cd = iconv_open(enc->iconvName.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Error("不支持的编码: " + std::string(name));
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  std::string buf(utf8.size() * 2 + 16, '\0');
  size_t base = out.size();
  out.resize(base + buf.size());
  char* dst = out.data() + base;
  size_t outLeft = buf.size();
  Status st;
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      // resize may move the buffer, so the write position is kept as an offset and `dst` rebuilt
      // from it; `in` already stands behind the converted part.
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // iconv stops at the character it cannot convert, so this is its zero-based offset: 2 when it
    // follows "ab".
    size_t at = utf8.size() - inLeft;
    st =
        Error(errno == EILSEQ ? "第 " + std::to_string(at) + " 字节处的字符无法用 " + enc->iconvName + " 表示"
                              : "内容不是有效的 UTF-8 文本");
    break;
  }
  // Shift states end cleanly (none of these sets has any, but the converter is told the text ended).
  if (st) iconv(cd, nullptr, nullptr, &dst, &outLeft);
  iconv_close(cd);
  if (!st) return st.error();
  // Cuts the unused room; `dst` marks the end, mark included.
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

}  // namespace hostdeck::api
