#pragma once
// A cancellation context: cancelled explicitly, by its deadline, or when its parent is. Passed down to every
// call that may block so a caller can bound or abandon it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hostdeck {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context background();
  static Context withCancel(const Context& parent);
  static Context withTimeout(const Context& parent, Clock::duration timeout);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);

  void cancel() const;
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done; nothing before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (zero when passed); nullopt when there is no deadline.
  std::optional<Clock::duration> remaining() const;

  // Blocks until done or `timeout` has passed; returns done().
  bool waitFor(Clock::duration timeout) const;
  // Runs `fn` once when the context ends (at once when it already has). The returned id unregisters it;
  // once removeOnDone() returns, the callback is neither running nor will it run.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace hostdeck
