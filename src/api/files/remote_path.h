#pragma once
// Remote path arithmetic of the file manager, lexical only (the server's file system is never asked), with
// the rules for the names of uploaded and saved files.
#include <string>
#include <string_view>

namespace hostdeck::api {

// The shortest equivalent path: doubled slashes, "." and ".." elements and trailing slashes resolved
// lexically; "" becomes ".", and ".." above the root stays at the root.
std::string cleanPath(std::string_view p);
// All but the last element, cleaned ("/a/b" → "/a", "b" → ".", "/b" → "/").
std::string pathDir(std::string_view p);
// The last element, trailing slashes ignored ("" → ".", "///" → "/").
std::string pathBase(std::string_view p);
// `name` inside `dir`: "/" + name when dir is "/", else dir without trailing slashes + "/" + name.
std::string joinInDir(std::string_view dir, std::string_view name);

// The file name of an uploaded or saved path: backslashes become slashes and the last element is taken.
// Empty (refused) when that is ".", "..", "/", empty, or holds a NUL.
std::string sanitizeFilename(std::string_view path);
// Where an upload or a save of `path` lands: its cleaned directory (as sent, backslashes untouched) joined
// with the sanitised name. Empty when the name is refused.
std::string uploadTarget(std::string_view path);
// A hidden temporary sibling of `target`: "." + name + marker + 16 random hex digits, in its directory.
// Markers: ".uploading-" for uploads, ".tmp-" for saves of edited files.
std::string tempSibling(std::string_view target, std::string_view marker);

// A Content-Disposition header that names the file for every browser: the UTF-8 name percent-encoded, and a
// plain fallback without the characters that could break the header.
std::string contentDisposition(std::string_view name);

// Non-empty and without a NUL.
bool usablePath(std::string_view p);

}  // namespace hostdeck::api
