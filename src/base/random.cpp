/*
 * Fills a string from getrandom, optionally as hex, and returns an error rather than a partly
 * filled buffer.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace hostdeck {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // One call may deliver fewer bytes than asked, so each pass continues after those already
  // received.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  auto b = randomBytes(n);
  if (!b) return b.error();
  return hexEncode(*b);
}

}  // namespace hostdeck
