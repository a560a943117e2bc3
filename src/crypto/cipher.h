#pragma once
// The secret cipher: AES-256-GCM under the SHA-256 digest of the master key text. A stored secret is standard
// Base64 of nonce (12 bytes) + ciphertext + tag (16 bytes), with no additional authenticated data.
#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostdeck::crypto {

class Manager {
 public:
  static Result<Manager> create(std::string_view masterKey);  // NewManager

  Result<std::string> Encrypt(std::string_view plain) const;
  Result<std::string> Decrypt(std::string_view encoded) const;

 private:
  std::array<unsigned char, 32> key_{};
};

Result<std::string> GenerateMasterKey();

}  // namespace hostdeck::crypto
