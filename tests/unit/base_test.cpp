/*
 * Pins down the behaviour of the base helpers: text and number parsing, version order, JSON in
 * both directions, contexts, channels and Base64. Most cases are tables of input and expected
 * result, where an empty optional or a false result means the input was refused. The context and
 * channel tests use real threads and short waits, and they check what a caller may rely on:
 * callbacks have run when cancel() returns, and values sent before a close still arrive. The tests
 * share no state, so they can run in any order.
 */
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/json.h"
#include "base/semver.h"
#include "base/strings.h"

using namespace hostdeck;
using namespace std::chrono_literals;

TEST(Strings, TrimSpaceHandlesUnicodeSpaceAndMultibyteText) {
  EXPECT_EQ(trimSpace("  \t abc \n"), "abc");
  EXPECT_EQ(trimSpace("\xE3\x80\x80中文\xC2\xA0"), "中文");  // ideographic space, no-break space
  EXPECT_EQ(trimSpace("中"), "中");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xFF x \xFF"), "\xFF x \xFF");  // invalid bytes are not space
}

TEST(Strings, ParseInt64AcceptsOnlyBase10) {
  // An empty want means refusal. Both ends of the 64-bit range are accepted and one past the top
  // is refused, not wrapped or clamped.
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {{"42", 42},
               {"-7", -7},
               {"+3", 3},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt},
               {"", std::nullopt},
               {"-", std::nullopt},
               {"1.5", std::nullopt},
               {" 1", std::nullopt},
               {"0x10", std::nullopt},
               {"abc", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}

TEST(Strings, QuoteAndValidUTF8) {
  EXPECT_EQ(quote("70000"), "\"70000\"");
  EXPECT_EQ(quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quote("\x01"), "\"\\x01\"");
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one:
  // "\xFEb" would be a single escape.
  EXPECT_EQ(toValidUTF8("a\xFF\xFE"
                        "b",
                        "?"),
            "a?b");  // a run of invalid bytes becomes one mark
  EXPECT_EQ(toValidUTF8("中文", "?"), "中文");
  EXPECT_EQ(toValidUTF8("\xE4\xB8", "?"), "?");  // cut multi-byte character
  // These bytes would encode U+D800, half of a UTF-16 pair, which UTF-8 does not allow.
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));     // surrogate
}

TEST(Semver, ValidityAndOrder) {
  // The leading "v" is required, while minor and patch may be missing. Numbers may not start with
  // a superfluous zero, not even in a pre-release part, as "-01" below shows.
  for (const char* v :
       {"v1", "v1.6", "v1.6.1", "v1.7.0-rc.1", "v1.7.0+build.5", "v0.0.0", "v10.20.30-alpha-1"}) {
    EXPECT_TRUE(semver::isValid(v)) << v;
  }
  for (const char* v :
       {"", "1.6.1", "v", "v01.2", "v1..2", "v1.2.3.4", "v1.2.3-", "v1.2.3-01", "v1.2.3+", "vx"}) {
    EXPECT_FALSE(semver::isValid(v)) << v;
  }
  // Missing parts count as zero, so v1.6 equals v1.6.0. A pre-release sorts before its release,
  // its numeric parts compare as numbers (rc.2 before rc.10) and numbers come before words. Build
  // data after "+" is ignored, and an invalid version is lower than a valid one.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {{"v1.7.0", "v1.6.1", 1},
               {"v1.6.1", "v1.6.1", 0},
               {"v1.6", "v1.6.1", -1},
               {"v1.6", "v1.6.0", 0},
               {"v1.10.0", "v1.9.9", 1},
               {"v1.7.0-rc.1", "v1.7.0", -1},
               {"v1.7.0-rc.2", "v1.7.0-rc.10", -1},
               {"v1.7.0-1", "v1.7.0-a", -1},
               {"v1.7.0+x", "v1.7.0+y", 0},
               {"v1.7.0-rc", "v1.7.0-rc.1", -1},
               {"bad", "v0.0.1", -1}};
  for (const auto& c : cases) EXPECT_EQ(semver::compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(JSON, EncodingEscapesHTMLAndKeepsOrder) {
  // Angle brackets and the ampersand are escaped so that the text can stand inside HTML without
  // being read as markup.
  EXPECT_EQ(encodeJSON(Json{{"error", "<a> & b"}}), R"({"error":"\u003ca\u003e \u0026 b"})");
  // Records keep field order; maps come out sorted.
  EXPECT_EQ(encodeJSON(OrderedJson{{"z", 1}, {"a", 2}}), R"({"z":1,"a":2})");
  EXPECT_EQ(encodeJSON(Json{{"z", 1}, {"a", 2}}), R"({"a":2,"z":1})");
  EXPECT_EQ(encodeJSON(OrderedJson{{"list", Json::array()}, {"none", nullptr}}),
            R"({"list":[],"none":null})");
  // U+2028 is legal in JSON but older JavaScript treats it as a line end, hence the escape.
  EXPECT_EQ(encodeJSON(Json("\x01\t\xE2\x80\xA8")), R"("\u0001\t\u2028")");
  EXPECT_EQ(encodeJSON(Json("a\xFFz")), "\"a\xEF\xBF\xBDz\"");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(encodeJSON(Json("中文")), "\"中文\"");
  // Whole doubles lose their ".0", and exponents are written with a sign but without padding:
  // 1e+21, 1e-7.
  EXPECT_EQ(encodeJSON(Json{1.0, 0.5, 1e21, 1e-7, -2.25}), "[1,0.5,1e+21,1e-7,-2.25]");
}

struct LoginBody {
  std::string password;
  int64_t port = 0;
  bool flag = false;
  std::optional<double> temperature;
  std::vector<std::string> tags;
  // field() returns the reader, so calls can be chained, and reports no error by itself; the
  // caller asks ok() after the last field.
  void readJSON(JsonReader& r) {
    r.field("password", password).field("port", port).field("flag", flag).field("temperature", temperature);
    r.field("tags", tags);
  }
};

TEST(JSON, ReaderFillsFixedRecords) {
  // There are two ways to fail: the text is not JSON, or a value has the wrong type for its field.
  // The second is known once readJSON() has run, so ok() has to come after it.
  auto decode = [](std::string_view text, LoginBody& out) {
    auto j = parseJSON(text);
    if (!j) return false;
    JsonReader r(*j);
    out.readJSON(r);
    return r.ok();
  };
  LoginBody b;
  // Unknown keys such as "extra" are skipped, and null leaves the optional empty.
  ASSERT_TRUE(decode(R"({"password":"pw","PORT":22,"extra":{"x":1},"temperature":null,"tags":["a"]})", b));
  EXPECT_EQ(b.password, "pw");
  EXPECT_EQ(b.port, 22);  // names match regardless of case
  EXPECT_FALSE(b.temperature.has_value());
  EXPECT_EQ(b.tags, std::vector<std::string>{"a"});

  LoginBody empty;
  ASSERT_TRUE(decode("{}", empty));
  EXPECT_EQ(empty.password, "");
  // A bare null counts as a record without fields, just like "{}", whereas other values that are
  // not objects are refused below.
  ASSERT_TRUE(decode("null", empty));

  // No value is converted to fit: "22" is not a number, 1.5 is not an integer and a lone string is
  // not a list. The last one is too large for 64 bits.
  for (const char* bad :
       {R"({"password":5})", R"({"port":"22"})", R"({"port":1.5})", R"({"flag":"yes"})", R"({"tags":"a"})",
        R"([1,2])", R"("text")", R"({"password":"x"} trailing)", "", R"({"port":99999999999999999999})"}) {
    LoginBody x;
    EXPECT_FALSE(decode(bad, x)) << bad;
  }
}

TEST(Context, DeadlineCancelAndParent) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline().has_value());

  auto t = Context::withTimeout(bg, 50ms);
  EXPECT_FALSE(t.done());
  // The wait allows far more than 50 ms, so a slow machine does not fail the test.
  EXPECT_TRUE(t.waitFor(2s));
  EXPECT_EQ(t.err()->message(), "context deadline exceeded");

  auto parent = Context::withCancel(bg);
  // With an hour to go, the child can end in this test just through its parent, so the error must
  // say cancelled and not deadline exceeded.
  auto child = Context::withTimeout(parent, 1h);
  std::atomic<int> fired{0};
  child.onDone([&] { fired++; });
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context canceled");
  // Read straight after cancel() without waiting, so the callback must have run before cancel()
  // returned.
  EXPECT_EQ(fired.load(), 1);
  // A callback added after the end runs at once.
  child.onDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);

  // A child never extends its parent's deadline.
  auto shortParent = Context::withTimeout(bg, 1s);
  auto longChild = Context::withTimeout(shortParent, 1h);
  EXPECT_LE(*longChild.deadline(), *shortParent.deadline());
}

TEST(Channel, BoundedHandOffAndClose) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));  // full
  // The channel holds one value and is full, so this send has to wait for the first recv(). The
  // close follows the send, and the 2 must still be delivered.
  std::thread producer([&] {
    ch.send(2);  // blocks until the first value is taken
    ch.close();
  });
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  // After the join the close has certainly happened, so recv() reports the end and send() refuses.
  producer.join();
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_FALSE(ch.send(3));
  Channel<int> idle(4);
  // A timeout gives the same empty result as a closed channel, so the value alone does not tell
  // the two apart.
  EXPECT_EQ(idle.recvFor(10ms), std::nullopt);
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    // The last pair encodes to "//4=", which shows the standard "/" in use; its URL-style
    // counterpart "_" is refused below.
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.text);
    EXPECT_EQ(*base64Decode(c.text), c.plain);
  }
  // Padding must be complete, at the end and no longer than needed: "Zg" lacks it, "Zg==Zg==" has
  // it in the middle and "Zm9v=" has one too many.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v=", "-_8="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Context, RemovedCallbackIsNeverRunningAfterwards) {
  // A callback may touch a descriptor its owner closes right after removing it: removal waits for a run
  // that has already begun.
  auto ctx = Context::withCancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  auto id = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // cancel() runs the callback on this thread. The main thread waits for started, so the removal
  // begins while the callback is asleep.
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  ctx.removeOnDone(id);
  // If removal returned at once, the 100 ms sleep would still be going on and this would be false.
  EXPECT_TRUE(finished.load());
  canceller.join();
}
