#include "ssh/dial.h"

#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "base/base64.h"
#include "base/strings.h"
#include "ssh/tunnel.h"

namespace hostdeck::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// Frees a session that did not make it to a connection; once its socket was handed over, that too.
struct SessionGuard {
  ssh_session s;
  bool handedOver = false;  // the socket belongs to the session (ssh_connect was called)
  ~SessionGuard() {
    if (s == nullptr) return;
    if (handedOver) {
      freeSession(s);
    } else {
      ssh_free(s);
    }
  }
  ssh_session release() { return std::exchange(s, nullptr); }
};

struct KeyGuard {
  ssh_key k = nullptr;
  ~KeyGuard() {
    if (k != nullptr) ssh_key_free(k);
  }
};

void setTimeout(ssh_session s, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left < 1000) left = 1000;  // zero would mean "wait forever"
  long sec = static_cast<long>(left / 1000000);
  long usec = static_cast<long>(left % 1000000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Host-key algorithms that present a key of the remembered type first, so a server with several host keys
// shows the one we know.
std::string preferredHostKeys(const std::string& type) {
  std::string first = type == "ssh-rsa" ? "rsa-sha2-512,rsa-sha2-256,ssh-rsa" : type;
  std::string all =
      "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";
  return first + "," + all;
}

constexpr const char* kCipherPreference =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,"
    "aes128-ctr";

Error handshakeError(const char* kind, const std::string& detail) {
  return friendlyErr(kind, Error("ssh handshake: " + detail));
}

}  // namespace

const char* transportFriendlyError(const Error& e) {
  std::string t = toLower(e.message());
  if (t.find("proxy") != std::string::npos &&
      (t.find("auth") != std::string::npos || t.find("407") != std::string::npos))
    return kKindConnectFailed;
  return kKindHostUnreachable;
}

const char* handshakeFriendlyError(const Error& e) {
  std::string t = toLower(e.message());
  for (const char* s : {"unable to authenticate", "no supported methods remain", "permission denied",
                        "authentication failed", "password auth failed"}) {
    if (t.find(s) != std::string::npos) return kKindAuthFailed;
  }
  if (t.find("invalid greeting") != std::string::npos || t.find("eof") != std::string::npos) {
    return kKindHostUnreachable;
  }
  return kKindConnectFailed;
}

Result<ssh_key> parsePrivateKey(const std::string& pem) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key) == SSH_OK) return key;
  // Name the usual reason; a pass phrase is never asked for.
  bool encrypted = pem.find("ENCRYPTED") != std::string::npos;
  if (!encrypted && pem.find("BEGIN OPENSSH PRIVATE KEY") != std::string::npos) {
    // The OpenSSH format names its cipher right after the magic; "none" means unencrypted.
    auto begin = pem.find("-----\n");
    auto end = pem.find("-----END");
    if (begin != std::string::npos && end != std::string::npos) {
      std::string body;
      for (char c : pem.substr(begin + 6, end - begin - 6)) {
        if (c != '\n' && c != '\r') body += c;
      }
      auto raw = base64Decode(body);
      encrypted = raw && raw->size() > 20 && raw->compare(15, 4, std::string("\0\0\0\4", 4)) == 0 &&
                  raw->compare(19, 4, "none") != 0;
    }
  }
  return Error(encrypted ? "parse private key: ssh: this private key is passphrase protected"
                         : "parse private key: ssh: no key found or unsupported key format");
}

Result<std::shared_ptr<Client>> Dial(const Context& ctx, std::chrono::milliseconds timeout,
                                     const Credential& cred, KnownHosts& hosts) {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  const std::string addr = cred.addr();

  // 1. The configuration: exactly one authentication method.
  KeyGuard key;
  if (!cred.KeyPEM.empty()) {
    auto k = parsePrivateKey(cred.KeyPEM);
    if (!k) return k.error();
    key.k = *k;
  }
  SessionGuard session{ssh_new()};
  if (session.s == nullptr) return friendlyErr(kKindConnectFailed, Error("ssh: cannot create a session"));
  ssh_session s = session.s;
  int port = cred.Port;
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, cred.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cred.Username.c_str());
  // Nothing from the user's own ssh configuration, agent or known_hosts files takes part.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, "");
  // libssh's own ciphers, in another order: AES-GCM runs on OpenSSL's hardware-assisted code, while this
  // libssh's ChaCha20-Poly1305 is portable C that costs several times the CPU per megabyte of output.
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCipherPreference);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCipherPreference);
  auto known = hosts.lookup(addr);
  if (known) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, preferredHostKeys(known->type).c_str());

  // 2. The transport.
  auto stream = dialSSHTransport(ctx, timeout, cred);
  if (!stream) {
    return friendlyErr(transportFriendlyError(stream.error()),
                       Error::wrap("dial " + addr + ": ", stream.error()));
  }

  // 3. Handshake and authentication, bounded together by the time-out; the context aborts them by shutting
  // the socket down under libssh.
  auto deadline = Clock::now() + timeout;
  socket_t fd = stream->release();
  // libssh uses the descriptor from here on, but closes it only when it sees the stream end; SessionGuard
  // and the connection close it otherwise.
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  uint64_t hook = ctx.onDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  struct Unhook {
    const Context& c;
    uint64_t id;
    ~Unhook() { c.removeOnDone(id); }
  } unhook{ctx, hook};

  setTimeout(s, deadline);
  session.handedOver = true;
  if (ssh_connect(s) != SSH_OK) {
    std::string why = ssh_get_error(s);
    // No greeting at all: the host is as good as unreachable. A greeting followed by a failed key exchange
    // is a failed connection.
    const char* kind = ssh_get_serverbanner(s) == nullptr ? kKindHostUnreachable : kKindConnectFailed;
    if (ctx.done()) why = ctx.err()->message();
    return handshakeError(kind, why);
  }

  ssh_key serverKey = nullptr;
  if (ssh_get_server_publickey(s, &serverKey) != SSH_OK) {
    return handshakeError(kKindConnectFailed, std::string("no host key: ") + ssh_get_error(s));
  }
  KeyGuard serverKeyGuard{serverKey};
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(serverKey, &b64) != SSH_OK) {
    return handshakeError(kKindConnectFailed, "cannot read the host key");
  }
  HostKey presented{ssh_key_type_to_char(ssh_key_type(serverKey)), b64};
  ssh_string_free_char(b64);
  if (known && !(presented == *known)) {
    return handshakeError(kKindConnectFailed, "host key mismatch: the host key presented by " + addr + " (" +
                                                  presented.type + ") differs from the remembered one (" +
                                                  known->type + ")");
  }

  setTimeout(s, deadline);
  int rc;
  const char* method;
  if (key.k != nullptr) {
    method = "publickey";
    rc = ssh_userauth_publickey(s, nullptr, key.k);
  } else {
    method = "password";
    rc = ssh_userauth_password(s, nullptr, cred.Password.c_str());
  }
  if (rc != SSH_AUTH_SUCCESS) {
    std::string why = ssh_get_error(s);
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return handshakeError(kKindAuthFailed, std::string("unable to authenticate, attempted method ") +
                                                 method + ", permission denied");
    }
    if (ctx.done()) why = ctx.err()->message();
    return handshakeError(kKindConnectFailed, "authentication: " + why);
  }

  // Remembered only now that the connection is established.
  (void)hosts.remember(addr, presented);
  // Interactive work goes back to blocking calls without a time-out of their own; callers bound them.
  long zero = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &zero);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &zero);
  return std::make_shared<Client>(session.release(), addr);
}

}  // namespace hostdeck::ssh
