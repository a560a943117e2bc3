/*
 * Implements contexts that finish once, with a reason, then wake their waiters and run their
 * callbacks. A child registers a hook on its parent through onDone(), so finishing travels down
 * the tree but not up. Deadlines wait in one sorted queue, whose thread finishes each context that
 * is due. Children hold their parent strongly, while hooks and the queue refer to a child weakly
 * and do not keep it alive.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace hostdeck {

// Shared by all copies of a Context. Where both locks are needed, callbackMu is taken before mu;
// it is recursive so that a callback may cancel or call removeOnDone() on its own context.
struct Context::State {
  // Held while callbacks run, so removeOnDone() can promise that a removed callback is not running either.
  std::recursive_mutex callbackMu;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reason;
  std::optional<Clock::time_point> deadline;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextId = 1;
  std::shared_ptr<State> parent;
  // Zero means no hook, which works because ids start at 1.
  uint64_t parentHook = 0;

  void finish(const char* why) {
    std::lock_guard running(callbackMu);
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      // The first reason wins; later calls change nothing.
      if (reason) return;
      reason = why;
      // Taken out so they run with mu released, letting a callback call done() or err() without
      // deadlock.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  ~State() {
    // Drop the hook this context left on its parent, so a long-lived parent does not collect dead hooks.
    if (parent && parentHook != 0) {
      // The hook also holds a shared_ptr to the parent, so erasing it breaks that cycle.
      std::lock_guard lk(parent->mu);
      std::erase_if(parent->callbacks, [this](const auto& p) { return p.first == parentHook; });
    }
  }
};

namespace {

// One thread expires every deadline context of the process, instead of a thread per context.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may expire during exit
    return *t;
  }

  void add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      queue_.emplace(at, std::move(s));
    }
    // The new entry may be due sooner than the one the thread is sleeping on.
    cv_.notify_one();
  }

 private:
  // Looks at the queue afresh after each wake-up, so spurious wake-ups and newly added earlier
  // deadlines need no special handling.
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      // Released because a callback may create another deadline context, and add() needs this
      // lock.
      lk.unlock();
      if (auto s = weak.lock()) s->finish(Context::kDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
};

}  // namespace

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  {
    std::lock_guard lk(parent.s_->mu);
    // Copied so that deadline() and remaining() report it; the expiry itself arrives through the
    // parent's hook.
    s->deadline = parent.s_->deadline;
  }
  std::weak_ptr<State> weak = s;
  // If the parent has already finished, the hook runs at once and the child is returned finished.
  s->parentHook = parent.onDone([weak, p = parent.s_] {
    if (auto child = weak.lock()) {
      std::string why;
      {
        std::lock_guard lk(p->mu);
        why = p->reason.value_or(kCanceled);
      }
      child->finish(why == kDeadlineExceeded ? kDeadlineExceeded : kCanceled);
    }
  });
  return Context(s);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  auto& s = c.s_;
  {
    std::lock_guard lk(s->mu);
    if (s->deadline && *s->deadline <= deadline) return c;  // the parent's earlier deadline already governs
    s->deadline = deadline;
  }
  // Finishing here lets the caller see an expired context at once, without waiting for the timer
  // thread.
  if (deadline <= Clock::now()) {
    s->finish(kDeadlineExceeded);
    return c;
  }
  DeadlineTimer::instance().add(deadline, s);
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const {
  s_->finish(kCanceled);
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->reason.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->reason) return std::nullopt;
  return Error(*s_->reason, *s_->reason == kDeadlineExceeded ? "deadline" : "canceled");
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->reason.has_value(); });
}

// Returns an id for removeOnDone(), or 0 when the context had already finished and fn ran on the
// calling thread.
uint64_t Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->reason) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t id) const {
  // Waits for callbacks running on another thread, so the caller must not hold a lock that one of
  // them needs.
  std::lock_guard running(s_->callbackMu);
  std::lock_guard lk(s_->mu);
  std::erase_if(s_->callbacks, [id](const auto& p) { return p.first == id; });
}

}  // namespace hostdeck
