// The window of a build without WebKitGTK: creating it always fails, so the process says what is missing.
#include "desktop/window.h"

#include <cstdlib>

namespace hostdeck::desktop {

struct Window::Impl {};

bool windowBuiltIn() {
  return false;
}

Result<std::unique_ptr<Window>> Window::create(const WindowOptions&) {
  return Error("本程序构建时未包含 WebKitGTK 4.1（libwebkit2gtk-4.1-dev），没有窗口");
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;
void Window::run() {}
void Window::quit() {}
bool Window::closed() const {
  return true;
}
void Window::releaseIcon() {}
void Window::destroy() {}
Shell& Window::desktopShell() {
  std::abort();
}

}  // namespace hostdeck::desktop
