// Fuzzes what reads a provider's stream: the line reader fed in pieces of any size, and the think-section
// filter over any content pieces. Both must agree with a one-piece reading and never grow past their input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "ai/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostdeck;
  using namespace hostdeck::ai;
  if (size < 2) return 0;
  // The first byte chooses the piece size; the rest is the stream.
  const size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kLimit = 256;

  auto read = [&](size_t step, std::vector<std::string>& lines) {
    lineReader r(kLimit);
    auto on = [&](std::string_view l) -> Result<void> {
      if (l.size() > kLimit || l.find('\n') != std::string_view::npos) std::abort();
      lines.emplace_back(l);
      return {};
    };
    for (size_t at = 0; at < input.size(); at += step) {
      if (!r.feed(input.substr(at, step), on)) return false;
    }
    return static_cast<bool>(r.finish(on));
  };
  std::vector<std::string> whole, pieces;
  bool okWhole = read(input.size(), whole), okPieces = read(piece, pieces);
  // Cutting the stream differently changes nothing, except how far an over-long line gets before it fails.
  if (okWhole != okPieces) std::abort();
  if (okWhole && whole != pieces) std::abort();

  thinkFilter f;
  size_t emitted = 0;
  StreamCallback count = [&](const StreamEvent& e) {
    if (e.Text.empty() || (e.Kind != "content" && e.Kind != "reasoning")) std::abort();
    emitted += e.Text.size();
  };
  for (size_t at = 0; at < input.size(); at += piece) f.feedContent(input.substr(at, piece), count);
  f.finish(count);
  if (emitted > input.size() || f.visible().size() > input.size()) std::abort();
  (void)plainText(input);
  return 0;
}
