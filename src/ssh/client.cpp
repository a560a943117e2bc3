#include "ssh/client.h"

namespace hostdeck::ssh {

Client::Client(ssh_session session, std::string addr) : session_(session), addr_(std::move(addr)) {}

Client::~Client() {
  Close();
  std::lock_guard lk(mu_);
  ssh_free(session_);
  session_ = nullptr;
}

void Client::Close() {
  if (closed_.exchange(true)) return;
  std::lock_guard lk(mu_);
  ssh_disconnect(session_);
}

}  // namespace hostdeck::ssh
