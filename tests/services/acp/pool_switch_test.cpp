// The pool's bookkeeping of runtime switches and idle eviction, on the record itself: which
// session is picked, what each outcome leaves, and how a late outcome is told from a current one.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"

namespace corvane::acp {
namespace pool_switch_test {

using K = HistoryIdentity::Kind;
using P = SessionReloadPhase;

// A runtime handle whose turn, readiness, liveness and launch history a test sets.
struct Fake {
  AcpRuntimeHandlePtr handle = std::make_shared<AcpRuntimeHandle>();
  // Shared between the Fake, its copies and the handle's callback, so a test can end the runtime
  // after the handle has been stored.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<int> exits = std::make_shared<int>(0);

  // Builds a handle that is alive and whose exit succeeds. Readiness is fixed at creation, while
  // the turn flag is left for the test to set through the handle.
  static Fake live(std::uint64_t instance, bool ready = true, std::optional<std::string> history = std::nullopt) {
    Fake f;
    f.handle->kind = AcpRuntimeHandle::Kind::live;
    f.handle->instance_id = instance;
    f.handle->history_id = std::move(history);
    auto flag = make_ready_flag(ready);
    f.handle->ready = flag.rx;
    // Keeps the sending side of the readiness flag beyond this function; the handle itself holds
    // only the receiving side.
    f.keep_ready = std::make_shared<ReadySender>(flag.tx);
    // The callbacks capture copies of the shared pointers and not the local Fake, which is gone
    // once it is returned.
    auto alive = f.alive;
    f.handle->alive = [alive] { return alive->load(); };
    auto exits = f.exits;
    // The coroutine reaches the counter through the closure's capture, so the handle that owns the
    // closure must live until the task has finished.
    f.handle->verified_exit = [exits]() -> Task<Status> {
      ++*exits;
      co_return Status{};
    };
    return f;
  }
  // Same behaviour as a live runtime, but the kind makes its conversation unknown, so it cannot be
  // restored after an eviction.
  static Fake mock(std::uint64_t instance) {
    Fake f = live(instance);
    f.handle->kind = AcpRuntimeHandle::Kind::mock;
    return f;
  }
  std::shared_ptr<ReadySender> keep_ready;
};

// Capacity defaults to 5, and the eviction tests pass the number of runtimes they pool, so that
// the pool is full. Admissions are opened by hand because no reconciliation runs here.
AcpConnectionManager manager(std::uint64_t size = 5) {
  AcpConnectionManager m(AcpPoolConfig{size});
  m.startup_recovery_pending = false;
  return m;
}

// Gives a session what a switch needs: an endpoint for the scoped requests to match, a project to
// start the new runtime in, and the runtime itself.
void pool_session(AcpConnectionManager& m, const std::string& s, const Fake& f) {
  m.set_session_endpoint(s, "e1");
  m.set_project_path(s, ProjectPath{"/p/" + s, true});
  ASSERT_TRUE(m.store_connection(s, f.handle));
}

TEST(HistoryMerge, Table) {
  // The stronger knowledge wins: unknown replaces none, and a known id replaces both. A weaker
  // candidate never erases what the slot holds. Two different known ids conflict, and the slot
  // must keep the first, so merging b into a fails and leaves a.
  const HistoryIdentity none{}, unknown{K::unknown, {}}, a{K::known, "a"}, b{K::known, "b"};
  struct Case {
    HistoryIdentity slot, candidate, after;
    bool ok;
  } cases[] = {
      {none, none, none, true},       {a, none, a, true},          {none, unknown, unknown, true},
      {a, unknown, a, true},          {unknown, unknown, unknown, true}, {none, a, a, true},
      {unknown, a, a, true},          {a, a, a, true},             {a, b, a, false},
  };
  for (const auto& c : cases) {
    // Merged into a copy, since the call writes to its first argument and the row is needed for
    // the comparison.
    HistoryIdentity slot = c.slot;
    Status s = merge_history_identity(slot, c.candidate);
    EXPECT_EQ(s.ok(), c.ok);
    EXPECT_EQ(slot, c.after);
    if (!c.ok) EXPECT_EQ(s.error().text(), kReloadHistoryConflict);
  }
}

TEST(HistoryOfARuntime, Table) {
  // No history at all means a fresh conversation, kind none. A history of blanks is not the same:
  // something was recorded but cannot be used, so it counts as unknown.
  struct Case {
    const char* name;
    AcpRuntimeHandle::Kind kind;
    std::optional<std::string> history;
    HistoryIdentity expected;
  } cases[] = {
      {"live without history starts fresh", AcpRuntimeHandle::Kind::live, std::nullopt, {}},
      {"live with a history and nothing published", AcpRuntimeHandle::Kind::live, "h1", {K::known, "h1"}},
      {"live with a blank history", AcpRuntimeHandle::Kind::live, "  ", {K::unknown, {}}},
      {"mock", AcpRuntimeHandle::Kind::mock, "h1", {K::unknown, {}}},
  };
  for (const auto& c : cases) {
    AcpRuntimeHandle h;
    h.kind = c.kind;
    h.history_id = c.history;
    EXPECT_EQ(runtime_history_identity(h), c.expected) << c.name;
  }
}

TEST(SwitchPlanning, PicksOwedIdleSessionsAndTakesTheirRuntime) {
  auto m = manager();
  Fake a = Fake::live(1), busy = Fake::live(2);
  pool_session(m, "a", a);
  pool_session(m, "busy", busy);
  // Set after the runtime is stored but before the request, which is when the phase is decided:
  // pending for a, waiting for the turn for busy.
  busy.handle->turn_active->store(true);
  m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
  EXPECT_EQ(m.runtime_reload_status("busy").status, P::waiting_for_turn);

  const auto picked = m.reload_candidates(4);
  // There is room for four, but only a is returned, as busy still has its turn.
  ASSERT_EQ(picked, std::vector<std::string>{"a"});
  auto job = m.plan_session_reload("a");
  ASSERT_TRUE(job);
  // Planning moves the old runtime out of the pool and into the job. From here on the job holds
  // it, and the session has no connection until a new one is stored.
  EXPECT_EQ(job->runtime, a.handle);
  EXPECT_FALSE(m.connection("a"));
  EXPECT_EQ(m.runtime_reload_status("a").status, P::switching);
  ASSERT_TRUE(job->released);
  // The release is recorded under the switch's number, which is what ties an exit or an outcome to
  // this switch and not to a later one.
  EXPECT_EQ(m.reloads().released("a"), job->switch_number);
  EXPECT_TRUE(m.is_switch_generation_current(*job));
  // A switch in flight is not picked again, and a retry changes nothing.
  EXPECT_TRUE(m.reload_candidates(4).empty());
  EXPECT_TRUE(m.retry_runtime_reload("a").ok());
  EXPECT_EQ(m.runtime_reload_status("a").status, P::switching);
}

TEST(SwitchPlanning, WithoutProjectOrRequest) {
  auto m = manager();
  // A pooled runtime whose project is unknown cannot be switched.
  Fake a = Fake::live(1);
  // Set up by hand instead of through pool_session, which would also give the session a project.
  m.set_session_endpoint("a", "e1");
  ASSERT_TRUE(m.store_connection("a", a.handle));
  m.request_runtime_reload(ReloadScope::session("a"), kSourceSelectionChanged);
  // There is a runtime to replace but nowhere known to start its successor, so planning fails the
  // session and does not take the runtime for a switch.
  EXPECT_FALSE(m.plan_session_reload("a"));
  EXPECT_EQ(m.runtime_reload_status("a").status, P::failed);
  EXPECT_EQ(m.runtime_reload_status("a").error, std::string(kReloadContextMissingPlan));
  // A session with nothing running and nothing to restore is settled: its next start takes the
  // new configuration.
  m.request_runtime_reload(ReloadScope::session("cold"), kSourceSelectionChanged);
  EXPECT_TRUE(m.reloads().has_state("cold"));
  EXPECT_FALSE(m.plan_session_reload("cold"));
  EXPECT_FALSE(m.reloads().has_state("cold"));
}

// Each row runs one switch up to its outcome, with at most one thing changed in between. The
// outcome alone does not decide the phase: a reported success still ends as pending or failed if a
// newer request came or the new runtime died.
TEST(SwitchOutcome, Table) {
  struct Case {
    const char* name;
    bool newer_request;      // G+1 requested while switching
    bool new_runtime_alive;  // the new runtime still runs when the outcome is recorded
    bool archived;           // the session was removed meanwhile
    bool ok;
    P phase;
    std::optional<std::string> error;
  } cases[] = {
      {"success", false, true, false, true, P::ready, std::nullopt},
      {"newer generation: switched again", true, true, false, true, P::pending, std::nullopt},
      {"new runtime exited before the outcome", false, false, false, true, P::failed, std::string(kReloadInstanceExited)},
      {"failure", false, true, false, false, P::failed, std::string(kReloadReadyFailed)},
      {"archived during the switch", false, true, true, true, P::ready, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = manager();
    Fake old = Fake::live(1);
    pool_session(m, "s", old);
    m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
    // For the newer generation row, the switch is planned at 1, the request made meanwhile raises
    // the wanted generation to 2, and the successful outcome for 1 therefore leaves the session
    // pending, to be switched once more.
    auto job = m.plan_session_reload("s");
    ASSERT_TRUE(job) << c.name;
    ASSERT_TRUE(m.commit_reload_request(*job)) << c.name;
    // The switch's new runtime, started for the switch's generation as its launch starts it.
    Fake fresh = Fake::live(2);
    fresh.handle->generation = job->generation;
    ASSERT_TRUE(m.store_connection("s", fresh.handle));
    EXPECT_EQ(m.runtime_reload_status("s").generation, job->generation);
    if (c.newer_request) m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
    // Only the liveness flag changes and the handle stays in the pool, so it is the recording of
    // the outcome that has to notice the exit.
    if (!c.new_runtime_alive) fresh.alive->store(false);
    // Retiring drops the session's reload state, so the outcome that arrives later finds nothing
    // to settle and must not bring the session back as failed.
    if (c.archived) (void)m.retire_session("s");
    Result<std::optional<std::uint64_t>> outcome =
        c.ok ? Result<std::optional<std::uint64_t>>(std::optional<std::uint64_t>(2))
             : Result<std::optional<std::uint64_t>>(Error::plain(std::string(kReloadReadyFailed)));
    // Generation and switch number together identify the switch. The first call with them ends it,
    // which is why the repeat below, carrying a timeout, cannot turn a ready session into a failed
    // one.
    m.finish_isolated_reload("s", job->generation, job->switch_number, outcome);
    const auto st = m.runtime_reload_status("s");
    EXPECT_EQ(st.status, c.phase) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    EXPECT_FALSE(m.reloads().switching("s")) << c.name;
    // A late outcome of the same switch changes nothing.
    m.finish_isolated_reload("s", job->generation, job->switch_number,
                             Error::plain(std::string(kReloadSwitchTimeout)));
    EXPECT_EQ(m.runtime_reload_status("s").status, c.phase) << c.name;
  }
}

TEST(SwitchOutcome, FailedSessionKeepsItsRequestAndRetries) {
  auto m = manager();
  Fake old = Fake::live(1, true, "agent-1");
  pool_session(m, "s", old);
  m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
  auto job = m.plan_session_reload("s");
  ASSERT_TRUE(job);
  // Written to the job's own copy of the request; committing the job carries it over to the
  // request the manager keeps.
  job->request.history = runtime_history_identity(*job->runtime);
  ASSERT_TRUE(m.commit_reload_request(*job));
  // The error text holds something shaped like a credential. The status keeps an error but must
  // not show that value, because the status is what the window displays.
  m.finish_isolated_reload("s", job->generation, job->switch_number, Error::plain("ACP_X: api_key=supersecretvalue1"));
  auto st = m.runtime_reload_status("s");
  EXPECT_EQ(st.status, P::failed);
  ASSERT_TRUE(st.error);
  EXPECT_EQ(st.error->find("supersecretvalue1"), std::string::npos) << *st.error;
  // A failed switch does not use up its request. It stays with the conversation id, so a retry can
  // resume the same conversation.
  ASSERT_EQ(m.reloads().requests().size(), 1u);
  EXPECT_EQ(m.reloads().requests()[0].history, (HistoryIdentity{K::known, "agent-1"}));
  // Ordinary work is refused while the session is failed; the retry below is the way out, and it
  // clears the error too.
  EXPECT_FALSE(m.check_reload_state("s").ok());
  ASSERT_TRUE(m.retry_runtime_reload("s").ok());
  EXPECT_EQ(m.runtime_reload_status("s").status, P::pending);
  EXPECT_EQ(m.runtime_reload_status("s").error, std::nullopt);
}

TEST(SwitchOutcome, StepAsideKeepsWhatTheSwitchLearned) {
  auto m = manager();
  Fake old = Fake::live(1, true, "agent-1");
  pool_session(m, "s", old);
  m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
  auto job = m.plan_session_reload("s");
  ASSERT_TRUE(job);
  job->request.history = {K::known, "agent-1"};
  // A newer request comes before the job is committed. The session still shows switching, but the
  // job is now out of date.
  m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
  EXPECT_EQ(m.runtime_reload_status("s").status, P::switching);
  // The commit is refused, yet the history found by the job is merged into the newer request.
  // Without that, the next switch would not know which conversation to resume.
  EXPECT_FALSE(m.commit_reload_request(*job));
  EXPECT_EQ(m.reloads().requests().at(0).history, (HistoryIdentity{K::known, "agent-1"}));
  // Nothing was launched: the old runtime goes back only while the switch is current.
  m.restore_switched_runtime(*job);
  EXPECT_FALSE(m.connection("s"));
}

// A pool of two is full, so making room needs a victim. The oldest runtime goes unless it has a
// turn, is not ready, or is held by an admission, a queue write or a recovery claim; then the next
// one is tried.
TEST(IdleEviction, VictimTable) {
  enum class Hold { none, queue_write, recovery_claim };
  struct Case {
    const char* name;
    bool first_turn, first_ready, second_turn, second_ready, second_admitted;
    std::optional<std::string> victim;
    Hold first_hold = Hold::none;
  } cases[] = {
      {"least recently used idle one", false, true, false, true, false, "first"},
      {"skips a running turn", true, true, false, true, false, "second"},
      {"skips one still starting", false, false, false, true, false, "second"},
      {"none can go", true, true, false, false, true, std::nullopt},
      {"skips one writing its queue", false, true, false, true, false, "second", Hold::queue_write},
      {"skips one under recovery", false, true, false, true, false, "second", Hold::recovery_claim},
      {"a queue write and an admission hold both", false, true, false, true, true, std::nullopt, Hold::queue_write},
  };
  for (const auto& c : cases) {
    auto m = manager(2);
    Fake first = Fake::live(1, c.first_ready), second = Fake::live(2, c.second_ready);
    // The order of storing sets the order of use: first is the older one and is picked when both
    // are idle.
    pool_session(m, "first", first);
    pool_session(m, "second", second);
    first.handle->turn_active->store(c.first_turn);
    second.handle->turn_active->store(c.second_turn);
    if (c.second_admitted) m.hold_session_gate("second");
    if (c.first_hold == Hold::queue_write) ASSERT_TRUE(m.admit_queue_write("first")) << c.name;
    if (c.first_hold == Hold::recovery_claim) ASSERT_TRUE(m.claim_recovery("first", "run-1", false).ok()) << c.name;
    auto evicted = m.evict_idle_for_capacity();
    if (!c.victim) {
      ASSERT_FALSE(evicted) << c.name;
      EXPECT_EQ(evicted.error().text(), kIdleAllBusy) << c.name;
      // A refusal must leave the pool as it was, with both runtimes still connected.
      EXPECT_TRUE(m.connection("first") && m.connection("second")) << c.name;
      continue;
    }
    ASSERT_TRUE(evicted) << c.name;
    ASSERT_EQ(evicted->size(), 1u) << c.name;
    EXPECT_EQ((*evicted)[0].session_id, *c.victim) << c.name;
    // Plain means that the victim owed no reload, so its exit alone decides how the session ends.
    EXPECT_TRUE((*evicted)[0].plain) << c.name;
    EXPECT_FALSE(m.connection(*c.victim)) << c.name;
    // The runtime has left the pool, but its exit is not confirmed. Until it is, the session shows
    // switching and its release stays pending.
    EXPECT_EQ(m.runtime_reload_status(*c.victim).status, P::switching) << c.name;
    EXPECT_TRUE(m.is_release_pending(*c.victim)) << c.name;
  }
}

// Follows an evicted session until its exit is recorded. A confirmed exit leaves it cold and ready
// only if its conversation can be restored, so the mock row fails although its exit succeeds.
TEST(IdleEviction, ExitOutcomeTable) {
  struct Case {
    const char* name;
    bool mock;
    bool exit_ok;
    bool reconnected;  // the session got a new runtime before the exit was recorded
    bool changed;
    P phase;
    std::optional<std::string> error;
  } cases[] = {
      {"exit confirmed: cold and ready", false, true, false, true, P::ready, std::nullopt},
      {"exit not confirmed", false, false, false, true, P::failed, std::string(kReloadExitTimeout)},
      {"mock history cannot be restored", true, true, false, true, P::failed, std::string(kEvictedHistoryIdMissing)},
      {"a new runtime came first", false, true, true, false, P::ready, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = manager(1);
    // The live runtime carries a history id that a later start can resume; the mock has none that
    // counts.
    Fake old = c.mock ? Fake::mock(1) : Fake::live(1, true, "agent-1");
    pool_session(m, "old", old);
    auto evicted = m.evict_idle_for_capacity();
    ASSERT_TRUE(evicted && evicted->size() == 1u) << c.name;
    // While it exits, reload requests and retries leave it alone; the session's own work is
    // admitted (it starts a new runtime).
    m.request_runtime_reload(ReloadScope::all(), kSourceRuntimeMutation);
    EXPECT_EQ(m.runtime_reload_status("old").status, P::switching) << c.name;
    EXPECT_TRUE(m.check_reload_state("old").ok()) << c.name;
    Fake next = Fake::live(2, true, "agent-1");
    if (c.reconnected) {
      // Storing the new runtime settles what the eviction kept.
      pool_session(m, "old", next);
      EXPECT_FALSE(m.is_release_pending("old")) << c.name;
      EXPECT_FALSE(m.reloads().has_state("old")) << c.name;
      EXPECT_TRUE(m.reloads().requests().empty()) << c.name;
    }
    const Status outcome = c.exit_ok ? Status{} : Status(Error::plain(std::string(kReloadExitTimeout)));
    // Returns whether the record changed. In the reconnected row it must be false, or the late
    // exit of the old runtime would disturb the new one.
    EXPECT_EQ(m.finish_idle_eviction((*evicted)[0], outcome), c.changed) << c.name;
    if (!c.changed) continue;
    const auto st = m.runtime_reload_status("old");
    EXPECT_EQ(st.status, c.phase) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    if (c.phase == P::ready) {
      EXPECT_FALSE(m.reloads().has_state("old")) << c.name;
      // A cold session keeps neither reload state nor project path.
      EXPECT_FALSE(m.project_path("old")) << c.name;
      EXPECT_TRUE(m.check_reload_state("old").ok()) << c.name;
    } else {
      // On failure a request is kept even though nobody asked for a reload of this session, which
      // gives the retry something to work on.
      EXPECT_EQ(m.reloads().requests().size(), 1u) << c.name;
      ASSERT_TRUE(m.retry_runtime_reload("old").ok()) << c.name;
      EXPECT_EQ(m.runtime_reload_status("old").status, P::pending) << c.name;
    }
  }
}

TEST(IdleEviction, AVictimOwingAReloadIsNotPlain) {
  auto m = manager(1);
  Fake old = Fake::live(1);
  pool_session(m, "old", old);
  // Made before the eviction, so the victim already owes a reload when its runtime is taken.
  m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
  auto evicted = m.evict_idle_for_capacity();
  ASSERT_TRUE(evicted && evicted->size() == 1u);
  EXPECT_FALSE((*evicted)[0].plain);
  EXPECT_EQ(m.runtime_reload_status("old").status, P::failed);
  // The session was marked failed at the eviction itself, so even a clean exit changes nothing
  // here.
  EXPECT_FALSE(m.finish_idle_eviction((*evicted)[0], Status{}));
  // The request keeps the conversation the runtime held: it started a new one.
  ASSERT_EQ(m.reloads().requests().size(), 1u);
  // The handle was built without a history, which gives kind none and not unknown.
  EXPECT_EQ(m.reloads().requests()[0].history.kind, K::none);
}

TEST(SettledReload, ALaterRemovalDoesNotFailTheSession) {
  auto m = manager();
  Fake old = Fake::live(1);
  pool_session(m, "s", old);
  m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
  auto job = m.plan_session_reload("s");
  // The job is tested first, so the commit is not reached with an empty one.
  ASSERT_TRUE(job && m.commit_reload_request(*job));
  Fake fresh = Fake::live(2);
  fresh.handle->generation = job->generation;
  ASSERT_TRUE(m.store_connection("s", fresh.handle));
  // Settles the reload: the outcome names instance 2, the runtime just stored at the switch's
  // generation.
  m.finish_isolated_reload("s", job->generation, job->switch_number, std::optional<std::uint64_t>(2));
  ASSERT_EQ(m.runtime_reload_status("s").status, P::ready);
  // A model switch or an agent exit later removes the runtime: nothing is owed any more.
  ASSERT_TRUE(m.remove_matching_instance("s", 2));
  // Losing a runtime fails the session only while a reload is owed. After the settled switch there
  // is none, so the session stays ready and its work is still admitted.
  EXPECT_EQ(m.runtime_reload_status("s").status, P::ready);
  EXPECT_TRUE(m.check_reload_state("s").ok());
}

}  // namespace pool_switch_test
}  // namespace corvane::acp
