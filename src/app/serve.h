#pragma once
// Starting and stopping the API server over a bootstrap.
#include <memory>
#include <string>

#include "api/app.h"
#include "app/bootstrap.h"
#include "http/server.h"
#include "ssh/service.h"

namespace hostdeck::app {

struct Running {
  std::string baseURL;  // "http://127.0.0.1:18080"
  // Desktop mode: the secret every request must carry as the cookie api::App::kLaunchCookie; empty in -serve.
  std::string launchSecret;
  // -serve with no web password yet: the one-time code the setup form asks for (printed on the console).
  std::string setupCode;
  std::shared_ptr<ssh::Pool> pool;
  std::unique_ptr<ssh::SSHService> ssh;
  std::unique_ptr<api::App> app;
  std::unique_ptr<http::Server> server;

  // Graceful stop within the grace period, then close; then every pooled SSH connection ends (the app and
  // the pool outlive the server that calls them).
  void stop(std::chrono::milliseconds grace);
  ~Running();
};

// "ABCD-EFGH-JKMN": the setup code as it is printed.
std::string groupedSetupCode(const std::string& code);

constexpr const char* kListenAddress = "127.0.0.1:18080";

// Listens (falling back to any free loopback port), builds the App (without login when desktopMode) and
// serves in the background.
Result<std::unique_ptr<Running>> startServer(Bootstrap& b, const std::string& dataDir, bool desktopMode,
                                             const std::string& listenAddress = kListenAddress);

}  // namespace hostdeck::app
