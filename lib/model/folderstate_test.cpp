/*
 * Runs tables of state changes against a tracker on a fake clock and compares each posted event
 * and the final state. After every step the clock moves 1.5 s, which is why the expected durations
 * are 1.5. A death test covers the one request that setState refuses.
 */
#include "model/folderstate.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tw::model {
namespace {

const base::Error kBoom = base::NewError("boom");
const base::Error kBang = base::NewError("bang");

// One call on the tracker and the event expected from it; what labels the step in failure
// messages.
struct Step {
  std::string what;
  std::function<void(stateTracker&)> act;
  // The event it posts, without "duration"; none when it posts nothing.
  std::optional<nlohmann::json> want;
  // Whether the event carries "duration", and its value then.
  std::optional<double> duration;
};

// An empty want stands for a repeated state, which must post nothing. The state is captured by
// value because the step runs long after this call returned.
Step set(folderState s, std::optional<nlohmann::json> want, std::optional<double> d = {}) {
  return {"setState " + std::string(String(s)), [s](stateTracker& t) { t.setState(s); }, want, d};
}
// want is not optional here, since setError posts on every call, even for the same error.
Step fail(const base::Error& e, nlohmann::json want, std::optional<double> d = {}) {
  return {"setError " + e.Text(), [e](stateTracker& t) { t.setError(e); }, want, d};
}
Step clear(nlohmann::json want, std::optional<double> d = {}) {
  return {"clear", [](stateTracker& t) { t.setError({}); }, want, d};
}

// Has no error key. Events are compared whole, so a cleared folder that still announced an error
// would fail.
nlohmann::json ev(std::string from, std::string to) {
  return {{"folder", "f1"}, {"from", from}, {"to", to}};
}
nlohmann::json evErr(std::string from, std::string err) {
  return {{"folder", "f1"}, {"from", from}, {"to", "error"}, {"error", err}};
}

TEST(stateTracker, PostsEachChangeAsStateChanged) {
  struct Row {
    std::string name;
    std::vector<Step> steps;
    folderStateInfo final;  // state and error; the time is checked apart
  };
  // Durations are missing only from first steps, as there is no earlier change then. The rows also
  // pin that setState leaves an old error recorded: after boom, scanning and idle, the state is
  // idle and the error still boom.
  const Row rows[] = {
      {"first event has no duration",
       {set(folderState::scanning, ev("idle", "scanning"))},
       {folderState::scanning, {}, {}}},
      {"scanning twice posts once",
       {set(folderState::scanning, ev("idle", "scanning")), set(folderState::scanning, {})},
       {folderState::scanning, {}, {}}},
      {"an error on a scanning folder",
       {set(folderState::scanning, ev("idle", "scanning")),
        fail(kBoom, evErr("scanning", "boom"), 1.5)},
       {folderState::error, {}, kBoom}},
      {"clearing leaves no error key",
       {fail(kBoom, evErr("idle", "boom")), clear(ev("error", "idle"), 1.5)},
       {folderState::idle, {}, {}}},
      {"clearing while idle still posts", {clear(ev("idle", "idle"))}, {folderState::idle, {}, {}}},
      {"the same error twice posts twice",
       {fail(kBoom, evErr("idle", "boom")), fail(kBoom, evErr("error", "boom"), 1.5)},
       {folderState::error, {}, kBoom}},
      {"a changed error",
       {fail(kBoom, evErr("idle", "boom")), fail(kBang, evErr("error", "bang"), 1.5)},
       {folderState::error, {}, kBang}},
      {"leaving the error by setState keeps the error",
       {fail(kBoom, evErr("idle", "boom")),
        set(folderState::scanning, ev("error", "scanning"), 1.5),
        set(folderState::idle, ev("scanning", "idle"), 1.5)},
       {folderState::idle, {}, kBoom}},
      {"a state outside 0 to 3 is unknown",
       {set(folderState::syncing, ev("idle", "syncing")),
        set(static_cast<folderState>(7), ev("syncing", "unknown"), 1.5),
        set(static_cast<folderState>(-1), ev("unknown", "unknown"), 1.5)},
       {static_cast<folderState>(-1), {}, {}}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new clock, bus and tracker for each row, so no change time or queued event carries over.
    base::FakeClock clock;
    events::Logger bus(clock);
    auto sub = bus.Subscribe(events::kStateChanged);
    stateTracker t("f1", bus, clock);
    EXPECT_TRUE(t.getState().changed.IsZero());

    base::Time lastChange;
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.what);
      step.act(t);
      // Does not wait: the event has to be queued by the time the call returns.
      auto e = sub->C().TryRecv();
      if (!step.want) {
        EXPECT_FALSE(e.has_value());
      } else {
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->Type, events::kStateChanged);
        // A copy, so that erasing a key below leaves the event's own data alone.
        nlohmann::json data = *e->Data;
        if (step.duration) {
          ASSERT_TRUE(data.contains("duration")) << data.dump();
          EXPECT_DOUBLE_EQ(data["duration"].get<double>(), *step.duration);
        } else {
          EXPECT_FALSE(data.contains("duration")) << data.dump();
        }
        // Already checked above, and removed so that the rest can be compared exactly.
        data.erase("duration");
        EXPECT_EQ(data, *step.want);
        // The clock has not moved since the step ran, so this is the time the tracker recorded. A
        // step without an event leaves it unchanged, as it must leave the tracker's time.
        lastChange = clock.Now();
      }
      clock.Advance(base::Milliseconds(1500));
    }
    auto got = t.getState();
    EXPECT_EQ(got.state, row.final.state);
    EXPECT_EQ(got.err, row.final.err);
    EXPECT_EQ(got.changed, lastChange);
  }
}

TEST(stateTrackerDeathTest, TheErrorStateNeedsSetError) {
  base::FakeClock clock;
  events::Logger bus(clock);
  stateTracker t("f1", bus, clock);
  // The check ends the process, so it runs in a death test, which matches the message the dying
  // process prints.
  EXPECT_DEATH(t.setState(folderState::error), "must use setError");
}

}  // namespace
}  // namespace tw::model
