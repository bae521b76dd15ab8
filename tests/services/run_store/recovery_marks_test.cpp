// Answer blockers, recovery marks and the restart pause of queues, against a real database
// with the default neighbour hooks.
#include "services/run_store/recovery_marks.h"
#include "services/run_store/run_test_util.h"
#include "services/run_store/terminal.h"

namespace corvane::services::run_store {
namespace {

class RecoveryMarksTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = std::make_unique<RunStore>(db);
  }

  static RunCheckpoint run(RunPhase phase, std::string id = "r1", std::string session = "s1") {
    RunCheckpoint r;
    r.run_id = id;
    r.session_id = std::move(session);
    r.input_id = "in-" + id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    RunLeg l;
    l.leg_id = "l1";
    l.instance_id = "inst-1";
    l.model_id = "m1";
    r.legs.push_back(l);
    return r;
  }

  static RunLease lease() { return RunLease{"r1", "l1", "inst-1"}; }

  void reset(const RunCheckpoint& r) {
    sql("DELETE FROM session_run_checkpoints");
    insert(r);
  }

  void add_input(const std::string& input, const std::string& session, const std::string& status,
                 const std::optional<std::string>& run_id, const std::string& purpose = "queue") {
    const std::string draft = "{\"inputId\":\"" + input + "\",\"sessionId\":\"" + session +
                              "\",\"content\":\"x\",\"config\":{}}";
    sql("INSERT INTO session_inputs(input_id,session_id,status,run_id,draft_json,purpose) "
        "VALUES('" +
        input + "','" + session + "','" + status + "'," + (run_id ? "'" + *run_id + "'" : "NULL") +
        ",'" + draft + "','" + purpose + "')");
  }

  struct Queue {
    std::int64_t paused;
    std::string reason;
    std::int64_t revision;
    bool operator==(const Queue&) const = default;
  };
  Queue queue(const std::string& session) {
    return Queue{sql_i64("SELECT queue_paused FROM sessions WHERE id='" + session + "'"),
                 sql_text("SELECT queue_pause_reason FROM sessions WHERE id='" + session + "'"),
                 sql_i64("SELECT queue_revision FROM sessions WHERE id='" + session + "'")};
  }

  std::unique_ptr<RunStore> store;
};

TEST_F(RecoveryMarksTest, PendingResponsesFollowTheOpenRequests) {
  RunCheckpoint r = run(RunPhase::running);
  r.blockers.insert(RunBlockerKind::reload);
  insert(r);
  using B = RunBlockerKind;
  struct Step {
    bool question, permission;
    std::set<RunBlockerKind> blockers;
    std::uint64_t revision;
  };
  const std::vector<Step> steps = {
      {true, false, {B::question, B::reload}, 1},
      {true, false, {B::question, B::reload}, 1},  // the same again writes nothing
      {true, true, {B::question, B::permission, B::reload}, 2},
      {false, true, {B::permission, B::reload}, 3},
      {false, false, {B::reload}, 4},
  };
  for (const Step& s : steps) {
    auto out = await(set_run_pending_responses(*store, lease(), s.question, s.permission));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->blockers, s.blockers);
    EXPECT_EQ(out->revision, s.revision);
  }

  // A finalizing run still takes them.
  RunCheckpoint finalizing = run(RunPhase::finalizing);
  reset(finalizing);
  auto out = await(set_run_pending_responses(*store, lease(), false, true));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->blockers, std::set<RunBlockerKind>{B::permission});
}

TEST_F(RecoveryMarksTest, AnswerOperationRefusals) {
  struct Case {
    const char* name;
    RunCheckpoint stored;
    RunLease lease;
    std::string pending_error;
    std::string uncertain_error;
  };
  RunCheckpoint recovering = run(RunPhase::running);
  recovering.recovery_pending = true;
  RunLease stale = lease();
  stale.leg_id = "l0";
  const std::vector<Case> cases = {
      {"recovery pending", recovering, lease(), "RUN_RECOVERY_REQUIRED: 答复状态尚待恢复核对",
       "<ok>"},
      {"closed", run(RunPhase::closed), lease(), "RUN_CLOSED", "RUN_CLOSED"},
      {"preparing", run(RunPhase::preparing), lease(), "RUN_CLOSED", "RUN_CLOSED"},
      {"awaiting retry", run(RunPhase::awaiting_retry), lease(),
       "RUN_HANDOFF: 当前执行正在交接", "RUN_HANDOFF: 当前执行正在交接"},
      {"stale lease", run(RunPhase::running), stale,
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换",
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    EXPECT_EQ(error_of(await(set_run_pending_responses(*store, c.lease, true, true))),
              c.pending_error)
        << c.name;
    EXPECT_EQ(load(), c.stored) << c.name;
    EXPECT_EQ(error_of(await(mark_run_answer_uncertain(*store, c.lease))), c.uncertain_error)
        << c.name;
  }
}

TEST_F(RecoveryMarksTest, UncertainAnswerPutsTheRunUnderRecovery) {
  RunCheckpoint r = run(RunPhase::finalizing);
  r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
  r.blockers.insert(RunBlockerKind::reload);
  insert(r);
  // Without the mark the run could be finalised: no result is reserved and "reload" does not
  // hold a close.
  auto out = await(mark_run_answer_uncertain(*store, lease()));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(out->recovery_pending);
  EXPECT_EQ(out->blockers,
            (std::set<RunBlockerKind>{RunBlockerKind::permission, RunBlockerKind::reload}));
  EXPECT_EQ(out->incomplete_reason, std::optional<std::string>("问题或权限答复结果需要核对"));
  EXPECT_EQ(out->phase, RunPhase::finalizing);
  EXPECT_EQ(out->revision, 1u);

  // Repeating it writes nothing; the blockers can no longer be changed.
  auto again = await(mark_run_answer_uncertain(*store, lease()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(error_of(await(set_run_pending_responses(*store, lease(), false, false))),
            "RUN_RECOVERY_REQUIRED: 答复状态尚待恢复核对");
  // The "permission" blocker keeps the run from being finalised.
  EXPECT_EQ(error_of(await(finalize_run(db, lease(), "t1"))),
            "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束");
}

TEST_F(RecoveryMarksTest, RecoveryMarkByPhase) {
  struct Case {
    const char* name;
    RunCheckpoint stored;
    RunPhase phase;
    std::optional<std::string> reason;
  };
  auto with = [](RunPhase phase, auto change) {
    RunCheckpoint r = run(phase);
    change(r);
    return r;
  };
  auto nothing = [](RunCheckpoint&) {};
  const std::vector<Case> cases = {
      {"running with a dispatched leg",
       with(RunPhase::running, [](RunCheckpoint& r) { r.legs[0].dispatched = true; }),
       RunPhase::running, "运行实例已退出，执行结果需要核对"},
      {"preparing, never dispatched", with(RunPhase::preparing, nothing), RunPhase::preparing,
       "发送准备中断，输入尚未派发"},
      {"running with a terminal", with(RunPhase::running, [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::error};
       }),
       RunPhase::running, "结果保存不完整"},
      {"finalizing, results stored (none reserved)",
       with(RunPhase::finalizing,
            [](RunCheckpoint& r) { r.terminal = RunTerminal{"t1", RunTerminalReason::completed}; }),
       RunPhase::closed, std::nullopt},
      {"finalizing, a result missing", with(RunPhase::finalizing, [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
         r.result_message_ids = {"m-missing"};
       }),
       RunPhase::finalizing, "结果保存不完整"},
  };
  for (const auto& c : cases) {
    RunCheckpoint stored = c.stored;
    stored.blockers = {RunBlockerKind::compaction, RunBlockerKind::reload};
    stored.retry_offer = true;
    stored.revision = 2;
    reset(stored);
    EXPECT_EQ(error_of(await(mark_run_for_recovery(*store, "r1", 1))), "RUN_RECOVERY_STALE")
        << c.name;
    auto out = await(mark_run_for_recovery(*store, "r1", 2));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->phase, c.phase) << c.name;
    EXPECT_TRUE(out->recovery_pending) << c.name;
    EXPECT_EQ(out->incomplete_reason, c.reason) << c.name;
    EXPECT_EQ(out->blockers, std::set<RunBlockerKind>{RunBlockerKind::reload}) << c.name;
    EXPECT_EQ(out->revision, 3u) << c.name;
    if (c.phase == RunPhase::closed) {
      EXPECT_FALSE(out->retry_offer) << c.name;
      EXPECT_TRUE(out->legs[0].ended) << c.name;
    }
    EXPECT_EQ(load(), *out) << c.name;
  }

  // A closed run is left as it is.
  RunCheckpoint closed = run(RunPhase::closed);
  closed.revision = 4;
  reset(closed);
  auto unchanged = await(mark_run_for_recovery(*store, "r1", 4));
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().text();
  EXPECT_EQ(*unchanged, closed);
}

TEST_F(RecoveryMarksTest, FinishingAsIncompleteClosesTheRun) {
  RunCheckpoint r = run(RunPhase::running);
  r.legs[0].dispatched = true;
  r.legs[0].ended = true;
  RunLeg second = r.legs[0];
  second.leg_id = "l2";
  second.ended = false;
  r.legs.push_back(second);
  r.retry_offer = true;
  insert(r);
  auto marked = await(mark_run_for_recovery(*store, "r1", 0));
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  EXPECT_EQ(marked->incomplete_reason,
            std::optional<std::string>("运行实例已退出，执行结果需要核对"));

  EXPECT_EQ(error_of(await(set_run_recovery_reason(*store, "r1", 0))), "RUN_RECOVERY_STALE");
  auto closed = await(set_run_recovery_reason(*store, "r1", marked->revision));
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->phase, RunPhase::closed);
  ASSERT_TRUE(closed->terminal);
  EXPECT_EQ(closed->terminal->reason, RunTerminalReason::interrupted_incomplete);
  EXPECT_EQ(closed->terminal->event_id.size(), 36u);
  EXPECT_TRUE(closed->legs[0].ended && closed->legs[1].ended);
  EXPECT_TRUE(closed->recovery_pending);
  EXPECT_EQ(closed->incomplete_reason, marked->incomplete_reason);
  EXPECT_FALSE(closed->retry_offer);
  EXPECT_EQ(load(), *closed);

  // Closed now: finishing again is stale.
  EXPECT_EQ(error_of(await(set_run_recovery_reason(*store, "r1", closed->revision))),
            "RUN_RECOVERY_STALE");
}

TEST_F(RecoveryMarksTest, FinishingAsIncompleteRefusals) {
  struct Case {
    const char* name;
    RunCheckpoint stored;
    std::string error;
  };
  RunCheckpoint unmarked = run(RunPhase::running);
  unmarked.incomplete_reason = "x";
  RunCheckpoint no_reason = run(RunPhase::running);
  no_reason.recovery_pending = true;
  RunCheckpoint closed = run(RunPhase::closed);
  closed.recovery_pending = true;
  closed.incomplete_reason = "x";
  const std::vector<Case> cases = {
      {"never marked", unmarked, "RUN_RECOVERY_STALE"},
      {"closed", closed, "RUN_RECOVERY_STALE"},
      {"no reason", no_reason, "RUN_RECOVERY_REASON_REQUIRED"},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    EXPECT_EQ(error_of(await(set_run_recovery_reason(*store, "r1", 0))), c.error) << c.name;
    EXPECT_EQ(load(), c.stored) << c.name;
  }

  // An earlier terminal event is replaced.
  RunCheckpoint finalizing = run(RunPhase::finalizing);
  finalizing.recovery_pending = true;
  finalizing.incomplete_reason = "结果保存不完整";
  finalizing.terminal = RunTerminal{"t-old", RunTerminalReason::completed};
  reset(finalizing);
  auto out = await(set_run_recovery_reason(*store, "r1", 0));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_NE(out->terminal->event_id, "t-old");
  EXPECT_EQ(out->terminal->reason, RunTerminalReason::interrupted_incomplete);
}

TEST_F(RecoveryMarksTest, RestartPausesOnlyQueuesHeldByOpenRuns) {
  for (const char* s : {"s2", "s3", "s4", "s5"}) {
    add_session(s, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  }
  // s1: already paused for a configuration change, input on an open run.
  insert(run(RunPhase::running, "r1", "s1"));
  add_input("q1", "s1", "dispatching", "r1");
  sql("UPDATE sessions SET queue_paused=1,queue_pause_reason='configuration_changed',"
      "queue_revision=3 WHERE id='s1'");
  // s2: not paused, input on an open run.
  insert(run(RunPhase::running, "r2", "s2"));
  add_input("q2", "s2", "dispatching", "r2");
  // s3: inputs on a closed run and without a run.
  insert(run(RunPhase::closed, "r3", "s3"));
  add_input("q3", "s3", "delivered", "r3");
  add_input("q3b", "s3", "pending", std::nullopt);
  // s4: only a steering input on an open run.
  insert(run(RunPhase::running, "r4", "s4"));
  add_input("st4", "s4", "dispatching", "r4", "steering");
  // s5: not paused but carrying the configuration reason; it is kept.
  insert(run(RunPhase::preparing, "r5", "s5"));
  add_input("q5", "s5", "pending", "r5");
  sql("UPDATE sessions SET queue_pause_reason='configuration_changed' WHERE id='s5'");

  Status s = await(pause_queues_after_restart(db));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(queue("s1"), (Queue{1, "configuration_changed", 3}));
  EXPECT_EQ(queue("s2"), (Queue{1, "restart", 1}));
  EXPECT_EQ(queue("s3"), (Queue{0, "<null>", 0}));
  EXPECT_EQ(queue("s4"), (Queue{0, "<null>", 0}));
  EXPECT_EQ(queue("s5"), (Queue{1, "configuration_changed", 1}));

  // Running it again changes nothing.
  ASSERT_TRUE(await(pause_queues_after_restart(db)).ok());
  EXPECT_EQ(queue("s2"), (Queue{1, "restart", 1}));
}

TEST_F(RecoveryMarksTest, RestartPauseIsAllOrNothing) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  insert(run(RunPhase::running, "r1", "s1"));
  add_input("q1", "s1", "dispatching", "r1");
  // Inputs whose session row is gone (possible only with the references switched off).
  sql("PRAGMA foreign_keys=OFF");
  add_input("q9", "s9", "pending", std::nullopt);
  sql("PRAGMA foreign_keys=ON");

  Status s = await(pause_queues_after_restart(db));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "RUN_SESSION_UNAVAILABLE");
  EXPECT_EQ(queue("s1"), (Queue{0, "<null>", 0}));
}

}  // namespace
}  // namespace corvane::services::run_store
