// Dials host:port once with a time-out and prints how long it took and how it ended: "<ms> ok" or
// "<ms> <error>". Run by tests inside network namespaces they set up (a dead resolver, for one).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ssh/tunnel.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dial_probe HOST:PORT TIMEOUT_MS\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto s = hostdeck::ssh::TcpStream::dial(hostdeck::Context::background(), argv[1],
                                          std::chrono::milliseconds(std::atoi(argv[2])));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%lld %s\n", static_cast<long long>(ms.count()), s ? "ok" : s.error().message().c_str());
  return 0;
}
