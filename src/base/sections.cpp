/*
 * Goes through the output line by line, adding each line to the section its latest marker opened.
 */
#include "base/sections.h"

#include "base/strings.h"

namespace hostdeck {

std::map<std::string, std::string> splitSections(std::string_view output) {
  std::map<std::string, std::string> out;
  std::string* current = nullptr;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.starts_with(">>") && line.ends_with("<<")) {
      // Later insertions do not move map entries, so the pointer stays valid. A repeated marker
      // clears its section, so the last one wins.
      current = &out[std::string(line)];
      current->clear();
      continue;
    }
    if (current == nullptr) continue;
    current->append(line);
    current->push_back('\n');
  }
  for (auto& [k, v] : out) v = std::string(trimSpace(v));
  return out;
}

}  // namespace hostdeck
