#pragma once
// The agent: carries out a task on one server by asking the model what to do, running the commands it asks
// for, feeding the real output back, asking the user when the model needs a decision and holding risky
// commands for approval. Each run has its own thread, independent of the request that started it; watchers
// follow it through its event hub. The Manager keeps the runs, bounds how many run at once, routes the
// user's decisions and forgets old finished runs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.h"
#include "ai/client.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace hostdeck::agent {

struct Decision {
  std::string ID, Action, Answer;
};

struct Config {
  std::string ApprovalMode;                   // "auto", "request" or empty (as "request")
  std::chrono::milliseconds RoundTimeout{0};  // one model call; 0 or less: 120 s
  std::chrono::milliseconds StepTimeout{0};   // one command; 0 or less: 60 s
};

struct ToolOutput {
  std::string output;
  std::optional<Error> error;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Name() const = 0;
  virtual ToolOutput Run(const Context& ctx, const std::string& arguments) = 0;
};

using CommandRunner =
    std::function<ToolOutput(const Context&, const std::string& command, std::chrono::milliseconds)>;

// run_command: the command of the arguments through `runner`, bounded by its own time-out.
class commandTool : public Tool {
 public:
  commandTool(CommandRunner runner, std::chrono::milliseconds timeout)
      : runner_(std::move(runner)), timeout_(timeout) {}
  std::string Name() const override { return "run_command"; }
  ToolOutput Run(const Context& ctx, const std::string& arguments) override;

 private:
  CommandRunner runner_;
  std::chrono::milliseconds timeout_;
};

struct RunRequest {
  std::shared_ptr<ai::AIClient> Client;
  std::shared_ptr<Tool> CommandTool;  // may be absent
  std::string Prompt, SystemInfo;
  std::vector<ai::Message> History;
  std::string ReasoningEffort, Owner;
  Config Cfg;
};

using EventCallback = std::function<void(const Event&)>;

class Manager;

class Run : public std::enable_shared_from_this<Run> {
 public:
  const std::string& id() const { return id_; }
  const std::string& owner() const { return owner_; }
  bool IsDone() const;
  // Waits until the run has finished, at most `timeout`; true when it has.
  bool waitDone(std::chrono::milliseconds timeout) const;
  runEvents::Subscription Subscribe() { return events_.Subscribe(); }
  Snapshot snapshot() const { return events_.snapshot(); }
  std::string status() const;

  Run(std::string id, std::string owner, const Context& parent);

 private:
  friend class Manager;
  friend class runLoop;

  const std::string id_, owner_;
  const Context ctx_;  // cancelled by stop, and when the run ends
  Channel<Decision> decision_{1};
  runEvents events_;

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable doneCv_;
  std::string status_ = "running";
  std::string pendingID_;
  std::vector<Step> steps_;
  bool done_ = false;
  std::chrono::steady_clock::time_point doneAt_{};
};

class Manager {
 public:
  Manager() = default;
  // Stops every run and waits for their threads, so nothing they use goes away under them.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::shared_ptr<Run>> Start(const Context& parent, EventCallback onEvent, RunRequest req);
  std::shared_ptr<Run> Get(const std::string& id);
  Status Decide(const std::string& id, const std::string& owner, const std::string& action, Decision d);
  void SetMaxConcurrent(int n);

  static constexpr size_t kKeepDone = 20;

 private:
  void evictDoneLocked();

  std::mutex mu_;  // guards the fields below; may be held while taking a run's mu_, never the reverse
  std::map<std::string, std::shared_ptr<Run>> runs_;
  int maxConcurrent_ = 8;
};

std::string newRunID();

// The pieces of the loop with rules of their own, exposed for tests.
std::vector<ai::Message> compactContext(std::vector<ai::Message> messages, const std::string& prompt,
                                        const std::string& decisions);
std::string decisionContext(const std::vector<Interaction>& interactions);
void compactInteractions(std::vector<Interaction>& interactions);
std::string friendlyExecError(const std::optional<Error>& err);
// N of "Process exited with status N" anywhere in the text.
std::optional<int> exitStatusIn(std::string_view text);

}  // namespace hostdeck::agent
