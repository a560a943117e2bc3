/*
 * Exercises the in-memory guest sessions and the reading of connection settings from query
 * parameters. The session test replaces the store's clock with a local variable and moves it
 * forward, so a day passes without waiting and each step depends on the time added before it. The
 * credential test runs a table of accepted and refused parameter sets, then looks closer at how
 * keys and passwords are treated.
 */
#include <gtest/gtest.h>

#include "api/guests.h"
#include "api/quick_session.h"

using namespace hostdeck;
using namespace hostdeck::api;
using namespace std::chrono_literals;

TEST(GuestSessions, SlidingExpiryAndSweep) {
  guestSessions g;
  auto t = guestSessions::Clock::now();
  // The lambda captures t by reference, so adding to t moves the store's time; t must outlive the
  // calls on g.
  g.now = [&] { return t; };
  auto token = g.create(ssh::Credential{"h", 22, "u"});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_FALSE(g.resolve(""));
  EXPECT_FALSE(g.resolve("unknown"));
  t += 23h;
  EXPECT_TRUE(g.resolve(*token));  // used: the expiry moves to now + 24 h
  // This is 46 hours after creation, past the first 24, so it passes only because the earlier
  // resolve moved the expiry.
  t += 23h;
  EXPECT_TRUE(g.resolve(*token));
  t += 25h;
  EXPECT_FALSE(g.resolve(*token));  // expired and deleted
  EXPECT_EQ(g.size(), 0u);

  // 256 live entries: the next creation sweeps nothing and the map grows to 257.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(g.create(ssh::Credential{"h", 22, "u"}));
  ASSERT_TRUE(g.create(ssh::Credential{"h", 22, "u"}));
  EXPECT_EQ(g.size(), 257u);
  // Once they have expired, the next creation removes them all first.
  t += 25h;
  // All 257 old entries are past their 24 hours, so only the new one is left.
  auto fresh = g.create(ssh::Credential{"h", 22, "u"});
  EXPECT_EQ(g.size(), 1u);
  EXPECT_TRUE(g.resolve(*fresh));
}

// The host may come as "hostname" or "host", and both it and the username are trimmed. The port is
// not trimmed, so " 22" is refused, and 70000 is above the 65535 limit. A key of spaces counts as
// missing.
TEST(CredentialFromQuery, Rules) {
  struct Case {
    ConnectionParams params;
    std::string error;  // "" for success
  } cases[] = {
      {{{"hostname", {" h "}}, {"username", {" u "}}}, ""},
      {{{"host", {"h"}}, {"username", {"u"}}, {"port", {"2222"}}}, ""},
      {{{"hostname", {"h"}}}, "hostname and username are required"},
      {{{"hostname", {"h"}}, {"username", {"u"}}, {"port", {"70000"}}}, "invalid port \"70000\""},
      {{{"hostname", {"h"}}, {"username", {"u"}}, {"port", {" 22"}}}, "invalid port \" 22\""},
      {{{"hostname", {"h"}}, {"username", {"u"}}, {"auth_type", {"key"}}, {"key", {"  "}}},
       "auth_type key requires key"},
      {{{"hostname", {"h"}}, {"username", {"u"}}, {"auth_type", {"agent"}}}, "unknown auth_type \"agent\""},
  };
  for (const auto& c : cases) {
    auto r = credentialFromQuery(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Host, "h");
      EXPECT_EQ(r->Username, "u");
      EXPECT_FALSE(r->Proxy);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto key = credentialFromQuery({{"hostname", {"h"}},
                                  {"username", {"u"}},
                                  {"auth_type", {"key"}},
                                  {"key", {" PEM "}},
                                  {"password", {"ignored"}}});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->KeyPEM, "PEM");
  // With auth_type "key" a password in the query is dropped, so the credential carries one secret
  // only.
  EXPECT_EQ(key->Password, "");
  auto pw = credentialFromQuery({{"hostname", {"h"}}, {"username", {"u"}}, {"password", {" spaced "}}});
  EXPECT_EQ(pw->Password, " spaced ");  // untrimmed
  // No port was given, so the default applies.
  EXPECT_EQ(pw->Port, 22);
}
