// The pool record's limits, admission gates, reservations, recovery claims and queue writes, on
// the record itself (the callers hold the pool lock; here one test thread stands for them).
#include <gtest/gtest.h>

#include <cstdlib>

#include "acp/ledger/pool.h"
#include "support/pool_test_peer.h"

namespace corvane::acp {
namespace pool_admission_test {

// A record with admissions open, as after an empty start-up reconciliation.
AcpConnectionManager open_record() {
  AcpConnectionManager m(AcpPoolConfig{});
  return m;
}

// Puts a runtime for the session into the record and returns the same shared handle, so a test can
// still change its flags afterwards and the record sees the change. Pass `streaming` to start with
// a turn in progress.
AcpRuntimeHandlePtr runtime(AcpConnectionManager& m, const std::string& session, std::uint64_t instance,
                            bool streaming = false) {
  auto h = std::make_shared<AcpRuntimeHandle>();
  h->instance_id = instance;
  h->turn_active->store(streaming);
  EXPECT_TRUE(m.store_connection(session, h));
  return h;
}

// Refusals are compared by their exact text. Success gets a word of its own, so one table column
// can hold either result.
std::string text(const Status& s) { return s ? "<ok>" : s.error().text(); }

// An owner that has already closed: waiting on it returns true at once and it has no disposal
// slot. The recovery test needs only its address, to see that a claim hands out the very owner
// that was bound.
struct StubScope : services::run_store::OwnerScope {
  Task<bool> wait_closed() override { co_return true; }
  services::run_store::DisposalSlot* disposal() override { return nullptr; }
  void detach() override {}
};

TEST(PoolConfig, EnvironmentValues) {
  struct Case {
    const char* size;
    std::uint64_t want_size;
  };
  // Anything that is not a plain positive number falls back to 5: unset, empty, zero, a minus
  // sign, a space before or after, and 18446744073709551616, which is one more than 64 bits can
  // hold. A leading plus is accepted, so "+7" gives 7.
  const Case cases[] = {
      {nullptr, 5}, {"0", 5},  {"", 5},   {"abc", 5}, {" 7", 5}, {"-1", 5}, {"18446744073709551616", 5},
      {"+7", 7},    {"12", 12}, {"7 ", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size ? c.size : "<unset>");
    EXPECT_EQ(AcpPoolConfig::from_values(c.size).max_pool_size, c.want_size);
  }
  ::setenv("CORVANE_ACP_MAX_POOL_SIZE", "+9", 1);
  // An EXPECT, not an ASSERT, so the variable is unset below even when the comparison fails and
  // later tests in this process do not inherit it.
  EXPECT_EQ(AcpPoolConfig::from_env().max_pool_size, 9u);
  ::unsetenv("CORVANE_ACP_MAX_POOL_SIZE");
}

TEST(PoolRecord, SelectionsRecencyAndGenerations) {
  auto m = open_record();
  m.set_session_endpoint("s", "e");
  m.set_session_model("s", "x");
  EXPECT_EQ(m.connection_instance("s"), std::nullopt) << "selections are no runtime";
  EXPECT_EQ(m.reload_generation_for("s"), 0u) << "the global desired generation on a fresh start";
  m.touch_session("a");
  m.touch_session("s");
  m.touch_session("a");
  m.touch_session("s");
  // Four touches leave two entries: a repeated touch adds no second one, and the session touched
  // last stands at the end.
  EXPECT_EQ(std::vector<std::string>(m.runtimes().recency().begin(), m.runtimes().recency().end()), (std::vector<std::string>{"a", "s"}));
  auto mock = std::make_shared<AcpRuntimeHandle>();
  mock->kind = AcpRuntimeHandle::Kind::mock;
  mock->native_compaction->store(true);
  ASSERT_TRUE(m.store_connection("m", mock));
  // The flag was set to true above, yet the answer is false: for a mock the kind outweighs the
  // flag. It also counts as ready with nothing else set on it.
  EXPECT_FALSE(mock->native_compaction_supported());
  EXPECT_TRUE(mock->is_ready());
}

TEST(PoolGates, StartupRecoveryBlocksEveryAdmissionButNotTheReconciliation) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.startup_recovery_pending = true;
  // The session "fresh" has no state of its own, so the start-up flag alone causes each of these
  // refusals.
  EXPECT_EQ(text(m.admit_session_work("fresh")), kStartupRecoveryPending);
  EXPECT_EQ(text(m.check_input_admission("fresh")), kStartupRecoveryPending);
  EXPECT_EQ(text(m.check_pending_input("fresh")), kStartupRecoveryPending);
  EXPECT_EQ(text(m.check_reload_state("fresh")), kStartupRecoveryPending);
  EXPECT_EQ(m.admit_queue_write("fresh").error().text(), kStartupRecoveryPending);
  EXPECT_EQ(m.claim_run_recovery("fresh", "r", std::nullopt, false).error().text(), kStartupRecoveryPending);
  EXPECT_TRUE(m.reserve_startup_run("s", "r1").ok()) << "a start-up reservation is still recorded";
  EXPECT_EQ(m.reservation_key("s"), "r1");
  EXPECT_TRUE(m.startup_reserved("s"));
}

TEST(PoolGates, ReloadPhasesAndInvalidatedPreparationsDecideAdmission) {
  struct Case {
    const char* name;
    std::optional<SessionReloadPhase> phase;
    std::string_view answer;
    // A change of the session's endpoint or expert binding replaces its runtime: only a reload
    // still in motion holds it back.
    std::string_view rebinding;
  };
  const Case cases[] = {
      {"no entry", std::nullopt, "<ok>", "<ok>"},
      {"ready", SessionReloadPhase::ready, "<ok>", "<ok>"},
      {"failed", SessionReloadPhase::failed, kRuntimeReloadFailed, "<ok>"},
      {"waitingForTurn", SessionReloadPhase::waiting_for_turn, kRuntimeReloading, kRuntimeReloading},
      {"pending", SessionReloadPhase::pending, kRuntimeReloading, kRuntimeReloading},
      {"switching", SessionReloadPhase::switching, kRuntimeReloading, kRuntimeReloading},
  };
  // Each row gets a new record, because a gate still held from the row before would answer
  // kInputPending instead of the phase's own text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = open_record();
    // The phase is written straight into the record, with no reload requested, so phases that
    // normally pass quickly can be tested at rest.
    if (c.phase) AcpPoolTestPeer::put_reload_state(m, "s", SessionReloadState{*c.phase, 1, std::nullopt});
    EXPECT_EQ(text(m.admit_session_work("s")), c.answer);
    EXPECT_EQ(m.admitted("s"), c.answer == "<ok>") << "a refusal admits nothing";
    // Gives back the admission of the first check. Without this the "ready" row would be refused
    // below because its gate is held, not judged by its phase.
    m.release_session_gate("s");
    EXPECT_EQ(text(m.admit_rebinding_work("s")), c.rebinding);
    EXPECT_EQ(m.admitted("s"), c.rebinding == "<ok>");
    if (c.rebinding == "<ok>") EXPECT_EQ(text(m.admit_rebinding_work("s")), kInputPending) << "the gate is held";
  }
  {
    // A failed reload with a switch of it still in flight is not over.
    auto m = open_record();
    AcpPoolTestPeer::put_reload_state(m, "s", SessionReloadState{SessionReloadPhase::failed, 1, std::nullopt});
    // The "failed" row above lets a rebinding through. The switch added here is the only
    // difference, and it turns the answer into a refusal.
    AcpPoolTestPeer::put_switch(m, "s", 1);
    EXPECT_EQ(text(m.admit_rebinding_work("s")), kRuntimeReloadFailed);
  }
  // An invalidated preparation is reported before the start-up flag is looked at.
  auto m = open_record();
  // A preparation can only begin in a session whose gate is held; otherwise the begin itself would
  // be refused.
  m.hold_session_gate("s");
  auto guard = m.begin_dispatch_preparation("s", {"/p", true}, std::nullopt);
  ASSERT_TRUE(guard.ok());
  guard->flags()->invalidate();
  m.startup_recovery_pending = true;
  EXPECT_EQ(text(m.admit_session_work("s")), kPreparationInvalidated);
}

TEST(PoolGates, ReservationsOwnTheGateUntilTheirRunFinishes) {
  auto m = open_record();
  EXPECT_EQ(text(m.check_run_reservation("s", "r1")), kReservationMismatch) << "not admitted";
  EXPECT_EQ(m.reservation_key("s"), std::nullopt);
  // From here the gate passes through its stages: admitted, then reserved by r1, then free again
  // when r1 finishes. A second admission is refused from the first stage on.
  ASSERT_TRUE(m.admit_session_work("s").ok());
  EXPECT_EQ(text(m.admit_session_work("s")), kInputPending);
  ASSERT_TRUE(m.check_run_reservation("s", "r1").ok());
  ASSERT_TRUE(m.check_run_reservation("s", "r1").ok()) << "the same run again";
  EXPECT_EQ(text(m.check_run_reservation("s", "r2")), kReservationMismatch);
  EXPECT_EQ(m.reservation_key("s"), "r1");

  // Read before the release, so that a wake-up given by a release that changes nothing would show
  // as a changed epoch.
  const auto gate_before = m.notifications()->gate.epoch();
  m.release_session_gate("s");
  EXPECT_TRUE(m.admitted("s")) << "a reserved run keeps the gate";
  EXPECT_EQ(m.notifications()->gate.epoch(), gate_before) << "and nothing is woken";

  // Only the run that holds the reservation can finish it. For r2 the call returns false, and r1
  // can still finish below.
  EXPECT_FALSE(m.finish_run("s", "r2"));
  // Read after the refused finish, so the one signal expected below belongs to r1's finish alone.
  const auto queue_before = m.notifications()->queue_signals.load();
  EXPECT_TRUE(m.finish_run("s", "r1"));
  EXPECT_FALSE(m.admitted("s"));
  EXPECT_EQ(m.reservation_key("s"), std::nullopt);
  EXPECT_EQ(m.notifications()->queue_signals.load(), queue_before + 1);
  // The finish also moves the gate's epoch, which is what makes tasks waiting for admission check
  // again.
  EXPECT_GT(m.notifications()->gate.epoch(), gate_before);
  EXPECT_TRUE(m.admit_session_work("s").ok()) << "free again";
}

TEST(PoolGates, StreamingRuntimesAndRegistrationsHoldPendingInput) {
  auto m = open_record();
  auto h = runtime(m, "s", 1, /*streaming=*/true);
  EXPECT_EQ(text(m.check_pending_input("s")), kInputPending);
  h->turn_active->store(false);
  EXPECT_TRUE(m.check_pending_input("s").ok());
  ASSERT_TRUE(m.claim_recovery("s", "r9", false).ok());
  EXPECT_EQ(text(m.check_pending_input("s")), kInputPending) << "a recovery claim holds the session";
  // A release names its run. "other" does not hold the claim, so r9 keeps it and the session stays
  // held.
  m.release_recovery_claim("s", "other");
  EXPECT_EQ(m.recovery_claim("s"), "r9");
  m.release_recovery_claim("s", "r9");
  EXPECT_TRUE(m.check_pending_input("s").ok());
}

TEST(PoolQueueWrites, TokensOwnersAndRetirement) {
  auto m = open_record();
  auto t1 = m.admit_queue_write("a");
  auto t2 = m.admit_queue_write("b");
  ASSERT_TRUE(t1.ok() && t2.ok());
  // Tokens are numbered across the whole record, not per session: "a" gets 1 and "b" gets 2.
  EXPECT_EQ(*t1, 1u);
  EXPECT_EQ(*t2, 2u);
  EXPECT_EQ(m.admit_queue_write("a").error().text(), kQueueWritePending);
  // The pending queue write is all that the record knows of "a", and it is enough to make the
  // session exist. Once the write is released, the session is gone again.
  EXPECT_TRUE(m.has_session("a"));
  EXPECT_TRUE(m.check_queue_write("a", 1).ok());
  // Token 2 is in use, but by "b". A token is valid only together with the session it was given
  // for.
  EXPECT_EQ(text(m.check_queue_write("a", 2)), kQueueWriteRetired);
  m.release_queue_write("a", 7);
  EXPECT_TRUE(m.has_session("a")) << "a stale token changes nothing";
  m.release_queue_write("a", 1);
  EXPECT_FALSE(m.has_session("a"));

  // Work admitted without a reservation refuses queue writes; a reserved run owns the session.
  ASSERT_TRUE(m.admit_session_work("c").ok());
  EXPECT_EQ(m.admit_queue_write("c").error().text(), kQueueUnownedSend);
  ASSERT_TRUE(m.check_run_reservation("c", "r1").ok());
  EXPECT_TRUE(m.admit_queue_write("c").ok());
  // A recovery that takes the session over retires its queue write.
  ASSERT_TRUE(m.claim_recovery("c", "r1", /*takeover=*/true).ok());
  // The old write and a new one are refused for different reasons: the old one is retired, the new
  // one has to wait. A takeover therefore does not open the session to queue writes at once.
  EXPECT_EQ(text(m.check_queue_write("c", 3)), kQueueWriteRetired);
  EXPECT_EQ(m.admit_queue_write("c").error().text(), kQueueWritePending);

  // A turn nobody here owns refuses queue writes; the agent's own cycle between prompts, whose
  // end wakes the queue, takes them, while a prompt still waits for it.
  auto busy = runtime(m, "d", 9, /*streaming=*/true);
  EXPECT_EQ(m.admit_queue_write("d").error().text(), kQueueUnownedSend);
  // The turn stays active; only this flag changes, and with it the queue write is accepted.
  busy->agent_cycle->store(true);
  auto written = m.admit_queue_write("d");
  ASSERT_TRUE(written.ok());
  // Released first, so that the refusal of pending input below comes from the running turn and not
  // from this write.
  m.release_queue_write("d", *written);
  EXPECT_EQ(text(m.check_pending_input("d")), kInputPending);
}

TEST(PoolRecovery, ClaimsCheckTheInstanceAndTakeOnlyOwnedRuntimes) {
  auto m = open_record();
  ASSERT_TRUE(m.reserve_startup_run("s", "r1").ok());
  runtime(m, "s", 8);
  // The caller expects instance 7 while the pool holds 8. The claim is refused before it touches
  // anything, as the next checks show: the runtime is still there and no claim is registered.
  auto other = m.claim_run_recovery("s", "r1", std::string("7"), false);
  EXPECT_EQ(other.error().text(), kRecoveryOtherInstance);
  EXPECT_EQ(m.connection_instance("s"), 8u) << "nothing removed";
  EXPECT_EQ(m.recovery_claim("s"), std::nullopt);
  // The session is reserved for r1, so a claim in the name of r2 finds no owner.
  EXPECT_EQ(m.claim_run_recovery("s", "r2", std::nullopt, false).error().text(), kRecoveryOwnerUnknown);

  // Without a recorded owner the runtime stays, but the claim is registered.
  auto claimed = m.claim_run_recovery("s", "r1", std::string("8"), false);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed->owner, nullptr);
  EXPECT_EQ(m.connection_instance("s"), 8u);
  EXPECT_EQ(m.recovery_claim("s"), "r1");
  // Even the run that holds the claim cannot claim twice. It has to release first, which is why a
  // release stands between the claims below.
  EXPECT_EQ(m.claim_run_recovery("s", "r1", std::nullopt, false).error().text(), kRecoveryClaimPending);
  m.release_recovery_claim("s", "r1");

  // With an owner bound by the dispatch, a claim that does not take the session over hands out
  // the owner and leaves the runtime running in the pool; taking it over, the runtime leaves
  // the pool with its task's abort.
  EXPECT_EQ(text(m.require_run_instance("t", "r1")), kRecoveryOwnerUnknown);
  int aborted = 0;
  m.connection("s")->abort_task = [&] { ++aborted; };
  m.connection("s")->instance_scope = std::make_shared<StubScope>();
  // Ties the reserved run to the runtime that is there now. The session then no longer counts as
  // reserved by start-up, but r1 can still be recovered.
  ASSERT_TRUE(m.require_run_instance("s", "r1").ok());
  EXPECT_FALSE(m.startup_reserved("s"));
  auto checked = m.claim_run_recovery("s", "r1", std::nullopt, false);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->owner, m.connection("s")->instance_scope);
  // Without a takeover the runtime goes on running, so the claim carries no abort that a caller
  // could run by mistake.
  EXPECT_FALSE(checked->abort_task);
  EXPECT_EQ(m.connection_instance("s"), 8u);
  m.release_recovery_claim("s", "r1");
  auto taken = m.claim_run_recovery("s", "r1", std::nullopt, true);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->owner, checked->owner);
  EXPECT_EQ(m.connection_instance("s"), std::nullopt);
  ASSERT_TRUE(taken->abort_task);
  // The claim hands the abort over without running it; the caller must. The count is 1 only after
  // this call.
  taken->abort_task();
  EXPECT_EQ(aborted, 1);
  // The run is still known but its runtime has left the pool, so the answer differs from the one
  // for "t" above, where no run was recorded.
  EXPECT_EQ(text(m.require_run_instance("s", "r1")), kRunInstanceRequired);
}

}  // namespace pool_admission_test
}  // namespace corvane::acp
