/*
 * Turns the text of an os-release file into one flat list of names, the form in which
 * installCommandFor takes its ids.
 */
#include "admin/distro.h"

#include "base/strings.h"

namespace hostdeck::admin {

std::vector<std::string> osReleaseIDs(std::string_view osRelease) {
  std::vector<std::string> ids;
  auto unquote = [](std::string_view v) {
    std::string s(v);
    std::erase(s, '"');
    return s;
  };
  for (auto line : lineViews(osRelease)) {
    if (line.starts_with("ID=")) {
      // A bare ID= adds nothing rather than an empty identifier.
      if (auto id = unquote(trimSpace(line.substr(3))); !id.empty()) ids.push_back(id);
    } else if (line.starts_with("ID_LIKE=")) {
      std::string like = unquote(line.substr(8));
      for (auto w : splitFields(like)) ids.emplace_back(w);
    }
  }
  return ids;
}

}  // namespace hostdeck::admin
