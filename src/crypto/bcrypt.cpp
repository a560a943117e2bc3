/*
 * Hashes and checks passwords with the crypt library, which reads method, cost and salt from one
 * setting string. Hashing makes that string from fresh random bytes; verification passes the
 * stored hash itself as the setting, so the same salt and cost apply, and compares the resulting
 * texts.
 */
#include "crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "base/random.h"

namespace hostdeck::crypto {

namespace {
constexpr size_t kMaxPassword = 72;
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > kMaxPassword) return Error("bcrypt: password length exceeds 72 bytes");
  // crypt_r takes a C string: whatever follows a NUL would not count towards the hash.
  if (password.find('\0') != std::string_view::npos) return Error("bcrypt: password contains a NUL byte");
  auto rnd = randomBytes(16);
  if (!rnd) return rnd.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), rnd->data(), static_cast<int>(rnd->size()),
                       setting, sizeof setting) == nullptr) {
    return Error("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  // The library may signal failure with a text starting with '*' instead of null.
  if (out == nullptr || out[0] == '*') return Error("bcrypt: hashing failed");
  return std::string(out);
}

bool bcryptVerify(std::string_view password, std::string_view hash) {
  if (password.size() > kMaxPassword || password.find('\0') != std::string_view::npos) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  const char* out = crypt_r(pw.c_str(), h.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

}  // namespace hostdeck::crypto
