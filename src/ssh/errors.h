#pragma once
// Error kinds of remote commands and connections, for Error::is() and IsConnectionError.
#include "base/context.h"
#include "base/error.h"

namespace hostdeck::ssh {

// The command ran and ended with a non-zero exit status (or a signal).
inline constexpr const char* kKindExitStatus = "ssh.exit_status";
// The command ended without an exit status.
inline constexpr const char* kKindExitMissing = "ssh.exit_missing";
// The server refused to open a session or to start the command.
inline constexpr const char* kKindOpenRefused = "ssh.open_refused";
// Within kKindOpenRefused: the server refused the session channel itself (for instance at its MaxSessions),
// so the command never started.
inline constexpr const char* kKindSessionRefused = "ssh.session_refused";
// The connection broke: a network error or an end of stream.
inline constexpr const char* kKindTransport = "ssh.transport";
// Use of a connection that was closed.
inline constexpr const char* kKindClosed = "ssh.closed";
// closedTransportError: an operation overran its deadline and the whole connection had to be closed.
inline constexpr const char* kKindClosedTransport = "ssh.closed_transport";

// Its message is the cause's (the context's deadline or cancellation error); the cause stays reachable.
inline Error closedTransportError(const Error& cause) {
  return Error::withCause(cause.message(), cause, kKindClosedTransport);
}

inline Error closedConnectionError() {
  return Error("use of closed network connection", kKindClosed);
}

}  // namespace hostdeck::ssh
