#pragma once
// The one control message a terminal WebSocket takes besides input: {"type": "resize", "cols": C, "rows": R}.
#include <optional>
#include <string_view>

#include "base/json.h"

namespace hostdeck::api {

struct TermSize {
  int64_t rows = 0, cols = 0;
};

// The size a message asks for when it is a resize request; nullopt for anything else (input).
inline std::optional<TermSize> parseResize(std::string_view message) {
  auto j = parseJSON(message);
  if (!j || !j->is_object()) return std::nullopt;
  std::string type;
  TermSize size;
  JsonReader r(*j);
  r.field("type", type).field("cols", size.cols).field("rows", size.rows);
  if (!r.ok() || type != "resize") return std::nullopt;
  return size;
}

}  // namespace hostdeck::api
