/*
 * Folds a run's events into one snapshot and passes each event on to the subscribers. The emitting
 * thread numbers an event, applies it to the snapshot and queues it per subscriber, all under one
 * mutex. A new subscriber takes its copy of the snapshot under that same mutex, so its queue
 * begins exactly where the copy ends. Text and step outputs are trimmed as they are applied, which
 * bounds what the snapshot keeps of them however long the run lasts.
 */
#include "agent/events.h"

namespace hostdeck::agent {

namespace {

constexpr size_t kTextLimit = 64 << 10;
constexpr size_t kOutputBudget = 512 << 10;

// The longest prefix of at most n bytes that does not split a UTF-8 character.
std::string_view cutAt(std::string_view s, size_t n) {
  // Past this line s[n] exists. It is the first byte to be dropped, so the cut moves back while
  // that byte continues a character: cutting "é" (2 bytes) at 1 gives an empty string.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

OrderedJson stepList(const std::vector<Step>& steps) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : steps) a.push_back(s.toJSON());
  return a;
}

// The whole step is replaced, not merged, so an event must carry the step's complete state.
// Replacing in place keeps the order in which steps first appeared.
void putStep(std::vector<Step>& steps, const Step& s) {
  for (auto& old : steps) {
    if (old.index == s.index) {
      old = s;
      return;
    }
  }
  steps.push_back(s);
}

}  // namespace

OrderedJson Step::toJSON() const {
  OrderedJson j{{"index", index},
                {"name", name},
                {"command", command},
                {"description", description},
                {"output", output}};
  if (outputTruncated) j["output_truncated"] = true;
  j["requires_approval"] = requiresApproval;
  j["dangerous"] = dangerous;
  j["status"] = status;
  j["error"] = error;
  return j;
}

OrderedJson Question::toJSON() const {
  return OrderedJson{{"id", id}, {"text", text}, {"options", options}};
}

OrderedJson Interaction::toJSON() const {
  return OrderedJson{{"question", question}, {"answer", answer}};
}

OrderedJson Snapshot::toJSON() const {
  OrderedJson inter = OrderedJson::array();
  for (const auto& i : interactions) inter.push_back(i.toJSON());
  // A run that has not yet emitted "run_start" has an empty status and reads as running.
  return OrderedJson{{"status", status.empty() ? "running" : status},
                     {"steps", stepList(steps)},
                     {"text", text},
                     {"reasoning", reasoning},
                     {"answer", answer},
                     {"message", message},
                     {"question", question ? question->toJSON() : OrderedJson(nullptr)},
                     {"decision_id", decisionID},
                     {"approval_index", approvalIndex},
                     {"interactions", std::move(inter)}};
}

OrderedJson Event::toJSON() const {
  OrderedJson j;
  j["kind"] = kind;
  j["sequence"] = sequence;
  if (!decisionID.empty()) j["decision_id"] = decisionID;
  if (question) j["question"] = question->toJSON();
  if (state) j["state"] = state->toJSON();
  j["run_id"] = runID;
  j["max_steps"] = 0;
  j["text"] = text;
  j["index"] = index;
  j["step"] = step.toJSON();
  j["answer"] = answer;
  // Null means the event carries no step list, which differs from an empty list.
  j["steps"] = steps ? stepList(*steps) : OrderedJson(nullptr);
  j["message"] = message;
  return j;
}

std::string clip(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // The marker counts towards n: in UTF-8 it takes 18 bytes, so a limit of 65536 leaves at most
  // 65518 for the text.
  size_t keep = n > kClipMarker.size() ? n - kClipMarker.size() : 0;
  std::string out(cutAt(text, keep));
  out += kClipMarker;
  return out;
}

void compactSteps(std::vector<Step>& steps) {
  size_t budget = kOutputBudget;
  // Walks from the last step back. With outputs of 300 KiB each, the last stays whole, the one
  // before is cut to the remaining 212 KiB, marker included, and earlier ones are emptied and
  // flagged.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->output.size() > budget) {
      it->output = budget < kClipMarker.size() ? std::string()
                                               : std::string(cutAt(it->output, budget - kClipMarker.size())) +
                                                     std::string(kClipMarker);
      it->outputTruncated = true;
    }
    budget -= std::min(budget, it->output.size());
  }
}

// Kinds without a branch change nothing. That includes "snapshot", so a watcher has to start from
// that event's state rather than apply it.
void applyEvent(Snapshot& s, const Event& e) {
  auto finish = [&](const char* status) {
    s.status = status;
    s.answer = e.answer;
    s.message = e.message;
    // A final event without steps keeps those gathered so far.
    if (e.steps) s.steps = *e.steps;
    compactSteps(s.steps);
    s.question.reset();
    s.decisionID.clear();
    s.approvalIndex = 0;
  };
  if (e.kind == "run_start") {
    s.status = "running";
  } else if (e.kind == "reasoning") {
    s.reasoning = clip(s.reasoning + e.text, kTextLimit);
  } else if (e.kind == "content") {
    s.text = clip(s.text + e.text, kTextLimit);
  } else if (e.kind == "step_start" || e.kind == "step_status" || e.kind == "step_output") {
    putStep(s.steps, e.step);
    compactSteps(s.steps);
  } else if (e.kind == "approval_request") {
    putStep(s.steps, e.step);
    compactSteps(s.steps);
    s.status = "awaiting_approval";
    s.decisionID = e.decisionID;
    s.approvalIndex = e.index;
  } else if (e.kind == "question") {
    s.status = "awaiting_user";
    s.question = e.question;
    s.decisionID = e.decisionID;
  } else if (e.kind == "decision_resolved") {
    s.status = "running";
    s.question.reset();
    s.decisionID.clear();
    s.approvalIndex = 0;
  } else if (e.kind == "user_answer") {
    // Only records the exchange; the pending question stays until "decision_resolved" or a final
    // event clears it.
    s.interactions.push_back(Interaction{e.question ? e.question->text : std::string(), e.text});
  } else if (e.kind == "done") {
    finish("done");
  } else if (e.kind == "error") {
    finish("failed");
  } else if (e.kind == "aborted") {
    finish("aborted");
  }
}

void runEvents::emit(Event e) {
  std::lock_guard lk(hubMu_);
  e.sequence = ++sequence_;
  e.runID = runID_;
  applyEvent(snapshot_, e);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->trySend(e)) {
      ++it;
      continue;
    }
    // Fallen 128 events behind: this watcher's stream ends; the run and the others go on.
    (*it)->close();
    // Once erased here, a later unsubscribe finds nothing to erase and does not close the queue
    // again.
    it = subs_.erase(it);
  }
}

runEvents::Subscription runEvents::Subscribe() {
  std::lock_guard lk(hubMu_);
  Event first;
  first.kind = "snapshot";
  // Repeats the last number given out instead of taking a new one: after event 7 the snapshot says
  // 7 and the queue starts with 8.
  first.sequence = sequence_;
  first.runID = runID_;
  first.state = snapshot_;
  if (first.state->status.empty()) first.state->status = "running";
  auto q = std::make_shared<Channel<Event>>(kQueueSize);
  Subscription sub{{std::move(first)}, q, [] {}};
  if (subsClosed_) {
    q->close();
    return sub;
  }
  subs_.insert(q);
  // Holds a bare pointer to the hub, so it must not be called after the hub is gone. It also takes
  // hubMu_, so never call it with that mutex held.
  sub.unsubscribe = [this, q] {
    std::lock_guard l(hubMu_);
    if (subs_.erase(q) > 0) q->close();
  };
  return sub;
}

void runEvents::closeSubs() {
  std::lock_guard lk(hubMu_);
  // Set under the same lock as the closing; otherwise a subscriber arriving just afterwards would
  // wait on a queue that nobody closes.
  subsClosed_ = true;
  for (const auto& q : subs_) q->close();
  subs_.clear();
}

Snapshot runEvents::snapshot() const {
  std::lock_guard lk(hubMu_);
  return snapshot_;
}

}  // namespace hostdeck::agent
