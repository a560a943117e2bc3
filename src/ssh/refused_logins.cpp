#include "ssh/refused_logins.h"

namespace hostdeck::ssh {

std::optional<Error> RefusedLogins::refused(const Credential& cred) {
  std::lock_guard lk(mu_);
  auto it = refused_.find(cred.key());
  if (it == refused_.end()) return std::nullopt;
  return it->second;
}

void RefusedLogins::remember(const Credential& cred, const Error& why) {
  std::lock_guard lk(mu_);
  refused_.insert_or_assign(cred.key(), why);
}

void RefusedLogins::forget(const Credential& cred) {
  std::lock_guard lk(mu_);
  // The jump hosts on the way too: the try goes through them.
  for (const Credential* c = &cred; c != nullptr; c = c->Jump.get()) refused_.erase(c->key());
}

RefusedLogins& refusedLogins() {
  static RefusedLogins memory;
  return memory;
}

}  // namespace hostdeck::ssh
