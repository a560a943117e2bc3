// libFuzzer target for the sampler's output parsing: the input is what a server's sampling script printed.
// Build and run: scripts/fuzz monitor [seconds]. monitor_test replays it over cuts and byte flips of the
// captured outputs in tests/fixtures/monitor.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "monitor/sampler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostdeck::monitor;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Sampler sampler;
  auto now = Sampler::Clock::now();
  for (int i = 0; i < 2; ++i) {
    auto s = sampler.apply(parseBatch(input, {"sshd", "docker"}), now + std::chrono::seconds(i));
    // Whatever arrives, the figures stay in their ranges and the snapshot encodes.
    if (!(s.cpuPercent >= 0 && s.cpuPercent <= 100)) std::abort();
    for (const auto& n : s.nets) {
      if (!(n.rxBps >= 0 && n.txBps >= 0) || n.iface.starts_with("lo")) std::abort();
    }
    for (const auto& d : s.diskIO) {
      if (!(d.rbps >= 0 && d.wbps >= 0)) std::abort();
    }
    int mains = 0;
    for (const auto& n : s.nets) mains += n.main ? 1 : 0;
    if (mains != (s.nets.empty() ? 0 : 1)) std::abort();
    (void)hostdeck::encodeJSON(s.toJSON());
  }
  return 0;
}
