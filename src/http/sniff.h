#pragma once
// Content types of files: by extension, and by sniffing the bytes of a resource whose type is unknown, as the
// WHATWG MIME Sniffing standard identifies an unknown MIME type (scriptable types included, as an HTTP server
// does): its HTML, XML, PDF, PostScript and byte-order-mark patterns, then its image, audio and video, font
// and archive signatures, then text when the first 1445 bytes hold no binary data byte.
#include <optional>
#include <string>
#include <string_view>

namespace hostdeck::http {

// The type of an unknown resource: "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/png", …,
// or "application/octet-stream".
std::string sniffContentType(std::string_view data);

// The type for the extension of a file name (the text from its last dot on, letters in any case), from the
// types a web page uses, then the system's /etc/mime.types; nothing when unknown or when there is no
// extension (a "/" or "\" after the last dot).
std::optional<std::string> typeByExtension(std::string_view name);

}  // namespace hostdeck::http
