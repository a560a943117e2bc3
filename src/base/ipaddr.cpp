/*
 * Lets inet_pton judge the whole text, so anything it does not accept as a full address fails.
 */
#include "base/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace hostdeck {

namespace {

bool parse4(const std::string& s) {
  unsigned char buf[4];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool parse6(const std::string& s, unsigned char (&buf)[16]) {
  return ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

bool isPlainIP(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  std::string t(s);
  unsigned char buf[16];
  return parse4(t) || parse6(t, buf);
}

bool isIPv4Address(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  std::string t(s);
  if (parse4(t)) return true;
  unsigned char buf[16];
  if (!parse6(t, buf)) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, mapped, sizeof mapped) == 0;
}

}  // namespace hostdeck
