#include "admin/crontab.h"

#include "base/strings.h"

namespace hostdeck::admin {

std::optional<std::string> validateCronLine(std::string_view line) {
  if (trimSpace(line).empty()) return "任务内容不能为空";
  if (line.size() > kMaxCronLine) return "任务内容过长（上限 " + std::to_string(kMaxCronLine) + " 字符）";
  if (line.find_first_of("\r\n") != std::string_view::npos) return "任务内容不能包含换行";
  return std::nullopt;
}

CrontabRead parseCrontabRead(std::string_view output, const Status& status) {
  if (!status) {
    if (output.find("no crontab") != std::string_view::npos) return {};
    std::string why(trimSpace(output));
    return {std::nullopt, why.empty() ? status.error().message() : why};
  }
  std::vector<std::string> lines = split(output, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return {std::move(lines), std::nullopt};
}

namespace {

// Reads the crontab into $c before anything is written, and ends the command when that fails for any
// other reason than "no crontab": a pipe from a failed `crontab -l` into `crontab -` would install what
// little it got (nothing), replacing every job.
constexpr const char* kReadFirst =
    "c=$(crontab -l 2>/dev/null) || { crontab -l 2>&1 | grep -q 'no crontab' && c= ; } || "
    "{ echo 'crontab: 读取失败，未作修改' >&2; exit 1; }; ";

}  // namespace

std::string addCronLineCommand(std::string_view line) {
  return std::string(kReadFirst) + "{ [ -z \"$c\" ] || printf '%s\\n' \"$c\"; printf '%s\\n' " +
         shellQuote(line) + "; } | crontab -";
}

std::string awkString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string editCronLineCommand(int64_t n, std::string_view line) {
  std::string num = std::to_string(n);
  return std::string(kReadFirst) + "printf '%s\\n' \"$c\" | awk 'NR==" + num + "{print \"" + awkString(line) +
         "\"} NR!=" + num + "{print}' | crontab -";
}

std::string deleteCronLineCommand(int64_t n) {
  return std::string(kReadFirst) + "printf '%s\\n' \"$c\" | sed '" + std::to_string(n) + "d' | crontab -";
}

}  // namespace hostdeck::admin
