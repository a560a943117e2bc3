#pragma once
// A whole application instance for API tests: a fresh data directory, database and key, the server on a free
// loopback port, and an HTTP client that keeps the session cookie.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/bootstrap.h"
#include "app/serve.h"
#include "base/json.h"
#include "integration/client_cookie.h"
#include "support/peers.h"

namespace hostdeck::apptest {

class AppFixture : public ::testing::Test {
 protected:
  // Makes the instance on first use; later calls restart only the server (desktop mode or with login).
  void start(bool desktop) {
    running_.reset();
    if (!boot_) {
      ::setenv("HOSTDECK_SERVICE_URL", serviceURL_.c_str(), 1);
      ::unsetenv("HOSTDECK_MASTER_KEY");
      dir_ = std::make_unique<test::TempDir>("hostdeck-app");
      auto b = app::New((dir_->path() / "hostdeck.db").string());
      ASSERT_TRUE(b) << b.error().message();
      boot_ = std::make_unique<app::Bootstrap>(std::move(*b));
    }
    auto r = app::startServer(*boot_, dir_->path().string(), desktop, "127.0.0.1:0");
    ASSERT_TRUE(r) << r.error().message();
    running_ = std::move(*r);
    // Desktop mode admits only requests with the launch secret, as the window sends it.
    launchCookie_ = desktop ? std::string(api::App::kLaunchCookie) + "=" + running_->launchSecret : "";
    WsClientCookie::value = launchCookie_;
    port_ = static_cast<uint16_t>(std::stoi(running_->baseURL.substr(running_->baseURL.rfind(':') + 1)));
  }
  void TearDown() override {
    WsClientCookie::value.clear();
    running_.reset();
    if (boot_) boot_->Store->Close();
    ::unsetenv("HOSTDECK_SERVICE_URL");
  }

  test::HttpResponse req(const std::string& method, const std::string& target, const std::string& body = {},
                         test::Headers headers = {}) {
    if (auto c = cookies(); !c.empty()) headers.emplace_back("Cookie", c);
    return test::httpRequest("127.0.0.1", port_, method, target, body, headers, reqTimeout_);
  }
  // The Cookie header of this client: the launch secret in desktop mode, and the session cookie it keeps.
  std::string cookies() const {
    if (launchCookie_.empty()) return cookie_;
    return cookie_.empty() ? launchCookie_ : launchCookie_ + "; " + cookie_;
  }
  // Remembers the session cookie an answer sets.
  void keepCookie(const test::HttpResponse& r) {
    auto c = r.header("Set-Cookie");
    ASSERT_TRUE(c);
    cookie_ = c->substr(0, c->find(';'));
  }
  // A first-run setup body: in -serve the code printed at start must come with the password.
  std::string setupJSON(const std::string& password) const {
    return Json{{"password", password}, {"setup_code", running_->setupCode}}.dump();
  }
  static Json json(const test::HttpResponse& r) {
    auto j = parseJSON(r.body);
    return j ? *j : Json();
  }
  // A saved server for `ssh`'s test account with its password, on `port` (its own port when 0).
  int64_t addPasswordServer(const test::SshServer& ssh, const std::string& name, uint16_t port = 0) {
    store::Server s;
    s.Name = name;
    s.Host = ssh.host();
    s.Port = port != 0 ? port : ssh.port();
    s.Username = ssh.user();
    s.PasswordEnc = *boot_->Crypto.Encrypt(ssh.password());
    auto created = boot_->Store->CreateServer(s);
    EXPECT_TRUE(created);
    return created ? created->ID : 0;
  }
  // A saved server for `c`: its key or password stored encrypted, as the server form saves them.
  int64_t addServer(const std::string& name, const ssh::Credential& c) {
    store::Server s;
    s.Name = name;
    s.Host = c.Host;
    s.Port = c.Port;
    s.Username = c.Username;
    if (!c.KeyPEM.empty()) {
      s.AuthType = "key";
      s.KeyEnc = *boot_->Crypto.Encrypt(c.KeyPEM);
    } else {
      s.PasswordEnc = *boot_->Crypto.Encrypt(c.Password);
    }
    auto created = boot_->Store->CreateServer(s);
    EXPECT_TRUE(created);
    return created ? created->ID : 0;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // How long req() waits for a whole answer; suites driving slow servers raise it. A full run shares two
  // cores with an emulated machine, so even quick answers get room.
  std::chrono::milliseconds reqTimeout_{30000};
  std::string serviceURL_ = "http://127.0.0.1:9";  // the product web service; nothing listens by default
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<app::Bootstrap> boot_;
  std::unique_ptr<app::Running> running_;
  uint16_t port_ = 0;
  std::string cookie_;
  std::string launchCookie_;  // "hostdeck_launch=…" in desktop mode
};

// The events of an event-stream body, as (name, data) pairs.
inline std::vector<std::pair<std::string, Json>> parseEvents(const std::string& body) {
  std::vector<std::pair<std::string, Json>> out;
  size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string frame = body.substr(at, end - at);
    at = end + 2;
    auto nl = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("event: ") && nl != std::string::npos &&
                frame.substr(nl + 1).starts_with("data: "))
        << frame;
    out.emplace_back(frame.substr(7, nl - 7), parseJSON(frame.substr(nl + 7)).value_or(Json()));
  }
  return out;
}

}  // namespace hostdeck::apptest
