/*
 * Formats a time point cut to whole seconds: reentrant C library calls split it into calendar
 * fields, strftime writes them. The two local forms share localParts, which also supplies the UTC
 * offset.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace hostdeck {

namespace {

std::tm localParts(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string localTimeText(std::chrono::system_clock::time_point t, const char* format) {
  std::tm tm = localParts(t);
  char buf[64];
  // strftime gives 0 when the result does not fit in buf, so an overlong format yields an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::tm tm = localParts(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out = buf;
  if (off == 0) return out + "Z";
  char zone[16];
  // The offset is in seconds east of UTC: -12600 becomes '-', 3 and 30, so "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (std::labs(off) / 3600) % 100,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace hostdeck
