// Finds and loads the window module beside the executable, and hands it the session.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "desktop/window_session.h"
#include "http/embedded_files.h"

namespace hostdeck::desktop {

std::string embeddedIcon() {
  for (const auto& f : http::embeddedDist()) {
    if (f.name == "favicon.ico") return std::string(f.data);
  }
  return {};
}

Status runWindow(WindowSession& session) {
#ifndef HOSTDECK_HAVE_WINDOW
  (void)session;
  return Error("本程序构建时未包含 WebKitGTK 4.1（libwebkit2gtk-4.1-dev），没有窗口");
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("找不到程序所在的目录: " + ec.message());
  auto path = exe.parent_path() / "hostdeck-window.so";
  // Loaded once and kept: the window's toolkit cannot be unloaded safely.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return Error(std::string("无法加载窗口模块: ") + (why != nullptr ? why : path.c_str()));
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(module, kWindowModuleEntry));
  if (entry == nullptr) return Error("窗口模块 " + path.string() + " 缺少入口 " + kWindowModuleEntry);
  Status result;
  entry(&session, &result);
  return result;
#endif
}

}  // namespace hostdeck::desktop
