/*
 * Turns a backup document into a self-describing JSON envelope and back again. Sealing stores the
 * key-derivation costs, salt and nonce beside the ciphertext, so opening needs just the file and
 * the passphrase. Opening checks the format, then version and algorithms, then the Base64, and
 * runs the passphrase step last, so each stage reports its own error.
 */
#include "api/backup/encrypted_backup.h"

#include "base/base64.h"
#include "crypto/passphrase.h"

namespace hostdeck::api {
namespace {

constexpr int kFormatVersion = 1;
// Binds the sealed text to this kind of file and its version.
constexpr std::string_view kAAD = "hostdeck-encrypted-backup/1";

// Read side of the file: the member names here must match the keys encryptBackup writes.
struct Envelope {
  std::string format, ciphertext;
  int64_t version = 0;
  struct Encryption {
    std::string cipher, kdf, nonce, salt;
    uint64_t n = 0;
    uint32_t r = 0, p = 0;
    void readJSON(JsonReader& j) {
      j.field("cipher", cipher).field("kdf", kdf).field("n", n).field("r", r).field("p", p);
      j.field("nonce", nonce).field("salt", salt);
    }
  } encryption;
  void readJSON(JsonReader& j) {
    j.field("format", format).field("version", version).field("ciphertext", ciphertext);
    j.field("encryption", encryption);
  }
};

}  // namespace

Result<std::string> encryptBackup(std::string_view document, std::string_view passphrase) {
  auto s = crypto::sealWithPassphrase(document, passphrase, kAAD);
  if (!s) return s.error();
  OrderedJson file{{"ciphertext", base64Encode(s->ciphertext)},
                   {"encryption",
                    {{"cipher", "aes-256-gcm"},
                     {"kdf", "scrypt"},
                     {"n", s->n},
                     {"r", s->r},
                     {"p", s->p},
                     {"nonce", base64Encode(s->nonce)},
                     {"salt", base64Encode(s->salt)}}},
                   {"format", kEncryptedBackupFormat},
                   {"version", kFormatVersion}};
  return file.dump(2);
}

// The object and contains tests come first, so an array or a file without a format yields false
// instead of being indexed.
bool isEncryptedBackup(const Json& file) {
  return file.is_object() && file.contains("format") && file["format"] == kEncryptedBackupFormat;
}

Result<std::string> decryptBackup(const Json& file, std::string_view passphrase) {
  auto e = recordFrom<Envelope>(file);
  if (!e || e->format != kEncryptedBackupFormat) return Error("not an encrypted backup");
  if (e->version != kFormatVersion || e->encryption.cipher != "aes-256-gcm" || e->encryption.kdf != "scrypt")
    return Error("unsupported encrypted backup");
  auto ciphertext = base64Decode(e->ciphertext);
  auto nonce = base64Decode(e->encryption.nonce);
  auto salt = base64Decode(e->encryption.salt);
  if (!ciphertext || !nonce || !salt) return Error("damaged encrypted backup");
  // The costs come from the file, so a backup sealed with different n, r or p still derives its
  // own key.
  crypto::PassphraseSealed s{e->encryption.n,  e->encryption.r,   e->encryption.p,
                             std::move(*salt), std::move(*nonce), std::move(*ciphertext)};
  // GCM authenticates kAAD too: a value other than the one used for sealing makes opening fail.
  return crypto::openWithPassphrase(s, passphrase, kAAD);
}

}  // namespace hostdeck::api
