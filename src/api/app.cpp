#include "api/app.h"

#include "base/version.h"
#include "http/embedded_files.h"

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

http::Handler App::Handler(uint16_t port) {
  auto router = std::make_shared<http::Router>();
  registerRoutes(*router);
  return withSecurityHeaders(
      port, [router](http::Request& req, http::ResponseWriter& w) { router->serve(req, w); });
}

}  // namespace hostdeck::api
