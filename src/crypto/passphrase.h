#pragma once
// Text sealed under a passphrase, for files that leave this installation (encrypted backups): the key is
// derived with scrypt from the passphrase and a random salt, the text sealed with AES-256-GCM. Every
// parameter needed to open it travels with it, so a later version can raise the cost.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostdeck::crypto {

struct PassphraseSealed {
  uint64_t n = 0;  // scrypt cost (a power of two)
  uint32_t r = 0, p = 0;
  std::string salt, nonce, ciphertext;  // raw bytes; the ciphertext ends with the GCM tag
};

// Today's cost: N = 2^15, r = 8, p = 1 (32 MiB and a tenth of a second or so per try).
Result<PassphraseSealed> sealWithPassphrase(std::string_view plain, std::string_view passphrase,
                                            std::string_view aad);
// Fails with kWrongPassphrase when the passphrase (or any byte) is wrong, and refuses costs beyond what a
// file may ask of this machine (over 256 MiB of memory or a parameter out of range).
Result<std::string> openWithPassphrase(const PassphraseSealed& sealed, std::string_view passphrase,
                                       std::string_view aad);

inline constexpr const char* kWrongPassphrase = "crypto.wrong_passphrase";

}  // namespace hostdeck::crypto
