#pragma once
// Dial: a new TCP connection (direct or through the proxy), an SSH handshake with the host-key check, and
// authentication with exactly one method. Every failure is one of the three user-facing kinds with the
// technical cause inside, except a private key that cannot be parsed, which is returned as it is.
#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/credential.h"
#include "ssh/known_hosts.h"

namespace hostdeck::ssh {

// The TCP connect is bounded by `timeout`; so are the proxy handshake and, together, the SSH handshake and
// authentication, so a server that accepts and never speaks cannot hang the caller.
Result<std::shared_ptr<Client>> Dial(const Context& ctx, std::chrono::milliseconds timeout,
                                     const Credential& cred, KnownHosts& hosts = defaultKnownHosts());

// Kinds by the text of an error (proxy and transport failures, and handshake texts from elsewhere).
const char* transportFriendlyError(const Error& e);
const char* handshakeFriendlyError(const Error& e);

// Parses an unencrypted private key (PEM or OpenSSH format); "parse private key: ..." otherwise.
Result<ssh_key> parsePrivateKey(const std::string& pem);

}  // namespace hostdeck::ssh
