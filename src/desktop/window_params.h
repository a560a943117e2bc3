#pragma once
// What the desktop window looks like and how big it is, as pure functions with no toolkit behind them.
#include <optional>
#include <string_view>

namespace hostdeck::desktop {

inline constexpr const char* kWindowTitle = "Tavorin-QELMAR-AI运维助手";
inline constexpr const char* kCloseTitle = "确认退出";
inline constexpr const char* kCloseText =
    "确定要退出 QELMAR 吗？\n\n退出后所有终端、SFTP、监控等连接将关闭。";
inline constexpr const char* kFirstPage = "/workspace";

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct WindowSizes {
  Size initial;
  Size minimum;
  bool operator==(const WindowSizes&) const = default;
};

// 1280×800 and at least 800×600, both times the display scale and truncated to whole pixels, each dimension
// capped by the work area when one is known. A work area with a side that is not positive counts as unknown.
WindowSizes windowSizes(double scale, std::optional<Size> workArea);

// The image bytes of the first entry of an ICO file: the entry's size is the little-endian 32-bit word at
// offset 14 and its data offset the one at offset 18. Nothing when the file is 21 bytes or shorter, the size
// is zero, or the data does not lie inside the file.
std::optional<std::string_view> icoFirstImage(std::string_view ico);

}  // namespace hostdeck::desktop
