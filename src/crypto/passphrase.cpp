/*
 * Seals text under a key that scrypt derives from a passphrase and a new random salt. Opening
 * derives the key again from the cost and salt stored with the text, not from the constants here,
 * so these can change without locking out older texts that deriveKey still accepts. The additional
 * data is not stored: the caller must give the same bytes both times.
 */
#include "crypto/passphrase.h"

#include <openssl/evp.h>

#include "base/random.h"
#include "crypto/cipher.h"

namespace hostdeck::crypto {
namespace {

constexpr uint64_t kCostN = 1u << 15;
constexpr uint32_t kCostR = 8, kCostP = 1;
constexpr size_t kSaltSize = 16;
// Caps 128 * N * r. At r = 8 the largest N is 268435456 / 1024 = 262144, so 2^18 passes and 2^19
// is refused.
constexpr uint64_t kMaxMemory = 256u << 20;

Result<Key> deriveKey(std::string_view passphrase, const PassphraseSealed& s) {
  // scrypt needs 128 * N * r bytes; a file that asks for more than this machine should give is refused.
  if (s.n < 2 || (s.n & (s.n - 1)) != 0 || s.r == 0 || s.p == 0 || s.p > 16 || s.r > 64 ||
      s.n > kMaxMemory / (128ull * s.r))
    return Error("unsupported key derivation parameters");
  Key key{};
  // The extra 1 MiB covers scrypt's smaller working buffers, so parameters right at the cap still
  // run.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                     reinterpret_cast<const unsigned char*>(s.salt.data()), s.salt.size(), s.n, s.r, s.p,
                     kMaxMemory + (1u << 20), key.data(), key.size()) != 1)
    return Error("key derivation failed");
  return key;
}

}  // namespace

Result<PassphraseSealed> sealWithPassphrase(std::string_view plain, std::string_view passphrase,
                                            std::string_view aad) {
  PassphraseSealed s{kCostN, kCostR, kCostP, {}, {}, {}};
  auto salt = randomBytes(kSaltSize);
  if (!salt) return salt.error();
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  s.salt = std::move(*salt);
  s.nonce = std::move(*nonce);
  // The salt must already be in `s`, because deriveKey reads it from there.
  auto key = deriveKey(passphrase, s);
  if (!key) return key.error();
  auto sealed = sealAESGCM(*key, s.nonce, plain, aad);
  if (!sealed) return sealed.error();
  s.ciphertext = std::move(*sealed);
  return s;
}

Result<std::string> openWithPassphrase(const PassphraseSealed& sealed, std::string_view passphrase,
                                       std::string_view aad) {
  auto key = deriveKey(passphrase, sealed);
  if (!key) return key.error();
  auto plain = openAESGCM(*key, sealed.nonce, sealed.ciphertext, aad);
  // GCM cannot tell a wrong key from altered data, so both get this code; refused parameters
  // returned earlier without it.
  if (!plain) return Error(plain.error().message(), kWrongPassphrase);
  return plain;
}

}  // namespace hostdeck::crypto
