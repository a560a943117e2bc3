#pragma once
// The pieces of running one remote command that the client, the pool and their tests share.
#include <mutex>
#include <string>
#include <string_view>

namespace hostdeck::ssh {

// commandOutput: keeps the first 128 KiB a command prints and drops the rest, while always taking
// everything so the remote side never blocks on the cap.
class CommandOutput {
 public:
  static constexpr size_t kCapacity = 131072;

  void write(std::string_view data);
  // Invalid UTF-8 runs as "?", trimmed, plus the truncation notice when cut.
  std::string text() const;
  bool truncated() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  bool truncated_ = false;
};

inline constexpr const char* kTruncatedNotice = "\n[输出已截断：仅保留前 128 KiB，请缩小查询范围]";

}  // namespace hostdeck::ssh
