#include "ssh/credential.h"

namespace hostdeck::ssh {

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string ProxyConfig::addr() const {
  return joinHostPort(Host, Port);
}

std::string Credential::addr() const {
  return joinHostPort(Host, Port);
}

std::string Credential::key() const {
  std::string k = Username + "@" + addr();
  if (Proxy) k += "|proxy:" + Proxy->Type + ":" + Proxy->Username + "@" + Proxy->addr();
  return k;
}

Error friendlyErr(const char* kind, const Error& cause) {
  std::string_view k = kind;
  const char* message = k == kKindAuthFailed        ? ErrAuthFailed
                        : k == kKindHostUnreachable ? ErrHostUnreachable
                                                    : ErrConnectFailed;
  return Error::withCause(message, cause, kind);
}

}  // namespace hostdeck::ssh
