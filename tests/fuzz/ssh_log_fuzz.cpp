// libFuzzer target for the login-log collection's parsing: the input is what the collection script printed.
// Build and run: scripts/fuzz ssh_log [seconds]. ssh_logs_test replays it over cuts and byte flips of the
// captured outputs in tests/fixtures/ssh_logs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "monitor/ssh_logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostdeck::monitor;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto e = parseSSHLogOutput(input, {}, "", std::chrono::system_clock::now());
  for (size_t i = 0; i < e.recs.size(); i++) {
    const auto& r = e.recs[i];
    if (r.user.empty() || r.ip.empty()) std::abort();
    if (r.ip.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) std::abort();
    if (i > 0 && e.recs[i - 1].time < r.time) std::abort();  // newest first
  }
  auto page = pageSSHLoginLogs(e, {}, {"", 1, 500});
  if (page["total"].get<int64_t>() != page["success_count"].get<int64_t>() + page["failed_count"].get<int64_t>())
    std::abort();
  if (page["total"].get<int64_t>() != static_cast<int64_t>(e.recs.size())) std::abort();
  (void)hostdeck::encodeJSON(page);
  return 0;
}
