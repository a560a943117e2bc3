// libFuzzer target for the multipart reader. The input's first line is the boundary, the rest the body.
// Build and run: scripts/fuzz [seconds]. The corpus in tests/fuzz/corpus/multipart is replayed by
// multipart_test in every test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostdeck;
  std::string input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  if (nl == std::string::npos || nl == 0 || nl > 70) return 0;
  std::string boundary = input.substr(0, nl);
  std::string body = input.substr(nl + 1);

  http::Fields fields;
  http::Request req(nullptr, "POST", "/upload", 11, &fields, "");
  req.setBodyForTest(body);
  http::MultipartReader reader(req, boundary, 1 << 20);
  size_t total = 0;
  for (int parts = 0; parts < 1000; ++parts) {
    auto part = reader.next();
    if (!part || !part->has_value()) break;
    char buf[257];
    for (;;) {
      auto n = reader.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  // The parts can never hold more bytes than the body did.
  if (total > body.size()) std::abort();
  return 0;
}
