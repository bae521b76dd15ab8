// Start-up run reservations and the context-transition ownership checks of the pool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"

namespace corvane::acp {
namespace pool_startup_test {

using services::run_store::ContextTransitionParent;
using services::run_store::OpenMaintenance;
using services::run_store::RunCheckpoint;
using services::run_store::RunLeg;
using services::run_store::RunPhase;

std::string text(const Status& s) { return s ? "<ok>" : s.error().text(); }

// Builds a run that has not progressed: it is still preparing and has no legs. The input id is
// derived from the run id, so r1 gets in-r1, which a transition's parent must match.
RunCheckpoint run(const std::string& id, const std::string& session) {
  RunCheckpoint r;
  r.run_id = id;
  r.session_id = session;
  r.input_id = "in-" + id;
  r.phase = RunPhase::preparing;
  return r;
}

// A manager as it stands before start-up recovery, with admissions still closed.
AcpConnectionManager blocked() {
  AcpConnectionManager m(AcpPoolConfig{});
  m.startup_recovery_pending = true;
  return m;
}

TEST(StartupReservations, ReconciliationTable) {
  {
    auto m = blocked();
    // Read before the call, so that the later comparison proves the gate's epoch moved; admissions
    // that open without that would leave waiters asleep.
    const auto before = m.notifications()->gate.epoch();
    ASSERT_TRUE(m.reconcile_startup_reservations({}, {}).ok());
    EXPECT_FALSE(m.startup_recovery_pending) << "nothing open: admissions open at once";
    EXPECT_GT(m.notifications()->gate.epoch(), before) << "waiters are woken";
  }
  // The parent names run r1, its input in-r1 and 0 legs, which is what run("r1", "s1") produces.
  const OpenMaintenance transition{"op1", "s1", ContextTransitionParent{"r1", "in-r1", 0}};
  {
    auto m = blocked();
    ASSERT_TRUE(m.reconcile_startup_reservations({run("r1", "s1")}, {transition}).ok());
    // The session is reserved under the transition's operation and not under r1, so the transition
    // owns it until it is finished.
    EXPECT_EQ(m.reservation_key("s1"), "compaction:op1") << "the untouched run is held through its transition";
    EXPECT_TRUE(m.reservation_for("s1"));
  }
  {
    auto m = blocked();
    RunCheckpoint progressed = run("r1", "s1");
    // One leg is enough to put the run past the point its transition recorded. The two no longer
    // agree, so the run keeps the session under its own id and admissions stay closed.
    progressed.legs.push_back(RunLeg{});
    EXPECT_EQ(text(m.reconcile_startup_reservations({progressed}, {transition})), kReservationMismatchBare);
    EXPECT_EQ(m.reservation_key("s1"), "r1");
    EXPECT_TRUE(m.startup_recovery_pending);
    // A later call repeats it: once the conflict is settled, admissions open.
    EXPECT_FALSE(m.reconcile_startup_reservations({progressed}, {transition}).ok());
    ASSERT_TRUE(m.finish_run("s1", "r1"));
    EXPECT_FALSE(m.reconcile_startup_reservations({progressed}, {transition}).ok())
        << "the run, still open, reserves the session again";
    ASSERT_TRUE(m.finish_run("s1", "r1"));
    // With the reservation released and r1 no longer among the open runs, the transition left over
    // is no conflict and admissions open.
    ASSERT_TRUE(m.reconcile_startup_reservations({}, {transition}).ok());
    EXPECT_FALSE(m.startup_recovery_pending);
  }
  {
    auto m = blocked();
    // Two open runs claim the same session, and since only one can reserve it the whole
    // reconciliation reports a mismatch.
    EXPECT_EQ(text(m.reconcile_startup_reservations({run("r1", "s1"), run("r2", "s1")}, {})),
              kReservationMismatchBare);
  }
}

TEST(StartupReservations, OneSessionAndTheKeyTests) {
  AcpConnectionManager m(AcpPoolConfig{});
  ASSERT_TRUE(m.reserve_startup_run("s", "r1").ok());
  ASSERT_TRUE(m.reserve_startup_run("s", "r1").ok()) << "repeatable";
  EXPECT_EQ(text(m.reserve_startup_run("s", "r2")), kReservationMismatchBare);
  // Work already admitted blocks a start-up reservation, as does the streaming turn below; a
  // connection that is merely idle does not.
  ASSERT_TRUE(m.admit_session_work("busy").ok());
  EXPECT_EQ(text(m.reserve_startup_run("busy", "r3")), kReservationMismatchBare);
  auto h = std::make_shared<AcpRuntimeHandle>();
  ASSERT_TRUE(m.store_connection("idle", h));
  EXPECT_TRUE(m.reserve_startup_run("idle", "r4").ok()) << "an idle connection does not block";
  auto t = std::make_shared<AcpRuntimeHandle>();
  t->turn_active->store(true);
  ASSERT_TRUE(m.store_connection("streaming", t));
  EXPECT_EQ(text(m.reserve_startup_run("streaming", "r5")), kReservationMismatchBare);

  // A reservation counts as a compaction by its prefix, colon included. The prefix with nothing
  // after it qualifies, and the shorter "compactio" is taken as an ordinary run id.
  ASSERT_TRUE(m.reserve_startup_run("c0", "compaction:").ok());
  ASSERT_TRUE(m.reserve_startup_run("c1", "compactio").ok());
  ASSERT_TRUE(m.reserve_startup_run("c2", "compaction:x").ok());
  EXPECT_TRUE(m.reservation_for("c0")) << "an empty operation id still names a compaction";
  EXPECT_FALSE(m.reservation_for("c1"));
  EXPECT_TRUE(m.reservation_for("c2"));
  EXPECT_FALSE(m.reservation_for("s")) << "a run";
  EXPECT_FALSE(m.reservation_for("nobody"));
  // A reservation alone does not make the session known to the pool; admitting a queue write does.
  EXPECT_FALSE(m.has_session("s"));
  ASSERT_TRUE(m.admit_queue_write("s").ok());
  EXPECT_TRUE(m.has_session("s"));
}

// ---- context transitions ------------------------------------------------------------------------

TransitionMaintenance applying(const std::string& target = "9") {
  // The maintenance belongs to operation op on session s and was recorded with instance 7. The
  // target instance is spliced in as a string, 9 by default, so tests can make it zero or equal to
  // the maintenance's own.
  return TransitionMaintenance::from_json(nlohmann::json::parse(R"({
    "operationId": "op", "sessionId": "s", "instanceId": "7", "closed": false, "recoveryPending": false,
    "contextTransition": {"phase": "applying", "source": {"endpointId": "e0", "modelId": "m0"},
                          "nativeSessionId": "n1",
                          "targetRuntime": {"instanceId": ")" + target + R"(", "windowsJobName": null}}})"));
}

// A manager with a dispatch preparation under way for session s, the state in which a transition
// claims its session.
struct Transition {
  AcpConnectionManager m{AcpPoolConfig{}};
  std::optional<PreparationGuard> guard;
  Transition() {
    m.hold_session_gate("s");
    auto g = m.begin_dispatch_preparation("s", {"/p", true}, std::nullopt);
    // An expectation and not an assertion, because the assertion macros return from the function
    // and cannot be used in a constructor.
    EXPECT_TRUE(g.ok());
    guard.emplace(std::move(*g));
  }
};

TEST(TransitionConnections, ClaimCheckAndRelease) {
  Transition t;
  EXPECT_EQ(text(t.m.check_transition_owner("s", "", *t.guard)), kTransitionOwnerChanged);
  // A successful check also claims: it reserves the session for the operation. Calling it twice is
  // therefore not harmless, and the second call is refused.
  ASSERT_TRUE(t.m.check_transition_owner("s", "op", *t.guard).ok());
  EXPECT_EQ(t.m.reservation_key("s"), "compaction:op");
  EXPECT_EQ(text(t.m.check_transition_owner("s", "op", *t.guard)), kTransitionOwnerChanged)
      << "already reserved, even by the same operation";
  // Unlike the claim, this check may be made while the operation holds the session, and it fails
  // only for another operation id.
  EXPECT_TRUE(t.m.check_transition_preparation("s", "op", *t.guard).ok());
  EXPECT_EQ(text(t.m.check_transition_preparation("s", "other", *t.guard)), kTransitionHoldChanged);

  auto h = std::make_shared<AcpRuntimeHandle>();
  h->turn_active->store(true);
  ASSERT_TRUE(t.m.store_connection("s", h));
  EXPECT_EQ(text(t.m.check_maintenance_owner("s", "op", *t.guard)), kTransitionReleaseChanged)
      << "a native compaction turn still streams";
  EXPECT_EQ(t.m.reservation_key("s"), "compaction:op");
  // The handle is shared with the pool, so clearing the flag here ends the turn the pool sees.
  h->turn_active->store(false);
  // Success releases the reservation. The refused call above left it in place, so a streaming turn
  // cannot cost the operation its hold.
  ASSERT_TRUE(t.m.check_maintenance_owner("s", "op", *t.guard).ok());
  EXPECT_EQ(t.m.reservation_key("s"), std::nullopt);
  EXPECT_TRUE(t.m.admitted("s")) << "busy until the gate is released";

  Transition started;
  ASSERT_TRUE(started.m.reserve_startup_run("x", "r").ok());
  // x is also reserved by another run, but the refusal names the guard: a preparation for s says
  // nothing about x.
  EXPECT_EQ(text(started.m.check_transition_owner("x", "op", *started.guard)), kPreparationInvalidated)
      << "the guard belongs to another session";
}

TEST(TransitionConnections, TheTargetMustBeTheRecordedOne) {
  Transition t;
  // The session has to be claimed first, as the target check is for the operation that holds it.
  ASSERT_TRUE(t.m.check_transition_owner("s", "op", *t.guard).ok());
  EXPECT_TRUE(t.m.check_transition_target("s", "n1", *t.guard, 9, applying()).ok());
  // Instance 0 is refused even though the record names 0 too, so agreement with the record is not
  // enough.
  EXPECT_EQ(text(t.m.check_transition_target("s", "n1", *t.guard, 0, applying("0"))), kTransitionTargetChanged);
  EXPECT_EQ(text(t.m.check_transition_target("s", "n1", *t.guard, 7, applying("7"))), kTransitionTargetChanged)
      << "the maintenance's own instance";
  EXPECT_EQ(text(t.m.check_transition_target("s", "", *t.guard, 9, applying())), kTransitionTargetChanged);
  // Created once: a second creation finds the connection.
  auto h = std::make_shared<AcpRuntimeHandle>();
  h->instance_id = 9;
  // The stored handle has the very instance that was recorded, and the check still fails, because
  // a target may be created only while the session has no connection.
  ASSERT_TRUE(t.m.store_connection("s", h));
  EXPECT_EQ(text(t.m.check_transition_target("s", "n1", *t.guard, 9, applying())), kTransitionTargetChanged);
}

TEST(TransitionConnections, RecoveryConfirmation) {
  // Varies the three fields that confirmation looks at; operation, session and source selection
  // stay those of applying().
  auto record = [](const char* phase, bool closed, bool pending) {
    TransitionMaintenance m = applying();
    m.transition->phase = phase;
    m.closed = closed;
    m.recovery_pending = pending;
    return m;
  };
  AcpConnectionManager m(AcpPoolConfig{});
  ASSERT_TRUE(m.reserve_startup_run("s", "compaction:op").ok());
  // Differs from the transition's source, e0 and m0, so the assertions can tell a kept selection
  // from one put back.
  m.set_session_endpoint("s", "e1");
  m.set_session_model("s", "m1");
  EXPECT_TRUE(m.confirm_transition_recovery(record("completed", true, false)).ok());
  EXPECT_EQ(m.session_endpoint("s"), "e1") << "a completed transition keeps the selection";
  // The transition failed and is closed, but recovery is still pending. The next line has the
  // reverse: nothing pending, but the phase is still applying. Neither may be confirmed.
  EXPECT_EQ(text(m.confirm_transition_recovery(record("failed", true, true))), kTransitionRecoveryUnconfirmed);
  EXPECT_EQ(text(m.confirm_transition_recovery(record("applying", true, false))), kTransitionRecoveryUnconfirmed);
  auto h = std::make_shared<AcpRuntimeHandle>();
  // A failed transition cannot be confirmed while the session has a runtime. Once the connection
  // is removed the same record is accepted and the source selection comes back.
  ASSERT_TRUE(m.store_connection("s", h));
  EXPECT_EQ(text(m.confirm_transition_recovery(record("failed", true, false))), kRunInstanceChanged);
  m.remove_connection("s");
  ASSERT_TRUE(m.confirm_transition_recovery(record("failed", true, false)).ok());
  EXPECT_EQ(m.session_endpoint("s"), "e0");
  EXPECT_EQ(m.session_model("s"), "m0");
  TransitionMaintenance other = record("failed", true, false);
  // The session's reservation names op, so a record of another operation is accepted without being
  // an error.
  other.operation_id = "gone";
  EXPECT_TRUE(m.confirm_transition_recovery(other).ok()) << "no longer the session's owner";
}

}  // namespace pool_startup_test
}  // namespace corvane::acp
