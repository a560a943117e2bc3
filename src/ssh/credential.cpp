#include "ssh/credential.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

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

namespace {

// A random key of this process, so a digest of a secret is worth nothing outside it.
const std::array<unsigned char, 32>& processKey() {
  static const auto key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();  // no randomness, no secrets
    return k;
  }();
  return key;
}

// HMAC-SHA-256 under the process key of the secrets, each prefixed by its length so no two sets of
// secrets can run together into the same input.
std::string secretDigest(const Credential& c) {
  std::string in;
  auto add = [&](const std::string& v) {
    char len[24];
    std::snprintf(len, sizeof len, "%zu:", v.size());
    in += len;
    in += v;
  };
  add(c.Password);
  add(c.KeyPEM);
  add(c.Proxy ? c.Proxy->Password : std::string());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const auto& key = processKey();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(in.data()), in.size(), mac, &macLen);
  OPENSSL_cleanse(in.data(), in.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < macLen; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  return hex;
}

}  // namespace

std::string Credential::key() const {
  std::string k = Username + "@" + addr();
  if (Proxy) k += "|proxy:" + Proxy->Type + ":" + Proxy->Username + "@" + Proxy->addr();
  if (Jump) k += "|via:" + Jump->key() + "|";
  return k + "|secret:" + secretDigest(*this);
}

Error friendlyErr(const char* kind, const Error& cause, const std::string& detail) {
  std::string_view k = kind;
  std::string message = k == kKindAuthFailed        ? ErrAuthFailed
                        : k == kKindHostUnreachable ? ErrHostUnreachable
                                                    : ErrConnectFailed;
  if (!detail.empty()) message += ": " + detail;
  return Error::withCause(std::move(message), cause, kind);
}

}  // namespace hostdeck::ssh
