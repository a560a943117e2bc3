// The entry of hostdeck-window.so: the whole life of one window, called by the executable's loader.
#include "desktop/window_session.h"

namespace hostdeck::desktop {
namespace {

Status runInModule(WindowSession& s) {
  auto window = Window::create(s.options);
  if (!window) return window.error();
  if (s.onShown) s.onShown();
  (*window)->run();
  (*window)->releaseIcon();
  if (s.beforeDestroy) s.beforeDestroy();
  (*window)->destroy();
  return {};
}

}  // namespace
}  // namespace hostdeck::desktop

extern "C" __attribute__((visibility("default"))) void hostdeck_desktop_run_window(
    hostdeck::desktop::WindowSession* session, hostdeck::Status* out) {
  *out = hostdeck::desktop::runInModule(*session);
}
