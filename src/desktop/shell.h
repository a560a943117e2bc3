#pragma once
// The parts of the desktop that need a person or another program: the close and save dialogs, the
// clipboard and the default URL handler. The window talks to them only through this interface, so a test
// can answer in the person's place.
#include <optional>
#include <string>

#include "base/error.h"

namespace hostdeck::desktop {

class Shell {
 public:
  virtual ~Shell() = default;
  // Asks whether to close the window; true closes it.
  virtual bool confirmClose() = 0;
  // Asks where to save a file, with `suggestedName` pre-filled; nothing when the person cancels.
  virtual std::optional<std::string> chooseSavePath(const std::string& suggestedName) = 0;
  // Puts `text` (UTF-8, no NUL) on the clipboard so that it stays there after the window has gone.
  virtual Status copyText(const std::string& text) = 0;
  // Hands an http or https address to the desktop's default browser.
  virtual Status openURI(const std::string& uri) = 0;
};

}  // namespace hostdeck::desktop
