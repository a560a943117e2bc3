// libFuzzer target for the SFTP packet framer and reply parser: the input is a byte stream as a server
// would send it. Build and run: scripts/fuzz sftp [seconds]. sftp_protocol_test replays it over every cut
// and byte flip of packets captured from OpenSSH's sftp-server in each test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/sftp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostdeck::ssh::sftp;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Framer framer;
  // Fed in two uneven pieces, so packets also complete across feeds.
  framer.feed(input.substr(0, size / 3));
  framer.feed(input.substr(size / 3));
  size_t consumed = 0;
  for (;;) {
    auto body = framer.next();
    if (!body || !body->has_value()) break;
    const std::string& b = **body;
    consumed += 4 + b.size();
    auto reply = parseReply(b);
    if (!reply) continue;
    // Nothing decoded can be larger than the packet it came from.
    size_t held = reply->message.size() + reply->data.size();
    for (const auto& n : reply->names) held += n.filename.size() + n.longname.size();
    if (held > b.size()) std::abort();
  }
  if (consumed + framer.buffered() != size) std::abort();
  return 0;
}
