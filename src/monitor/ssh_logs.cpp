/*
 * Collects SSH login attempts from a server's journal and log files and pages them as JSON.
 * sshLoginLogScript builds one shell script with section markers in its output; parseSSHLogOutput
 * takes the time zone from it, then feeds the journal and file lines to an SSHRecordSet, which
 * matches messages, drops events the other source already had and returns records newest first.
 * pageSSHLoginLogs relies on that order. SSHLoginLogStore keeps entries under a mutex for ttl_, so
 * another page of the same query needs no new run. Times are Unix seconds until the JSON is
 * written.
 */
#include "monitor/ssh_logs.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "monitor/parsers.h"

namespace hostdeck::monitor {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

namespace {

// Alternatives for grep -Ei on the server, a coarse cut before matchLoginMessage decides. Each
// pattern there contains one of these phrases; a new pattern without one would never be given its
// lines.
constexpr std::string_view kGrepFilter =
    "Accepted|Failed|Invalid user|Login attempt|auth succeeded|auth failed|Bad password|nonexistent user";
// Go's zero time, which an absent bound is written as in cache keys.
constexpr UnixSeconds kZeroTime = -62135596800;

// A date and wall-clock time without a zone. Month and day count from 1, so the all-zero default
// does not pass validCivil.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01. Years are counted from March, which puts the leap day last and lets one
// formula give the day of the year. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 = 719468, and the last line brings that to 0.
int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  // Integer division rounds toward zero, so a negative year is first lowered by 399 to land in the
  // earlier era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool validCivil(const Civil& c) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.month < 1 || c.month > 12 || c.day < 1) return false;
  int days = kDays[c.month - 1] + (c.month == 2 && leap(c.year) ? 1 : 0);
  // The time needs only upper limits because num cannot produce a negative value. A second of 60
  // is refused.
  return c.day <= days && c.hour < 24 && c.minute < 60 && c.second < 60;
}

// The civil time in a zone as Unix seconds; the local zone goes through mktime.
UnixSeconds toUnix(const Civil& c, LogZone zone) {
  // The offset is in seconds east of UTC and is subtracted: 08:00:00 at +0800 on 1970-01-01 gives
  // 28800 - 28800 = 0.
  if (zone) {
    return daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - *zone;
  }
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 makes mktime decide whether daylight saving applies on that date; 0 would shift summer
  // times in zones that use it.
  tm.tm_isdst = -1;
  return static_cast<UnixSeconds>(std::mktime(&tm));
}

// Reads exactly `n` digits at `pos`.
bool num(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither pos nor out changes. Callers ask for 2 or 4 digits, so v cannot overflow.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Steps over `c` if it comes next. On a mismatch pos stays put, which lets zoneSuffix use this to
// test for an optional colon.
bool lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

// "YYYY-MM-DD" then `sep` then "HH:MM" and, when `seconds`, ":SS".
bool civilAt(std::string_view s, size_t& pos, char sep, bool seconds, Civil& c) {
  // A failure part of the way leaves pos and c partly filled, so a caller that goes on to try
  // another format must reset both.
  if (!(num(s, pos, 4, c.year) && lit(s, pos, '-') && num(s, pos, 2, c.month) && lit(s, pos, '-') &&
        num(s, pos, 2, c.day) && lit(s, pos, sep) && num(s, pos, 2, c.hour) && lit(s, pos, ':') &&
        num(s, pos, 2, c.minute)))
    return false;
  if (seconds && !(lit(s, pos, ':') && num(s, pos, 2, c.second))) return false;
  return validCivil(c);
}

// A zone suffix: "Z", "+hh:mm" or "+hhmm" (either sign), to the end of `s`.
std::optional<int> zoneSuffix(std::string_view s, size_t pos, bool colonOnly) {
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z') return pos + 1 == s.size() ? std::optional(0) : std::nullopt;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1, h = 0, m = 0;
  pos++;
  if (!num(s, pos, 2, h)) return std::nullopt;
  // The colon may be missing unless colonOnly is set. Both +05:30 and +0530 give 5 * 3600 + 30 *
  // 60 = 19800, and a minus sign gives -19800.
  bool colon = lit(s, pos, ':');
  if (colonOnly && !colon) return std::nullopt;
  if (!num(s, pos, 2, m) || pos != s.size() || h > 23 || m > 59) return std::nullopt;
  return sign * (h * 3600 + m * 60);
}

// An ISO time to the second with an optional fraction; the zone when it carries one. nullopt when the text
// is not such a time (a zone that does not parse counts as no time at all).
struct ISOTime {
  Civil civil;
  std::optional<int> zone;
};
std::optional<ISOTime> parseISO(std::string_view s) {
  ISOTime t;
  size_t pos = 0;
  if (!civilAt(s, pos, 'T', true, t.civil)) return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t digits = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    // A dot must be followed by at least one digit. The digits are only skipped, since records are
    // kept to the second.
    if (pos == digits) return std::nullopt;
  }
  if (pos == s.size()) return t;
  t.zone = zoneSuffix(s, pos, false);
  if (!t.zone) return std::nullopt;
  return t;
}

// Joins the fields from index `from` on with single spaces, so runs of blanks in a log line cannot
// stop the login patterns, which expect one space, from matching. Past the end it gives an empty
// string.
std::string joinFields(const std::vector<std::string_view>& f, size_t from) {
  std::string out;
  for (size_t i = from; i < f.size(); i++) {
    if (i > from) out += ' ';
    out += f[i];
  }
  return out;
}

// Returns 1 to 12 for an English abbreviation in exactly this spelling and 0 for anything else,
// which callers treat as not a month.
int monthIndex(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; i++)
    if (kMonths[i] == m) return i + 1;
  return 0;
}

// The year `now` has in the zone.
int yearIn(SysClock::time_point now, LogZone zone) {
  std::time_t t = SysClock::to_time_t(now);
  std::tm tm{};
  if (zone) {
    // Shifting by the offset before gmtime_r yields the zone's wall clock: 20:00 UTC on Dec 31 at
    // +0800 is already the next year.
    t += *zone;
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm.tm_year + 1900;
}

// "Dec 31 23:59:59" (day 1-31) in the zone, in the current year or the one before when it would lie more
// than a day ahead.
std::optional<UnixSeconds> parseFileLogTime(std::string_view month, std::string_view day,
                                            std::string_view time, LogZone zone, SysClock::time_point now) {
  Civil c;
  c.month = monthIndex(month);
  auto d = parseInt64(day);
  if (c.month == 0 || !d || *d < 1 || *d > 31) return std::nullopt;
  c.day = static_cast<int>(*d);
  size_t pos = 0;
  if (!(num(time, pos, 2, c.hour) && lit(time, pos, ':') && num(time, pos, 2, c.minute) &&
        lit(time, pos, ':') && num(time, pos, 2, c.second) && pos == time.size()))
    return std::nullopt;
  // The line has no year, so the current one is tried first. With now at Jan 1 2025, "Dec 31
  // 23:59:59" would be almost a year ahead and becomes 2024. The day of tolerance keeps a server
  // whose clock runs slightly fast from having its lines moved back a year.
  c.year = yearIn(now, zone);
  if (!validCivil(c)) return std::nullopt;
  UnixSeconds t = toUnix(c, zone);
  if (t > SysClock::to_time_t(now) + 24 * 3600) {
    c.year--;
    if (!validCivil(c)) return std::nullopt;  // Feb 29 of a year before a leap year
    t = toUnix(c, zone);
  }
  return t;
}

// Uses the local zone of this process, not the zone of the server the log came from.
std::string localText(UnixSeconds t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::optional<SSHLoginRecord> matchLoginMessage(std::string_view message) {
  struct Pattern {
    RE2 re;
    bool success;
  };
  // Static, so the expressions are compiled once, on the first call.
  static const Pattern kPatterns[] = {
      {RE2(R"(Accepted (?:password|publickey|keyboard-interactive|pam) for ([^ ]+) from ([0-9a-fA-F:.]+))"),
       true},
      {RE2(R"(Failed (?:password|publickey|keyboard-interactive|pam) for invalid user ([^ ]+) from ([0-9a-fA-F:.]+))"),
       false},
      {RE2(R"(Failed (?:password|publickey|keyboard-interactive|pam) for ([^ ]+) from ([0-9a-fA-F:.]+))"),
       false},
      {RE2(R"(Invalid user ([^ ]+) from ([0-9a-fA-F:.]+))"), false},
      {RE2(R"(Login attempt for (?:nonexistent|invalid) user '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"),
       false},
      {RE2(R"((?:Password|pubkey) auth succeeded for '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"), true},
      {RE2(R"((?:Password|pubkey) auth failed for '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"), false},
      {RE2(R"(Bad password attempt for '([^']+)' from ([0-9a-fA-F:.]+):[0-9]+)"), false},
  };
  for (const auto& p : kPatterns) {
    SSHLoginRecord r;
    if (RE2::PartialMatch(message, p.re, &r.user, &r.ip)) {
      r.success = p.success;
      return r;
    }
  }
  return std::nullopt;
}

// Adds the record if the message is a login result and returns whether it was added. Time,
// address, user and result identify an event, and sources_ holds a bit per source that reported
// it: 1 for the journal, 2 for files. Two equal failures in one second from the journal are both
// kept, as 1 & ~1 is 0; the same event from a file is then dropped, as 1 & ~2 is 1.
bool SSHRecordSet::append(UnixSeconds t, std::string_view message, Source from) {
  auto rec = matchLoginMessage(message);
  if (!rec) return false;
  rec->time = t;
  std::string id = std::to_string(t) + "|" + rec->ip + "|" + rec->user + "|" + (rec->success ? "1" : "0");
  int bit = from == Source::Journal ? 1 : 2;
  int& seen = sources_[id];
  if ((seen & ~bit) != 0) return false;  // the other source had it: one event, counted once
  seen |= bit;
  recs_.push_back(std::move(*rec));
  return true;
}

// Hands over the records newest first and forgets the events seen. The stable sort leaves records
// of the same second in the order they were appended.
std::vector<SSHLoginRecord> SSHRecordSet::take() {
  std::stable_sort(recs_.begin(), recs_.end(),
                   [](const SSHLoginRecord& a, const SSHLoginRecord& b) { return a.time > b.time; });
  sources_.clear();
  return std::move(recs_);
}

void parseJournalLine(std::string_view line, LogZone zone, SSHRecordSet& out) {
  auto f = splitFields(line);
  if (f.empty()) return;
  auto t = parseISO(f[0]);
  if (!t) return;
  // The line's own offset wins; the server's zone only fills in when the time has none.
  UnixSeconds when = toUnix(t->civil, t->zone ? LogZone(*t->zone) : zone);
  out.append(when, joinFields(f, 1), SSHRecordSet::Source::Journal);
}

// Tries three time formats in turn: one ISO field, a date and a time field, then the classic
// month, day and time. The message starts after the fields used, so joinFields begins at 1, 2 or
// 3. Lines starting with "### " are the file headings printed by show in the script.
void parseFileLine(std::string_view line, LogZone zone, SysClock::time_point now, SSHRecordSet& out) {
  line = trimSpace(line);
  if (line.empty() || line.starts_with("### ")) return;
  auto f = splitFields(line);
  if (f.size() < 3) return;
  if (auto t = parseISO(f[0])) {
    out.append(toUnix(t->civil, t->zone ? LogZone(*t->zone) : zone), joinFields(f, 1),
               SSHRecordSet::Source::File);
    return;
  }
  Civil c;
  size_t pos = 0;
  // civilAt reads one string, so the two fields are joined. The check on pos refuses a time field
  // with trailing text, such as a fraction.
  std::string both = std::string(f[0]) + " " + std::string(f[1]);
  if (civilAt(both, pos, ' ', true, c) && pos == both.size()) {
    out.append(toUnix(c, zone), joinFields(f, 2), SSHRecordSet::Source::File);
    return;
  }
  if (auto t = parseFileLogTime(f[0], f[1], f[2], zone, now))
    out.append(*t, joinFields(f, 3), SSHRecordSet::Source::File);
}

// Turns the output of `date +%z` into seconds east of UTC: -0330 becomes -(3 * 3600 + 30 * 60) =
// -12600. Anything unreadable gives nullopt, which makes toUnix and yearIn fall back to this
// process's local zone.
LogZone sshLogTimeLocation(std::string_view tz) {
  tz = trimSpace(tz);
  if (tz.empty() || (tz[0] != '+' && tz[0] != '-')) return std::nullopt;
  std::string d;
  for (char c : tz.substr(1))
    if (c != ':') d += c;
  size_t pos = 0;
  int h = 0, m = 0;
  if (d.size() != 4 || !num(d, pos, 2, h) || !num(d, pos, 2, m) || h > 23 || m >= 60) return std::nullopt;
  return (tz[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

// "auth.log" is the label for log files in general, since the script prints just "file" whichever
// one is readable. With both sources the result is "journalctl+auth.log".
std::string sshLogSource(std::string_view sources) {
  std::string out;
  if (sources.find("journalctl") != std::string_view::npos) out = "journalctl";
  if (sources.find("file") != std::string_view::npos) out += out.empty() ? "auth.log" : "+auth.log";
  return out;
}

// Accepts a bare file name of a known log plus a suffix, such as auth.log.1 or secure-20240101.
// Slashes are outside the pattern and ".." is refused, so the name stays within /var/log. A
// refused name gives an empty string, which sshLoginLogScript would read as a request for the live
// logs.
std::string SanitizeSSHLogArchive(std::string_view name) {
  static const RE2 kArchive(R"(^(secure|auth\.log|messages|syslog)[.-][A-Za-z0-9._-]+$)");
  std::string n(trimSpace(name));
  if (n.empty() || n.find("..") != std::string::npos || !RE2::FullMatch(n, kArchive)) return "";
  return n;
}

std::string sshLoginLogScript(const LogBounds& b, const std::string& archive) {
  const std::string filter = shellQuote(kGrepFilter);
  const bool both = b.from && b.to;
  // flt is defined in the script only when both bounds are given, so the pipe into it must depend
  // on the same condition.
  const std::string pipeFlt = both ? " | flt" : "";
  std::string s =
      "isroot=0; [ \"$(id -u)\" = 0 ] && isroot=1\n"
      "echo '>>SSHLOG_STATUS<<'\n"
      "if [ $isroot = 1 ]; then echo root; else echo non-root; fi\n"
      "echo '>>SSHLOG_SOURCES<<'\n"
      "if [ $isroot = 1 ]; then\n"
      "  command -v journalctl >/dev/null 2>&1 && echo journalctl\n"
      "  if [ -r /var/log/auth.log ] || [ -r /var/log/secure ]; then echo file\n"
      "  elif [ -r /var/log/messages ] || [ -r /var/log/syslog ]; then echo file; fi\n"
      "fi\n"
      "echo '>>SSHLOG_TZ<<'\n"
      "date +%z 2>/dev/null\n";
  if (both) {
    // Classic syslog lines carry no year: keep those whose month, day and minute lie in the window.
    auto key = [](UnixSeconds t) {
      // Minutes into a year of 31-day months, 44640 being 31 * 1440. Mar 5 14:07 gives 3 * 44640 +
      // 4 * 1440 + 14 * 60 + 7 = 140527. The awk code below must use the same formula or the
      // comparison means nothing.
      return "$(date -d @" + std::to_string(t) +
             " +'%m %d %H %M' | awk '{print ($1+0)*44640+($2-1)*1440+($3+0)*60+($4+0)}')";
    };
    // A window across New Year has fk above tk: Dec 31 23:00 is 580260 and Jan 1 01:00 is 44700,
    // so a line passes if it is past either end. Lines in another format pass unchanged, and so
    // does everything if date or awk cannot do the work. The exact bounds are applied later by
    // pageSSHLoginLogs.
    s += "flt() {\n"
         "  if command -v date >/dev/null 2>&1 && command -v awk >/dev/null 2>&1 && date -d @0 >/dev/null "
         "2>&1; "
         "then\n"
         "    fk=" +
         key(*b.from) +
         "\n"
         "    tk=" +
         key(*b.to) +
         "\n"
         "    awk -v fk=\"$fk\" -v tk=\"$tk\" 'BEGIN{n=split(\"Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov "
         "Dec\",m,\" \");"
         "for(i=1;i<=n;i++)mi[m[i]]=i}\n"
         "      /^### /{print;next}\n"
         "      NF<3{print;next}\n"
         "      !($1 in mi){print;next}\n"
         "      {d=$2+0; if(d<1||d>31){print;next}\n"
         "       if(split($3,t,\":\")<2){print;next}\n"
         "       k=mi[$1]*44640+(d-1)*1440+(t[1]+0)*60+(t[2]+0)\n"
         "       if(fk+0<=tk+0){if(k>=fk+0&&k<=tk+0)print}else{if(k>=fk+0||k<=tk+0)print}}'\n"
         "  else cat; fi\n"
         "}\n";
  }
  s += "echo '>>SSHLOG_JOURNAL<<'\n";
  if (archive.empty()) {
    std::string cmd =
        "journalctl --no-pager -o short-iso -u ssh -u sshd -u ssh.socket -u sshd.socket _COMM=sshd _COMM=ssh "
        "_COMM=sshd-session _COMM=dropbear";
    // The @ form is Unix seconds, so the bounds do not depend on the server's time zone.
    if (b.from) cmd += " --since '@" + std::to_string(*b.from) + "'";
    if (b.to) cmd += " --until '@" + std::to_string(*b.to) + "'";
    s += "if [ $isroot = 1 ] && command -v journalctl >/dev/null 2>&1; then\n  " + cmd +
         " 2>/dev/null | grep -Ei " + filter + "\nfi\n";
  }
  s += "echo '>>SSHLOG_FILES<<'\n"
       "show() {\n"
       "  if [ -f \"$1\" ] && [ -r \"$1\" ]; then\n"
       "    echo \"### $1\"\n"
       "    case \"$1\" in\n"
       "      *.gz) { zcat \"$1\" 2>/dev/null || gzip -dc \"$1\" 2>/dev/null; } | grep -Ei " +
       filter + pipeFlt +
       ";;\n"
       "      *) grep -Ei " +
       filter + " \"$1\"" + pipeFlt +
       ";;\n"
       "    esac\n"
       "  fi\n"
       "}\n"
       "if [ $isroot = 1 ]; then\n";
  if (!archive.empty()) {
    // An archive replaces the live sources: the journal is not queried and only this file is
    // shown.
    s += "  show " + shellQuote("/var/log/" + archive) + "\n";
  } else {
    s += "  if [ -r /var/log/auth.log ] || [ -r /var/log/secure ]; then\n"
         "    show /var/log/auth.log; show /var/log/secure\n"
         "  else\n"
         "    show /var/log/messages; show /var/log/syslog\n"
         "  fi\n";
  }
  // grep returns 1 when nothing matches; the fixed exit code keeps an empty log from looking like
  // a failed run.
  s += "fi\nexit 0\n";
  return s;
}

// Reads a time bound in one of two forms. With seconds it must carry a zone, "Z" or an offset with
// a colon; without seconds it must have none and is taken in this process's local zone. Empty or
// unreadable text gives nullopt, the same as no bound.
std::optional<UnixSeconds> parseLogTimeParam(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  Civil c;
  size_t pos = 0;
  if (civilAt(text, pos, 'T', true, c)) {
    if (pos < text.size() && text[pos] == '.') {
      size_t start = ++pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') pos++;
      if (pos == start) return std::nullopt;
    }
    if (auto z = zoneSuffix(text, pos, true)) return toUnix(c, *z);
    return std::nullopt;
  }
  for (char sep : {'T', ' '}) {
    pos = 0;
    // The earlier attempt may have moved pos and filled part of c.
    c = {};
    if (civilAt(text, pos, sep, false, c) && pos == text.size()) return toUnix(c, std::nullopt);
  }
  return std::nullopt;
}

SSHLogCacheEntry parseSSHLogOutput(std::string_view output, const Status& status, const std::string& archive,
                                   SysClock::time_point now) {
  SSHLogCacheEntry e;
  e.fetchedAt = std::chrono::steady_clock::now();
  // A failed run is an error only if it printed nothing. With some output the parsing goes on, and
  // the complete lines are kept as a partial result.
  if (!status && trimSpace(output).empty()) {
    e.errMsg = status.error().message();
    return e;
  }
  auto sections = splitSections(output);
  if (sections[">>SSHLOG_STATUS<<"] == "non-root") {
    e.errMsg = kNeedRoot;
    return e;
  }
  e.source = archive.empty() ? sshLogSource(sections[">>SSHLOG_SOURCES<<"]) : archive;
  // The zone must be known before any line is parsed, because file lines often carry none.
  LogZone zone = sshLogTimeLocation(sections[">>SSHLOG_TZ<<"]);
  SSHRecordSet set;
  // Journal lines go in first, so for an event found in both sources the journal's record is the
  // one kept.
  for (const auto& line : split(sections[">>SSHLOG_JOURNAL<<"], '\n')) parseJournalLine(line, zone, set);
  for (const auto& line : split(sections[">>SSHLOG_FILES<<"], '\n')) parseFileLine(line, zone, now, set);
  e.recs = set.take();
  if (!status) {
    e.errMsg =
        "采集超时，仅获取部分记录（" + std::to_string(e.recs.size()) + " 条），建议缩小时间范围或稍后重试";
  } else if (e.source.empty()) {
    e.errMsg = "未读取到 SSH 登录日志，请确认 sshd 日志源";
  }
  return e;
}

SSHLogCacheEntry collectSSHLoginRecords(const Context& ctx, ssh::CommandRunner& r, const LogBounds& b,
                                        const std::string& archive, SysClock::time_point now) {
  // Reading the live logs with no bound at all can take longest and gets 300 seconds; an archive
  // or a single bound is enough for the shorter limit.
  auto timeout = !archive.empty() || b.from || b.to ? 120s : 300s;
  std::string output;
  // Busy servers log far more than a command's usual output cap; the newest lines come last.
  Status st = r.RunStream(ctx, sshLoginLogScript(b, archive), timeout, [&](std::string_view chunk) {
    if (output.size() < kMaxLogOutput) output.append(chunk.substr(0, kMaxLogOutput - output.size()));
  });
  return parseSSHLogOutput(output, st, archive, now);
}

OrderedJson pageSSHLoginLogs(const SSHLogCacheEntry& e, const LogBounds& b, const LogPage& p) {
  // These point into e.recs, so the entry must stay unchanged until the page is built.
  std::vector<const SSHLoginRecord*> kept;
  for (const auto& r : e.recs)
    if ((!b.from || r.time >= *b.from) && (!b.to || r.time <= *b.to)) kept.push_back(&r);
  // Counts and the first and last times are taken before the status filter, so they describe the
  // whole time window, while total counts only what the filter leaves.
  int64_t successes = std::count_if(kept.begin(), kept.end(), [](auto* r) { return r->success; });
  int64_t failures = static_cast<int64_t>(kept.size()) - successes;
  std::optional<UnixSeconds> first, last;
  if (!kept.empty()) {
    // The records are sorted newest first, so the front is the latest.
    last = kept.front()->time;
    first = kept.back()->time;
  }
  if (p.status == "success" || p.status == "fail") {
    bool want = p.status == "success";
    std::erase_if(kept, [&](auto* r) { return r->success != want; });
  }
  int64_t page = std::max<int64_t>(1, p.page);
  int64_t size = p.pageSize < 1 ? 50 : std::min<int64_t>(500, p.pageSize);
  int64_t total = static_cast<int64_t>(kept.size());
  // Pages far past the end must not overflow the offset.
  int64_t start = page - 1 > total / size ? total : std::min(total, size * (page - 1));
  // With 120 records and size 50, page 3 covers 100 to 119. Page 4 has 3 > 120 / 50, so start is
  // 120 and the list is empty.
  int64_t end = std::min(total, start + size);
  OrderedJson logs = OrderedJson::array();
  for (int64_t i = start; i < end; i++) {
    const auto& r = *kept[i];
    logs.push_back(
        OrderedJson{{"ip", r.ip}, {"user", r.user}, {"success", r.success}, {"time", localText(r.time)}});
  }
  OrderedJson j{{"logs", std::move(logs)},    {"total", total},          {"page", page}, {"page_size", size},
                {"success_count", successes}, {"failed_count", failures}};
  if (first) j["first_time"] = localText(*first);
  if (last) j["last_time"] = localText(*last);
  if (!e.source.empty()) j["source"] = e.source;
  if (!e.errMsg.empty()) j["error"] = e.errMsg;
  return j;
}

OrderedJson SSHLogArchivesResult::toJSON() const {
  // An empty list is sent as null, not as [].
  OrderedJson j{{"archives", archives.empty() ? OrderedJson(nullptr) : OrderedJson(archives)}};
  if (!error.empty()) j["error"] = error;
  return j;
}

SSHLogArchivesResult CollectSSHLogArchives(const Context& ctx, ssh::CommandRunner& r) {
  static const std::string kScript =
      "echo '>>SSHLOG_STATUS<<'\n"
      "if [ \"$(id -u)\" = 0 ]; then echo root; else echo non-root; fi\n"
      "echo '>>SSHLOG_ARCHIVES<<'\n"
      "if [ \"$(id -u)\" = 0 ]; then\n"
      "  found=0\n"
      "  for f in /var/log/auth.log[.-]* /var/log/secure[.-]*; do\n"
      "    if [ -f \"$f\" ] && [ -r \"$f\" ]; then basename \"$f\"; found=1; fi\n"
      "  done\n"
      "  if [ $found = 0 ]; then\n"
      "    for f in /var/log/messages[.-]* /var/log/syslog[.-]*; do\n"
      "      if [ -f \"$f\" ] && [ -r \"$f\" ]; then basename \"$f\"; fi\n"
      "    done\n"
      "  fi\n"
      "fi\n"
      "exit 0\n";
  SSHLogArchivesResult out;
  auto res = r.RunCommand(ctx, kScript, 30s);
  if (!res.status && trimSpace(res.output).empty()) {
    out.error = res.status.error().message();
    return out;
  }
  auto sections = splitSections(res.output);
  if (sections[">>SSHLOG_STATUS<<"] == "non-root") {
    out.error = kNeedRoot;
    return out;
  }
  for (const auto& line : split(sections[">>SSHLOG_ARCHIVES<<"], '\n'))
    if (auto t = trimSpace(line); !t.empty()) out.archives.emplace_back(t);
  // Sorting through reverse iterators gives descending order by name as text, not by file date.
  std::sort(out.archives.rbegin(), out.archives.rend());
  return out;
}

std::string SSHLoginLogStore::key(const std::string& monitorKey, const LogBounds& b,
                                  const std::string& archive) {
  return monitorKey + "|" + std::to_string(b.from.value_or(kZeroTime)) + "|" +
         std::to_string(b.to.value_or(kZeroTime)) + "|" + archive;
}

// Returns a copy, so the caller can use it after the lock is released. An expired entry is removed
// on the way.
std::optional<SSHLogCacheEntry> SSHLoginLogStore::lookup(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() - it->second.fetchedAt > ttl_) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// Drops expired entries first, then the oldest one if the store is still full. Replacing an
// existing key does not add an entry, so it evicts nothing.
void SSHLoginLogStore::put(const std::string& key, SSHLogCacheEntry e) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.fetchedAt > ttl_; });
  if (entries_.size() >= maxKeys_ && !entries_.count(key)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.fetchedAt < b.second.fetchedAt;
    });
    if (oldest != entries_.end()) entries_.erase(oldest);
  }
  entries_[key] = std::move(e);
}

// `force` skips the lookup but still stores the new result. The mutex is held only inside lookup
// and put, so a slow collect does not block other keys. An entry with an error message is stored
// like any other.
SSHLogCacheEntry SSHLoginLogStore::get(const std::string& key, bool force, const Collect& collect) {
  if (!force) {
    if (auto hit = lookup(key)) return *hit;
  }
  auto e = collect();
  // Restarts the entry's age at the moment of storing, whatever time collect put there.
  e.fetchedAt = std::chrono::steady_clock::now();
  put(key, e);
  return e;
}

}  // namespace hostdeck::monitor
