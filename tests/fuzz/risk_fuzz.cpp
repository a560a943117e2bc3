// libFuzzer target for the command risk rules: the input is a command line as the model might propose it.
// Build and run: scripts/fuzz risk [seconds]. risk_test replays the corpus in tests/fuzz/corpus/risk and
// every line of its tables, whole and cut short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/approval.h"
#include "agent/risk.h"
#include "base/strings.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void checkSplit(const hostdeck::agent::SplitCommands& split) {
  // A line that cannot be read gives no commands, and a command always has a word.
  if (!split.ok) check(split.commands.empty());
  for (const auto& c : split.commands) {
    check(!c.empty());
    for (const auto& w : c) check(hostdeck::isValidUTF8(w));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostdeck::agent;
  std::string_view line(reinterpret_cast<const char*>(data), size);

  auto strict = splitCommandsMode(line, false);
  auto lenient = splitCommandsMode(line, true);
  checkSplit(strict);
  checkSplit(lenient);
  // Whatever strict mode reads, it reads with no substitution, grouping or open quote left over, and on
  // such text the two modes agree word for word.
  if (strict.ok) check(lenient.ok && lenient.commands == strict.commands);

  int level = Classify(line);
  check(level == kRiskOrdinary || level == kRiskDangerous);
  if (!strict.ok) check(level == kRiskDangerous);
  bool anyDangerous = false;
  for (const auto& c : strict.commands) anyDangerous = anyDangerous || classifyWords(c) == kRiskDangerous;
  if (strict.ok) check(level == (anyDangerous ? kRiskDangerous : kRiskOrdinary));

  bool deletes = deletionCommand(line);
  bool anyDeletes = false;
  for (const auto& c : lenient.commands) {
    bool d = deletionWords(c);
    anyDeletes = anyDeletes || d;
    // eval judges its arguments as one line; deletionWords reuses the rest of the command when that line
    // reads back unchanged, which must give the same answer.
    if (c[0] == "eval") {
      std::string joined;
      for (size_t i = 1; i < c.size(); ++i) joined += (i > 1 ? " " : "") + c[i];
      check(d == deletionCommand(joined));
    }
  }
  check(deletes == anyDeletes);

  // Which lines wait: whatever waits in "auto" waits in "request"; a line that only reads has been read
  // strictly and writes no file; deletion always waits.
  bool inAuto = needsApproval("auto", line), inRequest = needsApproval("request", line);
  if (inAuto) check(inRequest);
  if (readsOnly(line)) {
    check(strict.ok);
    for (const auto& w : strict.writes) check(w.target.rfind("/dev/", 0) == 0);
  }
  if (deletes) check(inAuto);
  return 0;
}
