#pragma once
// What it takes to reach one server: the target, the login and an optional proxy. Passed by value everywhere.
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace hostdeck::ssh {

struct ProxyConfig {
  std::string Type;  // "socks" (SOCKS5) or "http" (HTTP CONNECT), compared case-sensitively
  std::string Host;  // IPv6 literals without brackets
  int Port = 0;
  std::string Username;
  std::string Password;

  // "host:port", or "[host]:port" when the host holds a colon.
  std::string addr() const;
};

struct Credential {
  std::string Host;  // IPv6 literals without brackets
  int Port = 22;
  std::string Username;
  std::string Password;              // used only when KeyPEM is empty
  std::string KeyPEM;                // unencrypted private key text; empty means password login
  std::optional<ProxyConfig> Proxy;  // for the first hop only: a server reached through a jump host has none
  // The server whose connection carries this one, as OpenSSH's ProxyJump: the connection runs over a
  // "direct-tcpip" channel opened there to Host:Port. That one may have its own, up to kMaxJumps in all.
  std::shared_ptr<const Credential> Jump;
  std::string
      Label;  // how errors name this server when it is a jump host ("跳板机 Label: ..."); addr() when empty

  std::string addr() const;
  // Label, or addr() when there is none.
  std::string name() const { return Label.empty() ? addr() : Label; }
  // The pool key: user@addr, plus "|proxy:type:user@proxyaddr", plus "|via:" and the jump host's own key,
  // plus "|secret:" and a keyed digest of the
  // password, key and proxy password. Only identical credentials share a pooled connection, so a wrong
  // password never borrows the connection a right one opened; the digest is keyed with a random key of this
  // process, so the key text reveals nothing of the secrets.
  std::string key() const;
};

std::string joinHostPort(const std::string& host, int port);

// The three messages a user sees for a failed connection; the technical cause stays reachable through
// Error::cause().
inline constexpr const char* ErrAuthFailed = "验证失败";
inline constexpr const char* ErrHostUnreachable = "主机连接失败";
inline constexpr const char* ErrConnectFailed = "连接失败";

// Jump hosts one connection may pass through.
inline constexpr int kMaxJumps = 8;

// Error kinds, for Error::is().
inline constexpr const char* kKindAuthFailed = "ssh.auth_failed";
inline constexpr const char* kKindHostUnreachable = "ssh.host_unreachable";
inline constexpr const char* kKindConnectFailed = "ssh.connect_failed";
// A server presented another host key than the remembered one (also kKindConnectFailed); the message
// names both fingerprints.
inline constexpr const char* kKindHostKeyChanged = "ssh.host_key_changed";

// friendlyErr: the kind's message, wrapping `cause`. `detail` (what failed where, in the user's words:
// "10.0.0.5:22 拒绝连接") follows the message after ": " when there is one, so the kind's message always
// leads.
Error friendlyErr(const char* kind, const Error& cause, const std::string& detail = {});

}  // namespace hostdeck::ssh
