// The execution recovery command on a real database, with real process groups standing for the
// old agent processes and a pool whose connection, owner scope and stop handle the test sets:
// closed and open runs, the user's revision, still running work, a changed instance, owner
// scopes that close, fail or stall past their limits, and the claim released on every path.
#include "commands/session_execution_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command_test_util.h"
#include "core/event_sink.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "platform/process_group.h"
#include "services/run_store/execution_pool.h"
#include "support/connected_pool.h"
#include "services/run_store/owner_probe.h"
#include "services/run_store/run_store.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace {

using corvane::test::RecordingSink;

using nlohmann::json;
using namespace std::chrono_literals;
using namespace services::run_store;


using FakeScope = corvane::test::FakeOwnerScope;

// The real pool; the test gives s1 a runtime that streams, has another instance, or executes
// the run under an owner scope whose task abort is counted.
class ConnectedPool : public corvane::test::ConnectedPool {
 public:
  using corvane::test::ConnectedPool::ConnectedPool;
  std::shared_ptr<FakeScope> scope;  // the run's owner scope, when registered
  std::function<void()> on_stop;     // what aborting the connection's task does
  // Atomic, so the test can read the count whichever thread runs the stop callback.
  std::atomic<int> stops{0};

  // Registers the scope as owner of run r1 in s1 and keeps it, so a test can still set how it
  // closes and read what happened to it. on_stop is looked up only when the stop runs, so it may
  // be set after this call. The callback holds a plain this pointer, so this object must outlive
  // it.
  void own_run(std::shared_ptr<FakeScope> s) {
    scope = std::move(s);
    own("s1", "r1", scope, [this] {
      ++stops;
      if (on_stop) on_stop();
    });
  }
};

// A process group of our own: alive until ended, then gone.
struct Group {
  platform::SpawnedProcess child;
  // "sleep 30" outlasts any test here, while "sleep 0" exits at once. The latter is waited for, so
  // its group has ended before a test records its identity.
  explicit Group(bool alive) {
    platform::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {alive ? "30" : "0"};
    o.stdout_mode = platform::StdioMode::Null;
    o.stderr_mode = platform::StdioMode::Null;
    auto spawned = platform::spawn_in_new_group(o);
    EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().message);
    if (spawned) child = std::move(*spawned);
    if (!alive) (void)platform::wait_exit(child.pid);
  }
  ~Group() {
    // A failed spawn leaves no child to end, and signalling a group with a non-positive id could
    // reach other processes.
    if (child.pid <= 0) return;
    (void)platform::terminate_group(child.group, 500ms);
    (void)platform::wait_exit(child.pid);
  }
  // The same identity in the form a leg stores. The boot id and the leader's start time go with
  // the group id because the system may reuse that number for an unrelated group.
  UnixProcessGroup identity() const {
    UnixProcessGroup g;
    g.pgid = static_cast<std::uint32_t>(child.group.pgid);
    g.boot_id = child.group.boot_id;
    g.leader_started_micros = child.group.leader_started_micros;
    return g;
  }
  bool alive() const {
    return platform::probe_group(child.group).state == platform::GroupState::Alive;
  }
};

class Recovery : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // here before state is used.
    if (HasFatalFailure()) return;
    state.run_store = std::make_shared<RunStore>(state.db);
    pool = std::make_shared<ConnectedPool>(rt);
    state.execution_pool = pool->real;
    auto events = std::make_unique<RecordingSink>();
    // The plain pointer is taken before ownership moves to state, and is valid only while
    // state.events keeps this sink.
    sink = events.get();
    state.events = std::move(events);
    // Short limits let the stalled paths finish quickly: 60 ms for a scope to close, then up to
    // 300 ms of probing with pauses of 5 ms. The time bounds in the tests below rely on these
    // values.
    state.timeouts->set("execution_recovery.scope_close", 60ms);
    state.timeouts->set("execution_recovery.probe_limit", 300ms);
    state.timeouts->set("execution_recovery.probe_pause", 5ms);
    sql("INSERT INTO sessions (id, title) VALUES ('s1', 't'), ('s2', 't')");
    auto lock = rt.block_on(pool->lock());
    // Ends the pool's start-up phase with nothing to restore. Without this step recoveries are
    // refused with RUN_STARTUP_RECOVERY_PENDING.
    ASSERT_TRUE(pool->reconcile_startup_reservations({}, {}).ok());
  }

  // A run of s1 in `phase` with one leg on instance "7"; the pool reserves s1 for an open run.
  RunCheckpoint add_run(RunPhase phase, std::optional<UnixProcessGroup> group = std::nullopt,
                        bool dispatched = true) {
    RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "in-r1";
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    RunLeg leg;
    leg.leg_id = "leg1";
    leg.instance_id = "7";
    leg.model_id = "m1";
    leg.dispatched = dispatched;
    leg.unix_process_group = group;
    r.legs.push_back(leg);
    if (phase == RunPhase::closed) r.terminal = RunTerminal{"ev1", RunTerminalReason::completed};
    // The job captures its own copy of the checkpoint, so it does not refer to this function's
    // local variable.
    auto job = [r](services::db::Connection& c) { return insert_run_checkpoint(c, r); };
    Status s = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (phase != RunPhase::closed) {
      auto lock = rt.block_on(pool->lock());
      EXPECT_TRUE(pool->reserve_startup_run("s1", "r1").ok());
    }
    return r;
  }

  // The run is r1 in every call; only the session varies, so that a test can name one that does
  // not own the run.
  Result<json> recover(std::uint64_t revision, bool finish, const std::string& session = "s1") {
    return call("chat_execution_recover", {{"session_id", session},
                                           {"run_id", "r1"},
                                           {"revision", revision},
                                           {"finish_incomplete", finish}});
  }

  // Loads through a new RunStore on the same database, so tests see what was written and not what
  // the command answered.
  RunCheckpoint stored() {
    auto r = rt.block_on(RunStore(state.db).load("r1"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : RunCheckpoint{};
  }

  // Gives the pause flag and reason as one text: "0:-" is a running queue without a reason,
  // "1:user" one paused for the user. IFNULL is needed because joining with NULL in SQL makes the
  // whole text NULL.
  std::string queue() {
    auto job = [](services::db::Connection& c) -> Result<std::string> {
      auto r = c.query_row<std::string>(
          "SELECT queue_paused || ':' || IFNULL(queue_pause_reason,'-') FROM sessions WHERE "
          "id='s1'",
          {}, [](const services::db::Row& row) { return row.text(0); });
      if (!r) return std::move(r).error();
      return r->value_or("<none>");
    };
    auto v = rt.block_on(state.db->run(std::move(job)));
    return v.ok() ? *v : v.error().text();
  }

  static std::string error_of(const Result<json>& r) { return r.ok() ? "<ok>" : r.error().text(); }

  // A test that replaces the pool must also point state.execution_pool at the new one, or the
  // command keeps using the old pool.
  std::shared_ptr<ConnectedPool> pool;
  RecordingSink* sink = nullptr;
};

TEST_F(Recovery, AClosedRunIsAnsweredUnchangedWhateverTheRevision) {
  add_run(RunPhase::closed);
  // The stored revision is 0, so 99 would be stale for an open run; a closed run is answered
  // without that check.
  auto view = recover(99, false);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ((*view)["run"]["phase"], "closed");
  EXPECT_EQ((*view)["run"]["revision"], 0);
  EXPECT_EQ(queue(), "0:-");
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"chat://queue", "chat://steering"}));
}

TEST_F(Recovery, FinishingAClosedRunPausesTheQueueAsAfterAStop) {
  add_run(RunPhase::closed);
  // Unlike the call without finish, which leaves the queue at "0:-", this one pauses it.
  auto view = recover(0, true);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ(queue(), "1:user");
  EXPECT_EQ(pool->recovery_claim("s1"), std::nullopt);

  // While another send holds the session, the closed run is not ended under it.
  {
    // The block ends before the command runs, so the lock is released while the gate stays held.
    auto lock = rt.block_on(pool->lock());
    pool->hold_session_gate("s1");
  }
  EXPECT_EQ(error_of(recover(0, true)),
            "RUN_RECOVERY_OWNER_UNKNOWN: 会话已有其他发送，不能结束旧回合");
}

TEST_F(Recovery, RefusalsBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t revision;
    bool finish;
    std::string session;
    std::string answer;
  };
  // Each case starts from a running r1 at revision 0 whose leg names instance "7". Revision 3 is
  // therefore stale, and a connection with instance 8 is not the one that ran it. Finishing does
  // not override either refusal.
  const std::vector<Case> cases = {
      {"another session", [] {}, 0, false, "s2", "RUN_OWNER_MISMATCH"},
      {"stale revision", [] {}, 3, true, "s1", "RUN_RECOVERY_STALE: 执行状态已更新，请重新核对"},
      {"still streaming", [this] { pool->stream("s1"); }, 0, false, "s1",
       "RUN_STILL_RUNNING: 原回合仍在运行，可先停止或明确结束不完整恢复"},
      {"newer instance", [this] { pool->connect("s1", 8); }, 0, true, "s1",
       "RUN_RECOVERY_OWNER_UNKNOWN: 当前连接已变化，不能终止其他执行实例"},
      {"not this run's session",
       [this] {
         // Drops the pool's hold on s1 for r1 while the stored run stays open, so the two no
         // longer agree on who owns the session.
         auto lock = rt.block_on(pool->lock());
         pool->finish_run("s1", "r1");
       },
       0, true, "s1", "RUN_RECOVERY_OWNER_UNKNOWN: 原执行实例尚未完成归属核对"},
      {"queue write pending", [this] { pool->register_queue_write("s1"); }, 0, false, "s1",
       "QUEUE_WRITE_PENDING: 本会话正在保存或恢复，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case inserts r1 again, so the old row must go. The new pool sheds the stream,
    // connection or queue write left by the case before.
    sql("DELETE FROM session_run_checkpoints");
    pool = std::make_shared<ConnectedPool>(rt);
    state.execution_pool = pool->real;
    {
      // add_run takes the same lock, so this scope has to end first.
      auto lock = rt.block_on(pool->lock());
      ASSERT_TRUE(pool->reconcile_startup_reservations({}, {}).ok());
    }
    add_run(RunPhase::running);
    c.arrange();
    EXPECT_EQ(error_of(recover(c.revision, c.finish, c.session)), c.answer);
    // Revision 0 shows that the refusal did not update the checkpoint, and the missing claim that
    // a later recovery is not blocked.
    EXPECT_EQ(stored().revision, 0u);
    EXPECT_EQ(pool->recovery_claim("s1"), std::nullopt);
  }
}

TEST_F(Recovery, StartUpPendingIsRefused) {
  pool = std::make_shared<ConnectedPool>(rt);  // admissions still blocked
  state.execution_pool = pool->real;
  // Both a closed run being finished and an open one being checked are refused until start-up is
  // reconciled; only the texts differ.
  add_run(RunPhase::closed);
  EXPECT_EQ(error_of(recover(0, true)), "RUN_STARTUP_RECOVERY_PENDING");
  sql("DELETE FROM session_run_checkpoints");
  add_run(RunPhase::running);
  EXPECT_EQ(error_of(recover(0, false)), "RUN_STARTUP_RECOVERY_PENDING: 启动执行状态尚未核对");
}

TEST_F(Recovery, AnExitedRunIsMarkedThenFinishedAsIncomplete) {
  Group gone(false);
  add_run(RunPhase::running, gone.identity());

  // Without finish the exited run is only marked: it stays in phase "running" with recovery
  // pending, and closing it takes a second call.
  auto marked = recover(0, false);
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  EXPECT_EQ((*marked)["run"]["phase"], "running");
  EXPECT_EQ((*marked)["run"]["recoveryPending"], true);
  EXPECT_TRUE((*marked)["run"]["incompleteReason"].is_string());
  EXPECT_EQ(pool->reservation_key("s1"), "r1") << "an open run keeps its reservation";
  EXPECT_EQ(pool->recovery_claim("s1"), std::nullopt);

  // Taken from the marked answer, because an open run is finished only with its current revision.
  std::uint64_t revision = (*marked)["run"]["revision"].get<std::uint64_t>();
  auto finished = recover(revision, true);
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  EXPECT_EQ((*finished)["run"]["phase"], "closed");
  EXPECT_EQ((*finished)["run"]["terminal"]["reason"], "interrupted_incomplete");
  EXPECT_EQ((*finished)["run"]["recoveryPending"], true);
  // Only the pause flag is compared; the reason after the colon is left open.
  EXPECT_EQ(queue().substr(0, 2), "1:");
  // Closing the run frees the reservation that the marking step kept.
  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
  EXPECT_EQ(pool->recovery_claim("s1"), std::nullopt);
}

TEST_F(Recovery, LiveProcessesRefuseUntilTheUserFinishes) {
  Group live(true);
  ASSERT_TRUE(live.alive());
  // Recorded but never marked dispatched: the probe still checks it.
  add_run(RunPhase::running, live.identity(), /*dispatched=*/false);

  // A refusal leaves the group alive and the stored run untouched, which is why the second call
  // can use revision 0 again.
  EXPECT_EQ(error_of(recover(0, false)),
            "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复");
  EXPECT_TRUE(live.alive());
  EXPECT_EQ(stored().revision, 0u);

  auto finished = recover(0, true);
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  // Finishing ends the recorded group itself, not just the stored run.
  EXPECT_FALSE(live.alive());
  EXPECT_EQ((*finished)["run"]["terminal"]["reason"], "interrupted_incomplete");
}

TEST_F(Recovery, ALegWithoutIdentityPassesOnlyAfterTheScopeClosedCleanly) {
  add_run(RunPhase::running);
  // The leg was dispatched but has no process group to probe, so nothing shows that its processes
  // are gone.
  EXPECT_EQ(error_of(recover(0, false)), "RUN_RECOVERY_OWNER_UNKNOWN: 旧记录缺少可核验执行组身份");

  // The same leg now passes because its owner scope closes cleanly, which serves as the missing
  // evidence. The claim of the refused call must be free again for this one to get that far.
  pool->own_run(std::make_shared<FakeScope>());
  pool->scope->close = FakeScope::Close::clean;
  auto view = recover(0, false);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ((*view)["run"]["recoveryPending"], true);
  EXPECT_EQ(pool->stops, 0) << "a scope that closed is not stopped";
}

TEST_F(Recovery, AScopeThatDoesNotCloseInTimeIsNotStoppedWithoutFinish) {
  add_run(RunPhase::running);
  // One scope runs into the 60 ms limit and the other reports a failure; both must give the same
  // answer and leave the runtime alone.
  for (auto close : {FakeScope::Close::never, FakeScope::Close::failed}) {
    pool->own_run(std::make_shared<FakeScope>());
    pool->scope->close = close;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(recover(0, false)),
              "RUN_RUNTIME_DISPOSAL_FAILED: 原实例未完成停止，请明确结束不完整回合");
    // The bound is far above the limit, to tolerate a slow machine while still catching a wait
    // that never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(pool->stops, 0);
    EXPECT_EQ(AcpPoolTestPeer::manager(pool->real).connection_instance("s1"), 7u) << "left running in the pool";
    EXPECT_EQ(pool->recovery_claim("s1"), std::nullopt) << "a new recovery is not refused";
  }
  EXPECT_EQ(stored().revision, 0u);
}

TEST_F(Recovery, FinishingStopsAStalledScopeAndWaitsForItsDisposal) {
  // This leg has no identity either, but it was never dispatched, so it is not refused for lack of
  // one.
  add_run(RunPhase::running, std::nullopt, /*dispatched=*/false);
  pool->own_run(std::make_shared<FakeScope>());
  // The disposal is reported only once the stop runs, so the command succeeds only if it stops the
  // scope and then waits for that report.
  pool->on_stop = [scope = pool->scope] { scope->slot.finish({true, 0}); };
  auto view = recover(0, true);
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ(pool->stops, 1);
  EXPECT_EQ(pool->scope->detached, 1);
  EXPECT_EQ(AcpPoolTestPeer::manager(pool->real).connection_instance("s1"), std::nullopt) << "taken out to be ended";
  EXPECT_EQ((*view)["run"]["phase"], "closed");
}

TEST_F(Recovery, AStopThatIsNeverConfirmedEndsAtTheProbeLimit) {
  add_run(RunPhase::running, std::nullopt, /*dispatched=*/false);
  pool->own_run(std::make_shared<FakeScope>());  // never closes, its disposal never reports
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(recover(0, true)), "RUN_RUNTIME_DISPOSAL_FAILED: 原实例尚未确认结束");
  auto took = std::chrono::steady_clock::now() - started;
  // At least the 300 ms probe limit has to pass, since giving up earlier could miss a disposal
  // that is merely slow. The upper bound shows that the wait does end.
  EXPECT_GE(took, 300ms) << "the probe ran to its limit";
  EXPECT_LT(took, 3s);
  EXPECT_EQ(pool->stops, 1);
  // The scope is detached only after a confirmed disposal: the count is 1 in the test above and
  // stays 0 here, with the run still open.
  EXPECT_EQ(pool->scope->detached, 0);
  EXPECT_EQ(pool->recovery_claim("s1"), std::nullopt);
  EXPECT_EQ(stored().phase, RunPhase::running);
}

TEST_F(Recovery, EachProbedLegIsRecordedAsADiagnostic) {
  Group gone(false);
  add_run(RunPhase::running, gone.identity());
  // Built from the same state as the command's own context, then given a callback that collects
  // the diagnostics. That is why recover_execution is called directly here.
  RecoveryContext ctx = commands::recovery_context(state);
  std::vector<json> diagnostics;
  ctx.probe.diagnostic = [&](const json& fields) { diagnostics.push_back(fields); };
  auto view = rt.block_on(recover_execution(ctx, {"s1", "r1", 0, false}));
  ASSERT_TRUE(view.ok()) << view.error().text();
  // One leg gives one entry, even though probing may repeat.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0]["legId"], "leg1");
  EXPECT_EQ(diagnostics[0]["instanceId"], "7");
  EXPECT_EQ(diagnostics[0]["exitVerified"], true);
  EXPECT_TRUE(diagnostics[0]["error"].is_null());
}

TEST_F(Recovery, ArgumentsAreReadStrictly) {
  add_run(RunPhase::running);
  // Calls the command directly because recover() takes an unsigned revision and could not pass -1.
  auto answer = call(
      "chat_execution_recover",
      {{"session_id", "s1"}, {"run_id", "r1"}, {"revision", -1}, {"finish_incomplete", false}});
  EXPECT_TRUE(
      error_of(answer).starts_with("invalid args `revision` for command "
                                   "`chat_execution_recover`: "))
      << error_of(answer);
}

}  // namespace
}  // namespace corvane::app
