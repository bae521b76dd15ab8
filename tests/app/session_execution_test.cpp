// The execution state commands and the finalisation of a turn, on a real database and a pool
// whose streaming sessions the test chooses: listing with and without the start-up block,
// single views, the input check with its gate and admission bookkeeping, and finalisation with
// its events and pool release.
#include "commands/session_execution.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/context/feature_flags.h"
#include "command_test_util.h"
#include "core/event_sink.h"
#include "core/json_write.h"
#include "acp/ledger/pool.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/managed_run.h"
#include "services/run_store/turn_event_log.h"
#include "support/connected_pool.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/trace_store.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace {

using corvane::test::RecordingSink;

using nlohmann::json;
using namespace services::run_store;
using commands::chat_execution_input_state_with;
using commands::execution_services;


// The real pool; sessions stream a prompt when the test gives them a turn.
using StreamingPool = corvane::test::ConnectedPool;

// Each test starts with sessions s1, s2 and s3, unpaused queues at revision 0 and no runs. The
// pool starts with its start-up block on, so a test calls open_admissions() unless the block is
// what it wants to see.
class ExecutionCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // An ASSERT that fails in the base SetUp only returns from the base function, so this check
    // keeps the lines below from using a database that was never set up.
    if (HasFatalFailure()) return;
    state.run_store = std::make_shared<RunStore>(state.db);
    pool = std::make_shared<StreamingPool>(rt);
    state.execution_pool = pool->real;
    // state owns the sink from here on. The raw pointer is taken before the move and is good only
    // as long as state.events holds this object.
    auto events = std::make_unique<RecordingSink>();
    sink = events.get();
    state.events = std::move(events);
    for (const char* id : {"s1", "s2", "s3"})
      sql(std::string("INSERT INTO sessions (id, title) VALUES ('") + id + "', 't')");
  }

  // Back to empty tables and a fresh pool, for the next case of a table.
  void reset() {
    // The trigger goes first: left in place it would abort the UPDATE of sessions at the end of
    // this batch. The session rows stay, so only their queue columns are put back.
    sql("DROP TRIGGER IF EXISTS no_pause; DELETE FROM session_inputs; "
        "DELETE FROM session_run_checkpoints; DELETE FROM messages; "
        "UPDATE sessions SET queue_paused=0, queue_pause_reason=NULL, queue_revision=0;");
    // Reservations, gates and a lifted start-up block live in the pool and not in the database, so
    // clearing the tables is not enough. The state must be pointed at the new pool as well.
    pool = std::make_shared<StreamingPool>(rt);
    state.execution_pool = pool->real;
  }

  // Clears the start-up block the way an empty start-up would.
  void open_admissions() {
    // The lock is a local that is held until the function returns, so the reconciliation below
    // runs under it. Two empty lists reserve nothing and lift the block.
    auto lock = rt.block_on(pool->lock());
    ASSERT_TRUE(pool->reconcile_startup_reservations({}, {}).ok());
  }

  static RunLeg leg(std::string id, std::string instance, bool dispatched = true) {
    RunLeg l;
    l.leg_id = std::move(id);
    l.instance_id = std::move(instance);
    l.model_id = "m1";
    l.dispatched = dispatched;
    return l;
  }

  // Builds a checkpoint whose other ids follow from the run id: run("r1", ...) has input in-r1,
  // leg leg-r1 on instance 7 and terminal event ev-r1. The tests below spell these names out, so a
  // change here must be made there too.
  static RunCheckpoint run(std::string id, std::string session, RunPhase phase,
                           RunOrigin origin = RunOrigin::local_ui) {
    RunCheckpoint r;
    r.run_id = std::move(id);
    r.session_id = std::move(session);
    r.input_id = "in-" + r.run_id;
    r.origin = origin;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    // A preparing run gets no leg, and that is what makes `execution` null in its view.
    if (phase != RunPhase::preparing) r.legs.push_back(leg("leg-" + r.run_id, "7"));
    // Only the two last phases carry a terminal record; finalisation compares its event id with
    // the one in the request.
    if (phase == RunPhase::finalizing || phase == RunPhase::closed)
      r.terminal = RunTerminal{"ev-" + r.run_id, RunTerminalReason::completed};
    return r;
  }

  void insert(const RunCheckpoint& r) {
    // The job owns a copy of the run, so it does not depend on the caller's object while the
    // database works on it.
    auto job = [r](services::db::Connection& c) { return insert_run_checkpoint(c, r); };
    Status s = rt.block_on(state.db->run(std::move(job)));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // The ids are pasted into the SQL text as they are, so they must not contain a quote.
  void user_message(const std::string& id, const std::string& session) {
    sql("INSERT INTO messages (id, session_id, role, content) VALUES ('" + id + "', '" + session +
        "', 'user', 'hi')");
  }

  // A queued or steering input of `session`, bound to `run_id` when given.
  void input(const std::string& id, const std::string& session, const std::string& purpose,
             const std::string& status, const std::string& run_id = "") {
    // The draft repeats the row's input and session ids. Its compact JSON ends up inside a
    // single-quoted SQL literal below, so an id with an apostrophe would break the statement.
    json draft = {{"inputId", id},
                  {"sessionId", session},
                  {"content", "text of " + id},
                  {"blocks", json::array()},
                  {"config", {{"modelId", "m1"}, {"auto", false}}}};
    // An input without a run is stored with a real NULL, not with an empty string, hence the
    // quotes are added only for a given id.
    std::string run_sql = run_id.empty() ? "NULL" : "'" + run_id + "'";
    sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, draft_json, purpose) "
        "VALUES ('" +
        id + "', '" + session + "', '" + status + "', " + run_sql + ", '" + dump_compact(draft) +
        "', '" + purpose + "')");
  }

  std::string text(const std::string& query) {
    auto job = [query](services::db::Connection& c) -> Result<std::string> {
      auto r = c.query_row<std::string>(query, {}, [](const services::db::Row& row) {
        return row.is_null(0) ? Result<std::string>(std::string("<null>")) : row.text(0);
      });
      if (!r) return std::move(r).error();
      // The result holds an optional: the error was handled above, and an empty optional here
      // means that no row matched.
      return r->value_or("<none>");
    };
    auto v = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
    return v.ok() ? *v : "";
  }

  // Answers -1 when the query fails, a value no COUNT(*) can have, so a comparison with 0 cannot
  // pass by accident.
  std::int64_t count(const std::string& query) {
    auto job = [query](services::db::Connection& c) { return c.query_i64(query); };
    auto v = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
    return v.ok() ? *v : -1;
  }

  // Gives the queue state as paused:reason:revision, for example "1:restart:1", or "0:-:0" for an
  // untouched session. Without the IFNULL a missing reason would turn the whole concatenation into
  // NULL.
  std::string queue_of(const std::string& session) {
    return text(
        "SELECT queue_paused || ':' || IFNULL(queue_pause_reason,'-') || ':' || "
        "queue_revision FROM sessions WHERE id='" +
        session + "'");
  }

  // Reads the run back through a store of its own on the same database. A failed load is recorded
  // and answered with a default checkpoint, so the caller's comparison still runs.
  RunCheckpoint stored(const std::string& id) {
    auto r = rt.block_on(RunStore(state.db).load(id));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : RunCheckpoint{};
  }

  // Success becomes "<ok>", so a command that unexpectedly succeeds shows up as a plain text
  // mismatch instead of an access to a missing error.
  std::string error_of(const Result<json>& r) { return r.ok() ? "<ok>" : r.error().text(); }

  // The test's handle on the pool; the commands reach the same pool through state.execution_pool,
  // which is set to its `real` member.
  std::shared_ptr<StreamingPool> pool;
  // Not owned: the object belongs to state.events.
  RecordingSink* sink = nullptr;
};

// Sorted keys would put `execution` before `run`, so these checks also show that the serialiser
// keeps its own order.
TEST(ExecutionView, SerializesRunExecutionAndActivityInThatOrder) {
  ExecutionView view;
  view.run.run_id = "r1";
  view.run.session_id = "s1";
  std::string without_leg = dump_compact(serialize_execution_view_json(view));
  EXPECT_TRUE(without_leg.starts_with("{\"run\":{\"runId\":\"r1\""));
  EXPECT_TRUE(without_leg.ends_with(",\"execution\":null,\"runtimeActive\":false}")) << without_leg;

  RunLeg l;
  l.leg_id = "l1";
  l.instance_id = "9";
  view.run.legs.push_back(l);
  // The context is taken after the leg was added, because its lease must name leg l1.
  view.execution = view.run.event_context();
  view.runtime_active = true;
  auto with_leg = serialize_execution_view_json(view);
  std::vector<std::string> keys;
  for (auto& [k, v] : with_leg.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"run", "execution", "runtimeActive"}));
  EXPECT_EQ(with_leg["execution"]["lease"]["legId"], "l1");
  EXPECT_EQ(with_leg["runtimeActive"], true);
}

// The pool's own bookkeeping, which the commands above rely on.
TEST(ExecutionPoolSeam, ReservationsGatesAndClaims) {
  Runtime rt;
  auto shared = acp::AcpPool::create(rt.executor());
  acp::AcpPool& pool = *shared;
  // Held to the end of the test, so every pool call below happens under the lock.
  auto lock = rt.block_on(pool.lock());
  EXPECT_TRUE(pool.admissions_blocked());
  EXPECT_EQ(pool.check_pending_input("s1").error().text(),
            "RUN_STARTUP_RECOVERY_PENDING: 启动执行状态尚未核对");
  EXPECT_EQ(pool.claim_execution_recovery("s1", "r1").error().text(),
            "RUN_STARTUP_RECOVERY_PENDING");

  RunCheckpoint r1;
  r1.run_id = "r1";
  r1.session_id = "s1";
  // Reconciling with one open run does two things: it lifts the block and reserves s1 for r1.
  ASSERT_TRUE(pool.reconcile_startup_reservations({r1}, {}).ok());
  EXPECT_FALSE(pool.admissions_blocked());
  EXPECT_TRUE(pool.reserve_startup_run("s1", "r1").ok()) << "the same key again";
  EXPECT_EQ(pool.reserve_startup_run("s1", "r2").error().text(), "RUN_RESERVATION_MISMATCH");
  // With the block gone the refusal has another cause: r1's reservation keeps new input out of s1.
  EXPECT_EQ(pool.check_pending_input("s1").error().text(),
            "RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合");
  EXPECT_FALSE(pool.finish_run("s1", "r2")) << "another run's finish changes nothing";
  EXPECT_EQ(AcpPoolTestPeer::reservation_key(pool, "s1"), "r1");

  // A forced claim removes a queue write; a plain one is refused by it.
  AcpPoolTestPeer::register_queue_write(pool, "s1");
  EXPECT_EQ(pool.release_recovery_for_stop("s1", "r1", "7", false).error().text(),
            "QUEUE_WRITE_PENDING: 本会话正在保存或恢复，请稍后重试");
  ASSERT_TRUE(pool.release_recovery_for_stop("s1", "r1", "7", true).ok());
  EXPECT_EQ(AcpPoolTestPeer::recovery_claim(pool, "s1"), "r1");
  // Force overrides a queue write but not a recovery claim. The first forced call left r1's claim
  // behind, so the second is refused, even though it comes from the same run.
  EXPECT_EQ(pool.release_recovery_for_stop("s1", "r1", "7", true).error().text(),
            "QUEUE_WRITE_PENDING: 本会话正在保存或恢复，请稍后重试");
  pool.release_recovery_claim("s1", "other");
  EXPECT_EQ(AcpPoolTestPeer::recovery_claim(pool, "s1"), "r1") << "only the run's own claim is released";
  pool.release_recovery_claim("s1", "r1");
  EXPECT_EQ(AcpPoolTestPeer::recovery_claim(pool, "s1"), std::nullopt);

  // The reservation's own run is the one that can end it. Its gate goes too, after which s1 takes
  // input again and can be claimed for recovery without any reservation.
  EXPECT_TRUE(pool.finish_run("s1", "r1"));
  EXPECT_FALSE(AcpPoolTestPeer::gate_held(pool, "s1"));
  EXPECT_TRUE(pool.check_pending_input("s1").ok());
  EXPECT_TRUE(pool.claim_execution_recovery("s1", "r1").ok());
}

TEST(ExecutionPoolSeam, AnUntouchedContinuationIsReservedThroughItsOperation) {
  RunCheckpoint run;
  run.run_id = "r1";
  run.session_id = "s1";
  run.input_id = "i1";
  run.revision = 2;
  // The continuation names the run, its input and its revision, here r1, i1 and 2, all equal to
  // the checkpoint above. This matching pair is the starting point for the cases below.
  OpenMaintenance m{"op1", "s1", ContextTransitionParent{"r1", "i1", 2}};
  EXPECT_TRUE(is_untouched_continuation(run, m));
  struct Case {
    const char* name;
    std::function<void(RunCheckpoint&, OpenMaintenance&)> change;
  };
  // Each case spoils one thing in the matching pair, so a case that fails points at the one
  // condition that was not checked.
  const std::vector<Case> touched = {
      {"other revision", [](RunCheckpoint& r, OpenMaintenance&) { r.revision = 3; }},
      {"other session", [](RunCheckpoint&, OpenMaintenance& o) { o.session_id = "s2"; }},
      {"running", [](RunCheckpoint& r, OpenMaintenance&) { r.phase = RunPhase::running; }},
      {"output", [](RunCheckpoint& r, OpenMaintenance&) { r.has_output = true; }},
      {"blocker",
       [](RunCheckpoint& r, OpenMaintenance&) { r.blockers.insert(RunBlockerKind::question); }},
      {"no continuation", [](RunCheckpoint&, OpenMaintenance& o) { o.continuation.reset(); }},
  };
  for (const Case& c : touched) {
    // Fresh copies for each case, or the changes would pile up and hide which one made the answer
    // false.
    RunCheckpoint r = run;
    OpenMaintenance o = m;
    c.change(r, o);
    EXPECT_FALSE(is_untouched_continuation(r, o)) << c.name;
  }

  services::compaction::CompactionMaintenance record;
  record.operation_id = "op1";
  record.session_id = "s1";
  services::compaction::ContextTransition transition;
  transition.source = {"e1", "m1", 200000, std::string(64, 'a')};
  transition.target = {"e1", "m2", 100000, std::string(64, 'a')};
  transition.native_session_id = "n1";
  transition.parent = ContextTransitionParent{"r1", "i1", 2};
  record.context_transition = transition;
  // The operation's continuation is the parent of its context transition; a transition without a
  // parent gives none, as the next check shows.
  EXPECT_EQ(open_maintenance_of(record).continuation, m.continuation);
  record.context_transition->parent.reset();
  EXPECT_FALSE(open_maintenance_of(record).continuation.has_value());
  // A parent that does not read fails the whole record, so it never reaches the reconciliation
  // as a run of its own.
  record.context_transition = transition;
  // The record makes the trip through its own JSON, so the parent's type is the only thing wrong
  // with the text that is read back.
  auto stored = nlohmann::json::parse(record.to_json_text());
  stored["contextTransition"]["parent"] = 7;
  EXPECT_FALSE(services::compaction::CompactionMaintenance::read_json(stored).ok());
}

// Lists four runs while the start-up block is on. The one call has to pause the interrupted queue,
// reserve the sessions of the open runs and lift the block, and still answer only the runs this
// window may see.
TEST_F(ExecutionCommands, ListWhileBlockedPausesInterruptedQueuesAndReconciles) {
  insert(run("r1", "s1", RunPhase::running));
  input("q1", "s1", "queue", "dispatching", "r1");
  // A preparing run has no leg yet, so its entry must show a null execution.
  RunCheckpoint r2 = run("r2", "s2", RunPhase::preparing);
  insert(r2);
  input("q2", "s2", "queue", "pending", "r2");
  // s2 was paused before the restart for a reason of its own, at revision 4. Overwriting that
  // would lose the reason.
  sql("UPDATE sessions SET queue_paused=1, queue_pause_reason='configuration_changed', "
      "queue_revision=4 WHERE id='s2'");
  RunCheckpoint gateway = run("r3", "s3", RunPhase::running, RunOrigin::gateway);
  insert(gateway);
  // A closed run in the same session as r1 must neither appear in the list nor take the
  // reservation from r1.
  RunCheckpoint closed = run("r4", "s1", RunPhase::closed);
  closed.input_id = "in-closed";
  insert(closed);

  auto answer = call("chat_execution_list");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_TRUE(answer->is_array());
  // Two of the four runs remain: r3 belongs to the gateway and r4 is closed.
  ASSERT_EQ(answer->size(), 2u) << answer->dump();
  EXPECT_EQ((*answer)[0]["run"]["runId"], "r1");
  EXPECT_EQ((*answer)[0]["execution"]["lease"]["legId"], "leg-r1");
  EXPECT_EQ((*answer)[1]["run"]["runId"], "r2");
  EXPECT_TRUE((*answer)[1]["execution"].is_null());

  // s1 had an input in delivery, so its queue goes from "0:-:0" to paused with reason restart, and
  // the revision moves from 0 to 1.
  EXPECT_EQ(queue_of("s1"), "1:restart:1");
  EXPECT_EQ(queue_of("s2"), "1:configuration_changed:4") << "an existing pause is kept";
  EXPECT_FALSE(pool->admissions_blocked());
  EXPECT_EQ(pool->reservation_key("s1"), "r1");
  EXPECT_EQ(pool->reservation_key("s2"), "r2");
  EXPECT_EQ(pool->reservation_key("s3"), "r3") << "gateway runs are reserved, only not listed";
}

// The rows of s1 are the same as in the test above, but the block is already lifted: the list then
// only reads, leaving the queue unpaused and the session unreserved.
TEST_F(ExecutionCommands, ListWithOpenAdmissionsNeitherPausesNorReconciles) {
  open_admissions();
  insert(run("r1", "s1", RunPhase::running));
  input("q1", "s1", "queue", "dispatching", "r1");
  // A streaming session is what turns runtimeActive on in the answer.
  pool->stream("s1");

  auto answer = call("chat_execution_list");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["runtimeActive"], true);
  EXPECT_EQ(queue_of("s1"), "0:-:0");
  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
}

TEST_F(ExecutionCommands, ListFailures) {
  struct Case {
    const char* name;
    // Whether the block is lifted before the call. With it lifted the restart pause is skipped, so
    // a run that cannot be read is reported under its own error and not as a failed queue
    // recovery.
    bool open;
    std::string setup;
    std::string answer;
    // A failed start-up recovery must leave the block on, so that the next list tries again.
    bool still_blocked;
  };
  const std::vector<Case> cases = {
      {"restart pause fails", false,
       "CREATE TRIGGER no_pause BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT,'boom'); END;",
       "QUEUE_STARTUP_RECOVERY_FAILED", true},
      // The snapshot's strict read fails on the row, so nothing is paused and nothing opens.
      {"queue input unreadable", false,
       "UPDATE session_inputs SET draft_json='{' WHERE input_id='q1'",
       "QUEUE_STARTUP_RECOVERY_FAILED", true},
      {"open run unreadable", true,
       "UPDATE session_run_checkpoints SET checkpoint_json='{' WHERE run_id='r1'",
       "RUN_CHECKPOINT_INVALID: 执行记录不可读取", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.open) open_admissions();
    insert(run("r1", "s1", RunPhase::running));
    input("q1", "s1", "queue", "dispatching", "r1");
    // Runs after the rows exist, since two of the cases damage q1 or r1 in place.
    sql(c.setup);
    // The whole text is compared, which also shows that the trigger's own message, boom, does not
    // reach the answer.
    EXPECT_EQ(error_of(call("chat_execution_list")), c.answer);
    EXPECT_EQ(pool->admissions_blocked(), c.still_blocked);
  }
}

// A gate held without a reservation means that something else is using the session, so r1 cannot
// be reserved. The list then fails as a whole instead of leaving r1 out.
TEST_F(ExecutionCommands, ListAnswersAReservationRefusalAndStaysBlocked) {
  insert(run("r1", "s1", RunPhase::running));
  {
    // The lock lasts only to the end of this block, so that it is free again when the command
    // runs; the gate stays held.
    auto lock = rt.block_on(pool->lock());
    pool->hold_session_gate("s1");  // a send of the session is under way
  }
  EXPECT_EQ(error_of(call("chat_execution_list")), "RUN_RESERVATION_MISMATCH");
  EXPECT_TRUE(pool->admissions_blocked());
  {
    auto lock = rt.block_on(pool->lock());
    pool->release_session_gate("s1");
  }
  // The refusal leaves nothing behind: once the gate is free, the same call reserves the run and
  // lifts the block.
  auto again = call("chat_execution_list");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(pool->admissions_blocked());
}

TEST_F(ExecutionCommands, StateRefusesRunsThatAreNotThisWindowSessions) {
  insert(run("r1", "s1", RunPhase::running));
  insert(run("r3", "s3", RunPhase::running, RunOrigin::gateway));
  struct Case {
    json args;
    std::string answer;
  };
  // In the first case r1 exists but belongs to s1. In the second the session is right and the
  // origin is the gateway. Both get the same answer, while a run id that does not exist gets one
  // of its own.
  const std::vector<Case> cases = {
      {{{"session_id", "s2"}, {"run_id", "r1"}}, "RUN_OWNER_MISMATCH"},
      {{{"session_id", "s3"}, {"run_id", "r3"}}, "RUN_OWNER_MISMATCH"},
      {{{"session_id", "s1"}, {"run_id", "nope"}}, "RUN_NOT_FOUND: 执行记录不存在"},
      {{{"session_id", "s1"}},
       "invalid args `run_id` for command `chat_execution_state`: command chat_execution_state "
       "missing required key run_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call("chat_execution_state", c.args)), c.answer);
}

TEST_F(ExecutionCommands, StateOfAClosedRunReleasesItsReservation) {
  open_admissions();
  insert(run("r1", "s1", RunPhase::closed));
  {
    // Stands for a reservation that outlived its run: the stored run is closed, yet the pool still
    // keeps s1 for it.
    auto lock = rt.block_on(pool->lock());
    ASSERT_TRUE(pool->reserve_startup_run("s1", "r1").ok());
  }
  // The session streams on purpose: the reservation must go because the stored run is closed, even
  // while runtimeActive is true.
  pool->stream("s1");
  auto view = call("chat_execution_state", {{"session_id", "s1"}, {"run_id", "r1"}});
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ((*view)["run"]["phase"], "closed");
  EXPECT_EQ((*view)["runtimeActive"], true);
  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
  EXPECT_FALSE(pool->gate_held("s1"));
}

// The events can come from the log of a running turn, from the stored copy or from nowhere, and
// they are answered only on request.
TEST_F(ExecutionCommands, StateWithEventsAnswersTheRunningTurnElseItsStoredCopy) {
  insert(run("r1", "s1", RunPhase::running));
  insert(run("r2", "s2", RunPhase::running));
  insert(run("r3", "s3", RunPhase::running));
  RunEventContext context;
  // The same run, leg and instance that run("r1", ...) wrote to the database.
  context.lease = {"r1", "leg-r1", "7"};
  // Nothing hands this object to the command; the r1 case below shows that its log is found all
  // the same.
  auto running = ManagedRun::create(context);
  running->turn_events().append(R"({"seq":1,"type":"content_delta","text":"live"})");
  // The stored copy differs from the live log in text, sequence number, completeness and start
  // time, so an answer taken from the wrong source cannot match.
  TurnEvents kept;
  kept.events = {R"({"seq":4,"text":"stored","type":"content_delta"})"};
  kept.complete = false;
  kept.started_at_ms = 99;
  // Capturing `kept` by reference is fine here because block_on does not return before the job is
  // done.
  Status written = rt.block_on(state.db->run(
      [&kept](services::db::Connection& c) { return store_turn_events(c, "r2", kept); }));
  ASSERT_TRUE(written.ok()) << written.error().text();
  // The stored copy of the running r1 is older than its log: the log is the answer.
  written = rt.block_on(state.db->run(
      [&kept](services::db::Connection& c) { return store_turn_events(c, "r1", kept); }));
  ASSERT_TRUE(written.ok()) << written.error().text();

  struct Case {
    std::string session, run;
    // A json value and not a bool, so that null can mean that the argument is left out.
    json with_events;
    json turn_events;  // null: none held; discarded: no member at all
  };
  // r1 has both a log and a stored copy and answers the log with live true; r2 has only the copy
  // and answers live false; r3 has neither and answers null. With the flag false or left out there
  // is no turnEvents member, even for r1.
  const std::vector<Case> cases = {
      {"s1", "r1", true,
       {{"events", {R"({"seq":1,"type":"content_delta","text":"live"})"}},
        {"complete", true},
        {"startedAtMs", running->turn_events().snapshot().started_at_ms},
        {"live", true}}},
      {"s2", "r2", true,
       {{"events", kept.events}, {"complete", false}, {"startedAtMs", 99}, {"live", false}}},
      {"s3", "r3", true, json()},
      {"s1", "r1", false, json(json::value_t::discarded)},
      {"s1", "r1", json(), json(json::value_t::discarded)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run + " with_events=" + c.with_events.dump());
    json args = {{"session_id", c.session}, {"run_id", c.run}};
    if (!c.with_events.is_null()) args["with_events"] = c.with_events;
    auto view = call("chat_execution_state", args);
    ASSERT_TRUE(view.ok()) << view.error().text();
    EXPECT_EQ((*view)["run"]["runId"], c.run);
    if (c.turn_events.is_discarded()) {
      // Indexing a missing key of a mutable json object would insert it as null, which could not
      // be told from the r3 case, so absence is checked with contains.
      EXPECT_FALSE(view->contains("turnEvents"));
    } else {
      EXPECT_EQ((*view)["turnEvents"], c.turn_events);
    }
  }
  // A string in place of the flag is refused, not read as true.
  EXPECT_EQ(error_of(call("chat_execution_state",
                          {{"session_id", "s1"}, {"run_id", "r1"}, {"with_events", "yes"}})),
            "invalid args `with_events` for command `chat_execution_state`: invalid type: string "
            "\"yes\", expected a boolean");
}

// Before the call s1 is held under the input id, afterwards under the run id. The session must
// stay occupied throughout, as r1 is still open.
TEST_F(ExecutionCommands, InputStateConvertsTheAdmissionOfAnOpenRunIntoAReservation) {
  open_admissions();
  insert(run("r1", "s1", RunPhase::running));
  RunAdmission admission;
  admission.session_id = "s1";
  admission.input_id = "in-r1";
  pool->register_input_admission(admission);

  auto view = call("chat_execution_input_state", {{"session_id", "s1"}, {"input_id", "in-r1"}});
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ((*view)["run"]["runId"], "r1");
  EXPECT_EQ(pool->input_reservation("s1", "in-r1"), std::nullopt);
  EXPECT_EQ(pool->reservation_key("s1"), "r1");
  EXPECT_TRUE(pool->gate_held("s1")) << "the reservation holds the gate";
}

TEST_F(ExecutionCommands, InputStateRecordsAnAdmittedInputTheStoreNeverSaw) {
  open_admissions();
  // The message and the input share the id u1, and the admission below names both.
  user_message("u1", "s1");
  RunAdmission admission;
  admission.session_id = "s1";
  admission.input_id = "u1";
  admission.endpoint_id = "e1";
  admission.model_id = "m1";
  admission.user_message_id = "u1";
  // No checkpoint was inserted, so the closed run in the answer is one that the command recorded
  // itself.
  pool->register_input_admission(admission);

  auto view = call("chat_execution_input_state", {{"session_id", "s1"}, {"input_id", "u1"}});
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ((*view)["run"]["phase"], "closed");
  EXPECT_EQ((*view)["run"]["terminal"]["reason"], "not_sent");
  EXPECT_EQ(pool->input_reservation("s1", "u1"), std::nullopt);
  EXPECT_FALSE(pool->gate_held("s1"));
  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
}

// The queue switch decides whether a direct prompt waits for the queue, and with it whether
// the input the pool admitted can be recorded now: with the queue off only an input whose
// delivery began holds it up.
TEST_F(ExecutionCommands, InputStateRecordsTheAdmittedInputUnderTheQueueSwitch) {
  const std::string record_failed = "RUN_INPUT_RECORD_FAILED: 无法保存本次输入状态，请重试";
  struct Case {
    const char* name;
    std::string queue;  // what the session's queue holds besides the input
    bool queue_on;
    std::string answer;  // empty: recorded, closed as never sent
  };
  // With the queue on, a pause, a waiting input or a begun delivery each stop the record. With it
  // off only the begun delivery does, which is why the last pair has the same answer twice.
  const std::vector<Case> cases = {
      {"empty queue, queue on", "", true, ""},
      {"empty queue, queue off", "", false, ""},
      {"paused queue, queue on", "pause", true, record_failed},
      {"paused queue, queue off", "pause", false, ""},
      {"waiting input, queue on", "pending", true, record_failed},
      {"waiting input, queue off", "pending", false, ""},
      {"delivery begun, queue on", "dispatching", true, record_failed},
      {"delivery begun, queue off", "dispatching", false, record_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the rows and the pool are replaced, since a recorded u1 would be found as an existing
    // run by the next case.
    reset();
    open_admissions();
    user_message("u1", "s1");
    // "pause" changes the session row and adds no input; any other text that is not empty is used
    // directly as the status of a queued input.
    if (c.queue == "pause") {
      sql("UPDATE sessions SET queue_paused=1, queue_pause_reason='user' WHERE id='s1'");
    } else if (!c.queue.empty()) {
      input("q1", "s1", "queue", c.queue);
    }
    RunAdmission admission;
    admission.session_id = "s1";
    admission.input_id = "u1";
    admission.endpoint_id = "e1";
    admission.model_id = "m1";
    admission.user_message_id = "u1";
    pool->register_input_admission(admission);

    // The services are built by hand so that the switch can be set for one case without touching
    // the process's flags.
    ExecutionServices services = execution_services(state);
    services.queue_feature_on = c.queue_on;
    auto view = rt.block_on(
        chat_execution_input_state_with(services, {{"session_id", "s1"}, {"input_id", "u1"}}));
    if (c.answer.empty()) {
      ASSERT_TRUE(view.ok()) << view.error().text();
      EXPECT_EQ((*view)["run"]["phase"], "closed");
      EXPECT_EQ((*view)["run"]["terminal"]["reason"], "not_sent");
    } else {
      EXPECT_EQ(error_of(view), c.answer);
      // A refusal must not leave a half-made record: the session still has no run at all.
      EXPECT_EQ(count("SELECT COUNT(*) FROM session_run_checkpoints WHERE session_id='s1'"), 0);
    }
    // Checked for both outcomes, because a gate left behind would keep the session from sending
    // again.
    EXPECT_FALSE(pool->gate_held("s1"));
  }
}

// The command handler takes the switch from the process's feature flags.
TEST_F(ExecutionCommands, TheCommandUsesTheProcessQueueSwitch) {
  // Compares with whatever the process has set, so the test holds with the feature on or off.
  EXPECT_EQ(execution_services(state).queue_feature_on, commands::FeatureFlags::get().queue);
}

TEST_F(ExecutionCommands, InputStateRefusals) {
  struct Case {
    const char* name;
    bool open;
    bool busy;
    std::string input;
    std::string answer;
  };
  // No case registers an admission. The busy and start-up cases still answer with their own codes,
  // so those checks come before the search for an admission. The last case finds in-r2, but in s2,
  // and says only that the lookup failed.
  const std::vector<Case> cases = {
      {"no admission record", true, false, "u1",
       "RUN_INPUT_STATE_UNKNOWN: 缺少本次输入的派发证明，不能确认未发送"},
      {"busy session", true, true, "u1",
       "RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合"},
      {"start-up pending", false, false, "u1",
       "RUN_STARTUP_RECOVERY_PENDING: 启动执行状态尚未核对"},
      {"run of another session", true, false, "in-r2",
       "RUN_INPUT_LOOKUP_FAILED: 无法核对输入记录，请重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.open) open_admissions();
    user_message("u1", "s1");
    insert(run("r2", "s2", RunPhase::running));
    if (c.busy) {
      auto lock = rt.block_on(pool->lock());
      pool->hold_session_gate("s1");
    }
    EXPECT_EQ(
        error_of(call("chat_execution_input_state", {{"session_id", "s1"}, {"input_id", c.input}})),
        c.answer);
    // Equal to `busy` and not simply false: a gate that somebody else holds must still be held
    // after the refusal.
    EXPECT_EQ(pool->gate_held("s1"), c.busy) << "the command's own gate is released";
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_run_checkpoints WHERE session_id='s1'"), 0);
  }
}

// The set-up of the conversion test plus a streaming session. The run is still answered, but the
// admission is not turned into a reservation while the turn is live.
TEST_F(ExecutionCommands, InputStateAnswersAFoundRunEvenWhileTheSessionIsBusy) {
  open_admissions();
  insert(run("r1", "s1", RunPhase::running));
  RunAdmission admission;
  admission.session_id = "s1";
  admission.input_id = "in-r1";
  pool->register_input_admission(admission);
  pool->stream("s1");
  auto view = call("chat_execution_input_state", {{"session_id", "s1"}, {"input_id", "in-r1"}});
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ((*view)["runtimeActive"], true);
  EXPECT_TRUE(pool->input_reservation("s1", "in-r1").has_value()) << "the pool is not touched";
  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
}

// Starts each test at the point where a turn has ended but is not closed: r1 is finalizing with
// terminal event ev-r1, s1 is reserved for it, and the steering input st1 is still pending.
class Finalize : public ExecutionCommands {
 protected:
  void SetUp() override {
    ExecutionCommands::SetUp();
    if (HasFatalFailure()) return;
    open_admissions();
    insert(run("r1", "s1", RunPhase::finalizing));
    input("st1", "s1", "steering", "pending", "r1");
    {
      auto lock = rt.block_on(pool->lock());
      ASSERT_TRUE(pool->reserve_startup_run("s1", "r1").ok());
    }
  }

  // The defaults fit r1 as run() builds it; a test changes one part to get a refusal.
  json args(const std::string& session = "s1", const std::string& event = "ev-r1") {
    return {{"session_id", session},
            {"lease", {{"runId", "r1"}, {"legId", "leg-r1"}, {"instanceId", "7"}}},
            {"terminal_event_id", event}};
  }
};

TEST_F(Finalize, ClosesTheRunReportsSteeringReleasesThePoolAndPublishesTheQueue) {
  // The turn's events and their stored copy go with the run.
  RunEventContext context;
  context.lease = {"r1", "leg-r1", "7"};
  auto managed = ManagedRun::create(context);
  managed->turn_events().append(R"({"seq":1})");
  TurnEvents kept;
  kept.events = {R"({"seq":1})"};
  Status written = rt.block_on(state.db->run(
      [&kept](services::db::Connection& c) { return store_turn_events(c, "r1", kept); }));
  ASSERT_TRUE(written.ok()) << written.error().text();
  // Makes sure that the copy is there first, so that the zero counted later means it was deleted.
  ASSERT_EQ(count("SELECT COUNT(*) FROM session_run_turn_events"), 1);

  auto closed = call("chat_run_finalize", args());
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ((*closed)["runId"], "r1");
  EXPECT_EQ((*closed)["sessionId"], "s1");
  EXPECT_EQ((*closed)["phase"], "closed");
  EXPECT_EQ((*closed)["terminal"]["eventId"], "ev-r1");

  // The order matters to the check: the steering report goes out before the queue event.
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"chat://steering", "chat://queue"}));
  auto steering = sink->payloads("chat://steering");
  ASSERT_EQ(steering.size(), 1u);
  EXPECT_EQ(steering[0]["run"]["phase"], "closed");
  ASSERT_EQ(steering[0]["inputs"].size(), 1u);
  EXPECT_EQ(steering[0]["inputs"][0]["status"], "cancelled") << "settled when the run closed";
  EXPECT_EQ(sink->payloads("chat://queue")[0]["sessionId"], "s1");

  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
  EXPECT_FALSE(pool->gate_held("s1"));
  // The general wake-up happens exactly once per finalisation; the dispatcher may be woken more
  // often, so only a lower bound is checked.
  EXPECT_EQ(pool->wakes().all, 1u);
  EXPECT_GE(pool->wakes().dispatcher, 1u);

  // A repeat answers the same record and reports again; the pool has nothing left to release.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_run_turn_events"), 0);
  // `managed` is still alive here, so an empty log means that finalisation cleared it, not that
  // the object went away.
  EXPECT_TRUE(managed->turn_events().snapshot().events.empty());
  auto again = call("chat_run_finalize", args());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *closed);
  // Two events from the first call and two from the repeat.
  EXPECT_EQ(sink->names().size(), 4u);
  EXPECT_EQ(pool->wakes().all, 2u);
}

TEST_F(Finalize, TheTraceRecordsTheSteeringInputsAndEmitsTheirView) {
  state.trace_store = services::TraceStore::create(rt.executor(), state.db, *state.events);
  auto closed = call("chat_run_finalize", args());
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  auto steering = sink->payloads("chat://steering");
  ASSERT_EQ(steering.size(), 1u);
  EXPECT_EQ(steering[0]["inputs"][0]["draft"]["inputId"], "st1");
  // The flush must succeed before the count below is read, so that the recorded events are in the
  // table by then.
  ASSERT_TRUE(rt.block_on(state.trace_store->flush()));
  EXPECT_GE(count("SELECT COUNT(*) FROM session_trace_events WHERE session_id='s1'"), 1);
  // The recorder must be gone before the sink it emits to.
  auto recorder = state.trace_store->recorder();
  // The recorder's handle was taken just above, because after this reset there would be no store
  // left to ask for it.
  state.trace_store.reset();
  (void)rt.block_on(recorder.join());
}

TEST_F(Finalize, RefusalsLeaveRunPoolAndQueueAlone) {
  // g1 is finalizing like r1, and the lease below fits it. The request keeps the event ev-r1,
  // which is not g1's, and still gets the ownership answer, so ownership is checked before the
  // event.
  insert(run("g1", "s3", RunPhase::finalizing, RunOrigin::gateway));
  json gateway = args("s3");
  gateway["lease"]["runId"] = "g1";
  gateway["lease"]["legId"] = "leg-g1";
  struct Case {
    const char* name;
    json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"other session", args("s2"), "RUN_OWNER_MISMATCH: 收尾请求不属于当前桌面会话"},
      {"gateway run", gateway, "RUN_OWNER_MISMATCH: 收尾请求不属于当前桌面会话"},
      {"other terminal event", args("s1", "ev-other"), "RUN_TERMINAL_MISMATCH"},
      {"no lease",
       {{"session_id", "s1"}, {"terminal_event_id", "ev-r1"}},
       "invalid args `lease` for command `chat_run_finalize`: command chat_run_finalize missing "
       "required key lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = error_of(call("chat_run_finalize", c.args));
    // Only the beginning is compared, so a refusal may carry more text after its code.
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
  }
  // Checked once after the loop: the four refusals together must have left r1 finalizing, s1
  // reserved and the sink empty.
  EXPECT_EQ(stored("r1").phase, RunPhase::finalizing);
  EXPECT_EQ(pool->reservation_key("s1"), "r1");
  EXPECT_TRUE(sink->names().empty());
}

// The steering report is extra to the closing: when it cannot be built no steering event is sent,
// but the run closes and the pool lets go of the session.
TEST_F(Finalize, AFailedSteeringListingDoesNotStopTheFinalisation) {
  // The steering row can no longer be read, so the listing fails; the run still closes.
  sql("UPDATE session_inputs SET draft_json='{' WHERE input_id='st1'");
  auto closed = call("chat_run_finalize", args());
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ((*closed)["phase"], "closed");
  EXPECT_TRUE(sink->payloads("chat://steering").empty());
  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
}

}  // namespace
}  // namespace corvane::app
