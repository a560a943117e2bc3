#pragma once
// Backup files sealed with a passphrase. The file is JSON that says what it is and how it was sealed:
//   {"ciphertext": Base64, "encryption": {"cipher": "aes-256-gcm", "kdf": "scrypt", "n", "r", "p",
//    "nonce": Base64, "salt": Base64}, "format": "hostdeck-encrypted-backup", "version": 1}
// and the plain text inside is the same document the plain file export writes.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace hostdeck::api {

inline constexpr const char* kEncryptedBackupFormat = "hostdeck-encrypted-backup";
inline constexpr size_t kMinBackupPassphrase = 8;

// The sealed file's text (two-space indentation, like the plain file).
Result<std::string> encryptBackup(std::string_view document, std::string_view passphrase);
// Whether a parsed file is a sealed backup (whatever its other members).
bool isEncryptedBackup(const Json& file);
// The document inside; an error of kind crypto::kWrongPassphrase when the passphrase does not open it.
Result<std::string> decryptBackup(const Json& file, std::string_view passphrase);

}  // namespace hostdeck::api
