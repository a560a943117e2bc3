#pragma once
// The functions the page can call in the desktop window: "openExternal", "nativeSftpDownloadAvailable",
// "saveSftpDownload" and "nativeCopyText". Each checks its input here and leaves the person-facing part to
// the Shell, so the rules hold the same whatever stands behind the Shell.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/shell.h"

namespace hostdeck::desktop {

inline constexpr std::array<const char*, 4> kPageFunctionNames = {
    "openExternal", "nativeSftpDownloadAvailable", "saveSftpDownload", "nativeCopyText"};

// Largest file the native save takes after decoding; the page falls back to a browser download above it.
inline constexpr uint64_t kMaxSaveBytes = 300ull * 1024 * 1024;

// True for an absolute URL whose scheme is http or https in any letter case, with no control character in it.
bool isWebURL(std::string_view url);

// The last path element of a name the page proposes (backslashes count as slashes), trimmed. Fails with
// "文件名不合法: %q" (the name as received) when that is empty, "." or "..", or holds a NUL, CR, LF, '"' or
// one of < > : | ? *.
Result<std::string> cleanDownloadName(std::string_view name);

class PageFunctions {
 public:
  // `maxSaveBytes` is for tests of the limit without 300 MiB of data; the message always names 300 MB.
  explicit PageFunctions(Shell& shell, uint64_t maxSaveBytes = kMaxSaveBytes)
      : shell_(shell), maxSaveBytes_(maxSaveBytes) {}

  Status openExternal(const std::string& url);
  bool nativeSftpDownloadAvailable() const { return true; }
  Status saveSftpDownload(const std::string& name, std::string_view base64Content);
  Status nativeCopyText(const std::string& text);

  // Calls the function called `name` with the page's text arguments. The value is what the page's promise
  // resolves with: nothing (undefined) or a boolean.
  Result<std::optional<bool>> call(std::string_view name, const std::vector<std::string>& args);

 private:
  Shell& shell_;
  uint64_t maxSaveBytes_;
};

}  // namespace hostdeck::desktop
