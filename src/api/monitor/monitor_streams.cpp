#include "api/monitor/monitor_streams.h"

#include <algorithm>
#include <atomic>

#include "base/json.h"
#include "base/strings.h"
#include "monitor/pacing.h"
#include "monitor/processes.h"

namespace hostdeck::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr auto kSampleTimeout = std::chrono::seconds(10);
constexpr auto kProcessTimeout = std::chrono::seconds(20);
constexpr size_t kProcessLimit = 500;
// A viewer whose interval is a little longer than the feed's still gets every sample that is nearly due, so
// its pace does not jump to twice its interval.
constexpr auto kDueSlack = std::chrono::milliseconds(900);

}  // namespace

// One target's feed: a thread that probes, then samples and collects processes on two self-pacing timers.
class monitorFeed {
 public:
  monitorFeed(std::unique_ptr<ssh::CommandRunner> runner, std::vector<std::string> services,
              monitor::HistoryStore* history, std::string key)
      : runner_(std::move(runner)),
        services_(std::move(services)),
        history_(history),
        key_(std::move(key)),
        ctx_(Context::withCancel(Context::background())),
        thread_([this] { run(); }) {}

  ~monitorFeed() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  // False once the feed no longer takes viewers (stopping, or its probe failed).
  bool add(uint64_t id, std::shared_ptr<monitorViewer> v, monitorViewerOptions opts) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    Viewer& slot = viewers_[id];
    slot.viewer = std::move(v);
    slot.opts = opts;
    auto now = Clock::now();
    // Whatever the feed already has goes out at once; the viewer's own pace starts from here.
    if (lastSnapshot_) {
      slot.viewer->deliver(*lastSnapshot_);
      slot.lastSnapshot = now;
    }
    if (lastProcesses_) {
      slot.viewer->deliver(*lastProcesses_);
      slot.lastProcesses = now;
    }
    // A viewer that wants more often than the feed samples now pulls the next sample forward.
    if (sampledOnce_)
      nextSnapshot_ = std::min(nextSnapshot_, lastSnapshotAt_ + delayFor(snapshotTook_, true));
    if (listedOnce_)
      nextProcesses_ = std::min(nextProcesses_, lastProcessesAt_ + delayFor(processesTook_, false));
    cv_.notify_all();
    return true;
  }

  // The number of viewers left.
  size_t remove(uint64_t id) {
    std::lock_guard lk(mu_);
    viewers_.erase(id);
    return viewers_.size();
  }

  // Ends every viewer and the feed.
  void endAll() {
    std::map<uint64_t, Viewer> ending;
    {
      std::lock_guard lk(mu_);
      ending.swap(viewers_);
      stopping_ = true;
    }
    ctx_.cancel();
    cv_.notify_all();
    for (auto& [id, v] : ending) v.viewer->end();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    ctx_.cancel();
    cv_.notify_all();
  }

  bool finished() const { return finished_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Viewer {
    std::shared_ptr<monitorViewer> viewer;
    monitorViewerOptions opts;
    std::optional<Clock::time_point> lastSnapshot, lastProcesses;
  };

  // The delay after a collection that took `took`, for the most eager viewer. Caller holds mu_.
  milliseconds delayFor(Clock::duration took, bool snapshots) const {
    std::chrono::seconds want(60);
    for (const auto& [id, v] : viewers_)
      want = std::min(want, snapshots ? v.opts.interval : v.opts.pinterval);
    return monitor::nextDelay(want, duration_cast<milliseconds>(took));
  }

  void run() {
    auto probe = runner_->RunCommand(Context::withTimeout(ctx_, kProbeTimeout), "hostname", kProbeTimeout);
    if (!probe.status) {
      fail(encodeJSON(Json{{"error", "无法连接服务器: " + probe.status.error().message()}}));
      return;
    }
    hostname_ = std::string(trimSpace(probe.output));
    {
      std::lock_guard lk(mu_);
      nextSnapshot_ = nextProcesses_ = Clock::now();
    }
    std::unique_lock lk(mu_);
    while (!stopping_) {
      auto due = std::min(nextSnapshot_, nextProcesses_);
      if (Clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      bool snapshots = nextSnapshot_ <= nextProcesses_;
      lk.unlock();
      auto started = Clock::now();
      std::string text = snapshots ? sample() : processes();
      auto took = Clock::now() - started;
      lk.lock();
      if (stopping_) break;
      auto now = Clock::now();
      if (snapshots) {
        lastSnapshot_ = text;
        lastSnapshotAt_ = now;
        snapshotTook_ = took;
        sampledOnce_ = true;
        nextSnapshot_ = now + delayFor(took, true);
      } else {
        lastProcesses_ = text;
        lastProcessesAt_ = now;
        processesTook_ = took;
        listedOnce_ = true;
        nextProcesses_ = now + delayFor(took, false);
      }
      deliverDue(text, snapshots, now);
    }
    lk.unlock();
    finished_ = true;
  }

  std::string sample() {
    auto snap = sampler_.Collect(Context::withTimeout(ctx_, kSampleTimeout), *runner_, services_);
    snap.hostname = hostname_;
    // Kept by the same rule as the polled samples: a failed one counts (the chart shows the gap), one cut
    // short because the feed stopped does not.
    if (history_ != nullptr && snap.cpuReady && !ctx_.done()) history_->Append(key_, monitor::sampleFromSnapshot(snap));
    return encodeJSON(snap.toJSON());
  }

  std::string processes() {
    auto list =
        monitor::collectProcessList(Context::withTimeout(ctx_, kProcessTimeout), kProcessLimit, *runner_);
    OrderedJson msg;
    msg["type"] = "processes";
    if (!list) {
      msg["error"] = list.error().message();
    } else {
      msg["processes"] = toJSONList(*list);
    }
    return encodeJSON(msg);
  }

  // Hands `text` to every viewer whose own interval has come round; drops viewers that stopped taking
  // messages. Caller holds mu_ (delivery only queues, it never blocks or calls back).
  void deliverDue(const std::string& text, bool snapshots, Clock::time_point now) {
    for (auto it = viewers_.begin(); it != viewers_.end();) {
      Viewer& v = it->second;
      auto& last = snapshots ? v.lastSnapshot : v.lastProcesses;
      auto interval = snapshots ? v.opts.interval : v.opts.pinterval;
      if (last && now - *last + kDueSlack < interval) {
        ++it;
        continue;
      }
      last = now;
      if (!v.viewer->deliver(text)) {
        it = viewers_.erase(it);
        continue;
      }
      ++it;
    }
  }

  // The probe failed: every viewer gets the one error message and is ended; the feed takes no more.
  void fail(const std::string& text) {
    std::map<uint64_t, Viewer> ending;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      ending.swap(viewers_);
    }
    for (auto& [id, v] : ending) {
      v.viewer->deliver(text);
      v.viewer->end();
    }
    finished_ = true;
  }

  // Only the feed's thread touches these.
  std::unique_ptr<ssh::CommandRunner> runner_;
  std::vector<std::string> services_;
  monitor::HistoryStore* const history_;
  const std::string key_;
  monitor::Sampler sampler_;
  std::string hostname_;
  Context ctx_;  // cancelled when the feed stops, so a sample in flight ends with it

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<uint64_t, Viewer> viewers_;
  std::optional<std::string> lastSnapshot_, lastProcesses_;
  bool sampledOnce_ = false, listedOnce_ = false;
  Clock::time_point lastSnapshotAt_{}, lastProcessesAt_{};
  Clock::duration snapshotTook_{}, processesTook_{};
  // The two timers; both "now" until the probe has answered.
  Clock::time_point nextSnapshot_ = Clock::time_point::max(), nextProcesses_ = Clock::time_point::max();

  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: starts once every member above exists
};

monitorStreams::~monitorStreams() {
  std::vector<std::shared_ptr<monitorFeed>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, f] : active_) all.push_back(f);
    active_.clear();
    for (auto& f : retired_) all.push_back(f);
    retired_.clear();
  }
  for (auto& f : all) f->endAll();
  for (auto& f : all) f->join();
}

uint64_t monitorStreams::join(const std::string& key, const RunnerFactory& makeRunner,
                              std::vector<std::string> services, std::shared_ptr<monitorViewer> viewer,
                              monitorViewerOptions opts) {
  static std::atomic<uint64_t> nextID{1};
  uint64_t id = nextID++;
  std::lock_guard lk(mu_);
  reapLocked();
  auto& slot = active_[key];
  if (slot && slot->add(id, viewer, opts)) return id;
  if (slot) retired_.push_back(std::move(slot));
  slot = std::make_shared<monitorFeed>(makeRunner(), std::move(services), history_, key);
  slot->add(id, std::move(viewer), opts);
  return id;
}

void monitorStreams::leave(const std::string& key, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = active_.find(key);
  if (it != active_.end() && it->second->remove(id) == 0) {
    // The last viewer is gone: the feed stops sampling (a sample in flight is cancelled).
    it->second->stop();
    retired_.push_back(std::move(it->second));
    active_.erase(it);
  }
  reapLocked();
}

void monitorStreams::close(const std::string& key) {
  std::shared_ptr<monitorFeed> f;
  {
    std::lock_guard lk(mu_);
    auto it = active_.find(key);
    if (it == active_.end()) return;
    f = it->second;
    retired_.push_back(std::move(it->second));
    active_.erase(it);
  }
  f->endAll();
}

size_t monitorStreams::feeds() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, f] : active_) n += f->finished() ? 0 : 1;
  for (const auto& f : retired_) n += f->finished() ? 0 : 1;
  return n;
}

void monitorStreams::reapLocked() {
  // Joining a finished thread does not wait; feeds still winding down are left for a later call.
  std::erase_if(retired_, [](const std::shared_ptr<monitorFeed>& f) {
    if (!f->finished()) return false;
    f->join();
    return true;
  });
}

}  // namespace hostdeck::api
