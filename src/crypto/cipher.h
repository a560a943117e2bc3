#pragma once
// The secret cipher: AES-256-GCM under the SHA-256 digest of the master key text. A stored secret is standard
// Base64 of nonce (12 bytes) + ciphertext + tag (16 bytes), with no additional authenticated data.
#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostdeck::crypto {

using Key = std::array<unsigned char, 32>;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte tag, bound to `aad`.
Result<std::string> sealAESGCM(const Key& key, std::string_view nonce, std::string_view plain,
                               std::string_view aad = {});
// The plain text back; fails when the key, nonce, additional data or any byte differ.
Result<std::string> openAESGCM(const Key& key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad = {});

class Manager {
 public:
  static Result<Manager> create(std::string_view masterKey);  // NewManager

  Result<std::string> Encrypt(std::string_view plain) const;
  Result<std::string> Decrypt(std::string_view encoded) const;

 private:
  Key key_{};
};

Result<std::string> GenerateMasterKey();

}  // namespace hostdeck::crypto
