// The end of a turn of a managed run: the terminal record with its keep flag, a second call,
// the recovery refusal, and a failed turn's retry offer or terminal, against a real database.
#include <vector>

#include "services/run_store/managed_run.h"
#include "services/run_store/retry.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace turn_bookkeeping_test {

// Starts each test with session s1 and a store over the test database. The two neighbour callbacks
// only note the id they were given, so a test can tell how often, and for which run or session,
// the neighbours were told.
class TurnBookkeepingTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the session insert would go on against a database that may not have opened.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = std::make_unique<RunStore>(db);
    neighbours.steering_listed = [this](const SteeringView& v) { listed.push_back(v.run.run_id); };
    neighbours.publish_queue = [this](std::string session) -> Task<void> {
      published.push_back(std::move(session));
      co_return;
    };
  }

  // The single result message id is the manifest that a terminal either empties or keeps. With
  // auto_model the run also carries an automatic policy naming model B, which a retry offer
  // depends on in the outcome table below.
  static RunCheckpoint running_run(bool auto_model = false) {
    RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "in-r1";
    r.endpoint_id = "e1";
    r.admission_model_id = "A";
    r.model_id = "A";
    r.phase = RunPhase::running;
    RunLeg leg;
    leg.leg_id = "leg-r1";
    leg.instance_id = "inst-1";
    leg.model_id = "A";
    leg.dispatched = true;
    r.legs.push_back(leg);
    r.result_message_ids = {"msg-r1"};
    if (auto_model) {
      r.auto_model = true;
      r.auto_policy = RunAutoPolicy{{"B"}, "main", false};
    }
    return r;
  }

  // Builds the managed run from the checkpoint's event context alone, so a test has to insert the
  // checkpoint too if the store is to find a row for it.
  std::shared_ptr<ManagedRun> managed(const RunCheckpoint& r) {
    return ManagedRun::create(*r.event_context());
  }

  Status terminal(const std::shared_ptr<ManagedRun>& run, RunTerminalReason reason, bool keep) {
    return await(record_terminal(run, *store, neighbours, reason, keep));
  }

  // Runs the end of a failed turn to completion and returns what it emitted, in order. The
  // callback holds a reference to the local vector, so the await must finish before the return.
  std::vector<std::string> finish(const std::shared_ptr<ManagedRun>& run, std::string text,
                                  RunTerminalReason reason = RunTerminalReason::error) {
    std::vector<std::string> emitted;
    await(finish_turn(run, store.get(), neighbours, std::move(text),
                      [&](std::string e) { emitted.push_back(std::move(e)); }, reason));
    return emitted;
  }

  std::unique_ptr<RunStore> store;
  TerminalNeighbours neighbours;
  std::vector<std::string> listed;
  std::vector<std::string> published;
};

TEST_F(TurnBookkeepingTest, CompletedTurnEmptiesTheManifestAndMovesToFinalizing) {
  RunCheckpoint r = running_run();
  insert(r);
  auto run = managed(r);
  ASSERT_TRUE(terminal(run, RunTerminalReason::completed, false).ok());
  RunCheckpoint stored = load();
  EXPECT_EQ(stored.phase, RunPhase::finalizing);
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::completed);
  // The caller passed keep as false and the run has no stored output, so msg-r1 leaves the
  // manifest.
  EXPECT_TRUE(stored.result_message_ids.empty());
  // The context now carries the terminal; the neighbours heard of it once.
  EXPECT_EQ(run->event_context().terminal_event_id, stored.terminal->event_id);
  EXPECT_EQ(listed, std::vector<std::string>{"r1"});
  EXPECT_EQ(published, std::vector<std::string>{"s1"});

  // A second call writes nothing and tells nobody.
  const std::uint64_t revision = stored.revision;
  // Both the reason and the keep flag differ from the first call, so a second write would show up
  // in the revision. The repeat still reports success.
  ASSERT_TRUE(terminal(run, RunTerminalReason::cancelled, true).ok());
  EXPECT_EQ(load().revision, revision);
  EXPECT_EQ(published.size(), 1u);
}

TEST_F(TurnBookkeepingTest, StoredOutputKeepsTheManifestWhateverTheCallerSays) {
  RunCheckpoint r = running_run();
  // Set before the insert, so the stored row and the managed run both come from a checkpoint with
  // output. That alone keeps msg-r1 although keep is false.
  r.has_output = true;
  insert(r);
  ASSERT_TRUE(terminal(managed(r), RunTerminalReason::completed, false).ok());
  EXPECT_EQ(load().result_message_ids, std::vector<std::string>{"msg-r1"});
}

TEST_F(TurnBookkeepingTest, RecoveryMarkRefusesTheTerminalAndWritesNothing) {
  RunCheckpoint r = running_run();
  insert(r);
  auto run = managed(r);
  // The row was stored as running before the mark is set, so finding it still running afterwards
  // shows that the refused terminal changed nothing.
  run->mark_recovery_required();
  Status s = terminal(run, RunTerminalReason::completed, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), kRecoveryRequiredText);
  EXPECT_EQ(load().phase, RunPhase::running);
  EXPECT_TRUE(published.empty());

  // A failed turn then reports the save failure, never the retry or the error itself.
  EXPECT_EQ(finish(run, "API Error: 503 Service Unavailable"),
            std::vector<std::string>{kTerminalSaveFailedText});
}

// An error turns into a retry offer only when the run is automatic, the error is retryable and no
// tool has had effects. The three rows after the first each break one of these conditions; the
// last is a lost agent, which ends with its own reason.
TEST_F(TurnBookkeepingTest, FailedTurnOutcomes) {
  struct Case {
    const char* name;
    bool auto_model;
    bool tool_effects;
    const char* error;
    std::string emitted;
    bool terminal_error;
    RunTerminalReason reason = RunTerminalReason::error;
  };
  const std::string retry_text = std::string(kAutoRetryAvailablePrefix) + "HTTP status: 500";
  // The table keeps only a pointer to this text, so the string has to outlive the cases.
  const std::string lost = "ACP_AGENT_SESSION_LOST: gone";
  const Case cases[] = {
      {"retryable on an automatic run", true, false, "HTTP status: 500", retry_text, false},
      {"retryable after tool effects", true, true, "HTTP status: 500", "HTTP status: 500", true},
      {"retryable on a fixed model", false, false, "HTTP status: 500", "HTTP status: 500", true},
      {"not retryable", true, false, "Invalid API key 401", "Invalid API key 401", true},
      {"cut short by the agent's death", false, true, lost.c_str(), lost, true, RunTerminalReason::disconnected},
  };
  for (const Case& c : cases) {
    // Every case reuses run id r1, so the row of the case before has to go first.
    sql("DELETE FROM session_run_checkpoints");
    RunCheckpoint r = running_run(c.auto_model);
    r.has_tool_effects = c.tool_effects;
    // Both flags come from one column, so the rows with tool effects also stand for a run with
    // output.
    r.has_output = c.tool_effects;
    insert(r);
    auto emitted = finish(managed(r), c.error, c.reason);
    EXPECT_EQ(emitted, std::vector<std::string>{c.emitted}) << c.name;
    RunCheckpoint stored = load();
    EXPECT_EQ(stored.terminal.has_value(), c.terminal_error) << c.name;
    // A terminal and a retry offer exclude each other: the offer leaves the run in the running
    // phase, while the terminal moves it to finalizing.
    if (c.terminal_error) {
      EXPECT_EQ(stored.terminal->reason, c.reason) << c.name;
      EXPECT_EQ(stored.phase, RunPhase::finalizing) << c.name;
    } else {
      EXPECT_TRUE(stored.retry_offer) << c.name;
      EXPECT_EQ(stored.phase, RunPhase::running) << c.name;
    }
  }
}

TEST_F(TurnBookkeepingTest, TurnWithoutARunOnlyEmitsTheText) {
  std::vector<std::string> emitted;
  // With neither a run nor a store there is nothing to record or offer, so the text goes out as it
  // came and no queue is published.
  await(finish_turn(nullptr, nullptr, neighbours, "boom",
                    [&](std::string e) { emitted.push_back(std::move(e)); }));
  EXPECT_EQ(emitted, std::vector<std::string>{"boom"});
  EXPECT_TRUE(published.empty());
}

}  // namespace turn_bookkeeping_test
}  // namespace corvane::services::run_store
