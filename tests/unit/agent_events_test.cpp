// What watchers of an agent run see: clipping, the output budget, the snapshot and its subscribers.
#include <gtest/gtest.h>

#include "agent/events.h"
#include "base/strings.h"

using namespace hostdeck;
using namespace hostdeck::agent;

namespace {

// Everything else stays at Event's defaults; a test that needs a decision ID or a question sets it
// on the returned copy.
Event ev(const std::string& kind, const std::string& text = {}) {
  Event e;
  e.kind = kind;
  e.text = text;
  return e;
}

// The index goes into both the event and its step so that the two agree. The command is derived
// from it as well: index 1 gives "cmd1".
Event stepEvent(const std::string& kind, int64_t index, const std::string& status,
                const std::string& output = {}) {
  Event e;
  e.kind = kind;
  e.index = index;
  e.step.index = index;
  e.step.name = "run_command";
  e.step.command = "cmd" + std::to_string(index);
  e.step.status = status;
  e.step.output = output;
  return e;
}

// A watcher's view: the snapshot it started from with every event it received applied.
Snapshot follow(const runEvents::Subscription& sub) {
  // A copy, so applying events leaves the subscription's own starting state alone. The loop ends
  // as soon as the queue is empty, so call this after the last emit or the later events are
  // missed.
  Snapshot s = *sub.initial.at(0).state;
  while (auto e = sub.queue->tryRecv()) applyEvent(s, *e);
  return s;
}

}  // namespace

TEST(AgentClip, CutsOnCharacterBoundariesWithTheMarker) {
  const size_t n = 40;
  EXPECT_EQ(clip(std::string(n, 'a'), n), std::string(n, 'a'));
  // The marker counts against the limit: 41 bytes are over 40, so 40 - 18 = 22 letters stay and
  // the result is 40 bytes again.
  EXPECT_EQ(clip(std::string(n + 1, 'a'), n), std::string(n - 18, 'a') + "\n[内容已截断]");
  EXPECT_EQ(kClipMarker.size(), 18u);
  // Three-byte characters: 22 bytes would split the eighth, so seven are kept.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "长";
  auto c = clip(wide, n);
  // The 20 characters are 60 bytes. Seven of them take 21 bytes and the marker 18, which makes 39,
  // one below the limit.
  EXPECT_EQ(c, wide.substr(0, 21) + "\n[内容已截断]");
  EXPECT_LE(c.size(), n);
  EXPECT_TRUE(isValidUTF8(c));
}

// The budget is 512 KiB and is spent from the last step backwards: 100 and 300 KiB fit, which
// leaves 112 KiB for the oldest output of 300 KiB.
TEST(AgentClip, StepOutputsShareOneBudgetNewestFirst) {
  std::vector<Step> steps(3);
  steps[0].output = std::string(300 << 10, 'o');  // oldest
  steps[1].output = std::string(300 << 10, 'm');
  steps[2].output = std::string(100 << 10, 'n');  // newest: kept whole
  compactSteps(steps);
  EXPECT_EQ(steps[2].output.size(), 100u << 10);
  EXPECT_FALSE(steps[2].outputTruncated);
  EXPECT_FALSE(steps[1].outputTruncated);
  EXPECT_TRUE(steps[0].outputTruncated);
  // The remaining 112 KiB include the marker, so the sum lands on the budget and not 18 bytes
  // above it.
  EXPECT_EQ(steps[0].output.size(), (512u << 10) - (400u << 10));
  EXPECT_TRUE(steps[0].output.ends_with(kClipMarker));
  size_t total = 0;
  for (const auto& s : steps) total += s.output.size();
  EXPECT_LE(total, 512u << 10);
}

// Watchers join before the first event, midway and after the end. Snapshot plus later events must
// add up to the hub's own state, so nothing may be lost or applied twice at the point of joining.
TEST(AgentEvents, SubscribersFollowTheRunAndLateOnesGetTheFinalSnapshot) {
  runEvents hub("run-1");
  auto early = hub.Subscribe();
  ASSERT_EQ(early.initial.size(), 1u);
  EXPECT_EQ(early.initial[0].kind, "snapshot");
  EXPECT_EQ(early.initial[0].state->status, "running");  // before any event
  hub.emit(ev("run_start"));
  hub.emit(ev("reasoning", "think"));
  hub.emit(ev("content", "I will list"));
  hub.emit(stepEvent("step_start", 1, "pending"));
  auto approval = stepEvent("approval_request", 1, "pending");
  approval.decisionID = "d1";
  hub.emit(approval);
  auto middle = hub.Subscribe();
  // Five events have been emitted, and the snapshot carries the number of the last one it
  // includes.
  EXPECT_EQ(middle.initial[0].sequence, 5u);
  EXPECT_EQ(middle.initial[0].state->status, "awaiting_approval");
  EXPECT_EQ(middle.initial[0].state->approvalIndex, 1);
  auto resolved = ev("decision_resolved");
  resolved.decisionID = "d1";
  hub.emit(resolved);
  hub.emit(stepEvent("step_status", 1, "running"));
  hub.emit(stepEvent("step_output", 1, "done", "a\nb\n"));
  auto q = ev("question");
  q.question = Question{"d2", "继续吗?", {"是", "否"}};
  q.decisionID = "d2";
  hub.emit(q);
  auto answer = ev("user_answer", "是");
  answer.question = q.question;
  hub.emit(answer);
  hub.emit(resolved);
  auto done = ev("done");
  done.answer = "两个文件";
  // The closing event carries the step list, taken from the hub so that it matches what the
  // watchers have built up.
  done.steps = hub.snapshot().steps;
  hub.emit(done);
  hub.closeSubs();

  // The queues are closed by now, but what was queued before that can still be read.
  auto a = follow(early), b = follow(middle);
  EXPECT_TRUE(early.queue->closed());
  EXPECT_EQ(a.toJSON(), b.toJSON());
  EXPECT_EQ(a.toJSON(), hub.snapshot().toJSON());
  EXPECT_EQ(a.status, "done");
  EXPECT_EQ(a.answer, "两个文件");
  EXPECT_EQ(a.text, "I will list");
  ASSERT_EQ(a.steps.size(), 1u);
  EXPECT_EQ(a.steps[0].status, "done");
  ASSERT_EQ(a.interactions.size(), 1u);
  EXPECT_EQ(a.interactions[0].question, "继续吗?");
  EXPECT_EQ(a.decisionID, "");

  // After the end: exactly one event, the snapshot, and a closed queue.
  auto late = hub.Subscribe();
  ASSERT_EQ(late.initial.size(), 1u);
  EXPECT_EQ(late.initial[0].state->status, "done");
  // Five emits came before the second subscriber and seven after it.
  EXPECT_EQ(late.initial[0].sequence, 12u);
  EXPECT_TRUE(late.queue->closed());
  EXPECT_FALSE(late.queue->tryRecv());
  late.unsubscribe();
}

TEST(AgentEvents, AWatcherThatNeverReadsIsDroppedAndTheOthersSeeEverything) {
  runEvents hub("run-2");
  auto stuck = hub.Subscribe();
  auto reader = hub.Subscribe();
  uint64_t seen = 0;
  // The count must exceed kQueueSize, or the stuck watcher never overflows. All of this runs on
  // one thread, so an emit that waited for room would hang here.
  for (int i = 0; i < 300; ++i) {
    hub.emit(ev("content", "x"));
    while (auto e = reader.queue->tryRecv()) {
      EXPECT_EQ(e->sequence, ++seen);  // in order, no gap
    }
  }
  EXPECT_EQ(seen, 300u);
  EXPECT_TRUE(stuck.queue->closed());
  EXPECT_EQ(stuck.queue->size(), runEvents::kQueueSize);  // what it had stays readable, then it ends
  EXPECT_FALSE(reader.queue->closed());
  reader.unsubscribe();
  EXPECT_TRUE(reader.queue->closed());
}

TEST(AgentEvents, VisibleTextStopsGrowingAt64KiB) {
  runEvents hub("run-3");
  std::string piece(1000, 'x');
  // These are 100,000 bytes; the 66th piece takes the text past 65,536. Later pieces must neither
  // lengthen it nor push the marker away from its end.
  for (int i = 0; i < 100; ++i) hub.emit(ev("content", piece));
  auto s = hub.snapshot();
  EXPECT_EQ(s.text.size(), 64u << 10);
  EXPECT_TRUE(s.text.ends_with(kClipMarker));
  // The event itself keeps its whole piece.
  auto j = ev("content", "y").toJSON();
  // Unset numbers and steps are still written, as 0 and null, while an empty decision ID is left
  // out.
  EXPECT_EQ(j["max_steps"], 0);
  EXPECT_EQ(j["steps"], nullptr);
  EXPECT_FALSE(j.contains("decision_id"));
  EXPECT_EQ(j["step"]["index"], 0);
}
