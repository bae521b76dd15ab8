// The store steps of a context transition on a real database file: the record carried through
// its phases the way the application does (open, bind, "/compact", the agent's notices, the
// request's end), each later step refused in every phase and state it must not act in, and the
// sessions row changed only by a completion whose binding is unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "services/compaction/context_transition_store.h"
#include "transition_test_util.h"

namespace corvane::services::compaction {
namespace context_transition_store_test {

using Phase = ContextTransitionPhase;
using endpoints::StoredSessionBinding;

// Default reason for reject(). The store accepts a reason by its leading code with the colon
// included: the bare "CONTEXT_WINDOW_TOO_LARGE:" passes, while the same code without the colon, or
// in lower case, is refused. The readable text after the colon is free.
const std::string kTooLarge =
    "CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择";
// A well-formed, non-nil UUID. Recording a process group checks this part of the identity: the
// text "boot" and the nil UUID are both refused with RUN_OWNER_IDENTITY_INVALID.
const std::string kBootId = "0b5f8a52-6c1e-4d35-9a0e-2f7c1d3e4b5a";

// Builds a runtime identity from an instance id plus an optional owner, which is either a job name
// or a Unix process group. Giving both at once is refused when the target is recorded, so tests
// pass one of them, or neither for a runtime whose owner is not known yet.
ContextTransitionRuntime runtime(std::string id, std::optional<std::string> job = std::nullopt,
                                 std::optional<run_store::UnixProcessGroup> group = std::nullopt) {
  return ContextTransitionRuntime{std::move(id), std::move(job), std::move(group)};
}

// Adds thin wrappers around the store steps to the database fixture. Apart from load_active they
// are fixed to operation "op1", so a test that opens several operations has to call the store
// function itself. They return the Result unopened, which lets a test compare a refusal's text
// through text_of.
class TransitionStore : public test::TransitionDbTest {
 public:
  // The selection the session row holds before a completion: no expert binding, endpoint e1, model
  // sonnet. complete() hands it over as the binding the caller read earlier, so a test that leaves
  // the model at haiku would have its next completion refused with MODEL_SELECTION_CHANGED.
  const StoredSessionBinding binding{std::nullopt, std::string("e1"), std::string("sonnet")};

  Result<State> load_active(const std::string& op = "op1") {
    return await(load_active_context_transition(db, op));
  }
  Result<State> record_target(const ContextTransitionRuntime& rt, std::uint64_t revision) {
    return await(record_context_transition_target(db, "op1", rt, revision));
  }
  // The default instance "7" is the one these tests bind as the source of the compaction. A
  // rejection that names another instance is stale even when its revision is right.
  Result<State> reject(std::uint64_t revision, const std::string& instance = "7",
                       const std::string& reason = kTooLarge) {
    return await(reject_context_transition_budget(db, "op1", revision, instance, reason));
  }
  Result<State> apply(std::uint64_t revision) { return await(begin_context_transition_apply(db, "op1", revision)); }
  // Without rt the move is completed on the source runtime, which requires the compaction request
  // to have ended. With rt it is completed on a new runtime, which must equal the recorded one and
  // have an owner. An omitted expected binding falls back to the fixture's own.
  Result<State> complete(std::uint64_t revision, std::optional<ContextTransitionRuntime> rt = std::nullopt,
                         std::optional<StoredSessionBinding> expected = std::nullopt) {
    return await(complete_context_transition(db, "op1", revision, std::move(rt), expected.value_or(binding)));
  }
  // Applying on a new runtime without a compaction: opened, bound, moved to applying.
  State applying_undispatched() {
    // bound() leaves the phase at preparing with nothing dispatched, and that is the one way into
    // applying that skips the compaction. The helper returns a value, so it can't use ASSERT; on
    // failure it reports through EXPECT and hands back an empty State instead of dereferencing an
    // error.
    State s = bound();
    auto applied = apply(s.maintenance.revision);
    EXPECT_TRUE(applied.ok()) << text_of(applied);
    return applied.ok() ? *applied : State{};
  }
  // A notice of the fenced operation arriving late, as the notification handler records it:
  // the operation turns anomalous.
  void late_notice() {
    // The notice names the same operation, session and instance as the finished compaction, so it
    // is matched to that record and not taken for a foreign one. It reports success, yet arriving
    // after the fence is enough to set protocol_anomaly. The ASSERTs here leave this helper alone;
    // the calling test runs on.
    CompactionObservation o;
    o.event.kind = Kind::succeeded;
    o.operation_id = "op1";
    o.session_id = "s1";
    o.instance_id = "7";
    o.observed_at = "2026-01-01T00:00:01+00:00";
    o.generation = 1;
    o.source_sequence = 10;
    o.mode = CompactionMode::manual;
    auto merged = await(record_fenced_compaction_event(db, o));
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    ASSERT_TRUE(merged->has_value());
    EXPECT_TRUE((*merged)->protocol_anomaly);
  }
  static Phase phase_of(const State& s) {
    // A record of a manual compaction has no transition, so the optional is tested before it is
    // read. The returned Phase::failed is a mere filler: ADD_FAILURE has already failed the test,
    // even where the caller expected that phase.
    if (!s.maintenance.context_transition) {
      ADD_FAILURE() << "no transition";
      return Phase::failed;
    }
    return s.maintenance.context_transition->phase;
  }
};

// ---- the maintenance steps move the transition's phase ---------------------------------------

TEST_F(TransitionStore, OpeningChecksTheTransitionFirst) {
  // Four transitions, each spoiled in a single respect. A target runtime or a parent already
  // present at opening is treated as a record needing legacy recovery, a different fingerprint as
  // a changed configuration, and "native-2" as a history the session, which holds "native-1", does
  // not have.
  ContextTransition with_runtime = transition();
  with_runtime.target_runtime = runtime("8");
  ContextTransition with_parent = transition();
  with_parent.parent = ContextTransitionParent{"r1", "i1", 1};
  ContextTransition stale_config = transition();
  stale_config.target.config_fingerprint = std::string(64, '0');
  ContextTransition other_history = transition("e1", "haiku", "native-2");
  for (const auto& [name, t, expected] : std::vector<std::tuple<std::string, ContextTransition, std::string>>{
           {"target runtime", with_runtime, "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
           {"parent", with_parent, "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
           {"stale configuration", stale_config, "CONTEXT_TRANSITION_CONFIG_CHANGED"},
           {"other history", other_history, "CONTEXT_TRANSITION_HISTORY_CHANGED"},
       }) {
    EXPECT_EQ(text_of(begin(t)), expected) << name;
  }
  // The four refusals above left no row behind, so the valid opening further down really is the
  // first one and gets revision 1.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM session_compaction_maintenance"), 0);
  // The transition's own checks come before the session's state is looked at.
  sql("UPDATE sessions SET archived_at=datetime('now')");
  // Both faults are present here, an archived session and a stale fingerprint, and the fingerprint
  // answers. The next line repeats the call with a valid transition to show that the archived
  // session is then refused on its own account.
  EXPECT_EQ(text_of(begin(stale_config)), "CONTEXT_TRANSITION_CONFIG_CHANGED");
  EXPECT_EQ(text_of(begin(transition())), "RUN_SESSION_UNAVAILABLE");
  sql("UPDATE sessions SET archived_at=NULL");

  auto opened = begin(transition());
  ASSERT_TRUE(opened.ok()) << text_of(opened);
  EXPECT_EQ(opened->maintenance.revision, 1u);
  EXPECT_EQ(opened->maintenance.context_transition, transition());
}

// An operation id works as an idempotency key. A repeat is matched on the transition as it was
// first requested, and it returns the stored record without raising its revision.
TEST_F(TransitionStore, ARepeatedOpeningIsTheSameRequestOnlyWithTheSameTransition) {
  State first = compacted();
  ASSERT_EQ(phase_of(first), Phase::checking);
  // The stored phase moved on; the repeat still names the same request.
  auto again = begin(transition());
  ASSERT_TRUE(again.ok()) << text_of(again);
  EXPECT_EQ(again->maintenance, first.maintenance);

  // Three requests under the known id that differ from the first: another target, a phase other
  // than preparing, and no transition at all. The second carries the very phase now stored,
  // checking, and still conflicts, because a request is compared in its opening form and not with
  // the progress made since.
  ContextTransition other_target = transition("e2", "small");
  ContextTransition not_preparing = transition();
  not_preparing.phase = Phase::checking;
  EXPECT_EQ(text_of(begin(other_target)), "COMPACTION_REQUEST_CONFLICT");
  EXPECT_EQ(text_of(begin(not_preparing)), "COMPACTION_REQUEST_CONFLICT");
  EXPECT_EQ(text_of(begin(std::nullopt)), "COMPACTION_REQUEST_CONFLICT");
  // The conflicts must not disturb the running operation, so the whole record is compared, its
  // revision included.
  EXPECT_EQ(stored().maintenance, first.maintenance);
}

// Runs a dispatched compaction to its end with different notices. The phase is decided when the
// request ends, from what the notices have confirmed by then and from whether a cancellation is
// waiting.
TEST_F(TransitionStore, SettlingTheEndedRequestMovesThePhase) {
  struct Case {
    const char* name;
    std::vector<Kind> notices;
    bool cancel;
    Phase phase;
    bool closed;
    std::string pause;
  };
  // The pause text reads as paused flag, reason and queue revision: "0:-:0" is an untouched queue
  // and "1:context_transition_cancelled:1" one paused once. Comparing the first two rows shows the
  // part the boundary notice plays: without it a reported success ends as failed. The last row has
  // the same notices as the first, but the waiting cancellation wins over the confirmed
  // compaction.
  const std::vector<Case> cases = {
      {"confirmed and installed", {Kind::started, Kind::succeeded, Kind::boundary, Kind::fence}, false,
       Phase::checking, false, "0:-:0"},
      {"not installed", {Kind::started, Kind::succeeded, Kind::fence}, false, Phase::failed, true,
       "1:context_transition_not_confirmed:1"},
      {"failed", {Kind::started, Kind::failed, Kind::fence}, false, Phase::failed, true,
       "1:context_transition_not_confirmed:1"},
      {"a cancellation asked for", {Kind::started, Kind::succeeded, Kind::boundary, Kind::fence}, true,
       Phase::cancelled, true, "1:context_transition_cancelled:1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Records of earlier cases are closed and not deleted, so every case needs an id of its own:
    // op1, op2 and so on. Reusing one would be answered as a repeat of the earlier request.
    const std::string op = "op" + std::to_string(++n);
    bound(op);
    ASSERT_TRUE(await(mark_compaction_dispatched(db, op, "7")).ok());
    EXPECT_EQ(phase_of(stored(op)), Phase::compacting) << c.name;
    // The phase is written straight into the record, after the dispatch that set compacting and
    // before the notices, to stand for a cancellation asked for while the compaction runs.
    if (c.cancel) rewrite([](CompactionMaintenance& m) { m.context_transition->phase = Phase::cancelling; }, op);
    // Sequence numbers start again at 1 for each operation and rise with each notice, so the
    // notices count as new and in order.
    std::uint64_t seq = 0;
    for (Kind k : c.notices) ASSERT_TRUE(notice(k, ++seq, op).ok()) << c.name;
    // Nothing moves before the request has ended.
    EXPECT_EQ(phase_of(stored(op)), c.cancel ? Phase::cancelling : Phase::compacting) << c.name;
    auto ended = await(end_compaction_request(db, op, "7", false));
    ASSERT_TRUE(ended.ok()) << c.name << ": " << text_of(ended);
    EXPECT_EQ(phase_of(*ended), c.phase) << c.name;
    EXPECT_EQ(ended->maintenance.closed, c.closed) << c.name;
    EXPECT_EQ(pause_of(), c.pause) << c.name;
    // Each case leaves the session free for the next one.
    sql("UPDATE session_compaction_maintenance SET closed=1, checkpoint_json=json_set(checkpoint_json,'$.closed',json('true'))");
    // Setting queue_revision back to 0 keeps the cases independent: without it the second pause
    // would read revision 2 where the table expects 1.
    sql("UPDATE sessions SET queue_paused=0, queue_pause_reason=NULL, queue_revision=0");
  }
}

TEST_F(TransitionStore, ClosingUnsentOrInterruptedEndsTheTransition) {
  // Never sent: only a transition still preparing, without a target runtime, closes as failed.
  State preparing = bound();
  auto unsent = await(mark_compaction_not_dispatched(db, "op1"));
  ASSERT_TRUE(unsent.ok()) << text_of(unsent);
  EXPECT_EQ(phase_of(*unsent), Phase::failed);
  EXPECT_TRUE(unsent->maintenance.closed);
  EXPECT_EQ(pause_of(), "1:compaction_not_dispatched:1");
  // Makes op1 usable again. queue_revision stays as it is, which does no harm because the rest of
  // this test does not read the pause state.
  sql("DELETE FROM session_compaction_maintenance; UPDATE sessions SET queue_paused=0, queue_pause_reason=NULL");

  // Two records that were not dispatched are refused for one reason each: first the phase is past
  // preparing, then the phase is put back to preparing but a target runtime is present. Either is
  // enough to leave the delivery uncertain, so each condition is shown to be checked by itself.
  applying_undispatched();
  EXPECT_EQ(text_of(await(mark_compaction_not_dispatched(db, "op1"))), "COMPACTION_DELIVERY_UNCERTAIN");
  rewrite([](CompactionMaintenance& m) {
    m.context_transition->phase = Phase::preparing;
    m.context_transition->target_runtime = runtime("8");
  });
  EXPECT_EQ(text_of(await(mark_compaction_not_dispatched(db, "op1"))), "COMPACTION_DELIVERY_UNCERTAIN");
  sql("DELETE FROM session_compaction_maintenance");

  // Recovery ends any open phase as cancelled.
  struct Case {
    const char* name;
    std::function<State(TransitionStore&)> state;
  };
  const std::vector<Case> cases = {
      {"preparing", [](TransitionStore& f) { return f.bound(); }},
      {"checking", [](TransitionStore& f) { return f.compacted(); }},
      {"applying", [](TransitionStore& f) { return f.applying_undispatched(); }},
  };
  for (const Case& c : cases) {
    State s = c.state(*this);
    // The interruption is given the revision of the state just built. Unlike the close for an
    // unsent command, it accepts a record whose compaction has run and one that is already
    // applying.
    auto ended = await(interrupt_compaction_maintenance(db, "op1", s.maintenance.revision));
    ASSERT_TRUE(ended.ok()) << c.name << ": " << text_of(ended);
    EXPECT_EQ(phase_of(*ended), Phase::cancelled) << c.name;
    EXPECT_TRUE(ended->maintenance.closed) << c.name;
    EXPECT_EQ(text_of(load_active()), "CONTEXT_TRANSITION_STOPPED") << c.name;
    // The cases share op1, so both tables are emptied. An operation row left over from the
    // checking case would otherwise belong to the undispatched transition of the next one.
    sql("DELETE FROM session_compaction_maintenance; DELETE FROM session_compaction_operations");
  }
}

// ---- load active -----------------------------------------------------------------------------

TEST_F(TransitionStore, LoadActiveInEveryPhaseAndState) {
  struct Case {
    const char* name;
    std::function<void(CompactionMaintenance&)> change;
    std::string expected;
  };
  // The inner lambda copies p, since it is stored in the table and called long after the call of
  // to() has returned.
  auto to = [](Phase p) { return [p](CompactionMaintenance& m) { m.context_transition->phase = p; }; };
  const std::vector<Case> cases = {
      {"preparing", to(Phase::preparing), "ok"},
      {"compacting", to(Phase::compacting), "ok"},
      {"checking", to(Phase::checking), "ok"},
      {"applying", to(Phase::applying), "ok"},
      {"cancelling, still open", to(Phase::cancelling), "CONTEXT_TRANSITION_STOPPED"},
      {"completed", to(Phase::completed), "CONTEXT_TRANSITION_STOPPED"},
      {"cancelled", to(Phase::cancelled), "CONTEXT_TRANSITION_STOPPED"},
      {"failed", to(Phase::failed), "CONTEXT_TRANSITION_STOPPED"},
      {"closed", [](CompactionMaintenance& m) { m.closed = true; }, "CONTEXT_TRANSITION_STOPPED"},
      {"recovery pending", [](CompactionMaintenance& m) { m.recovery_pending = true; },
       "CONTEXT_TRANSITION_STOPPED"},
      {"stopped before the runtime is looked at",
       [](CompactionMaintenance& m) {
         // Gives the record two reasons to be refused. The answer is the stopped one, so a
         // finished transition is not reported as needing legacy recovery.
         m.closed = true;
         m.context_transition->target_runtime = runtime("8");
       },
       "CONTEXT_TRANSITION_STOPPED"},
      {"a target runtime", [](CompactionMaintenance& m) { m.context_transition->target_runtime = runtime("8"); },
       "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
      {"a manual compaction", [](CompactionMaintenance& m) { m.context_transition.reset(); },
       "CONTEXT_TRANSITION_REQUIRED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string op = "op" + std::to_string(++n);
    auto begun = begin(transition(), op);
    ASSERT_TRUE(begun.ok()) << text_of(begun);
    // rewrite returns the record as it is after the change. A successful load must equal it in
    // full, which shows that loading in any of the four working phases reads the record without
    // moving its phase or revision.
    State changed = rewrite(c.change, op);
    auto loaded = load_active(op);
    EXPECT_EQ(text_of(loaded), c.expected) << c.name;
    if (loaded.ok()) EXPECT_EQ(*loaded, changed) << c.name;
    // Closes the record in the column and in the JSON so that the next case can open one for the
    // same session. The row remains, hence the counted operation ids.
    sql("UPDATE session_compaction_maintenance SET closed=1, checkpoint_json=json_set(checkpoint_json,'$.closed',json('true'))");
  }
  EXPECT_EQ(text_of(load_active("missing")), "COMPACTION_NOT_FOUND");
}

TEST_F(TransitionStore, LoadActiveAnswersTheOperationAndChecksTheSession) {
  // After a compaction the loaded state also carries the operation itself, with its status, beside
  // the maintenance record. The cases of the previous test were opened without one.
  State checking = compacted();
  auto loaded = load_active();
  ASSERT_TRUE(loaded.ok()) << text_of(loaded);
  ASSERT_TRUE(loaded->operation);
  EXPECT_EQ(loaded->operation->status, CompactionStatus::succeeded);
  EXPECT_EQ(*loaded, checking);
  // Loading checks the transition against the session and the endpoints as they are now, not as
  // they were at opening. The model is put back before the endpoint is deleted, so that the second
  // error can come from the missing endpoint alone.
  sql("UPDATE sessions SET model='haiku'");
  EXPECT_EQ(text_of(load_active()), "CONTEXT_TRANSITION_SOURCE_CHANGED");
  sql("UPDATE sessions SET model='sonnet'");
  sql("DELETE FROM api_endpoints WHERE id='e1'");
  EXPECT_EQ(text_of(load_active()), "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE");
}

// ---- record the target runtime ----------------------------------------------------------------

TEST_F(TransitionStore, RecordingTheTargetAddsAnOwnerButNeverChangesOne) {
  // The target is recorded in stages: first the bare instance, then the same instance with its
  // process group. Each success raises the revision by one and leaves the phase at applying, so
  // the caller has to carry on with the returned revision.
  State s = applying_undispatched();
  auto alone = record_target(runtime("8"), s.maintenance.revision);
  ASSERT_TRUE(alone.ok()) << text_of(alone);
  EXPECT_EQ(alone->maintenance.revision, s.maintenance.revision + 1);
  EXPECT_EQ(alone->maintenance.context_transition->target_runtime, runtime("8"));
  EXPECT_EQ(phase_of(*alone), Phase::applying);

  // The same runtime again still saves, so the caller's next revision is always one more.
  auto same = record_target(runtime("8"), alone->maintenance.revision);
  ASSERT_TRUE(same.ok()) << text_of(same);
  EXPECT_EQ(same->maintenance.revision, alone->maintenance.revision + 1);

  // The parts are the group id, the boot id and the leader's start. The last two tell a reused
  // group number from the original, and the changes below alter one part at a time to show that
  // each takes part in the comparison.
  const run_store::UnixProcessGroup group{4242, kBootId, 99};
  auto owned = record_target(runtime("8", std::nullopt, group), same->maintenance.revision);
  ASSERT_TRUE(owned.ok()) << text_of(owned);
  EXPECT_EQ(owned->maintenance.context_transition->target_runtime, runtime("8", std::nullopt, group));

  // Refusals do not raise the revision, so this one value serves the whole table. If one of the
  // changes were saved, the next call would answer stale instead of target changed.
  const std::uint64_t r = owned->maintenance.revision;
  const std::vector<std::pair<const char*, ContextTransitionRuntime>> changes = {
      {"another instance", runtime("9", std::nullopt, group)},
      {"the group dropped", runtime("8")},
      {"another group id", runtime("8", std::nullopt, run_store::UnixProcessGroup{4243, kBootId, 99})},
      {"another leader start", runtime("8", std::nullopt, run_store::UnixProcessGroup{4242, kBootId, 98})},
      {"another boot", runtime("8", std::nullopt,
                               run_store::UnixProcessGroup{4242, "1b5f8a52-6c1e-4d35-9a0e-2f7c1d3e4b5a", 99})},
  };
  for (const auto& [name, rt] : changes) {
    EXPECT_EQ(text_of(record_target(rt, r)), "CONTEXT_TRANSITION_TARGET_CHANGED") << name;
  }
  // Refusals roll back: the record is the one the last success saved.
  EXPECT_EQ(stored().maintenance, owned->maintenance);
}

// The job name follows the same rule as the process group: it can be added to a bare instance
// once, repeated unchanged, but not replaced or dropped. The instance "7x" also shows that ids are
// compared whole, since it is accepted although the source instance is "7".
TEST_F(TransitionStore, RecordingAJobNameAfterTheInstanceAlone) {
  State s = applying_undispatched();
  auto alone = record_target(runtime("7x"), s.maintenance.revision);
  ASSERT_TRUE(alone.ok()) << text_of(alone);
  auto job = record_target(runtime("7x", "job-1"), alone->maintenance.revision);
  ASSERT_TRUE(job.ok()) << text_of(job);
  // The job name matches but the instance does not, so a familiar job name does not carry the
  // record over to another instance.
  EXPECT_EQ(text_of(record_target(runtime("8x", "job-1"), job->maintenance.revision)),
            "CONTEXT_TRANSITION_TARGET_CHANGED");
  EXPECT_EQ(text_of(record_target(runtime("7x"), job->maintenance.revision)), "CONTEXT_TRANSITION_TARGET_CHANGED");
  EXPECT_EQ(text_of(record_target(runtime("7x", "job-2"), job->maintenance.revision)),
            "CONTEXT_TRANSITION_TARGET_CHANGED");
  EXPECT_TRUE(record_target(runtime("7x", "job-1"), job->maintenance.revision).ok());
}

// The revision is checked before the identity: an empty instance id with revision r - 1 answers
// stale, and the same id with r answers invalid identity.
TEST_F(TransitionStore, RecordingTheTargetRefusesInOrder) {
  State s = applying_undispatched();
  const std::uint64_t r = s.maintenance.revision;
  using Group = run_store::UnixProcessGroup;
  struct Case {
    const char* name;
    ContextTransitionRuntime rt;
    std::uint64_t revision;
    std::string expected;
  };
  // The one accepted row has to stay last, because it saves the record and moves the revision past
  // r. It also marks the lower limit of a group id: 1 is refused and 2 is accepted. A leader start
  // of 0 counts as missing, and the source instance "7" can't be its own target.
  const std::vector<Case> cases = {
      {"another revision", runtime("8"), r + 1, "CONTEXT_TRANSITION_STALE"},
      {"stale before an invalid identity", runtime(""), r - 1, "CONTEXT_TRANSITION_STALE"},
      {"an empty instance id", runtime(""), r, "RUN_OWNER_IDENTITY_INVALID"},
      {"the source instance", runtime("7"), r, "RUN_OWNER_IDENTITY_INVALID"},
      {"process group 1", runtime("8", std::nullopt, Group{1, kBootId, 9}), r, "RUN_OWNER_IDENTITY_INVALID"},
      {"no leader start", runtime("8", std::nullopt, Group{2, kBootId, 0}), r, "RUN_OWNER_IDENTITY_INVALID"},
      {"a boot id that is no UUID", runtime("8", std::nullopt, Group{2, "boot", 9}), r,
       "RUN_OWNER_IDENTITY_INVALID"},
      {"the nil boot id", runtime("8", std::nullopt, Group{2, "00000000-0000-0000-0000-000000000000", 9}), r,
       "RUN_OWNER_IDENTITY_INVALID"},
      {"a group with a job name", runtime("8", "job", Group{2, kBootId, 9}), r, "RUN_OWNER_IDENTITY_INVALID"},
      {"process group 2 is fine", runtime("8", std::nullopt, Group{2, kBootId, 9}), r, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(record_target(c.rt, c.revision)), c.expected) << c.name;
}

// The closed and recovery-pending records are still in the preparing phase, which would be refused
// as well. They answer stale, so the record's state is checked before its phase. Loading names the
// same two states stopped, not stale.
TEST_F(TransitionStore, RecordingTheTargetOnlyWhileApplying) {
  struct Case {
    const char* name;
    std::function<void(CompactionMaintenance&)> change;
    std::string expected;
  };
  auto to = [](Phase p) { return [p](CompactionMaintenance& m) { m.context_transition->phase = p; }; };
  const std::vector<Case> cases = {
      {"preparing", to(Phase::preparing), "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"checking", to(Phase::checking), "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"cancelling", to(Phase::cancelling), "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"closed", [](CompactionMaintenance& m) { m.closed = true; }, "CONTEXT_TRANSITION_STALE"},
      {"recovery pending", [](CompactionMaintenance& m) { m.recovery_pending = true; }, "CONTEXT_TRANSITION_STALE"},
      {"a manual compaction", [](CompactionMaintenance& m) { m.context_transition.reset(); },
       "CONTEXT_TRANSITION_REQUIRED"},
      {"applying", to(Phase::applying), "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string op = "op" + std::to_string(++n);
    ASSERT_TRUE(begin(transition(), op).ok());
    State s = rewrite(c.change, op);
    // The revision comes from the rewritten record, so a stale answer in this table is caused by
    // the record's state and not by a wrong number. The store function is called directly because
    // record_target is fixed to op1.
    EXPECT_EQ(text_of(await(record_context_transition_target(db, op, runtime("8"), s.maintenance.revision))),
              c.expected)
        << c.name;
    sql("UPDATE session_compaction_maintenance SET closed=1, checkpoint_json=json_set(checkpoint_json,'$.closed',json('true'))");
  }
  // A transition that no longer holds for the session takes no runtime.
  sql("DELETE FROM session_compaction_maintenance");
  // The record itself is in order here, with the right phase and revision. What changed is the
  // session's native history, and that is compared again at this step too.
  State s = applying_undispatched();
  sql("UPDATE sessions SET acp_session_id='native-2'");
  EXPECT_EQ(text_of(record_target(runtime("8"), s.maintenance.revision)), "CONTEXT_TRANSITION_HISTORY_CHANGED");
}

// ---- budget rejection ------------------------------------------------------------------------

TEST_F(TransitionStore, ABudgetRejectionFailsTheTransitionAndPausesTheQueue) {
  // The pause state is read before the rejection, so that the later check for revision 1 shows a
  // single pause caused by this call and not one left by the compaction.
  State checking = compacted();
  const std::string before = pause_of();
  // The shortest accepted reason, the code and its colon with no text after it. It is kept word
  // for word as the record's error.
  auto rejected = reject(checking.maintenance.revision, "7", "CONTEXT_WINDOW_TOO_LARGE:");
  ASSERT_TRUE(rejected.ok()) << text_of(rejected);
  EXPECT_EQ(phase_of(*rejected), Phase::failed);
  EXPECT_TRUE(rejected->maintenance.closed);
  EXPECT_EQ(rejected->maintenance.error, std::optional<std::string>("CONTEXT_WINDOW_TOO_LARGE:"));
  EXPECT_EQ(before, "0:-:0");
  EXPECT_EQ(pause_of(), "1:context_transition_budget_rejected:1");
  EXPECT_EQ(stored(), *rejected);
  // The session is free again: its open record is gone.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM session_compaction_maintenance WHERE closed=0"), 0);
  // Rejecting again: the record is closed now.
  EXPECT_EQ(text_of(reject(rejected->maintenance.revision)), "CONTEXT_TRANSITION_STALE");
  // The refused second rejection must not pause again: a repeated pause would show as queue
  // revision 2.
  EXPECT_EQ(pause_of(), "1:context_transition_budget_rejected:1");
}

// Each row builds a state, makes one call and expects one refusal. Rows with two faults fix the
// order of the checks, such as a wrong revision together with a bad reason, which answers stale.
TEST_F(TransitionStore, ABudgetRejectionRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<State(TransitionStore&)> state;
    std::function<Result<State>(TransitionStore&, const State&)> call;
    std::string expected;
  };
  // Reads the revision from the state at call time, so a row that is not about revisions passes
  // the right one and reaches the check it is meant for.
  auto at = [](const State& s) { return s.maintenance.revision; };
  auto standard = [&](TransitionStore& f, const State& s) { return f.reject(at(s)); };
  auto checking = [](TransitionStore& f) { return f.compacted(); };
  // Starts from a transition waiting in checking with its request ended, the state in which a
  // rejection would succeed, and then changes one thing. The refusal can therefore be traced to
  // that change.
  auto with = [](std::function<void(CompactionMaintenance&)> change) {
    return [change](TransitionStore& f) {
      f.compacted();
      return f.rewrite(change);
    };
  };
  const std::vector<Case> cases = {
      {"another revision", checking, [&](TransitionStore& f, const State& s) { return f.reject(at(s) - 1); },
       "CONTEXT_TRANSITION_STALE"},
      {"another instance", checking, [&](TransitionStore& f, const State& s) { return f.reject(at(s), "8"); },
       "CONTEXT_TRANSITION_STALE"},
      {"the request has not ended (no compaction was needed)", [](TransitionStore& f) { return f.bound(); },
       standard, "CONTEXT_TRANSITION_STALE"},
      {"no instance bound",
       [](TransitionStore& f) {
         // The record is opened but not bound. request_ended is set by hand so that the missing
         // instance, and not the unfinished request, is the reason for the refusal.
         EXPECT_TRUE(f.begin(f.transition()).ok());
         return f.rewrite([](CompactionMaintenance& m) { m.request_ended = true; });
       },
       standard, "CONTEXT_TRANSITION_STALE"},
      {"recovery pending", with([](CompactionMaintenance& m) { m.recovery_pending = true; }), standard,
       "CONTEXT_TRANSITION_STALE"},
      {"stale before the reason",
       checking, [&](TransitionStore& f, const State& s) { return f.reject(at(s) + 1, "7", "bad"); },
       "CONTEXT_TRANSITION_STALE"},
      {"a reason in other letter case", checking,
       [&](TransitionStore& f, const State& s) { return f.reject(at(s), "7", "context_window_too_large: x"); },
       "CONTEXT_TRANSITION_INVALID_REASON"},
      {"a reason one byte short", checking,
       [&](TransitionStore& f, const State& s) { return f.reject(at(s), "7", "CONTEXT_WINDOW_TOO_LARGE"); },
       "CONTEXT_TRANSITION_INVALID_REASON"},
      {"another code", checking,
       [&](TransitionStore& f, const State& s) { return f.reject(at(s), "7", "CONTEXT_WINDOW_UNCONFIRMED: x"); },
       "CONTEXT_TRANSITION_INVALID_REASON"},
      {"a manual compaction", with([](CompactionMaintenance& m) { m.context_transition.reset(); }), standard,
       "CONTEXT_TRANSITION_REQUIRED"},
      {"applying", with([](CompactionMaintenance& m) { m.context_transition->phase = Phase::applying; }), standard,
       "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"compacting", with([](CompactionMaintenance& m) { m.context_transition->phase = Phase::compacting; }),
       standard, "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"a target runtime", with([](CompactionMaintenance& m) { m.context_transition->target_runtime = runtime("8"); }),
       standard, "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
      {"the session moved meanwhile",
       [](TransitionStore& f) {
         // The state is taken before the session row changes. That update leaves the maintenance
         // record alone, so the revision still matches and the refusal comes from comparing the
         // transition with the session.
         State s = f.compacted();
         f.sql("UPDATE sessions SET model='haiku'");
         return s;
       },
       standard, "CONTEXT_TRANSITION_SOURCE_CHANGED"},
      {"a notice after the fence marks the compaction anomalous",
       [](TransitionStore& f) {
         // The state is read again after the late notice, so the rejection uses the stored
         // revision and gets past the stale check to the one for an unconfirmed compaction.
         f.compacted();
         f.late_notice();
         return f.stored();
       },
       standard, "CONTEXT_TRANSITION_NATIVE_UNCONFIRMED"},
  };
  for (const Case& c : cases) {
    State s = c.state(*this);
    EXPECT_EQ(text_of(c.call(*this, s)), c.expected) << c.name;
    // A refusal writes nothing and pauses nothing.
    EXPECT_EQ(stored().maintenance, s.maintenance) << c.name;
    // A refusal in the middle of pausing would show here as a changed flag or revision. No case
    // pauses the queue, which is why the clean-up below resets the model but not the pause
    // columns.
    EXPECT_EQ(pause_of(), "0:-:0") << c.name;
    sql("DELETE FROM session_compaction_maintenance; DELETE FROM session_compaction_operations;"
        "UPDATE sessions SET model='sonnet'");
  }
}

// ---- begin apply -----------------------------------------------------------------------------

TEST_F(TransitionStore, ApplyingStartsAfterACheckOrWithoutACompaction) {
  // The first way in: the compaction is confirmed and the phase is checking. Applying raises the
  // revision by one. Asking again with that new revision is refused for the phase, not as stale,
  // so starting to apply is not a repeatable step.
  State checking = compacted();
  auto applied = apply(checking.maintenance.revision);
  ASSERT_TRUE(applied.ok()) << text_of(applied);
  EXPECT_EQ(phase_of(*applied), Phase::applying);
  EXPECT_EQ(applied->maintenance.revision, checking.maintenance.revision + 1);
  EXPECT_EQ(text_of(apply(applied->maintenance.revision)), "CONTEXT_TRANSITION_INVALID_PHASE");

  // The operation row must go as well, since the second half reuses op1 for a transition that
  // sends no compaction. It goes from preparing straight to applying and keeps dispatched false.
  sql("DELETE FROM session_compaction_maintenance; DELETE FROM session_compaction_operations");
  State preparing = bound();
  auto straight = apply(preparing.maintenance.revision);
  ASSERT_TRUE(straight.ok()) << text_of(straight);
  EXPECT_EQ(phase_of(*straight), Phase::applying);
  EXPECT_FALSE(straight->maintenance.dispatched);
}

TEST_F(TransitionStore, ApplyingRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<State(TransitionStore&)> state;
    // Added to the revision of the built state: 0 passes the stored one, so the refusal has
    // another cause, and 1 passes a revision that does not exist yet.
    int revision_offset;
    std::string expected;
  };
  // As in the rejection test, one change is made to a record that could otherwise be applied. For
  // "preparing after a dispatch" this matters: preparing allows applying only as long as no
  // compaction was sent, and here one was.
  auto with = [](std::function<void(CompactionMaintenance&)> change) {
    return [change](TransitionStore& f) {
      f.compacted();
      return f.rewrite(change);
    };
  };
  const std::vector<Case> cases = {
      {"another revision", [](TransitionStore& f) { return f.compacted(); }, 1, "CONTEXT_TRANSITION_STALE"},
      {"\"/compact\" sent, the request not ended",
       [](TransitionStore& f) {
         // Preparing alone would be allowed to apply, but once "/compact" has been sent the
         // request must have ended first, so this is stale.
         f.bound();
         auto s = f.await(mark_compaction_dispatched(f.db, "op1", "7"));
         EXPECT_TRUE(s.ok());
         return s.ok() ? *s : State{};
       },
       0, "CONTEXT_TRANSITION_STALE"},
      {"ended with a failed compaction: closed",
       [](TransitionStore& f) { return f.compacted({Kind::started, Kind::failed, Kind::fence}); }, 0,
       "CONTEXT_TRANSITION_STALE"},
      {"ended without the fence: still compacting",
       [](TransitionStore& f) { return f.compacted({Kind::started, Kind::succeeded, Kind::boundary}); }, 0,
       "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"recovery pending", with([](CompactionMaintenance& m) { m.recovery_pending = true; }), 0,
       "CONTEXT_TRANSITION_STALE"},
      {"a manual compaction", with([](CompactionMaintenance& m) { m.context_transition.reset(); }), 0,
       "CONTEXT_TRANSITION_REQUIRED"},
      {"preparing after a dispatch",
       with([](CompactionMaintenance& m) { m.context_transition->phase = Phase::preparing; }), 0,
       "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"cancelling", with([](CompactionMaintenance& m) { m.context_transition->phase = Phase::cancelling; }), 0,
       "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"a target runtime", with([](CompactionMaintenance& m) { m.context_transition->target_runtime = runtime("8"); }),
       0, "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
      {"the endpoint deleted",
       [](TransitionStore& f) {
         State s = f.compacted();
         f.sql("DELETE FROM api_endpoints WHERE id='e1'");
         return s;
       },
       0, "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    State s = c.state(*this);
    EXPECT_EQ(text_of(apply(s.maintenance.revision + c.revision_offset)), c.expected) << c.name;
    EXPECT_EQ(stored().maintenance, s.maintenance) << c.name;
    sql("DELETE FROM session_compaction_maintenance; DELETE FROM session_compaction_operations");
    // The last case deletes e1. Saving it again after each case, with both models and their
    // windows, keeps the clean-up the same for the whole table.
    save(endpoint("e1", {model("sonnet", 200000), model("haiku", 100000)}));
  }
}

// ---- completion ------------------------------------------------------------------------------

TEST_F(TransitionStore, CompletingOnTheSameRuntimeMovesTheSession) {
  // A completion on the source runtime may start from checking directly or from applying after a
  // compaction. Both paths must end in the same record and the same session row.
  for (bool through_applying : {false, true}) {
    State s = compacted();
    if (through_applying) {
      auto applied = apply(s.maintenance.revision);
      ASSERT_TRUE(applied.ok()) << text_of(applied);
      // Applying raised the revision, so the completion has to use the new state; the one from
      // compacted() would be stale.
      s = *applied;
    }
    auto done = complete(s.maintenance.revision);
    ASSERT_TRUE(done.ok()) << through_applying << ": " << text_of(done);
    EXPECT_EQ(phase_of(*done), Phase::completed);
    EXPECT_TRUE(done->maintenance.closed);
    // The session takes the transition's target, haiku on e1. The queue stays unpaused, unlike
    // after a failed or rejected transition.
    EXPECT_EQ(selection_of(), "e1/haiku");
    EXPECT_EQ(pause_of(), "0:-:0");
    EXPECT_EQ(stored(), *done);
    // The model goes back to sonnet because the second pass opens the same transition again, and
    // its source and the expected binding both name sonnet.
    sql("DELETE FROM session_compaction_maintenance; DELETE FROM session_compaction_operations;"
        "UPDATE sessions SET model='sonnet'");
  }
}

TEST_F(TransitionStore, CompletingOnANewRuntimeWithoutACompaction) {
  // No compaction is sent on this path, so a recorded and owned target runtime takes the place of
  // the ended request as the condition for completing.
  State s = applying_undispatched();
  const ContextTransitionRuntime target = runtime("8", std::nullopt, run_store::UnixProcessGroup{77, kBootId, 5});
  auto alone = record_target(runtime("8"), s.maintenance.revision);
  ASSERT_TRUE(alone.ok()) << text_of(alone);
  // A runtime without its owner yet cannot complete the move.
  EXPECT_EQ(text_of(complete(alone->maintenance.revision, runtime("8"))), "CONTEXT_TRANSITION_TARGET_CHANGED");
  auto owned = record_target(target, alone->maintenance.revision);
  ASSERT_TRUE(owned.ok()) << text_of(owned);
  const std::uint64_t r = owned->maintenance.revision;
  // Both calls differ from the recorded runtime in one respect: the first gives a job name where a
  // process group is stored, the second has the right group under another instance.
  EXPECT_EQ(text_of(complete(r, runtime("8", "job"))), "CONTEXT_TRANSITION_TARGET_CHANGED");
  EXPECT_EQ(text_of(complete(r, runtime("9", std::nullopt, target.unix_process_group))),
            "CONTEXT_TRANSITION_TARGET_CHANGED");
  // Without a runtime the request never ended: nothing was sent to make it end.
  EXPECT_EQ(text_of(complete(r)), "CONTEXT_TRANSITION_STALE");
  // None of the refused completions has touched the session row. The completion below passes the
  // same revision r, so the refusals did not move the record either.
  EXPECT_EQ(selection_of(), "e1/sonnet");

  auto done = complete(r, target);
  ASSERT_TRUE(done.ok()) << text_of(done);
  EXPECT_EQ(phase_of(*done), Phase::completed);
  EXPECT_TRUE(done->maintenance.closed);
  EXPECT_EQ(selection_of(), "e1/haiku");
}

TEST_F(TransitionStore, CompletingWithAJobNameOnAnotherEndpoint) {
  // Opened by hand because this test needs another target than the default one. Binding then names
  // revision 1, the revision a new record starts with.
  ASSERT_TRUE(begin(transition("e2", "small")).ok());
  State s = *await(bind_compaction_owner(db, "op1", "7", run_store::ExecutionOwner{}, 1));
  State applying = *apply(s.maintenance.revision);
  auto owned = record_target(runtime("8", "job-8"), applying.maintenance.revision);
  ASSERT_TRUE(owned.ok()) << text_of(owned);
  // The instance matches and an owner is recorded, so the different job name alone is enough for
  // the refusal.
  EXPECT_EQ(text_of(complete(owned->maintenance.revision, runtime("8", "job-9"))),
            "CONTEXT_TRANSITION_TARGET_CHANGED");
  EXPECT_EQ(selection_of(), "e1/sonnet");
  auto done = complete(owned->maintenance.revision, runtime("8", "job-8"));
  ASSERT_TRUE(done.ok()) << text_of(done);
  // Endpoint and model change together here; in the other completions the endpoint stays e1 and
  // would not show a missing update.
  EXPECT_EQ(selection_of(), "e2/small");
}

TEST_F(TransitionStore, CompletingRefusesInOrderAndChangesNothing) {
  // A runtime with an owner, the form a completion accepts once it has been recorded. Rows that
  // pass it therefore fail for the state of the record, or because it was never recorded.
  const ContextTransitionRuntime owned = runtime("8", "job-8");
  // An empty rt completes on the source runtime. An empty expected_binding means the fixture's
  // binding, e1 with sonnet, which matches the row unless the case says otherwise.
  struct Case {
    const char* name;
    std::function<State(TransitionStore&)> state;
    std::optional<ContextTransitionRuntime> rt;
    std::optional<StoredSessionBinding> expected_binding;
    std::string expected;
  };
  auto checking = [](TransitionStore& f) { return f.compacted(); };
  auto with = [](std::function<void(CompactionMaintenance&)> change) {
    return [change](TransitionStore& f) {
      f.compacted();
      return f.rewrite(change);
    };
  };
  // Builds the state in which completing with the runtime would succeed: applying, nothing
  // dispatched, the target recorded with its job name. It copies owned because it is itself copied
  // into a row of the table.
  auto new_runtime = [owned](TransitionStore& f) {
    State s = f.applying_undispatched();
    auto r = f.record_target(owned, s.maintenance.revision);
    EXPECT_TRUE(r.ok()) << text_of(r);
    return r.ok() ? *r : State{};
  };
  const std::vector<Case> cases = {
      {"closed", with([](CompactionMaintenance& m) { m.closed = true; }), std::nullopt, std::nullopt,
       "CONTEXT_TRANSITION_STALE"},
      {"recovery pending", with([](CompactionMaintenance& m) { m.recovery_pending = true; }), std::nullopt,
       std::nullopt, "CONTEXT_TRANSITION_STALE"},
      {"\"/compact\" sent, the request not ended",
       [](TransitionStore& f) {
         // A runtime is given, and still the request must have ended, because a compaction was
         // sent. Giving a runtime replaces that condition only where nothing was dispatched.
         f.bound();
         auto s = f.await(mark_compaction_dispatched(f.db, "op1", "7"));
         return s.ok() ? *s : State{};
       },
       owned, std::nullopt, "CONTEXT_TRANSITION_STALE"},
      {"a manual compaction", with([](CompactionMaintenance& m) { m.context_transition.reset(); }), std::nullopt,
       std::nullopt, "CONTEXT_TRANSITION_REQUIRED"},
      {"compacting", with([](CompactionMaintenance& m) { m.context_transition->phase = Phase::compacting; }),
       std::nullopt, std::nullopt, "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"cancelling", with([](CompactionMaintenance& m) { m.context_transition->phase = Phase::cancelling; }),
       std::nullopt, std::nullopt, "CONTEXT_TRANSITION_INVALID_PHASE"},
      {"an anomalous compaction",
       [](TransitionStore& f) {
         f.compacted();
         f.late_notice();
         return f.stored();
       },
       std::nullopt, std::nullopt, "CONTEXT_TRANSITION_NATIVE_UNCONFIRMED"},
      {"a compaction stored although none was sent",
       [new_runtime](TransitionStore& f) {
         // Stores a started operation under op1 although the record says none was sent. The two
         // contradict each other, so the compaction counts as unconfirmed. Storing the operation
         // leaves the maintenance record as it was, so the returned state is still current.
         State s = new_runtime(f);
         CompactionObservation o;
         o.event.kind = Kind::started;
         o.operation_id = "op1";
         o.session_id = "s1";
         o.instance_id = "7";
         o.observed_at = "2026-01-01T00:00:00+00:00";
         o.generation = 1;
         o.source_sequence = 1;
         o.mode = CompactionMode::manual;
         EXPECT_TRUE(f.on_conn([o](db::Connection& c) { return record_compaction_operation(c, o); }).ok());
         return s;
       },
       owned, std::nullopt, "CONTEXT_TRANSITION_NATIVE_UNCONFIRMED"},
      {"a target runtime recorded but none given", with([](CompactionMaintenance& m) {
         // The phase is set to applying so that the recorded runtime is the one obstacle.
         // Completing on the source while another runtime is on record is left to legacy recovery.
         m.context_transition->phase = Phase::applying;
         m.context_transition->target_runtime = runtime("8", "job-8");
       }),
       std::nullopt, std::nullopt, "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
      {"a runtime given while checking", checking, owned, std::nullopt, "CONTEXT_TRANSITION_TARGET_CHANGED"},
      {"a runtime given after a compaction but never recorded",
       [](TransitionStore& f) { return *f.apply(f.compacted().maintenance.revision); }, owned, std::nullopt,
       "CONTEXT_TRANSITION_TARGET_CHANGED"},
      {"the transition no longer holds",
       [](TransitionStore& f) {
         State s = f.compacted();
         f.sql("UPDATE sessions SET acp_session_id='native-2'");
         return s;
       },
       std::nullopt, std::nullopt, "CONTEXT_TRANSITION_HISTORY_CHANGED"},
      // A broken binding answers its own text, never a comparison with it.
      {"an expert binding appeared",
       [](TransitionStore& f) {
         // An expert snapshot without the rest of its binding can't be read as a binding, so the
         // message about an incomplete expert configuration comes back in place of
         // MODEL_SELECTION_CHANGED.
         State s = f.compacted();
         f.sql("UPDATE sessions SET expert_snapshot_json='{}'");
         return s;
       },
       std::nullopt, std::nullopt, "专家会话配置不完整，请新建会话"},
      {"the caller read another binding", checking, std::nullopt,
       StoredSessionBinding{std::nullopt, std::string("e1"), std::string("haiku")}, "MODEL_SELECTION_CHANGED"},
      {"the caller read an expert binding", checking, std::nullopt,
       StoredSessionBinding{std::string("p\n{}"), std::string("e1"), std::string("sonnet")},
       "MODEL_SELECTION_CHANGED"},
      {"the session archived meanwhile",
       [](TransitionStore& f) {
         // Archiving does not alter the binding or the transition, so it shows at the update of
         // the row, which skips archived sessions. The answer is therefore the selection error and
         // not RUN_SESSION_UNAVAILABLE as at opening.
         State s = f.compacted();
         f.sql("UPDATE sessions SET archived_at=datetime('now')");
         return s;
       },
       std::nullopt, std::nullopt, "MODEL_SELECTION_CHANGED"},
  };
  for (const Case& c : cases) {
    State s = c.state(*this);
    EXPECT_EQ(text_of(complete(s.maintenance.revision, c.rt, c.expected_binding)), c.expected) << c.name;
    EXPECT_EQ(stored().maintenance, s.maintenance) << c.name;
    EXPECT_EQ(selection_of(), "e1/sonnet") << c.name;
    // Restores the three session columns the cases change. The model needs no reset, since no
    // completion in the table succeeds and the line above has just confirmed e1/sonnet.
    sql("DELETE FROM session_compaction_maintenance; DELETE FROM session_compaction_operations;"
        "UPDATE sessions SET acp_session_id='native-1', expert_snapshot_json=NULL, archived_at=NULL");
  }
  // Another revision is stale too.
  State s = compacted();
  EXPECT_EQ(text_of(complete(s.maintenance.revision + 1)), "CONTEXT_TRANSITION_STALE");
}

TEST_F(TransitionStore, CompletingChangesOnlyTheUnarchivedRowOfTheSession) {
  // The second session has the same endpoint and model as the first. An update that matched on the
  // binding without the session id would move both rows, and the check on s2 would catch it.
  sql("INSERT INTO sessions (id, title, endpoint_id, model, acp_session_id) VALUES ('s2', 't', 'e1', 'sonnet', 'n2')");
  State s = compacted();
  auto done = complete(s.maintenance.revision);
  ASSERT_TRUE(done.ok()) << text_of(done);
  EXPECT_EQ(selection_of("s1"), "e1/haiku");
  EXPECT_EQ(selection_of("s2"), "e1/sonnet");
}

// ---- the endpoint reads ----------------------------------------------------------------------

TEST_F(TransitionStore, ResolvingAndDecidingFromTheStoredEndpoints) {
  // The windows lie right beside the limits to be tested, such as 99999 and 100000, and "off" is
  // the inactive model.
  save(endpoint("w", {model("big", 1000000), model("w99999", 99999), model("w100000", 100000),
                      model("w999999", 999999), model("w1000000", 1000000), model("off", 150000, false)}));
  // The selection keeps its id "sonnet[1m]" with the suffix, but its capacity is the 200000 stored
  // for sonnet. The suffix does not raise it to a million.
  auto both = await(resolve_context_selections(db, "e1", "sonnet[1m]", "e2", "small"));
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(both->source.model_id, "sonnet[1m]");
  EXPECT_EQ(both->source.capacity, 200000u);
  EXPECT_EQ(both->target.endpoint_id, "e2");
  EXPECT_EQ(both->target.capacity, 120000u);

  const std::string unavailable = "CONTEXT_WINDOW_UNCONFIRMED: 原模型或目标模型已不可用";
  // needed is the expected decision and resolves tells whether both selections can be found. They
  // are separate because an unavailable model gives false in the decision but an error when
  // resolving.
  struct Case {
    const char* name;
    std::string endpoint, model;
    std::optional<std::string> current_endpoint, current_model;
    bool needed;
    bool resolves;
  };
  const std::optional<std::string> w = std::string("w"), big = std::string("big");
  // A transition is needed when the target window is smaller than the current one and at least
  // 100000. From 1000000, a target of 99999 gives false and 100000 gives true. From sonnet's
  // 200000, small with 120000 gives true, and from haiku's 100000 an equal window gives false.
  const std::vector<Case> cases = {
      {"99999 from 1000000", "w", "w99999", w, big, false, true},
      {"100000 from 1000000", "w", "w100000", w, big, true, true},
      {"999999 from 1000000", "w", "w999999", w, big, true, true},
      {"1000000 never", "w", "w1000000", w, std::string("w1000000"), false, true},
      {"a larger window", "w", "big", std::string("e1"), std::string("sonnet"), false, true},
      {"an equal window", "w", "w100000", std::string("e1"), std::string("haiku"), false, true},
      {"smaller across endpoints", "e2", "small", std::string("e1"), std::string("sonnet"), true, true},
      {"a model missing from the list", "w", "gone", w, big, false, false},
      {"an inactive model", "w", "off", w, big, false, false},
      {"a missing endpoint", "x", "w100000", w, big, false, false},
      {"a current model that no longer resolves", "w", "w100000", w, std::string("gone"), false, false},
      {"no current endpoint", "w", "w100000", std::nullopt, big, false, true},
      {"no current model", "w", "w100000", w, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    // A selection that can't be resolved is not an error here, the answer is simply false. A
    // caller can't tell from it whether the model is unavailable or the window is large enough.
    auto needed = await(context_transition_needed(db, c.endpoint, c.model, c.current_endpoint, c.current_model));
    ASSERT_TRUE(needed.ok()) << c.name << ": " << needed.error().text();
    EXPECT_EQ(*needed, c.needed) << c.name;
    // Resolving needs both current values, while the decision accepts their absence and answers
    // false. For the two rows without one, the resolves column is not read.
    if (!c.current_endpoint || !c.current_model) continue;
    auto resolved = await(resolve_context_selections(db, *c.current_endpoint, *c.current_model, c.endpoint, c.model));
    EXPECT_EQ(resolved.ok(), c.resolves) << c.name;
    if (!resolved.ok()) EXPECT_EQ(resolved.error().text(), unavailable) << c.name;
  }
}

}  // namespace context_transition_store_test
}  // namespace corvane::services::compaction
