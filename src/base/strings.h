#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostdeck {

// Removes ASCII and Unicode white space at both ends, as the system trims every user value.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
// The words of `s` separated by any run of white space (views into `s`).
std::vector<std::string_view> splitFields(std::string_view s);
// The lines of `s` split at line feeds, each trimmed (views into `s`).
std::vector<std::string_view> lineViews(std::string_view s);
// Base-10 signed 64-bit integer with an optional sign and nothing else around it.
std::optional<int64_t> parseInt64(std::string_view s);
// "%q": the text in double quotes with backslash escapes for quotes, backslashes and non-printable bytes.
std::string quote(std::string_view s);
// One word for a POSIX shell: the text in single quotes, each single quote inside written as '\''.
std::string shellQuote(std::string_view s);
// Replaces every invalid UTF-8 sequence with `replacement`.
std::string toValidUTF8(std::string_view s, std::string_view replacement);
bool isValidUTF8(std::string_view s);
// Characters (code points) in `s`; each byte of an invalid sequence counts as one.
size_t codePointCount(std::string_view s);
std::string hexEncode(std::string_view bytes);

}  // namespace hostdeck
