#include "crypto/cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/base64.h"
#include "base/random.h"

namespace hostdeck::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() {
  return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

}  // namespace

Result<Manager> Manager::create(std::string_view masterKey) {
  if (masterKey.empty()) return Error("master key is required");
  Manager m;
  SHA256(reinterpret_cast<const unsigned char*>(masterKey.data()), masterKey.size(), m.key_.data());
  return m;
}

Result<std::string> Manager::Encrypt(std::string_view plain) const {
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  std::string sealed = *nonce;
  sealed.resize(kNonceSize + plain.size() + kTagSize);
  auto* outp = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  auto ctx = newCtx();
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), outp, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), outp + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, outp + plain.size()) != 1) {
    return Error("encrypt: cipher failure");
  }
  return base64Encode(sealed);
}

Result<std::string> Manager::Decrypt(std::string_view encoded) const {
  auto raw = base64Decode(encoded);
  if (!raw) return raw.error();
  if (raw->size() < kNonceSize) return Error("ciphertext too short");
  const auto* data = reinterpret_cast<const unsigned char*>(raw->data());
  size_t bodyLen = raw->size() - kNonceSize;
  if (bodyLen < kTagSize) return Error("cipher: message authentication failed");
  size_t plainLen = bodyLen - kTagSize;
  std::string plain(plainLen, '\0');
  auto ctx = newCtx();
  int len = 0, fin = 0;
  std::array<unsigned char, kTagSize> tag;
  std::copy(data + kNonceSize + plainLen, data + raw->size(), tag.begin());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), data) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, data + kNonceSize,
                        static_cast<int>(plainLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    return Error("cipher: message authentication failed");
  }
  return plain;
}

Result<std::string> GenerateMasterKey() {
  return randomHex(32);
}

}  // namespace hostdeck::crypto
