#include "ssh/dial.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/base64.h"
#include "base/strings.h"
#include "ssh/jump.h"
#include "ssh/refused_logins.h"
#include "ssh/tunnel.h"

namespace hostdeck::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// Frees a session that did not make it to a connection; once its socket was handed over, that too.
struct SessionGuard {
  ssh_session s;
  bool handedOver = false;  // the socket belongs to the session (ssh_connect was called): libssh closes it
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

Error handshakeError(const char* kind, const std::string& detail, const std::string& userDetail = {}) {
  return friendlyErr(kind, Error("ssh handshake: " + detail), userDetail);
}

// A failure at `jump` as the user sees it: named after the hop, unless a hop before it failed and is
// named already.
Error jumpError(const Credential& jump, const Error& e) {
  if (e.is(kKindJump)) return e;
  return Error::wrap("跳板机 " + jump.name() + ": ", e, kKindJump);
}

int jumpCount(const Credential& cred) {
  int n = 0;
  for (const Credential* c = cred.Jump.get(); c != nullptr && n <= kMaxJumps; c = c->Jump.get()) ++n;
  return n;
}

}  // namespace

const char* transportFriendlyError(const Error& e) {
  std::string t = toLower(e.message());
  if (t.find("proxy") != std::string::npos &&
      (t.find("auth") != std::string::npos || t.find("407") != std::string::npos))
    return kKindConnectFailed;
  return kKindHostUnreachable;
}

std::string transportDetail(const std::string& addr, const std::string& host, const ProxyConfig* proxy,
                            const Error& e) {
  const std::string t = toLower(e.message());
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  // Reaching the proxy itself failed, or the proxy failed to reach the server.
  const bool proxyLeg = proxy != nullptr && has("connect proxy");
  const std::string where = proxyLeg ? "代理 " + proxy->addr() : addr;
  const std::string name = proxyLeg ? proxy->Host : host;
  if (has("unsupported proxy type")) return "不支持的代理类型";
  if (has("lookup ")) return (has("timeout") ? "解析主机名 " + name + " 超时" : "无法解析主机名 " + name);
  // SOCKS5 replies: 3 network unreachable, 4 host unreachable, 5 connection refused, 6 TTL expired.
  if (has("connection refused") || has("status 0x05")) return where + " 拒绝连接（该端口上没有服务在监听）";
  if (has("timeout") || has("timed out") || has("status 0x06")) return "连接 " + where + " 超时";
  if (has("network is unreachable") || has("no route to host") || has("status 0x03") || has("status 0x04"))
    return where + " 网络不可达";
  if (proxy != nullptr && (has("auth") || has("407"))) return "代理 " + proxy->addr() + " 拒绝了登录";
  if (proxy != nullptr && has("proxy")) return "代理 " + proxy->addr() + " 无法连到 " + addr;
  return where + " 无法连接";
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
      // "openssh-key-v1\0", then the cipher's name as a length-prefixed string.
      if (raw && raw->size() > 19) {
        auto len = static_cast<size_t>(static_cast<unsigned char>((*raw)[15])) << 24 |
                   static_cast<size_t>(static_cast<unsigned char>((*raw)[16])) << 16 |
                   static_cast<size_t>(static_cast<unsigned char>((*raw)[17])) << 8 |
                   static_cast<size_t>(static_cast<unsigned char>((*raw)[18]));
        encrypted = len > 0 && 19 + len <= raw->size() && raw->compare(19, len, "none") != 0;
      }
    }
  }
  return Error(encrypted ? "parse private key: ssh: this private key is passphrase protected"
                         : "parse private key: ssh: no key found or unsupported key format");
}

namespace {
Result<std::shared_ptr<Client>> dialOnce(const Context& ctx, std::chrono::milliseconds timeout,
                                         const Credential& cred, KnownHosts& hosts, const JumpDialer& jumps);
}  // namespace

Result<std::shared_ptr<Client>> Dial(const Context& ctx, std::chrono::milliseconds timeout,
                                     const Credential& cred, KnownHosts& hosts, const JumpDialer& jumps) {
  // A login the server refused is not offered again until the user changes it or asks for another try.
  if (auto refused = refusedLogins().refused(cred)) return *refused;
  auto c = dialOnce(ctx, timeout, cred, hosts, jumps);
  if (!c && c.error().is(kKindAuthFailed)) refusedLogins().remember(cred, c.error());
  return c;
}

namespace {
Result<std::shared_ptr<Client>> dialOnce(const Context& ctx, std::chrono::milliseconds timeout,
                                         const Credential& cred, KnownHosts& hosts, const JumpDialer& jumps) {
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
  // Resolved now rather than in ssh_connect, which would otherwise fail without a home directory before it
  // had taken the socket, leaving the socket nobody's to close. Nothing in it is read.
  if (ssh_options_set(s, SSH_OPTIONS_SSH_DIR, nullptr) != SSH_OK)
    ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/nonexistent");
  ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, "");
  // libssh's own ciphers, in another order: AES-GCM runs on OpenSSL's hardware-assisted code, while this
  // libssh's ChaCha20-Poly1305 is portable C that costs several times the CPU per megabyte of output.
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCipherPreference);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCipherPreference);
  auto known = hosts.lookup(addr);
  if (known) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, preferredHostKeys(known->type).c_str());

  // 2. The transport: a TCP connection, or a channel of the jump host's connection.
  socket_t fd;
  std::shared_ptr<JumpStream> carrier;
  if (cred.Jump) {
    if (jumpCount(cred) > kMaxJumps) {
      return friendlyErr(kKindConnectFailed,
                         Error("跳板机链过长：最多 " + std::to_string(kMaxJumps) + " 级跳板机"));
    }
    auto link = jumps ? jumps(ctx, timeout, *cred.Jump) : [&]() -> Result<JumpLink> {
      auto c = Dial(ctx, timeout, *cred.Jump, hosts);
      if (!c) return c.error();
      return JumpLink{*c, nullptr};
    }();
    if (!link) return jumpError(*cred.Jump, link.error());
    auto opened = JumpStream::open(Context::withTimeout(ctx, timeout), link->client, cred.Host, cred.Port,
                                   std::move(link->release));
    if (!opened) {
      // The jump host is fine; what it could not reach is this server.
      return friendlyErr(
          kKindHostUnreachable,
          Error::wrap("dial " + addr + " from 跳板机 " + cred.Jump->name() + ": ", opened.error()),
          "跳板机 " + cred.Jump->name() + " 报告 " + transportDetail(addr, cred.Host, nullptr, opened.error()));
    }
    fd = opened->first;
    carrier = std::move(opened->second);
  } else {
    auto stream = dialSSHTransport(ctx, timeout, cred);
    if (!stream) {
      return friendlyErr(transportFriendlyError(stream.error()),
                         Error::wrap("dial " + addr + ": ", stream.error()),
                         transportDetail(addr, cred.Host, cred.Proxy ? &*cred.Proxy : nullptr, stream.error()));
    }
    fd = stream->release();
  }

  // 3. Handshake and authentication, bounded together by the time-out; the context aborts them by shutting
  // the socket down under libssh.
  auto deadline = Clock::now() + timeout;
  // The descriptor is libssh's from here on (freeSession has it closed). The abort goes through a
  // descriptor of our own for the same socket: libssh closes its one on errors, and the number may then
  // name something else by the time the context ends.
  const int abortFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  struct Unhook {
    const Context& c;
    int fd;
    uint64_t id = 0;
    ~Unhook() {
      c.removeOnDone(id);  // returns once a running callback is over
      if (fd >= 0) ::close(fd);
    }
  } unhook{ctx, abortFd};
  if (abortFd >= 0) unhook.id = ctx.onDone([abortFd] { ::shutdown(abortFd, SHUT_RDWR); });

  setTimeout(s, deadline);
  session.handedOver = true;
  if (ssh_connect(s) != SSH_OK) {
    std::string why = ssh_get_error(s);
    // No greeting at all: the host is as good as unreachable. A greeting followed by a failed key exchange
    // is a failed connection.
    const bool greeted = ssh_get_serverbanner(s) != nullptr;
    const char* kind = greeted ? kKindConnectFailed : kKindHostUnreachable;
    if (ctx.done()) why = ctx.err()->message();
    const std::string lower = toLower(why);
    std::string detail = !greeted && (lower.find("timeout") != std::string::npos ||
                                      lower.find("timed out") != std::string::npos)
                             ? "连接 " + addr + " 后等待 SSH 问候超时"
                         : !greeted ? addr + " 没有回应 SSH 握手（该端口上也许不是 SSH 服务）"
                                    : "与 " + addr + " 的 SSH 握手失败（没有双方都支持的算法，或连接被中断）";
    return handshakeError(kind, why, detail);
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
    hosts.noteMismatch(addr, presented);  // the user may trust exactly this key later, never silently
    // The one failure the user must see in full: both fingerprints, and what trusting the new key means.
    Error cause("ssh handshake: host key mismatch: the host key presented by " + addr + " (" +
                    presented.type + " " + presented.fingerprint() + ") differs from the remembered one (" +
                    known->type + " " + known->fingerprint() + ")",
                kKindConnectFailed);
    return Error::withCause("主机密钥已改变: " + addr + " 出示的 " + presented.type + " 密钥 " +
                                presented.fingerprint() + " 与已记住的 " + known->type + " 密钥 " +
                                known->fingerprint() +
                                " 不同。若服务器并未重装或更换密钥，可能有人在拦截连接",
                            cause, kKindHostKeyChanged);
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
      return handshakeError(kKindAuthFailed,
                            std::string("unable to authenticate, attempted method ") + method +
                                ", permission denied",
                            addr + " 拒绝了用户 " + cred.Username + " 的" +
                                (key.k != nullptr ? "密钥" : "密码") + "登录");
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
  auto client = std::make_shared<Client>(session.release(), addr);
  if (carrier) client->carriedBy(std::move(carrier));
  return client;
}

}  // namespace

}  // namespace hostdeck::ssh
