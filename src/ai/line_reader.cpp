/*
 * Pieces of a stream go through feed(), which cuts them at line feeds and keeps an unfinished tail
 * in pending_ for the next call; finish() has to follow the last piece to hand that tail over.
 */
#include "ai/line_reader.h"

namespace hostdeck::ai {

namespace {

Result<void> deliver(std::string_view line, const lineReader::OnLine& onLine) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return onLine(line);
}

}  // namespace

Result<void> lineReader::feed(std::string_view bytes, const OnLine& onLine) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // The check comes before the append, so pending_ stays within maxLine_.
      if (pending_.size() + bytes.size() > maxLine_) return Error(kTooLong);
      pending_.append(bytes);
      return {};
    }
    if (pending_.size() + nl > maxLine_) return Error(kTooLong);
    Result<void> r;
    if (pending_.empty()) {
      // The common case: the whole line is in this piece, so it is handed over without a copy.
      r = deliver(bytes.substr(0, nl), onLine);
    } else {
      pending_.append(bytes.substr(0, nl));
      r = deliver(pending_, onLine);
      pending_.clear();
    }
    if (!r) return r;
    bytes.remove_prefix(nl + 1);
  }
  return {};
}

Result<void> lineReader::finish(const OnLine& onLine) {
  if (pending_.empty()) return {};
  // Moving the tail out first leaves the reader empty even when the callback fails.
  std::string last = std::move(pending_);
  pending_.clear();
  return deliver(last, onLine);
}

}  // namespace hostdeck::ai
