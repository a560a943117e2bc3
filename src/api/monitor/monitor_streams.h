#pragma once
// Live monitor streams. Every viewer of one target (a saved server or a guest connection) shares one feed:
// one probe, one sampler and one process collector, however many browser tabs watch it. The feed samples at
// the shortest interval any viewer asked for, stretched when the server answers slowly, and hands each
// viewer the results at that viewer's own pace. A viewer that joins a running feed gets the latest snapshot
// and process list at once.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "ssh/service.h"

namespace hostdeck::api {

// One watcher of a feed (a browser's WebSocket, in production).
class monitorViewer {
 public:
  virtual ~monitorViewer() = default;
  // Hands over one text message; false when the viewer is gone or has stopped taking messages.
  virtual bool deliver(const std::string& text) = 0;
  // Ends the viewer after what was delivered has gone out.
  virtual void end() = 0;
};

struct monitorViewerOptions {
  std::chrono::seconds interval{2};   // snapshots
  std::chrono::seconds pinterval{5};  // process lists
};

class monitorFeed;

class monitorStreams {
 public:
  using RunnerFactory = std::function<std::unique_ptr<ssh::CommandRunner>()>;

  // `history`, when given, keeps every feed's samples under the feed's key, so charts opened later (the
  // overview after the side bar's summary) start from the first sample of any viewer.
  explicit monitorStreams(monitor::HistoryStore* history = nullptr) : history_(history) {}
  ~monitorStreams();
  monitorStreams(const monitorStreams&) = delete;
  monitorStreams& operator=(const monitorStreams&) = delete;

  // Adds a viewer to the feed of `key`, starting the feed (and its probe) when there is none. The returned
  // id is passed to leave().
  uint64_t join(const std::string& key, const RunnerFactory& makeRunner, std::vector<std::string> services,
                std::shared_ptr<monitorViewer> viewer, monitorViewerOptions opts);
  void leave(const std::string& key, uint64_t id);
  // Ends the feed of `key` and all its viewers (its server was changed or deleted): they reconnect and get a
  // fresh feed with the new settings.
  void close(const std::string& key);

  // For tests: the feeds that are running.
  size_t feeds() const;

 private:
  void reapLocked();

  monitor::HistoryStore* const history_;
  mutable std::mutex mu_;  // guards the maps below; taken before a feed's own mutex, never after
  std::map<std::string, std::shared_ptr<monitorFeed>> active_;
  std::vector<std::shared_ptr<monitorFeed>> retired_;  // stopping; joined once their thread has finished
};

}  // namespace hostdeck::api
