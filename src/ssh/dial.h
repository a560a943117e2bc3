#pragma once
// Dial: a new TCP connection (direct or through the proxy), an SSH handshake with the host-key check, and
// authentication with exactly one method. Every failure is one of the three user-facing kinds with the
// technical cause inside, except a private key that cannot be parsed, which is returned as it is.
#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "ssh/client.h"
#include "ssh/credential.h"
#include "ssh/known_hosts.h"

namespace hostdeck::ssh {

// A jump host's connection as Dial gets it: dialled for this connection alone (the default), or borrowed
// from a pool, in which case `release` gives it back once the connection through it has ended.
struct JumpLink {
  std::shared_ptr<Client> client;
  std::function<void()> release;
};
using JumpDialer =
    std::function<Result<JumpLink>(const Context&, std::chrono::milliseconds, const Credential& jump)>;

// The error kind of a failure at a jump host; its message starts "跳板机 NAME: " for the first hop that
// failed, and the kind of that hop's own failure stays reachable through is().
inline constexpr const char* kKindJump = "ssh.jump";

// The TCP connect is bounded by `timeout`; so are the proxy handshake and, together, the SSH handshake and
// authentication, so a server that accepts and never speaks cannot hang the caller. A credential with a
// jump host is reached through it (its own proxy, if any, is not used): each hop within its own `timeout`,
// checked against its own remembered host key and logged in with its own credential.
Result<std::shared_ptr<Client>> Dial(const Context& ctx, std::chrono::milliseconds timeout,
                                     const Credential& cred, KnownHosts& hosts = defaultKnownHosts(),
                                     const JumpDialer& jumps = {});

// Kinds by the text of an error (proxy and transport failures, and handshake texts from elsewhere).
const char* transportFriendlyError(const Error& e);
const char* handshakeFriendlyError(const Error& e);
// What a failed transport (TCP connect, name lookup, proxy) to `addr` (on `host`) means, in the user's
// words: refused, timed out, not resolved, unreachable, and whether the proxy or the server is meant.
std::string transportDetail(const std::string& addr, const std::string& host, const ProxyConfig* proxy,
                            const Error& e);

// Parses an unencrypted private key (PEM or OpenSSH format); "parse private key: ..." otherwise.
Result<ssh_key> parsePrivateKey(const std::string& pem);

}  // namespace hostdeck::ssh
