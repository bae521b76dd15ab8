// Answer blockers, recovery marks and the restart pause of queues, against a real database
// with the default neighbour hooks.
#include "services/run_store/recovery_marks.h"
#include "services/run_store/run_test_util.h"
#include "services/run_store/terminal.h"

namespace corvane::services::run_store {
namespace {

// Drives the recovery operations of the run store against a real database and compares the
// returned and the stored records. Three groups are covered: blockers for open questions and
// permissions, marking a run for recovery and then closing it as incomplete, and pausing session
// queues after a restart. Run changes are guarded by a lease or by an expected revision, and a
// write raises the revision by one, so the tests can tell a repeat that wrote nothing from a real
// change. Marking must come before closing, because closing needs both the mark and a recorded
// reason.
class RecoveryMarksTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // Without this check the session insert and the store would run even though the base setup had
    // failed.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = std::make_unique<RunStore>(db);
  }

  // Builds a run with a single leg in whatever phase is asked for, including preparing. The leg is
  // not marked dispatched or ended, so tests that depend on either set it themselves. The revision
  // is left at its initial 0, which later calls pass as the expected one.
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

  // Matches the default run id and the leg that run() creates. A test that changes either needs a
  // lease of its own.
  static RunLease lease() { return RunLease{"r1", "l1", "inst-1"}; }

  // Clearing the table first lets the cases of one loop reuse the run id "r1".
  void reset(const RunCheckpoint& r) {
    sql("DELETE FROM session_run_checkpoints");
    insert(r);
  }

  // The draft repeats the input and session ids of its row because the queue reader compares them;
  // a mismatch fails the whole restart pause. A missing run id has to be written as an unquoted
  // NULL, otherwise it would be the text 'NULL'.
  void add_input(const std::string& input, const std::string& session, const std::string& status,
                 const std::optional<std::string>& run_id, const std::string& purpose = "queue",
                 int reviewed = 0) {
    const std::string draft = "{\"inputId\":\"" + input + "\",\"sessionId\":\"" + session +
                              "\",\"content\":\"x\",\"config\":{}}";
    sql("INSERT INTO session_inputs(input_id,session_id,status,run_id,draft_json,purpose,reviewed) "
        "VALUES('" +
        input + "','" + session + "','" + status + "'," + (run_id ? "'" + *run_id + "'" : "NULL") +
        ",'" + draft + "','" + purpose + "'," + std::to_string(reviewed) + ")");
  }

  // The three columns are compared together, so a pause that sets the flag but forgets the reason
  // or the revision is caught. A NULL reason is held as the text "<null>".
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
  // Neither flag of the call governs this blocker, so it has to survive all the steps, including
  // the one that clears both.
  r.blockers.insert(RunBlockerKind::reload);
  insert(r);
  using B = RunBlockerKind;
  struct Step {
    bool question, permission;
    std::set<RunBlockerKind> blockers;
    std::uint64_t revision;
  };
  // The steps build on each other and must stay in this order: the run starts at revision 0, and
  // each step sets the full state of both flags rather than adding to it. Going from both open to
  // permission alone therefore removes the question and moves revision 2 to 3.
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
  // The same stored run is put to both answer operations, each with its own expected outcome;
  // "<ok>" is what error_of gives for success.
  struct Case {
    const char* name;
    RunCheckpoint stored;
    RunLease lease;
    std::string pending_error;
    std::string uncertain_error;
  };
  // Here the two operations differ: blockers may no longer be edited under recovery, but reporting
  // an uncertain answer is still accepted.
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
    // Both flags are true, so if the call were wrongly accepted, the blockers would change and the
    // comparison with the stored run would fail.
    EXPECT_EQ(error_of(await(set_run_pending_responses(*store, c.lease, true, true))),
              c.pending_error)
        << c.name;
    // Compared before the second operation, which succeeds for one of the cases and is not
    // expected to leave that record unchecked as a refusal.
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
  // The permission blocker appears although no request was open, and reload is kept. The extra
  // parentheses are needed because the preprocessor would split the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(out->blockers,
            (std::set<RunBlockerKind>{RunBlockerKind::permission, RunBlockerKind::reload}));
  EXPECT_EQ(out->incomplete_reason, std::optional<std::string>("问题或权限答复结果需要核对"));
  // The mark does not move the run to another phase; it only stops it from being finalised until
  // recovery has dealt with it.
  EXPECT_EQ(out->phase, RunPhase::finalizing);
  EXPECT_EQ(out->revision, 1u);

  // Repeating it writes nothing; the blockers can no longer be changed.
  auto again = await(mark_run_answer_uncertain(*store, lease()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, 1u);
  // Passing false for both would otherwise remove the permission blocker and with it the hold on
  // finalising that is checked next.
  EXPECT_EQ(error_of(await(set_run_pending_responses(*store, lease(), false, false))),
            "RUN_RECOVERY_REQUIRED: 答复状态尚待恢复核对");
  // The "permission" blocker keeps the run from being finalised.
  EXPECT_EQ(error_of(await(finalize_run(db, lease(), "t1"))),
            "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束");
}

TEST_F(RecoveryMarksTest, RecoveryMarkByPhase) {
  // Holds the phase and the reason expected after marking. No reason is expected where the results
  // turn out to be complete and the run closes.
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
         // No message row with this id exists, so the run cannot be closed as complete. The case
         // before it reserves nothing and therefore has nothing missing.
         r.result_message_ids = {"m-missing"};
       }),
       RunPhase::finalizing, "结果保存不完整"},
  };
  for (const auto& c : cases) {
    RunCheckpoint stored = c.stored;
    // Marking drops the compaction blocker and keeps reload, so both are set to show the
    // difference.
    stored.blockers = {RunBlockerKind::compaction, RunBlockerKind::reload};
    stored.retry_offer = true;
    stored.revision = 2;
    reset(stored);
    // The stored revision is 2, so 1 is out of date. The refusal must write nothing, or the next
    // call with 2 would fail as well.
    EXPECT_EQ(error_of(await(mark_run_for_recovery(*store, "r1", 1))), "RUN_RECOVERY_STALE")
        << c.name;
    auto out = await(mark_run_for_recovery(*store, "r1", 2));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->phase, c.phase) << c.name;
    // The mark stays set even in the case where marking closes the run.
    EXPECT_TRUE(out->recovery_pending) << c.name;
    EXPECT_EQ(out->incomplete_reason, c.reason) << c.name;
    EXPECT_EQ(out->blockers, std::set<RunBlockerKind>{RunBlockerKind::reload}) << c.name;
    EXPECT_EQ(out->revision, 3u) << c.name;
    if (c.phase == RunPhase::closed) {
      EXPECT_FALSE(out->retry_offer) << c.name;
      EXPECT_TRUE(out->legs[0].ended) << c.name;
    }
    // The returned record has to equal what was saved, so a caller can go on with its revision
    // without loading the run again.
    EXPECT_EQ(load(), *out) << c.name;
  }

  // A closed run is left as it is.
  RunCheckpoint closed = run(RunPhase::closed);
  closed.revision = 4;
  reset(closed);
  // The revision is current, so this is not a stale call. It succeeds without writing: the
  // revision stays 4 and no recovery mark is added.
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
  // One leg has already ended and one is open. Closing the run has to end the second without
  // disturbing the first.
  r.legs.push_back(second);
  r.retry_offer = true;
  insert(r);
  auto marked = await(mark_run_for_recovery(*store, "r1", 0));
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  EXPECT_EQ(marked->incomplete_reason,
            std::optional<std::string>("运行实例已退出，执行结果需要核对"));

  // Marking moved the revision from 0 to 1, so the number used for the mark cannot be used again;
  // the caller must pass the one that came back.
  EXPECT_EQ(error_of(await(set_run_recovery_reason(*store, "r1", 0))), "RUN_RECOVERY_STALE");
  auto closed = await(set_run_recovery_reason(*store, "r1", marked->revision));
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->phase, RunPhase::closed);
  ASSERT_TRUE(closed->terminal);
  EXPECT_EQ(closed->terminal->reason, RunTerminalReason::interrupted_incomplete);
  // The call takes no event id, so one is made on the way. Its value cannot be predicted, which is
  // why the length is checked.
  EXPECT_EQ(closed->terminal->event_id.size(), 36u);
  EXPECT_TRUE(closed->legs[0].ended && closed->legs[1].ended);
  // Closing as incomplete does not clear the recovery mark or the reason, so the run can still be
  // recognised as one that recovery ended.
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
  // Each refused run lacks one condition: this one has a reason but no mark, the next a mark but
  // no reason, and the last has both but is already closed.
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
    // Revision 0 is the stored one in all three cases, so RUN_RECOVERY_STALE here comes from the
    // missing mark or the closed phase, not from an old number.
    EXPECT_EQ(error_of(await(set_run_recovery_reason(*store, "r1", 0))), c.error) << c.name;
    EXPECT_EQ(load(), c.stored) << c.name;
  }

  // An earlier terminal event is replaced.
  RunCheckpoint finalizing = run(RunPhase::finalizing);
  finalizing.recovery_pending = true;
  finalizing.incomplete_reason = "结果保存不完整";
  // The run had already reported completion, but its results were not fully saved. Closing it as
  // incomplete must overwrite that outcome, with a new event id as well as a new reason.
  finalizing.terminal = RunTerminal{"t-old", RunTerminalReason::completed};
  reset(finalizing);
  auto out = await(set_run_recovery_reason(*store, "r1", 0));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_NE(out->terminal->event_id, "t-old");
  EXPECT_EQ(out->terminal->reason, RunTerminalReason::interrupted_incomplete);
}

// Every state an input can be in after a crash, one session each: a queue holding an input
// that is not settled is paused, whatever run (if any) the input is bound to, because sending
// it again after the restart could deliver it twice.
TEST_F(RecoveryMarksTest, RestartPausesEveryQueueHoldingAnUnsettledInput) {
  // The field order matters because the table uses positional initialisers: two values leave an
  // unreviewed queue input, a third sets reviewed, and a fourth the purpose.
  struct Input {
    const char* status;
    std::optional<RunPhase> run;  // the phase of the run it is bound to; none: no run
    int reviewed = 0;
    const char* purpose = "queue";
  };
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    Queue before;  // the session's queue state before the restart
    Queue after;
  };
  const Queue idle{0, "<null>", 0};
  // A pause from the idle state sets the flag, records "restart" and moves the revision from 0 to
  // 1.
  const Queue restarted{1, "restart", 1};
  // A pause keeps the reason "configuration_changed" but replaces others: {0, "user", 5} becomes
  // {1, "restart", 6}. A queue that is already paused keeps its reason and its revision. One
  // unsettled input is enough to pause a session, whatever settled ones stand beside it.
  const std::vector<Case> cases = {
      {"pending without a run", {{"pending", std::nullopt}}, idle, restarted},
      {"pending on a preparing run", {{"pending", RunPhase::preparing}}, idle, restarted},
      {"dispatching without a run", {{"dispatching", std::nullopt}}, idle, restarted},
      {"dispatching on a running run", {{"dispatching", RunPhase::running}}, idle, restarted},
      {"delivered, run still open", {{"delivered", RunPhase::finalizing}}, idle, restarted},
      {"delivered, run closed", {{"delivered", RunPhase::closed}}, idle, idle},
      {"delivery unknown, not reviewed", {{"delivery_unknown", RunPhase::closed}}, idle,
       restarted},
      {"delivery unknown, reviewed", {{"delivery_unknown", RunPhase::closed, 1}}, idle, idle},
      {"failed", {{"failed", RunPhase::closed}}, idle, idle},
      {"cancelled", {{"cancelled", std::nullopt}}, idle, idle},
      {"settled and unsettled together",
       {{"cancelled", std::nullopt}, {"delivered", RunPhase::closed}, {"pending", std::nullopt}},
       idle, restarted},
      {"only a steering input", {{"dispatching", RunPhase::running, 0, "steering"}}, idle, idle},
      {"not paused, configuration reason kept",
       {{"pending", std::nullopt}},
       {0, "configuration_changed", 2},
       {1, "configuration_changed", 3}},
      {"not paused, an older reason replaced",
       {{"dispatching", std::nullopt}},
       {0, "user", 5},
       {1, "restart", 6}},
      {"already paused for a configuration change",
       {{"dispatching", RunPhase::running}},
       {1, "configuration_changed", 3},
       {1, "configuration_changed", 3}},
      {"already paused by the user", {{"pending", std::nullopt}}, {1, "user", 4}, {1, "user", 4}},
  };

  // The session names below start at "s0" and include "s1", which SetUp has already added;
  // inserting it twice would clash.
  sql("DELETE FROM sessions");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string session = "s" + std::to_string(i);
    add_session(session, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    // Writes the queue state from before the restart, turning the "<null>" placeholder back into a
    // real SQL NULL.
    sql("UPDATE sessions SET queue_paused=" + std::to_string(c.before.paused) +
        ",queue_pause_reason=" +
        (c.before.reason == "<null>" ? std::string("NULL") : "'" + c.before.reason + "'") +
        ",queue_revision=" + std::to_string(c.before.revision) + " WHERE id='" + session + "'");
    for (std::size_t k = 0; k < c.inputs.size(); ++k) {
      const Input& in = c.inputs[k];
      // Session and position make the ids unique across the table: the second input of case 10 is
      // "in-s10-1", bound to run "r-s10-1".
      const std::string id = session + "-" + std::to_string(k);
      std::optional<std::string> run_id;
      if (in.run) {
        run_id = "r-" + id;
        // The run goes in before the input that refers to it, because the schema enforces that
        // reference.
        insert(run(*in.run, *run_id, session));
      }
      add_input("in-" + id, session, in.status, run_id, in.purpose, in.reviewed);
    }
  }

  // One call handles all the sessions together, so the table also shows that the state of one
  // queue does not spill over into another.
  Status s = await(pause_queues_after_restart(db));
  ASSERT_TRUE(s.ok()) << s.error().text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(queue("s" + std::to_string(i)), cases[i].after) << cases[i].name;
  }

  // Running it again changes nothing: every queue it would pause is paused now.
  ASSERT_TRUE(await(pause_queues_after_restart(db)).ok());
  // The revision is the telling part: a queue paused by the first call must stay at 1, whereas a
  // second write would make it 2.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(queue("s" + std::to_string(i)), cases[i].after) << cases[i].name << ", again";
  }
}

// A row the queue snapshot cannot read is never taken for a settled input: the pause fails as a
// whole (the start-up reconciliation then keeps admissions blocked) and pauses nothing, not
// even the queue of another session that it could read.
TEST_F(RecoveryMarksTest, RestartPauseFailsWholeOnARowItCannotRead) {
  struct Case {
    const char* name;
    std::string damage;  // run against a database where s1 holds a pending queue input
    std::string error;
  };
  // Some of the damaged rows carry a settled status such as cancelled or failed, which alone would
  // not pause a queue. They still fail the call, because a row must be readable before its status
  // can be relied on.
  const std::vector<Case> cases = {
      {"a draft that is not JSON",
       "INSERT INTO session_inputs(input_id,session_id,status,draft_json) "
       "VALUES('bad','s2','cancelled','{')",
       "QUEUE_INPUT_INVALID"},
      {"a revision that is not a number",
       "INSERT INTO session_inputs(input_id,session_id,status,revision,draft_json) VALUES('bad',"
       "'s2','failed','x','{\"inputId\":\"bad\",\"sessionId\":\"s2\",\"content\":\"x\","
       "\"config\":{}}')",
       "Invalid column type Text at index: 1, name: revision"},
      {"a draft of another input",
       "INSERT INTO session_inputs(input_id,session_id,status,draft_json) VALUES('bad','s2',"
       "'cancelled','{\"inputId\":\"other\",\"sessionId\":\"s2\",\"content\":\"x\","
       "\"config\":{}}')",
       "QUEUE_INPUT_IDENTITY_MISMATCH"},
      // The schema's checks and references keep these out; a damaged or foreign file may not.
      {"a status nobody knows",
       "PRAGMA ignore_check_constraints=ON; "
       "INSERT INTO session_inputs(input_id,session_id,status,draft_json) VALUES('bad','s2',"
       "'sent','{\"inputId\":\"bad\",\"sessionId\":\"s2\",\"content\":\"x\",\"config\":{}}'); "
       "PRAGMA ignore_check_constraints=OFF;",
       "unknown variant `sent`, expected one of `pending`, `dispatching`, `delivered`, "
       "`delivery_unknown`, `failed`, `cancelled`"},
      {"a delivered input whose run is gone",
       "PRAGMA foreign_keys=OFF; "
       "INSERT INTO session_inputs(input_id,session_id,status,run_id,draft_json) VALUES('bad',"
       "'s2','delivered','gone','{\"inputId\":\"bad\",\"sessionId\":\"s2\",\"content\":\"x\","
       "\"config\":{}}'); PRAGMA foreign_keys=ON;",
       "RUN_NOT_FOUND: 执行记录不存在"},
      {"inputs whose session row is gone",
       "PRAGMA foreign_keys=OFF; INSERT INTO session_inputs(input_id,session_id,status,draft_json) "
       "VALUES('bad','s9','pending','{\"inputId\":\"bad\",\"sessionId\":\"s9\",\"content\":\"x\","
       "\"config\":{}}'); PRAGMA foreign_keys=ON;",
       "QUEUE_SESSION_UNAVAILABLE"},
  };
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the damaged row of the previous case. The queue columns need no reset, since a
    // failed pause must have left them untouched.
    sql("DELETE FROM session_inputs");
    // On its own this input would pause s1 with reason "restart" and revision 1, so an unchanged
    // s1 shows that no partial result was kept.
    add_input("q1", "s1", "pending", std::nullopt);
    // Cases that switch off a schema check switch it back on at the end, so the next case runs
    // under enforcement. SQLite ignores a change of foreign_keys inside an open transaction, so
    // these statements must run outside one.
    sql(c.damage);
    Status s = await(pause_queues_after_restart(db));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(queue("s1"), (Queue{0, "<null>", 0}));
    EXPECT_EQ(queue("s2"), (Queue{0, "<null>", 0}));
  }
}

}  // namespace
}  // namespace corvane::services::run_store
