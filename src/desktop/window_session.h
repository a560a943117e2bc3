#pragma once
// Running the desktop window from the process entry. The window lives in a module (hostdeck-window.so
// beside the executable) that is loaded only when a window is wanted: GTK and WebKit add tens of MiB of
// resident memory and threads of their own, which the API server alone (-serve) has no use for.
#include <functional>

#include "base/error.h"
#include "desktop/window.h"

namespace hostdeck::desktop {

struct WindowSession {
  WindowOptions options;
  // Runs once the window exists, before its loop starts.
  std::function<void()> onShown;
  // Runs after the loop ended and the icon was released, before the window is destroyed.
  std::function<void()> beforeDestroy;
};

// Creates the window, runs it until the close is confirmed (or a stop signal when the options ask for
// that), then releases the icon, calls beforeDestroy and destroys the window. Fails, without calling either
// hook, when the window cannot be created: no window in this build, its module missing, or no display.
Status runWindow(WindowSession& session);

// The front end's favicon.ico, embedded in the executable.
std::string embeddedIcon();

// The C entry the module exports for runWindow.
inline constexpr const char* kWindowModuleEntry = "hostdeck_desktop_run_window";
using WindowModuleEntry = void (*)(WindowSession*, Status*);

}  // namespace hostdeck::desktop
