#pragma once
// What watchers of an agent run see: its steps, questions and text as one snapshot, the numbered events that
// change it, and the hub inside each run that records events and hands them to subscribers. A subscriber
// gets the snapshot first, then every later event in order; one that falls 128 events behind is dropped, so
// no watcher can hold up the run.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"

namespace hostdeck::agent {

struct Step {
  int64_t index = 0;
  std::string name, command, description, output;
  bool outputTruncated = false;
  bool requiresApproval = false, dangerous = false;
  std::string status, error;
  OrderedJson toJSON() const;
};

struct Question {
  std::string id, text;
  std::vector<std::string> options;
  OrderedJson toJSON() const;
};

struct Interaction {
  std::string question, answer;
  OrderedJson toJSON() const;
};

struct Snapshot {
  std::string status;
  std::vector<Step> steps;
  std::string text, reasoning, answer, message;
  std::optional<Question> question;
  std::string decisionID;
  int64_t approvalIndex = 0;
  std::vector<Interaction> interactions;
  OrderedJson toJSON() const;
};

struct Event {
  std::string kind;
  uint64_t sequence = 0;
  std::string decisionID;
  std::optional<Question> question;
  std::optional<Snapshot> state;
  std::string runID;
  std::string text;
  int64_t index = 0;
  Step step;
  std::string answer;
  std::optional<std::vector<Step>> steps;
  std::string message;
  OrderedJson toJSON() const;
};

// clip(text, n): at most n bytes; a longer text is cut on a character boundary and ends with the marker.
inline constexpr std::string_view kClipMarker = "\n[内容已截断]";
std::string clip(std::string_view text, size_t n);
// Step outputs within 512 KiB in all, the newest kept whole first.
void compactSteps(std::vector<Step>& steps);

// An event's effect on a snapshot: what the hub does on emit, and what a watcher does to follow along.
void applyEvent(Snapshot& s, const Event& e);

using EventQueue = std::shared_ptr<Channel<Event>>;

class runEvents {
 public:
  explicit runEvents(std::string runID) : runID_(std::move(runID)) {}

  // Records the event (numbering it), applies it to the snapshot and offers it to every subscriber without
  // waiting. Called only by the run's own thread.
  void emit(Event e);

  struct Subscription {
    std::vector<Event> initial;  // one "snapshot" event
    EventQueue queue;            // closed at the end of the run, or when the subscriber fell behind
    std::function<void()> unsubscribe;
  };
  Subscription Subscribe();
  // Closes every subscriber and refuses new ones (they get the final snapshot and a closed queue).
  void closeSubs();

  Snapshot snapshot() const;

  static constexpr size_t kQueueSize = 128;

 private:
  const std::string runID_;
  mutable std::mutex hubMu_;  // guards the four fields below, and nothing else
  uint64_t sequence_ = 0;
  Snapshot snapshot_;
  std::set<EventQueue> subs_;
  bool subsClosed_ = false;
};

}  // namespace hostdeck::agent
