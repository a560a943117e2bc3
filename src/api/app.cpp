#include "api/app.h"

#include "base/version.h"
#include "http/embedded_files.h"
#include "http/respond.h"

namespace hostdeck::api {

Result<std::unique_ptr<App>> App::New(store::Store& store, const crypto::Manager& crypto, AIFactory aiFactory,
                                      ssh::SSHService* ssh, std::string dataDir) {
  auto st = http::StaticHandler::create(http::embeddedDist());
  if (!st) return st.error();
  std::unique_ptr<App> app(
      new App(store, crypto, std::move(aiFactory), ssh, std::move(dataDir), std::move(*st)));
  app->applyAgentConcurrency();
  app->migrateAIProviders();
  return app;
}

App::App(store::Store& store, const crypto::Manager& crypto, AIFactory aiFactory, ssh::SSHService* ssh,
         std::string dataDir, http::StaticHandler staticHandler)
    : store_(store),
      crypto_(crypto),
      aiFactory_(std::move(aiFactory)),
      ssh_(ssh),
      plugins_(dataDir.empty() ? std::string() : dataDir + "/plugins"),
      dataDir_(std::move(dataDir)),
      update_(serviceBaseURL() + "/download.php?api=version", kVersion),
      static_(std::move(staticHandler)) {}

App::~App() = default;

namespace {

// What desktop mode serves without the launch secret: the one-time browser link, and what a sandboxed plugin
// page loads without cookies (the bridge, which holds no secret, and files under a frame token).
bool servedWithoutLogin(const std::string& path) {
  return path == "/api/desktop/open" || path == "/api/plugins/bridge.js" ||
         path.starts_with("/api/plugins/frame/");
}

}  // namespace

http::Handler App::Handler(uint16_t port) {
  auto router = std::make_shared<http::Router>();
  registerRoutes(*router);
  return withSecurityHeaders(port, [this, router](http::Request& req, http::ResponseWriter& w) {
    // Desktop mode has no login page: nothing at all is served to a request without the launch secret or a
    // session from a one-time browser link, so that another local process or account gets nothing.
    if (desktopMode() && !loggedIn(req) && !servedWithoutLogin(req.path())) {
      if (req.path().starts_with("/api/") || req.path().starts_with("/ws/"))
        return http::writeErr(w, 401, "未登录");
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(401);
      w.write("请在 QELMAR 窗口中选择“在浏览器中打开”来打开工作台。\n");
      return;
    }
    router->serve(req, w);
  });
}

}  // namespace hostdeck::api
