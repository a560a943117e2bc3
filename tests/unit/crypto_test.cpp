/*
 * Seals text under a master key and under a passphrase, hashes passwords with bcrypt, and checks
 * that each result answers only to the secret that made it. The cipher tests build a Manager from
 * a text and pass values between Encrypt and Decrypt, going through Base64 to reach the raw bytes.
 * The passphrase test seals a document and then opens altered copies of it. The tests share no
 * state, and ASSERT ends a test where later lines would dereference a missing result.
 */
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/cipher.h"
#include "crypto/passphrase.h"

using namespace hostdeck;
using namespace hostdeck::crypto;

TEST(Cipher, EncryptIsFreshEachTimeAndRoundTrips) {
  auto m = Manager::create("master");
  ASSERT_TRUE(m);
  auto a = m->Encrypt("s3cret 密码"), b = m->Encrypt("s3cret 密码");
  ASSERT_TRUE(a && b);
  // The nonce is stored in front of the ciphertext, so equal texts give different values and each
  // one can still be opened on its own.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*m->Decrypt(*a), "s3cret 密码");
  EXPECT_EQ(*m->Decrypt(*b), "s3cret 密码");
  // nonce (12) + ciphertext + tag (16), Base64 with padding
  EXPECT_EQ(base64Decode(*a)->size(), 12 + std::string("s3cret 密码").size() + 16);
  // An empty text still yields a nonce and a tag, 12 + 0 + 16 = 28 bytes, unlike the empty
  // ciphertext that Decrypt refuses.
  auto empty = m->Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*m->Decrypt(*empty), "");
}

TEST(Cipher, DecryptFailures) {
  auto m = Manager::create("master");
  auto other = Manager::create("other");
  ASSERT_TRUE(m && other);
  EXPECT_EQ(m->Decrypt("").error().message(), "ciphertext too short");
  // Valid Base64, but its 5 bytes cannot even hold the 12-byte nonce.
  EXPECT_EQ(m->Decrypt(base64Encode("short")).error().message(), "ciphertext too short");
  auto sealed = m->Encrypt("x");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(other->Decrypt(*sealed).error().message(), "cipher: message authentication failed");
  // The sealed "x" decodes to 12 + 1 + 16 = 29 bytes: index 12 holds the text and 13 to 28 the
  // tag, so a flip at 14 breaks authentication.
  auto raw = *base64Decode(*sealed);
  raw[14] ^= 1;  // altered ciphertext
  EXPECT_EQ(m->Decrypt(base64Encode(raw)).error().message(), "cipher: message authentication failed");
  // The position counts from 0: "not" fills 0 to 2 and the asterisk is at 3.
  EXPECT_EQ(m->Decrypt("not*base64").error().message(), "illegal base64 data at input byte 3");
}

TEST(Cipher, KeyIsTheDigestOfTheTextNotHex) {
  EXPECT_EQ(Manager::create("").error().message(), "master key is required");
  // Any text works, hex-looking or not, and two texts give two keys.
  auto hex = Manager::create("00ff"), plain = Manager::create("zz");
  ASSERT_TRUE(hex && plain);
  EXPECT_FALSE(plain->Decrypt(*hex->Encrypt("x")));
  auto key = GenerateMasterKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
}

#include "crypto/bcrypt.h"

TEST(Passphrase, SealsFreshEachTimeAndOpensOnlyWithTheSamePassphraseAndData) {
  auto a = crypto::sealWithPassphrase("the document", "pass phrase", "kind/1");
  auto b = crypto::sealWithPassphrase("the document", "pass phrase", "kind/1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->n, 1u << 15);
  EXPECT_EQ(*crypto::openWithPassphrase(*a, "pass phrase", "kind/1"), "the document");

  auto wrong = crypto::openWithPassphrase(*a, "pass phrasE", "kind/1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(crypto::kWrongPassphrase));
  EXPECT_TRUE(crypto::openWithPassphrase(*a, "pass phrase", "kind/2").error().is(crypto::kWrongPassphrase));
  auto flipped = *a;
  // One flipped bit gives the same error as a wrong passphrase or wrong data, so a caller cannot
  // tell these cases apart.
  flipped.ciphertext[0] ^= 1;
  EXPECT_TRUE(
      crypto::openWithPassphrase(flipped, "pass phrase", "kind/1").error().is(crypto::kWrongPassphrase));
  // Costs a file may not ask for: not a power of two, zero, or more memory than allowed.
  for (auto [n, r, p] : std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>{{3, 8, 1},
                                                                              {0, 8, 1},
                                                                              {1ull << 15, 0, 1},
                                                                              {1ull << 15, 8, 0},
                                                                              {1ull << 20, 8, 1},
                                                                              {1ull << 40, 1, 1}}) {
    // Each round starts from the good copy, so the costs alone can cause the refusal, and the
    // error must differ from the wrong passphrase one.
    auto costly = *a;
    costly.n = n;
    costly.r = r;
    costly.p = p;
    auto opened = crypto::openWithPassphrase(costly, "pass phrase", "kind/1");
    ASSERT_FALSE(opened) << n << " " << r << " " << p;
    EXPECT_FALSE(opened.error().is(crypto::kWrongPassphrase));
  }
}

TEST(Bcrypt, HashFormVariantsAndLimits) {
  auto h = bcryptHash("s3cret");
  ASSERT_TRUE(h);
  // The prefix holds the variant and cost 10 in 7 characters; 22 of salt and 31 of hash bring the
  // total to 60.
  EXPECT_EQ(h->rfind("$2a$10$", 0), 0u);
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(bcryptVerify("s3cret", *h));
  EXPECT_FALSE(bcryptVerify("s3cret!", *h));
  // The same hash written with the $2b$ and $2y$ prefixes verifies too.
  for (const char* prefix : {"$2b$", "$2y$"})
    EXPECT_TRUE(bcryptVerify("s3cret", prefix + h->substr(4))) << prefix;
  EXPECT_FALSE(bcryptVerify("s3cret", "$1$notbcrypt"));
  EXPECT_FALSE(bcryptVerify("s3cret", ""));
  std::string longest(72, 'x'), tooLong(73, 'x');
  auto l = bcryptHash(longest);
  ASSERT_TRUE(l);
  EXPECT_TRUE(bcryptVerify(longest, *l));
  EXPECT_FALSE(bcryptHash(tooLong));
  EXPECT_FALSE(bcryptVerify(tooLong, *l));  // would otherwise match after the silent cut at 72 bytes
}
