/*
 * Works out the window's starting and minimum sizes from the display scale and work area, and cuts
 * the first image out of icon bytes; no state is kept between calls.
 */
#include "desktop/window_params.h"

#include <algorithm>
#include <cstdint>

namespace hostdeck::desktop {

namespace {

int scaled(int base, double scale, std::optional<int> cap) {
  // The cast drops the fraction; 1280 at scale 1.25 gives 1600, which a cap of 1366 cuts to 1366.
  int v = static_cast<int>(base * scale);
  return cap ? std::min(v, *cap) : v;
}

uint32_t le32(std::string_view s, size_t at) {
  // Going through unsigned char stops bytes above 127 from sign-extending into the higher bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

}  // namespace

WindowSizes windowSizes(double scale, std::optional<Size> workArea) {
  if (workArea && (workArea->width <= 0 || workArea->height <= 0)) workArea.reset();
  std::optional<int> capW = workArea ? std::optional<int>(workArea->width) : std::nullopt;
  std::optional<int> capH = workArea ? std::optional<int>(workArea->height) : std::nullopt;
  return {{scaled(1280, scale, capW), scaled(800, scale, capH)},
          {scaled(800, scale, capW), scaled(600, scale, capH)}};
}

std::optional<std::string_view> icoFirstImage(std::string_view ico) {
  // The offset word ends at index 21, so 22 bytes are the least that can be read.
  if (ico.size() <= 21) return std::nullopt;
  uint64_t size = le32(ico, 14);
  uint64_t offset = le32(ico, 18);
  // 64-bit sums, so a huge offset cannot wrap around into range.
  if (size == 0 || size + offset > ico.size()) return std::nullopt;
  return ico.substr(offset, size);
}

}  // namespace hostdeck::desktop
