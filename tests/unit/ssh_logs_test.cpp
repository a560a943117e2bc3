// Login-log parsing, time zones, de-duplication, paging and the cache, on hand-checked and captured lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor/ssh_logs.h"
#include "ssh/errors.h"
#include "support/paths.h"

// The entry point that libFuzzer calls, declared by hand because no header offers it. SSHLogFuzz
// calls it directly, so its definition must be linked into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace hostdeck;
using namespace hostdeck::monitor;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

namespace {

// Unix seconds of a UTC civil time.
UnixSeconds utc(int y, int mo, int d, int h, int mi, int s) {
  // Zeroed first, because timegm also reads the fields not set here, such as tm_isdst.
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm takes the fields as UTC. mktime would apply TZ, which the SSHLogs fixture sets to
  // UTC+8, and move each expected value by eight hours.
  return timegm(&tm);
}

// Makes the "now" handed to the parsers, so that results which depend on the reading time stay the
// same on any day.
SysClock::time_point at(UnixSeconds t) {
  return SysClock::from_time_t(static_cast<std::time_t>(t));
}

// Returns a captured output without its header, that is, what follows the first empty line. A file
// that cannot be opened gives an empty string and no error.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(hostdeck::test::sourceDir()) + "/tests/fixtures/ssh_logs/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  auto start = all.find("\n\n");  // the capture's own command comes first
  return start == std::string::npos ? all : all.substr(start + 2);
}

// Runs the tests in a fixed local zone, so "this machine's zone" is known.
class SSHLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // Shanghai is at UTC+8 all year, so local times in these tests differ from UTC by a constant
    // eight hours.
    setenv("TZ", "Asia/Shanghai", 1);
    // The C library keeps the zone it has worked out; tzset makes it read TZ again.
    tzset();
  }
  void TearDown() override {
    // TZ belongs to the whole process, so it is put back for the tests that follow. The optional
    // tells a variable that was not set, which must be removed again, from one that was set to an
    // empty value.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

}  // namespace

// matchLoginMessage gets the message with its program tag but without time and host. The cases
// cover sshd and dropbear, IPv4 and IPv6, and a quoted user name with a space; "invalid user
// admin" must give admin as the user, not "invalid".
TEST(SSHLogPatterns, EachFormOfLoginMessage) {
  struct Case {
    std::string message;
    std::string user, ip;
    bool success;
  } cases[] = {
      {"sshd[811]: Accepted publickey for root from 10.0.2.2 port 51234 ssh2: ED25519 SHA256:x", "root",
       "10.0.2.2", true},
      {"sshd[9]: Accepted password for opsuser from 2001:db8::1 port 22 ssh2", "opsuser", "2001:db8::1",
       true},
      {"sshd[9]: Failed password for invalid user admin from 1.2.3.4 port 5 ssh2", "admin", "1.2.3.4", false},
      {"sshd[9]: Failed password for root from 1.2.3.4 port 5 ssh2", "root", "1.2.3.4", false},
      {"sshd[9]: Failed publickey for git from 1.2.3.4 port 5 ssh2", "git", "1.2.3.4", false},
      {"sshd[9]: Invalid user oracle from 5.6.7.8 port 40000", "oracle", "5.6.7.8", false},
      {"dropbear[1]: Login attempt for nonexistent user 'x y' from 9.9.9.9:2222", "x y", "9.9.9.9", false},
      {"dropbear[1]: Password auth succeeded for 'root' from 9.9.9.9:2222", "root", "9.9.9.9", true},
      {"dropbear[1]: pubkey auth failed for 'bob' from 9.9.9.9:2222", "bob", "9.9.9.9", false},
      {"dropbear[1]: Bad password attempt for 'bob' from 9.9.9.9:2222", "bob", "9.9.9.9", false},
  };
  for (const auto& c : cases) {
    auto r = matchLoginMessage(c.message);
    // The fields are read through r below, so a message without a match has to end the test here.
    ASSERT_TRUE(r) << "no match: " << c.message;
    EXPECT_EQ(r->user, c.user) << c.message;
    EXPECT_EQ(r->ip, c.ip) << c.message;
    EXPECT_EQ(r->success, c.success) << c.message;
  }
  // Near misses: a line with an address but no login, an acceptance without method or address, and
  // a PAM session line that names a user. Counting the last would add a second record for one
  // login.
  for (const char* none : {"sshd[9]: Connection closed by 1.2.3.4 port 5", "sshd[9]: Accepted for root",
                           "sshd[9]: pam_unix(sshd:session): session opened for user root", ""})
    EXPECT_FALSE(matchLoginMessage(none)) << none;
}

TEST_F(SSHLogs, TimesInEveryZoneAndForm) {
  auto now = at(utc(2026, 12, 17, 4, 0, 0));
  // Parses one line into a set of its own and returns its time. A parser that cannot read the time
  // adds no record, and that shows up here as nullopt.
  auto one = [&](std::string_view line, LogZone zone, bool file) {
    SSHRecordSet set;
    if (file) {
      parseFileLine(line, zone, now, set);
    } else {
      parseJournalLine(line, zone, set);
    }
    auto recs = set.take();
    return recs.empty() ? std::optional<UnixSeconds>() : std::optional(recs[0].time);
  };
  // Starts with a blank because a timestamp is put directly in front of it.
  const std::string msg = " host sshd[1]: Failed password for root from 1.2.3.4 port 5 ssh2";
  // LogZone is an offset in seconds east of UTC: +05:30 is 19800. A local 12:59:38 there is
  // 07:29:38 UTC, the value expected wherever this zone applies.
  const LogZone india = 5 * 3600 + 1800;
  struct Case {
    std::string line;
    LogZone zone;
    bool file;
    // Empty when the line must be dropped, as for month 13, day 32, an unknown month name or a
    // line with no time at all.
    std::optional<UnixSeconds> want;
  } cases[] = {
      // journalctl -o short-iso, its own zone winning over the server's
      {"2026-12-16T12:59:38+0000" + msg, india, false, utc(2026, 12, 16, 12, 59, 38)},
      {"2026-12-16T12:59:38+05:30" + msg, std::nullopt, false, utc(2026, 12, 16, 7, 29, 38)},
      {"2026-12-16T12:59:38Z" + msg, india, false, utc(2026, 12, 16, 12, 59, 38)},
      {"2026-12-16T12:59:38-0800" + msg, std::nullopt, false, utc(2026, 12, 16, 20, 59, 38)},
      // no zone: the server's, or this machine's (Asia/Shanghai here)
      {"2026-12-16T12:59:38" + msg, india, false, utc(2026, 12, 16, 7, 29, 38)},
      {"2026-12-16T12:59:38" + msg, std::nullopt, false, utc(2026, 12, 16, 4, 59, 38)},
      {"2026-13-16T12:59:38Z" + msg, std::nullopt, false, std::nullopt},
      {"yesterday" + msg, std::nullopt, false, std::nullopt},
      // rsyslog's RFC 3339 with microseconds
      {"2026-12-16T12:59:38.325158+00:00" + msg, india, true, utc(2026, 12, 16, 12, 59, 38)},
      {"2026-12-16 12:59:38" + msg, india, true, utc(2026, 12, 16, 7, 29, 38)},
      // classic syslog: the server's zone, this year
      {"Dec 16 12:59:38" + msg, india, true, utc(2026, 12, 16, 7, 29, 38)},
      {"Dec  6 12:59:38" + msg, 0, true, utc(2026, 12, 6, 12, 59, 38)},
      {"Dec 32 12:59:38" + msg, 0, true, std::nullopt},
      {"Foo 16 12:59:38" + msg, 0, true, std::nullopt},
      {"### /var/log/auth.log", 0, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.line, c.zone, c.file), c.want) << c.line;

  // Read on January 1st, a line of December 31st belongs to the year before; one of today to this year.
  auto newYear = at(utc(2027, 1, 1, 0, 30, 0));
  SSHRecordSet set;
  // Classic syslog lines carry no year. Taken as 2027, December 31st would lie almost a year after
  // the reading time, so it has to become 2026, while January 1st at 00:10, twenty minutes before
  // it, stays in 2027.
  parseFileLine("Dec 31 23:50:00" + msg, 0, newYear, set);
  parseFileLine("Jan  1 00:10:00" + msg, 0, newYear, set);
  auto recs = set.take();
  ASSERT_EQ(recs.size(), 2u);
  // take() gives the newest record first, so the line added last comes out first.
  EXPECT_EQ(recs[0].time, utc(2027, 1, 1, 0, 10, 0));
  EXPECT_EQ(recs[1].time, utc(2026, 12, 31, 23, 50, 0));
}

// Reads a sign, two digits of hours and two of minutes, with an optional colon and a trailing
// newline, into seconds: +0530 gives 5 * 3600 + 1800 = 19800.
TEST(SSHLogZone, OffsetsOfDate) {
  EXPECT_EQ(sshLogTimeLocation("+0530"), 5 * 3600 + 1800);
  EXPECT_EQ(sshLogTimeLocation("-08:00\n"), -8 * 3600);
  // Zero is a real offset and differs from nullopt, after which the parsers fall back to this
  // machine's zone.
  EXPECT_EQ(sshLogTimeLocation("+0000"), 0);
  // Refused are zone names, a missing sign, too few or too many digits, 24 hours and 60 minutes.
  for (const char* bad : {"", "CET", "+2400", "+0160", "+05", "0530", "+05300"})
    EXPECT_EQ(sshLogTimeLocation(bad), std::nullopt) << bad;
}

// Equal records within one source are separate attempts and are kept, while a File record that
// repeats a Journal record's time and message is dropped. append returns whether the record was
// added.
TEST(SSHLogRecords, OneEventFromTwoSourcesCountsOnce) {
  SSHRecordSet set;
  const std::string failed = "sshd[1]: Failed password for root from 1.2.3.4 port 5 ssh2";
  const std::string accepted = "sshd[1]: Accepted password for root from 1.2.3.4 port 5 ssh2";
  EXPECT_TRUE(set.append(100, failed, SSHRecordSet::Source::Journal));
  EXPECT_TRUE(set.append(100, failed, SSHRecordSet::Source::Journal));  // two attempts within one second
  EXPECT_TRUE(set.append(200, accepted, SSHRecordSet::Source::Journal));
  EXPECT_FALSE(set.append(200, accepted, SSHRecordSet::Source::File));  // the same event in auth.log
  EXPECT_FALSE(set.append(100, failed, SSHRecordSet::Source::File));
  // The journal has nothing at second 300, so the file's record is news and counts.
  EXPECT_TRUE(set.append(300, failed, SSHRecordSet::Source::File));
  auto recs = set.take();
  // Two failures at 100, one success at 200 and one failure at 300.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].time, 300);
  EXPECT_EQ(recs[1].time, 200);
  EXPECT_TRUE(recs[1].success);
}

TEST_F(SSHLogs, PagingAndCounts) {
  SSHLogCacheEntry e;
  // Record i lies 120 - i minutes after midnight UTC, from 02:00 for i = 0 down to 00:01 for i =
  // 119. The last part of the address is i, so a row shows which record it came from.
  for (int i = 0; i < 120; i++)  // newest first; every third a success
    e.recs.push_back(
        {utc(2026, 12, 1, 0, 0, 0) + (120 - i) * 60, "1.2.3." + std::to_string(i), "u", i % 3 == 0});
  e.source = "journalctl+auth.log";
  auto page = [&](LogBounds b, LogPage p) { return pageSSHLoginLogs(e, b, p); };
  // Page 3 of 50 skips 100 records and has the remaining 20, beginning with i = 100.
  auto p3 = page({}, {"", 3, 50});
  EXPECT_EQ(p3["logs"].size(), 20u);
  EXPECT_EQ(p3["total"], 120);
  EXPECT_EQ(p3["logs"][0]["ip"], "1.2.3.100");
  EXPECT_EQ(p3["source"], "journalctl+auth.log");
  EXPECT_FALSE(p3.contains("error"));
  EXPECT_EQ(page({}, {"", 5, 50})["logs"].size(), 0u);
  // The offset (page - 1) * size does not fit into 64 bits for this page number; the answer must
  // still be an empty page.
  EXPECT_EQ(page({}, {"", INT64_MAX, 50})["logs"].size(), 0u);
  // Page sizes above 500 are cut to 500, and a page number below 1 becomes 1.
  EXPECT_EQ(page({}, {"", 1, 1000})["page_size"], 500);
  EXPECT_EQ(page({}, {"", 0, 0})["page"], 1);
  // The filter narrows the rows and total, but both counts still cover all 120 records: 40
  // multiples of three succeed, 80 others fail.
  auto fails = page({}, {"fail", 1, 50});
  EXPECT_EQ(fails["success_count"], 40);
  EXPECT_EQ(fails["failed_count"], 80);
  EXPECT_EQ(fails["total"], 80);
  for (const auto& l : fails["logs"]) EXPECT_FALSE(l["success"].get<bool>());
  // Bounds keep records in the window; times are this machine's local time (UTC+8 here).
  LogBounds window{utc(2026, 12, 1, 0, 10, 0), utc(2026, 12, 1, 0, 19, 0)};
  // Both ends of the window belong to it: the minutes 00:10 to 00:19 make ten records. first_time
  // is the earliest of them although the rows run from new to old.
  auto w = page(window, {"", 1, 50});
  EXPECT_EQ(w["total"], 10);
  EXPECT_EQ(w["first_time"], "2026-12-01 08:10:00");
  EXPECT_EQ(w["last_time"], "2026-12-01 08:19:00");
  // Without records, logs must still be an empty array and not null, while the fields that have no
  // value are left out.
  auto none = pageSSHLoginLogs(SSHLogCacheEntry{}, {}, {"", 1, 50});
  EXPECT_TRUE(none["logs"].is_array());
  EXPECT_FALSE(none.contains("first_time"));
  EXPECT_FALSE(none.contains("source"));
}

// Two forms are taken: RFC 3339 with seconds and a zone, and a local date and time down to the
// minute. Seconds without a zone, an offset without its colon, a lone date, a Unix number and a
// day such as February 30th fit neither.
TEST_F(SSHLogs, TimeParameters) {
  EXPECT_EQ(parseLogTimeParam("2024-05-01T10:00:00Z"), utc(2024, 5, 1, 10, 0, 0));
  // Blanks around the value are ignored; 10:00 at +08:00 is 02:00 UTC.
  EXPECT_EQ(parseLogTimeParam(" 2024-05-01T10:00:00+08:00 "), utc(2024, 5, 1, 2, 0, 0));
  // The fraction of a second is cut off, as records are kept in whole seconds.
  EXPECT_EQ(parseLogTimeParam("2024-05-01T10:00:00.5Z"), utc(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(parseLogTimeParam("2024-05-01T10:30"), utc(2024, 5, 1, 2, 30, 0));  // local (UTC+8)
  EXPECT_EQ(parseLogTimeParam("2024-05-01 10:30"), utc(2024, 5, 1, 2, 30, 0));
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01T10:00:00+0800",
                          "2024-02-30 10:00", "1714557600", "2024-05-01T25:00"})
    EXPECT_EQ(parseLogTimeParam(bad), std::nullopt) << bad;
}

// Returns the trimmed name, or an empty string for a refusal. The log in use, auth.log itself, is
// not an archive, and kern.log is not among the logs taken.
TEST(SSHLogArchives, NamesThatAreRotatedLogs) {
  for (const char* ok :
       {"auth.log.1", "auth.log.2.gz", "secure-20240501", "messages.1", "syslog.3.gz", " auth.log.1 "})
    EXPECT_NE(SanitizeSSHLogArchive(ok), "") << ok;
  // sshLoginLogScript takes an archive name for the shell script it builds, so slashes, blanks and
  // shell characters must not get through, even behind a good beginning.
  for (const char* bad : {"auth.log", "../../etc/shadow", "auth.log.1/../../x", "auth.log...1", "kern.log.1",
                          "auth.log.1;id", "auth.log.$(id)", "auth.log.1 x", "/var/log/auth.log.1", ""})
    EXPECT_EQ(SanitizeSSHLogArchive(bad), "") << bad;
}

TEST(SSHLogStore, CachesPerKeyUntilTheTtlAndEvictsTheOldest) {
  // Entries live for 200 ms and two fit. The calls up to the sleep have to finish within that
  // time, or server:2 would expire before it is read again.
  SSHLoginLogStore store(200ms, 2);
  int collects = 0;
  // Numbers its calls in source, so each check below can tell a cached entry from a newly
  // collected one.
  auto collect = [&] {
    collects++;
    SSHLogCacheEntry e;
    e.source = std::to_string(collects);
    return e;
  };
  auto key = [](const char* who) { return SSHLoginLogStore::key(who, {}, ""); };
  // The key joins who asks, both bounds and the archive, so different queries do not share an
  // entry. A bound that is not set is written as -62135596800.
  EXPECT_EQ(key("server:1"), "server:1|-62135596800|-62135596800|");
  EXPECT_EQ(SSHLoginLogStore::key("guest:t", {5, 9}, "auth.log.1"), "guest:t|5|9|auth.log.1");
  EXPECT_EQ(store.get(key("server:1"), false, collect).source, "1");
  EXPECT_EQ(store.get(key("server:1"), false, collect).source, "1");  // from the cache
  // A forced read passes over the entry still in the cache and replaces it.
  EXPECT_EQ(store.get(key("server:1"), true, collect).source, "2");   // forced
  EXPECT_EQ(store.get(key("server:2"), false, collect).source, "3");
  EXPECT_EQ(store.get(key("server:3"), false, collect).source, "4");  // evicts server:1, the oldest
  EXPECT_EQ(store.get(key("server:2"), false, collect).source, "3");
  // server:1 was evicted by the third key, so asking for it collects a fifth time.
  EXPECT_EQ(store.get(key("server:1"), false, collect).source, "5");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(store.get(key("server:2"), false, collect).source, "6");  // expired
}

TEST(SSHLogScript, IsValidShellWithEveryOption) {
  // The script must parse in the plainest POSIX shell whatever it is built with.
  for (const auto& [bounds, archive] : std::vector<std::pair<LogBounds, std::string>>{
           {{}, ""}, {{100, 200}, ""}, {{100, std::nullopt}, ""}, {{100, 200}, "auth.log.2.gz"}}) {
    std::string script = sshLoginLogScript(bounds, archive);
    auto path = std::filesystem::temp_directory_path() / "hostdeck-sshlog-script.sh";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before sh opens it.
    std::ofstream(path) << script;
    // With -n the shell parses the script without running it, so no log on the test machine is
    // read.
    EXPECT_EQ(std::system(("sh -n " + path.string()).c_str()), 0) << script;
    std::filesystem::remove(path);
    // A start time reaches the journal query only when no archive was chosen, since an archive is
    // read from its file.
    EXPECT_EQ(script.find("--since") != std::string::npos, bounds.from.has_value() && archive.empty());
    // The filter function needs both ends: the case with just a start has --since but no flt(),
    // and the archive case has flt() but no --since.
    EXPECT_EQ(script.find("flt()") != std::string::npos, bounds.from && bounds.to);
  }
}

TEST(SSHLogOutput, StatusSourcesAndErrors) {
  auto now = SysClock::now();
  // The sections are marked by >>NAME<< lines. A status other than root explains the missing
  // records, so it comes before the complaint about absent sources.
  auto nonRoot = parseSSHLogOutput(">>SSHLOG_STATUS<<\nnon-root\n>>SSHLOG_SOURCES<<\n", {}, "", now);
  EXPECT_EQ(nonRoot.errMsg, kNeedRoot);
  EXPECT_TRUE(nonRoot.recs.empty());
  // With no output at all, the message of the failed command is what the user gets to see.
  auto failed = parseSSHLogOutput("", Error("ssh: rejected", ssh::kKindOpenRefused), "", now);
  EXPECT_EQ(failed.errMsg, "ssh: rejected");
  auto noSource =
      parseSSHLogOutput(">>SSHLOG_STATUS<<\nroot\n>>SSHLOG_SOURCES<<\n>>SSHLOG_TZ<<\n+0000\n", {}, "", now);
  // The script ran as root and ended normally but named no source, which has a message of its own.
  EXPECT_EQ(noSource.errMsg, "未读取到 SSH 登录日志，请确认 sshd 日志源");
  std::string partial =
      ">>SSHLOG_STATUS<<\nroot\n>>SSHLOG_SOURCES<<\njournalctl\nfile\n>>SSHLOG_TZ<<\n+0000\n>>SSHLOG_JOURNAL<"
      "<\n"
      "2026-12-16T12:59:38+0000 h sshd[1]: Failed password for root from 1.2.3.4 port 5 ssh2\n";
  // A run cut off by its deadline keeps the records that had arrived, and the message states how
  // many: one here.
  auto cut = parseSSHLogOutput(partial, Error("context deadline exceeded", "deadline"), "", now);
  EXPECT_EQ(cut.source, "journalctl+auth.log");
  EXPECT_EQ(cut.recs.size(), 1u);
  EXPECT_EQ(cut.errMsg, "采集超时，仅获取部分记录（1 条），建议缩小时间范围或稍后重试");
  // The same output read for an archive is labelled with the archive's name instead of the sources
  // listed in it.
  auto archive = parseSSHLogOutput(partial, {}, "auth.log.1", now);
  EXPECT_EQ(archive.source, "auth.log.1");
  EXPECT_EQ(archive.errMsg, "");
}

TEST(SSHLogCaptures, RealOutputsOfTheScript) {
  // rsyslog's RFC 3339 lines repeat the journal's: every event once, failures and successes as sshd wrote
  // them.
  auto e = parseSSHLogOutput(fixture("debian12-root.txt"), {}, "", SysClock::now());
  EXPECT_EQ(e.source, "journalctl+auth.log");
  EXPECT_EQ(e.errMsg, "");
  // Thirteen remain after the repeats are dropped. If lines of the two sources stopped matching,
  // this number would grow.
  ASSERT_EQ(e.recs.size(), 13u);
  EXPECT_EQ(e.recs[0].time, utc(2026, 12, 17, 4, 50, 2));
  EXPECT_EQ(e.recs[0].user, "root");
  EXPECT_TRUE(e.recs[0].success);
  EXPECT_EQ(e.recs[1].user, "opsuser");
  EXPECT_FALSE(e.recs[1].success);
  EXPECT_EQ(e.recs[2].user, "admin");  // "Failed password for invalid user admin"
  EXPECT_EQ(e.recs[3].user, "admin");  // "Invalid user admin"
  EXPECT_EQ(e.recs[3].ip, "10.231.0.1");

  // Classic syslog lines, in the server's zone, inside the window the script was given.
  auto classic =
      parseSSHLogOutput(fixture("debian12-classic-window.txt"), {}, "", at(utc(2026, 12, 17, 5, 0, 0)));
  // The window is 04:50:08 to 04:50:12 UTC on 2026-12-17, ten minutes before the "now" given
  // above, which supplies the year missing from these lines.
  auto page = pageSSHLoginLogs(classic, {1797483008, 1797483012}, {"", 1, 50});
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["failed_count"], 2);
  EXPECT_EQ(page["success_count"], 1);
}

// Nothing is expected of the results here: the test passes when the parser gets through every
// input without crashing.
TEST(SSHLogFuzz, CapturedOutputsAndTheirMutations) {
  for (const char* name : {"debian12-root.txt", "debian12-classic-window.txt"}) {
    std::string text = fixture(name);
    // fixture() returns an empty string for a missing file, and the loops below would then pass
    // without testing anything.
    ASSERT_FALSE(text.empty()) << name;
    auto e = parseSSHLogOutput(text, {}, "", SysClock::now());
    // Shows that the unchanged capture reaches the record parser, so the altered ones start from
    // input that matters.
    EXPECT_GT(e.recs.size(), 0u) << name;
    // Feeds prefixes in steps of 97 bytes, as if the output broke off there; the cuts fall in the
    // middle of markers, times and messages.
    for (size_t cut = 0; cut < text.size(); cut += 97)
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), cut);
    std::string flipped = text;
    for (size_t i = 0; i < flipped.size(); i += 13) {
      // XOR with a value other than zero changes the byte for certain. The changes add up, so each
      // round feeds the whole text with one more damaged byte than the round before.
      flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size());
    }
  }
}
