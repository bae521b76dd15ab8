// Automatic compactions recorded against a real run on a real database: the run is dispatched
// through the run store, and its current lease is the one the recording presents. The run's
// compaction blocker follows the open operations; a refused recording changes nothing; a run
// whose compaction could not be saved is flagged for recovery with the blocker kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/compaction/operation_store.h"
#include "services/run_store/legs.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::compaction {
namespace {

namespace rs = run_store;
using Kind = CompactionEventKind::Kind;

class RunCompaction : public rs::RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = std::make_unique<rs::RunStore>(db);
    rs::RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "i1";
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.retry_offer = true;
    insert(r);
    auto dispatched = await(rs::dispatch_run_leg(*store, "r1", 0, "7"));
    ASSERT_TRUE(dispatched.ok()) << dispatched.error().text();
    lease = lease_of(*dispatched);
  }

  static CompactionObservation observation(Kind kind, std::uint64_t seq, const std::string& op = "a1") {
    CompactionObservation o;
    o.event.kind = kind;
    o.operation_id = op;
    o.session_id = "s1";
    o.instance_id = "7";
    o.run_id = "r1";
    o.observed_at = "2024-01-01T00:00:00+00:00";
    o.generation = static_cast<std::uint64_t>(op.back() - '0');  // one operation per generation
    o.source_sequence = seq;
    o.mode = CompactionMode::automatic;
    return o;
  }
  Result<CompactionOperation> record(const CompactionObservation& o, bool continues = false,
                                     std::optional<rs::RunLease> as = std::nullopt) {
    return await(record_run_compaction(db, o, as.value_or(lease), continues));
  }
  std::string text_of(const Result<CompactionOperation>& r) { return r ? std::string("ok") : r.error().text(); }
  bool blocked() { return load().blockers.count(rs::RunBlockerKind::compaction) != 0; }
  std::int64_t operations() { return sql_i64("SELECT COUNT(*) FROM session_compaction_operations"); }

  std::unique_ptr<rs::RunStore> store;
  rs::RunLease lease;
};

TEST_F(RunCompaction, TheBlockerFollowsTheRunsOpenOperations) {
  struct Step {
    const char* name;
    CompactionObservation observation;
    bool continues;
    bool blocked;
  };
  const std::vector<Step> steps = {
      {"started", observation(Kind::started, 1), false, true},
      {"succeeded, not yet fenced", observation(Kind::succeeded, 2), false, true},
      {"a second operation starts", observation(Kind::started, 3, "a2"), false, true},
      {"the first fenced, the second still open", observation(Kind::fence, 4), false, true},
      {"the second fenced but the agent goes on compacting", observation(Kind::fence, 5, "a2"), true, true},
  };
  for (const Step& s : steps) {
    auto recorded = record(s.observation, s.continues);
    ASSERT_TRUE(recorded.ok()) << s.name << ": " << recorded.error().text();
    EXPECT_EQ(recorded->run_id, std::optional<std::string>("r1")) << s.name;
    EXPECT_EQ(blocked(), s.blocked) << s.name;
  }
  // A recording changes the run: its effects are no longer retried elsewhere.
  const rs::RunCheckpoint run = load();
  EXPECT_TRUE(run.has_tool_effects);
  EXPECT_FALSE(run.retry_offer);

  // The same report again writes nothing, so it cannot clear the blocker "continues" set.
  const std::uint64_t revision = run.revision;
  ASSERT_TRUE(record(observation(Kind::fence, 5, "a2"), false).ok());
  EXPECT_EQ(load().revision, revision);
  EXPECT_TRUE(blocked());

  // The next operation holds it again; its fence, with nothing open and nothing to follow,
  // clears it.
  ASSERT_TRUE(record(observation(Kind::started, 6, "a3")).ok());
  EXPECT_TRUE(blocked());
  ASSERT_TRUE(record(observation(Kind::fence, 7, "a3")).ok());
  EXPECT_FALSE(blocked());
}

TEST_F(RunCompaction, RefusalsChangeNothing) {
  ASSERT_TRUE(record(observation(Kind::started, 1)).ok());
  const rs::RunCheckpoint before = load();
  const std::string stored =
      sql_text("SELECT checkpoint_json FROM session_compaction_operations WHERE operation_id='a1'");
  struct Case {
    const char* name;
    CompactionObservation observation;
    std::optional<rs::RunLease> as;
    const char* expected;
  };
  rs::RunLease old_leg = lease;
  old_leg.leg_id = "gone";
  rs::RunLease other_instance = lease;
  other_instance.instance_id = "8";
  auto of = [](auto change) {
    CompactionObservation o = observation(Kind::succeeded, 2);
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"an old leg's lease", observation(Kind::succeeded, 2), old_leg, "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
      {"another instance's lease", observation(Kind::succeeded, 2), other_instance,
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
      {"another run's report", of([](auto& o) { o.run_id = "r2"; }), std::nullopt, "COMPACTION_STALE"},
      {"another instance's report", of([](auto& o) { o.instance_id = "8"; }), std::nullopt, "COMPACTION_STALE"},
      {"a manual report", of([](auto& o) { o.mode = CompactionMode::manual; }), std::nullopt, "COMPACTION_STALE"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(record(c.observation, false, c.as)), c.expected) << c.name;

  // A run waiting for recovery takes no recording.
  ASSERT_TRUE(await(flag_run_compaction_unconfirmed(db, lease)).ok());
  EXPECT_EQ(text_of(record(observation(Kind::succeeded, 2))), "COMPACTION_RUN_UNAVAILABLE");
  EXPECT_EQ(sql_text("SELECT checkpoint_json FROM session_compaction_operations WHERE operation_id='a1'"), stored);
  EXPECT_EQ(load().revision, before.revision + 1);  // the flag only
}

// A turn's notice in one job: a fenced operation takes it and the run is not touched; an open
// one goes to the run when the lease is held, and nowhere without it; a refused run-bound
// recording comes back as the run's error.
TEST_F(RunCompaction, ATurnsNoticeGoesToItsFencedOperationOrElseToTheRun) {
  ASSERT_TRUE(record(observation(Kind::started, 1, "a1")).ok());
  ASSERT_TRUE(record(observation(Kind::fence, 2, "a1")).ok());
  rs::RunLease old_leg = lease;
  old_leg.leg_id = "gone";
  struct Case {
    const char* name;
    CompactionObservation observation;
    std::optional<rs::RunLease> as;
    bool fenced;
    const char* run;  // the run-bound result, null when it was not tried
  };
  const std::vector<Case> cases = {
      {"a late notice of the fenced operation", observation(Kind::succeeded, 3, "a1"), lease, true, nullptr},
      {"an open operation without the lease", observation(Kind::started, 4, "a2"), std::nullopt, false, nullptr},
      {"an open operation with the lease", observation(Kind::started, 5, "a2"), lease, false, "ok"},
      {"an old leg's lease", observation(Kind::succeeded, 6, "a2"), old_leg, false,
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
  };
  for (const Case& c : cases) {
    const std::uint64_t run_revision = load().revision;
    auto out = await(record_turn_compaction(db, c.observation, c.as, false));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->fenced.has_value(), c.fenced) << c.name;
    if (out->fenced) EXPECT_EQ(out->fenced->source_sequence, c.observation.source_sequence) << c.name;
    ASSERT_EQ(out->run.has_value(), c.run != nullptr) << c.name;
    if (c.run) EXPECT_EQ(text_of(*out->run), c.run) << c.name;
    EXPECT_EQ(load().revision != run_revision, c.run && std::string(c.run) == "ok") << c.name;
  }
  EXPECT_EQ(operations(), 2);
  EXPECT_TRUE(blocked());
}

// The notice could not be saved: nothing of it is stored, and the run is flagged instead, so
// that it is finalised only after its owner was checked.
TEST_F(RunCompaction, ASaveThatFailedFlagsTheRunForRecovery) {
  sql("CREATE TRIGGER no_operations BEFORE INSERT ON session_compaction_operations "
      "BEGIN SELECT RAISE(ABORT,'disk full'); END;");
  const rs::RunCheckpoint before = load();
  EXPECT_FALSE(record(observation(Kind::started, 1)).ok());
  EXPECT_EQ(operations(), 0);
  EXPECT_EQ(load().revision, before.revision);

  rs::RunLease old_leg = lease;
  old_leg.leg_id = "gone";
  EXPECT_EQ(error_of(await(flag_run_compaction_unconfirmed(db, old_leg))),
            "RUN_STALE_INSTANCE: 执行实例或传输段已更换");
  auto flagged = await(flag_run_compaction_unconfirmed(db, lease));
  ASSERT_TRUE(flagged.ok()) << flagged.error().text();
  const rs::RunCheckpoint run = load();
  EXPECT_EQ(run.revision, flagged->revision);
  EXPECT_TRUE(run.blockers.count(rs::RunBlockerKind::compaction));
  EXPECT_TRUE(run.recovery_pending);
  EXPECT_FALSE(run.retry_offer);
  EXPECT_EQ(run.incomplete_reason, std::optional<std::string>(kRunCompactionUnconfirmed));
  // Flagging again keeps the flag.
  ASSERT_TRUE(await(flag_run_compaction_unconfirmed(db, lease)).ok());
  EXPECT_TRUE(load().recovery_pending);

  // A closed run has nothing left to flag.
  sql("DROP TRIGGER no_operations");
  rs::RunCheckpoint closed = load();
  closed.run_id = "r2";
  closed.input_id = "i2";
  closed.revision = 0;
  closed.recovery_pending = false;
  closed.phase = rs::RunPhase::closed;
  closed.terminal = rs::RunTerminal{"ev1", rs::RunTerminalReason::completed};
  insert(closed);
  EXPECT_EQ(error_of(await(flag_run_compaction_unconfirmed(db, lease_of(closed)))), "RUN_CLOSED");
}

}  // namespace
}  // namespace corvane::services::compaction
