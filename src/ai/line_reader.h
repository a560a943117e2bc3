#pragma once
// Splits a byte stream into lines as the bytes arrive: lines end at a line feed, a carriage return before it
// is dropped, and the last line counts even without one. A line longer than the limit is an error, so one
// endless line cannot take the memory.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hostdeck::ai {

class lineReader {
 public:
  // Returning an error from the callback stops reading and is returned by feed() or finish().
  using OnLine = std::function<Result<void>(std::string_view line)>;

  explicit lineReader(size_t maxLine = 1 << 20) : maxLine_(maxLine) {}

  Result<void> feed(std::string_view bytes, const OnLine& onLine);
  // The end of the stream: hands over a last line without its line feed.
  Result<void> finish(const OnLine& onLine);

  static constexpr const char* kTooLong = "token too long";

 private:
  size_t maxLine_;
  std::string pending_;  // the line begun but not ended yet
};

}  // namespace hostdeck::ai
