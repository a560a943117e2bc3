#include "api/sessions.h"

#include "base/random.h"

namespace hostdeck::api {

namespace {
std::string newToken() {
  auto t = randomHex(32);
  // Without randomness no token is issued, and so no cookie ever validates.
  return t ? *t : std::string();
}
}  // namespace

Sessions::Sessions() : token_(newToken()), exp_(Clock::now() + kLifetime) {}

bool Sessions::validate(const std::string& token) const {
  std::lock_guard lk(mu_);
  return !token.empty() && !token_.empty() && token == token_ && Clock::now() < exp_;
}

void Sessions::refresh() {
  std::lock_guard lk(mu_);
  exp_ = Clock::now() + kLifetime;
}

void Sessions::replace() {
  std::string t = newToken();
  std::lock_guard lk(mu_);
  token_ = std::move(t);
}

std::string Sessions::token() const {
  std::lock_guard lk(mu_);
  return token_;
}

}  // namespace hostdeck::api
