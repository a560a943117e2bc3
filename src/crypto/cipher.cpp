/*
 * Encrypts and authenticates text with AES-256-GCM through OpenSSL's EVP calls. sealAESGCM and
 * openAESGCM are the raw pair and leave the nonce to the caller, who must not use one twice under
 * the same key. Manager builds on them: it keeps one key derived from the master key text, draws a
 * new nonce for each encryption and packs nonce and sealed bytes into one Base64 text, which
 * decryption takes apart again.
 */
#include "crypto/cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/base64.h"
#include "base/random.h"

namespace hostdeck::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context on every return path, error returns included.
CipherCtx newCtx() {
  return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> sealAESGCM(const Key& key, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
  if (nonce.size() != kNonceSize) return Error("encrypt: the nonce must be 12 bytes");
  // Room for the text and the tag behind it: 5 bytes of text make 21, with the tag written at
  // offset 5.
  std::string sealed(plain.size() + kTagSize, '\0');
  auto* outp = reinterpret_cast<unsigned char*>(sealed.data());
  auto ctx = newCtx();
  int len = 0, fin = 0, aadLen = 0;
  // The order matters: the nonce length is set before the nonce, additional data goes in (with a
  // null output) before the text, and the tag exists only after the final call. The chain stops at
  // the first failure.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &aadLen, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), outp, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), outp + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, outp + plain.size()) != 1) {
    return Error("encrypt: cipher failure");
  }
  return sealed;
}

Result<std::string> openAESGCM(const Key& key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  // Without the length check the subtraction below would wrap around for input shorter than a tag.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize)
    return Error("cipher: message authentication failed");
  size_t plainLen = sealed.size() - kTagSize;
  std::string plain(plainLen, '\0');
  std::array<unsigned char, kTagSize> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(plainLen), sealed.end(), tag.begin());
  auto ctx = newCtx();
  int len = 0, fin = 0, aadLen = 0;
  // The expected tag must be set before the final call, which compares it. Until that call
  // succeeds `plain` holds unverified bytes, so a failure returns the error alone.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &aadLen, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(sealed),
                        static_cast<int>(plainLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    return Error("cipher: message authentication failed");
  }
  return plain;
}

Result<Manager> Manager::create(std::string_view masterKey) {
  if (masterKey.empty()) return Error("master key is required");
  Manager m;
  // The digest brings a text of any length to the 32 bytes the cipher needs; a single changed
  // character, even a space, gives another key.
  SHA256(bytes(masterKey), masterKey.size(), m.key_.data());
  return m;
}

Result<std::string> Manager::Encrypt(std::string_view plain) const {
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  auto sealed = sealAESGCM(key_, *nonce, plain);
  if (!sealed) return sealed.error();
  // 5 bytes of text become 12 + 5 + 16 = 33 bytes, or 44 Base64 characters.
  return base64Encode(*nonce + *sealed);
}

Result<std::string> Manager::Decrypt(std::string_view encoded) const {
  auto raw = base64Decode(encoded);
  if (!raw) return raw.error();
  // Guards the split below; 12 to 27 bytes pass here but fail in openAESGCM for want of a whole
  // tag.
  if (raw->size() < kNonceSize) return Error("ciphertext too short");
  std::string_view all(*raw);
  return openAESGCM(key_, all.substr(0, kNonceSize), all.substr(kNonceSize));
}

Result<std::string> GenerateMasterKey() {
  return randomHex(32);
}

}  // namespace hostdeck::crypto
