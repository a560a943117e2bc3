#pragma once
// The login user's crontab as numbered lines: reading it with its numbering intact, and the commands that
// append, replace and delete one line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hostdeck::admin {

inline constexpr size_t kMaxCronLine = 1024;

// The refusal for a line offered for adding or editing, or nullopt when it is acceptable.
std::optional<std::string> validateCronLine(std::string_view line);

inline constexpr const char* kReadCrontabCommand = "crontab -l";

// What `crontab -l` left: the lines of the stored crontab (line k at index k-1, blank lines included), none
// at all (nullopt) when the user has no crontab, or the read error's text.
struct CrontabRead {
  std::optional<std::vector<std::string>> lines;
  std::optional<std::string> error;
};
// `output` is the command's untrimmed output, `status` how it ended.
CrontabRead parseCrontabRead(std::string_view output, const Status& status);

std::string addCronLineCommand(std::string_view line);
// The text as the body of an awk string literal: backslashes doubled, double quotes escaped.
std::string awkString(std::string_view text);
// The line must hold no single quote (it sits inside the single-quoted awk program).
std::string editCronLineCommand(int64_t n, std::string_view line);
std::string deleteCronLineCommand(int64_t n);

}  // namespace hostdeck::admin
