#include "acp/startup/runtime_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/startup/readiness_wait.h"
#include "support/recording_sink.h"

namespace corvane::acp {
namespace runtime_progress_test {

using namespace std::chrono_literals;
using services::DiagnosticContext;

// The returned listener captures this, so the object must stay in place for as long as a record
// can call it. As a fixture member it outlives the record pointers held in the test bodies.
struct Published {
  std::vector<RuntimeSnapshot> seen;
  RuntimeProgress::Listener listener() {
    return [this](const RuntimeSnapshot& s) { seen.push_back(s); };
  }
};

class ProgressTest : public ::testing::Test {
 protected:
  // Instance numbers of this file stay clear of the other tests' records.
  RuntimeProgress::Ptr make(std::uint64_t instance, std::uint64_t generation = 1) {
    // The offset means that instance 4 is stored as 900004, the number a test has to write when it
    // builds a context by hand. The record reads time through the pointer to the fixture's clock.
    return RuntimeProgress::register_for(900000 + instance, generation, 120s, &clock);
  }
  DiagnosticContext context(std::uint64_t instance, std::uint64_t generation = 1) {
    return DiagnosticContext{std::nullopt, 900000 + instance, generation};
  }
  ManualClock clock;
  Published published;
};

TEST_F(ProgressTest, SnapshotJsonKeysInByteOrder) {
  RuntimeSnapshot s;
  s.phase = Phase::Resources;
  s.nodes = 3;
  s.entries = 2;
  s.metadata_reads = 1;
  // An unset failure code is written as null rather than left out, so the five keys are present in
  // either case.
  EXPECT_EQ(s.to_json().dump(),
            R"({"entries":2,"failure_code":null,"metadata_reads":1,"nodes":3,"phase":"resources"})");
  s.failure_code = "CONTEXT_WINDOW_TOO_LARGE";
  EXPECT_EQ(s.to_json()["failure_code"], "CONTEXT_WINDOW_TOO_LARGE");
}

// The table pins where a code may stand in the text. The history code counts at the very start,
// the window codes also count further in but need their colon, and MODEL_CONFIRMATION_FAILED wins
// over the ACP_STARTUP_FAILED in front of it and gains an ACP_ prefix. Other text, including the
// empty string, falls back to ACP_STARTUP_FAILED.
TEST_F(ProgressTest, FailureCodeMapping) {
  struct Case {
    const char* raw;
    const char* code;
  } cases[] = {
      {"ACP_HISTORY_RESTORE_UNSUPPORTED: no load", "ACP_HISTORY_RESTORE_UNSUPPORTED"},
      {"x ACP_HISTORY_RESTORE_UNSUPPORTED: not at the start", "ACP_STARTUP_FAILED"},
      {"x ACP_HISTORY_RESTORE_UNSUPPORTED: then CONTEXT_WINDOW_UNCONFIRMED: y",
       "CONTEXT_WINDOW_UNCONFIRMED"},
      {"ACP_STARTUP_FAILED: MODEL_CONFIRMATION_FAILED: model confirmation did not complete",
       "ACP_MODEL_CONFIRMATION_FAILED"},
      {"CONTEXT_WINDOW_TOO_LARGE: a", "CONTEXT_WINDOW_TOO_LARGE"},
      {"prefix CONTEXT_WINDOW_UNCONFIRMED: b", "CONTEXT_WINDOW_UNCONFIRMED"},
      {"CONTEXT_WINDOW_UNSUPPORTED: c", "CONTEXT_WINDOW_UNSUPPORTED"},
      {"CONTEXT_WINDOW_TOO_LARGE without colon", "ACP_STARTUP_FAILED"},
      {"agent exited", "ACP_STARTUP_FAILED"},
      {"", "ACP_STARTUP_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_failure_code(c.raw), c.code) << c.raw;
}

TEST_F(ProgressTest, PublishesOnlyChangedSnapshots) {
  auto p = make(1);
  p->set_listener(published.listener());
  ASSERT_EQ(published.seen.size(), 1u);  // the current snapshot, at once
  EXPECT_EQ(published.seen[0].phase, Phase::Connecting);

  // Moving a counter does not notify the listener by itself; the new value waits for the next
  // publication.
  p->counters()->add_nodes(5);
  p->transition(Phase::Connecting);  // same phase: nothing, even though a count moved
  EXPECT_EQ(published.seen.size(), 1u);
  p->publish();  // a timed publication carries the count
  ASSERT_EQ(published.seen.size(), 2u);
  EXPECT_EQ(published.seen[1].nodes, 5u);
  p->publish();  // unchanged
  EXPECT_EQ(published.seen.size(), 2u);

  p->fail("agent exited");
  ASSERT_EQ(published.seen.size(), 3u);
  EXPECT_EQ(published.seen[2].phase, Phase::Failed);
  EXPECT_EQ(published.seen[2].failure_code, "ACP_STARTUP_FAILED");
  p->fail("CONTEXT_WINDOW_TOO_LARGE: later");  // already failed: stored, not published
  EXPECT_EQ(published.seen.size(), 3u);
  // The record keeps the raw text and the snapshot carries the mapped code, so the same failure
  // reads differently here and in seen[3] below.
  EXPECT_EQ(p->failure_code(), "CONTEXT_WINDOW_TOO_LARGE: later");
  p->publish();
  ASSERT_EQ(published.seen.size(), 4u);
  EXPECT_EQ(published.seen[3].failure_code, "CONTEXT_WINDOW_TOO_LARGE");
}

// A re-announcement repeats what was published last, not what the record holds now: counts that
// moved since are the next publication's.
TEST_F(ProgressTest, AnnounceRepeatsTheLastPublishedSnapshot) {
  auto p = make(9);
  p->announce();  // no listener, nothing published: nothing happens
  p->set_listener(published.listener());
  p->transition(Phase::Ready);
  ASSERT_EQ(published.seen.size(), 2u);
  p->counters()->add_nodes(3);
  p->announce();
  ASSERT_EQ(published.seen.size(), 3u);
  EXPECT_EQ(published.seen[2], published.seen[1]);
  EXPECT_EQ(published.seen[2].nodes, 0u);
  p->publish();  // the moved count is a change and goes out as usual
  ASSERT_EQ(published.seen.size(), 4u);
  EXPECT_EQ(published.seen[3].nodes, 3u);
}

// Entering Resources swaps in a new counter object, and repeating the transition must not swap
// again, or counts gathered so far would be lost. The comparisons are of shared pointers, so they
// test identity and not equal counts.
TEST_F(ProgressTest, ResourcesStartFreshCountersOnce) {
  auto p = make(2);
  auto before = p->counters();
  p->transition(Phase::Resources);
  auto fresh = p->counters();
  EXPECT_NE(fresh, before);
  p->transition(Phase::Resources);
  EXPECT_EQ(p->counters(), fresh);

  auto adopted = std::make_shared<services::extensions::RuntimeWork>(&clock);
  adopted->add_entries(9);
  p->set_listener(published.listener());
  // Taken after the listener is attached, because attaching already delivers one snapshot.
  const auto count = published.seen.size();
  p->set_resource_work(adopted);  // publishes nothing by itself
  EXPECT_EQ(published.seen.size(), count);
  p->publish();
  EXPECT_EQ(published.seen.back().entries, 9u);
}

// The time outside Resources adds up over separate stretches: 10 s connecting, then nothing for
// the 600 s in Resources, 5 s connecting again to make 15 s, and 5 s restoring to make 20 s. The
// hour after Ready adds nothing.
TEST_F(ProgressTest, TimeOutsideResourcesAndTheStallMeasure) {
  auto p = make(3);
  clock.advance(10s);
  EXPECT_EQ(p->outside_resources_elapsed(), 10s);
  p->transition(Phase::Resources);
  EXPECT_EQ(p->stalled_for(), 0s);  // the age of the new counters, not of the connection
  for (int i = 0; i < 20; ++i) {  // ten minutes of steady progress
    clock.advance(30s);
    p->counters()->add_nodes(1);
    // Progress is marked at the end of each 30 s step, so the stall reads 0 s after the loop and 7
    // s once the clock moves on by 7 s.
    p->counters()->mark_progress();
  }
  EXPECT_EQ(p->outside_resources_elapsed(), 10s);
  EXPECT_EQ(p->stalled_for(), 0s);
  clock.advance(7s);
  EXPECT_EQ(p->stalled_for(), 7s);
  p->transition(Phase::Connecting);
  clock.advance(5s);
  EXPECT_EQ(p->outside_resources_elapsed(), 15s);
  p->transition(Phase::Restoring);
  clock.advance(5s);
  p->transition(Phase::Ready);
  clock.advance(1h);
  EXPECT_EQ(p->outside_resources_elapsed(), 20s);
}

TEST_F(ProgressTest, RegistryLookupAndTheResourcesGuard) {
  auto p = make(4, 2);
  EXPECT_EQ(RuntimeProgress::current(context(4, 2)), p);
  // Both halves of the key are required. Instance 900004 is registered, but a context without a
  // generation, or with another generation, does not find it.
  EXPECT_EQ(RuntimeProgress::current(DiagnosticContext{std::nullopt, 900004, std::nullopt}), nullptr);
  EXPECT_EQ(RuntimeProgress::current(DiagnosticContext{std::nullopt, std::nullopt, 2}), nullptr);
  EXPECT_EQ(RuntimeProgress::current(context(4, 3)), nullptr);

  p->transition(Phase::Restoring);
  {
    // The guard moves the record to Resources and, when it goes out of scope, puts back the phase
    // found on entry, here Restoring.
    auto guard = RuntimeProgress::enter_resources(context(4, 2));
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(p->phase(), Phase::Resources);
  }
  EXPECT_EQ(p->phase(), Phase::Restoring);
  {
    auto guard = RuntimeProgress::enter_resources(context(4, 2));
    // Failing inside the scope changes the phase under the guard. Putting Restoring back at the
    // end would hide the failure.
    p->fail("x");
  }
  EXPECT_EQ(p->phase(), Phase::Failed);  // the guard leaves a changed phase alone
  EXPECT_FALSE(RuntimeProgress::enter_resources(context(77)).has_value());

  // A newer record of the same key replaces the entry; a dropped record is gone.
  auto newer = make(4, 2);
  EXPECT_EQ(RuntimeProgress::current(context(4, 2)), newer);
  // The registry does not keep a record alive. The older record p still exists at this point, yet
  // it does not return to the entry that the newer one took over.
  newer.reset();
  EXPECT_EQ(RuntimeProgress::current(context(4, 2)), nullptr);
}

// Attaching the listener sends the first event, so the first runtime yields connecting 0,
// resources 1, resources with two nodes 2 and ready 3. The second runtime shares the sink and the
// session but starts again at 0.
TEST_F(ProgressTest, StartupEventsNumberFromZeroPerRuntime) {
  corvane::test::RecordingSink sink;
  auto first = make(5);
  install_startup_listener(*first, &sink, "s1", 900005, 1);
  first->transition(Phase::Connecting);  // no change, no event
  first->transition(Phase::Resources);
  first->publish();  // unchanged snapshot: no event
  first->counters()->add_nodes(2);
  first->publish();
  first->transition(Phase::Ready);

  auto second = make(6);
  install_startup_listener(*second, &sink, "s1", 900006, 1);

  auto payloads = sink.payloads("chat://startup");
  ASSERT_EQ(payloads.size(), 5u);
  const char* phases[] = {"connecting", "resources", "resources", "ready", "connecting"};
  const std::uint64_t sequences[] = {0, 1, 2, 3, 0};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i]["status"]["phase"], phases[i]) << i;
    EXPECT_EQ(payloads[i]["sequence"], sequences[i]) << i;
    EXPECT_EQ(payloads[i]["session_id"], "s1");
    EXPECT_EQ(payloads[i]["generation"], 1);
  }
  EXPECT_EQ(payloads[2]["status"]["nodes"], 2);
  EXPECT_EQ(payloads[0]["instance_id"], 900005);
  EXPECT_EQ(payloads[4]["instance_id"], 900006);
  EXPECT_EQ(payloads[0]["status"].dump(),
            R"({"entries":0,"failure_code":null,"metadata_reads":0,"nodes":0,"phase":"connecting"})");
}

TEST_F(ProgressTest, ConnectionCreationRegistersAndAnnounces) {
  corvane::test::RecordingSink sink;
  Timeouts timeouts;
  // The named timeout overrides the stall window of the created record; without an override the
  // window is 120 s, as the second record shows.
  timeouts.set(kResourceStallName, 3s);
  auto p = start_runtime_progress(900007, 2, timeouts, &sink, "s9");
  EXPECT_EQ(RuntimeProgress::current(context(7, 2)), p);
  EXPECT_EQ(p->stall_window(), 3s);
  auto payloads = sink.payloads("chat://startup");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["sequence"], 0);
  EXPECT_EQ(payloads[0]["session_id"], "s9");
  EXPECT_EQ(payloads[0]["generation"], 2);
  EXPECT_EQ(payloads[0]["status"]["phase"], "connecting");
  Timeouts production;
  auto q = start_runtime_progress(900008, 2, production, nullptr, "s9");  // no sink: no event
  EXPECT_EQ(q->stall_window(), 120s);
}

}  // namespace runtime_progress_test
}  // namespace corvane::acp
