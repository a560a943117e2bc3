#pragma once
// The character sets a text file can be saved in from the editor. The editor sends UTF-8 text; the bytes
// written are that text converted to the chosen set, with the set's byte-order mark first when asked for.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostdeck::api {

struct TextEncoding {
  std::string iconvName;  // "" for UTF-8 (no conversion)
  std::string bom;        // put first when the save asks for a byte-order mark
};

// The encoding for a name as the editor sends it (trimmed, any case); nothing when it is not offered.
std::optional<TextEncoding> normalizeTextEncoding(std::string_view name);

// `utf8` in the encoding named `name`. Errors: "不支持的编码: <name as sent>", or the conversion's own when
// the text holds a character the set cannot represent.
Result<std::string> encodeTextContent(std::string_view utf8, std::string_view name, bool bom);

}  // namespace hostdeck::api
