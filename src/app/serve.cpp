#include "app/serve.h"

#include "base/random.h"
#include "ssh/connection.h"
#include "ssh/known_hosts.h"

namespace hostdeck::app {

namespace {

// Twelve characters from an alphabet without look-alikes (0/O, 1/I/L, U): 60 bits, easy to type.
Result<std::string> newSetupCode() {
  static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string code;
  while (code.size() < 12) {
    auto bytes = randomBytes(16);
    if (!bytes) return bytes.error();
    for (unsigned char b : *bytes) {
      // Rejection keeps every character equally likely (240 is the largest multiple of 30 below 256).
      if (b < 240 && code.size() < 12) code += kAlphabet[b % kAlphabet.size()];
    }
  }
  return code;
}

}  // namespace

std::string groupedSetupCode(const std::string& code) {
  std::string out;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += code[i];
  }
  return out;
}

Result<std::unique_ptr<Running>> startServer(Bootstrap& b, const std::string& dataDir, bool desktopMode,
                                             const std::string& listenAddress) {
  auto listener = http::Listen(listenAddress);
  if (!listener) return listener.error();
  // Server host keys are remembered beside the database.
  ssh::setDefaultKnownHostsFile((dataDir.empty() ? std::string(".") : dataDir) + "/known_hosts");
  auto r = std::make_unique<Running>();
  r->pool = std::make_shared<ssh::Pool>(std::chrono::seconds(60), std::chrono::seconds(15),
                                        std::chrono::seconds(5));
  r->ssh = std::make_unique<ssh::SSHService>(r->pool);
  auto app = api::App::New(*b.Store, b.Crypto, nullptr, r->ssh.get(), dataDir);
  if (!app) return app.error();
  if (desktopMode) {
    // A new secret each launch, given only to the window (as a cookie it sets before its first page): the
    // loopback port is open to every local process and account, and none of them may get in without it.
    auto secret = randomHex(32);
    if (!secret) return Error("无法生成启动密钥：" + secret.error().message());
    (*app)->setLaunchSecret(*secret);
    r->launchSecret = *secret;
  } else if (auto hash = b.Store->GetSetting("web_password_hash"); !hash || !hash->has_value()) {
    // -serve before the first setup: whoever sets the web password must show the code printed on this
    // console, so another local account that reaches the port first cannot claim it.
    auto code = newSetupCode();
    if (!code) return Error("无法生成设置码：" + code.error().message());
    (*app)->setSetupCode(*code);
    r->setupCode = *code;
  }
  r->baseURL = "http://" + listener->address();
  r->app = std::move(*app);
  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::seconds(10);
  r->server = std::make_unique<http::Server>(r->app->Handler(listener->port()), opts);
  r->server->serve(std::move(*listener));
  return r;
}

void Running::stop(std::chrono::milliseconds grace) {
  if (server) {
    server->shutdown(grace);
    server->close();
    server.reset();
  }
  if (pool) pool->Close();
  // Connections end on their own threads; give them a moment to say goodbye to their servers.
  if (app) app->terminals().closePrefix("");
  ssh::waitConnectionsClosed(std::chrono::seconds(2));
}

Running::~Running() {
  stop(std::chrono::milliseconds(0));
}

}  // namespace hostdeck::app
