#pragma once
// Logins a server refused. A refused credential is not offered again by any part of the program (terminal,
// file panel, monitor, commands, their retries) until the user changes it or asks for another try: each
// attempt counts as a failed login on the server, and five of them get an address banned by fail2ban's
// defaults. Kept in memory only, by the credential's key (which covers its secret through a digest).
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "ssh/credential.h"

namespace hostdeck::ssh {

class RefusedLogins {
 public:
  // The refusal to answer instead of trying `cred` again, if the server refused it before.
  std::optional<Error> refused(const Credential& cred);
  void remember(const Credential& cred, const Error& why);
  // The user asks for another try (or the credential is gone).
  void forget(const Credential& cred);

 private:
  std::mutex mu_;
  std::map<std::string, Error> refused_;
};

// The process's one memory, which Dial consults.
RefusedLogins& refusedLogins();

}  // namespace hostdeck::ssh
