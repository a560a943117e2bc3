/*
 * Starts the connection with the session and closes it on destruction.
 */
#include "ssh/client.h"

namespace hostdeck::ssh {

Client::Client(ssh_session session, std::string addr) : conn_(Connection::start(session, std::move(addr))) {}

Client::~Client() {
  conn_->close();
}

}  // namespace hostdeck::ssh
