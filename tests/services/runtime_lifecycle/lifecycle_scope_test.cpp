/*
 * Checks the life of a scope tree from Pending to Disposed, and the readiness barrier that moves
 * an instance scope from Loading to Active or Failed. Effects write to a shared log as they are
 * cleaned up, so a test can compare the order of disposal with the report it returns. Tasks run on
 * the fixture's runtime while the test thread blocks on them, or are spawned when a disposal or a
 * wait has to be watched half way. The last tests drive the same scopes and barriers through the
 * readiness wrappers and the ACP adapter.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acp/lifecycle_adapter.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/timer.h"
#include "runtime_lifecycle/readiness.h"
#include "runtime_lifecycle/scope.h"
#include "support/test_util.h"

namespace corvane::runtime_lifecycle {
namespace lifecycle_scope_test {

using namespace std::chrono_literals;
using State = LifecycleState;

// What the effects of one test did, in order.
struct Log {
  // Spawned disposals add entries while the test thread polls get(), so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string s) {
    std::lock_guard lk(mu);
    entries.push_back(std::move(s));
  }
  // Returns a copy, so the caller can compare or poll it after the lock is gone.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return entries;
  }
};

// An effect that logs its name when it runs (and fails when asked); `destroyed` counts its
// destruction, so a refused effect can be told from one that ran.
struct LoggingEffect final : ScopeEffect {
  LoggingEffect(std::shared_ptr<Log> log, std::string name, bool fails,
                std::shared_ptr<std::atomic<int>> destroyed)
      : log(std::move(log)), name(std::move(name)), fails(fails), destroyed(std::move(destroyed)) {}
  // The counter is optional. It goes up for an effect that ran as well as for one that was
  // refused, so only together with the log does it show that a refused effect was dropped without
  // running.
  ~LoggingEffect() override {
    if (destroyed) ++*destroyed;
  }
  Task<Status> cleanup() override {
    // Logged before the failure is returned, so a failing effect still shows its place in the
    // order.
    log->add(name);
    if (fails) co_return lifecycle_error("TEST_EFFECT_FAILED", name + " failed");
    co_return Status{};
  }
  std::shared_ptr<Log> log;
  std::string name;
  bool fails;
  std::shared_ptr<std::atomic<int>> destroyed;
};

ScopeEffectPtr logging(std::shared_ptr<Log> log, std::string name, bool fails = false,
                       std::shared_ptr<std::atomic<int>> destroyed = nullptr) {
  return std::make_unique<LoggingEffect>(std::move(log), std::move(name), fails,
                                         std::move(destroyed));
}

// An effect that waits until `release` gets a value, so a disposal can be held in Unloading.
ScopeEffectPtr held_effect(std::shared_ptr<Log> log, OneshotReceiver<int> release) {
  struct Held final : ScopeEffect {
    Held(std::shared_ptr<Log> l, OneshotReceiver<int> r) : log(std::move(l)), rx(std::move(r)) {}
    Task<Status> cleanup() override {
      // Tests wait for this entry to know that the cleanup has really begun and is parked on the
      // receiver.
      log->add("held:start");
      (void)co_await rx.recv();
      // Reached only after the wait is over, so a log with one start and one end proves a single,
      // complete run.
      log->add("held:end");
      co_return Status{};
    }
    std::shared_ptr<Log> log;
    OneshotReceiver<int> rx;
  };
  return std::make_unique<Held>(std::move(log), std::move(release));
}

// GoogleTest builds a new fixture for each test, so log and runtime start empty. Effects hold
// their own shared pointer to the log and do not depend on the fixture member staying alive.
class LifecycleTest : public ::testing::Test {
 protected:
  template <class T>
  T await(Task<T> task) {
    // Blocks the test thread until the task is done, so it must not be used for a disposal that
    // still needs a release from this same thread; those are spawned instead.
    return rt.block_on(std::move(task));
  }
  ScopeDisposeReportPtr dispose(const RuntimeScope::Ptr& scope) { return await(scope->dispose()); }

  // Waits (in real time, briefly) until `pred` holds.
  template <class P>
  bool eventually(P pred) {
    return ::corvane::test::eventually(std::move(pred));
  }

  Runtime rt;
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

// Walks a new scope to `target` by permitted steps only: Pending needs none, Loading one, and
// Active or Failed go through Loading first. It serves no other target, as Unloading and Disposed
// come from dispose().
RuntimeScope::Ptr in_state(State target) {
  auto scope = RuntimeScope::new_root("s");
  if (target == State::Pending) return scope;
  EXPECT_TRUE(lifecycle_transition(*scope, State::Loading).ok());
  if (target != State::Loading) EXPECT_TRUE(lifecycle_transition(*scope, target).ok());
  return scope;
}

TEST_F(LifecycleTest, TransitionsFollowTheRule) {
  struct Case {
    State from;
    State to;
    bool allowed;
  } cases[] = {
      {State::Pending, State::Loading, true},   {State::Pending, State::Active, false},
      {State::Pending, State::Failed, false},   {State::Loading, State::Loading, false},
      {State::Loading, State::Active, true},    {State::Loading, State::Failed, true},
      {State::Active, State::Failed, false},    {State::Active, State::Loading, false},
      {State::Failed, State::Active, false},
  };
  for (const auto& c : cases) {
    // Each row gets its own scope, so a step that was allowed in one row cannot change the
    // starting state of the next.
    auto scope = in_state(c.from);
    Status s = lifecycle_transition(*scope, c.to);
    SCOPED_TRACE(std::string(state_name(c.from)) + " -> " + std::string(state_name(c.to)));
    EXPECT_EQ(s.ok(), c.allowed);
    if (c.allowed) {
      EXPECT_EQ(scope->state(), c.to);
    } else {
      // A refused step must leave the state as it was, not just return an error.
      EXPECT_EQ(scope->state(), c.from);
      EXPECT_EQ(s.error().code, kInvalidTransitionCode);
      EXPECT_EQ(s.error().message, "runtime lifecycle transition " +
                                       std::string(state_name(c.from)) + " -> " +
                                       std::string(state_name(c.to)) + " is not allowed");
    }
  }
  // The debug form prints the message under the label summary, with the code and the text both in
  // quotes.
  EXPECT_EQ(lifecycle_error_debug(lifecycle_error(kScopeClosedCode, "x")),
            R"(RuntimeLifecycleError { code: "RUNTIME_SCOPE_CLOSED", summary: "x" })");
}

TEST_F(LifecycleTest, OpennessAndRefusalsOfAClosedScope) {
  // Failed counts as open too: a scope stops taking children and effects when disposal begins, not
  // when startup fails.
  for (State s : {State::Pending, State::Loading, State::Active, State::Failed}) {
    EXPECT_TRUE(in_state(s)->is_open()) << state_name(s);
  }

  // Held in Unloading by an effect that has not returned.
  auto scope = RuntimeScope::new_root("held");
  auto release = make_oneshot<int>();
  ASSERT_TRUE(scope->add_effect("held", held_effect(log, std::move(release.rx))).ok());
  // Spawned, not awaited, because the disposal cannot finish until this thread sends the release
  // further down.
  auto disposal = spawn(rt.executor(), scope->dispose());
  ASSERT_TRUE(eventually([&] { return scope->state() == State::Unloading; }));
  // The state alone does not show that the effect is running; the log entry does.
  ASSERT_TRUE(eventually([&] { return !log->get().empty(); }));

  auto destroyed = std::make_shared<std::atomic<int>>(0);
  // Run once in Unloading and once in Disposed, which must refuse in the same way. An ASSERT in
  // here leaves only the lambda, so the test itself goes on after a failure.
  auto check_refusals = [&](State expected) {
    SCOPED_TRACE(std::string(state_name(expected)));
    EXPECT_EQ(scope->state(), expected);
    EXPECT_FALSE(scope->is_open());
    auto child = RuntimeScope::child(scope, "late");
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().code, kScopeClosedCode);
    EXPECT_EQ(child.error().message, "runtime scope no longer accepts resources");
    // Ownership of the effect passes into the call even when it is refused, so the scope side has
    // to destroy it. One is handed over per run, which gives the count of 2 below.
    Status effect = scope->add_effect("late", logging(log, "late", false, destroyed));
    ASSERT_FALSE(effect.ok());
    EXPECT_EQ(effect.error().code, kScopeClosedCode);
    EXPECT_EQ(effect.error().message, "runtime scope no longer accepts resources");
    Status step = lifecycle_transition(*scope, State::Active);
    EXPECT_FALSE(step.ok());
  };
  // Must come before the release is sent, as the scope stays in Unloading only while the effect is
  // held.
  check_refusals(State::Unloading);
  ASSERT_TRUE(release.tx.send(1));
  auto joined = await(disposal.join());
  ASSERT_TRUE(joined.ok());
  check_refusals(State::Disposed);

  // The refused effects were destroyed and never ran.
  EXPECT_EQ(destroyed->load(), 2);
  // Neither "late" entry is here, and the held effect ran once from start to end.
  EXPECT_EQ(log->get(), (std::vector<std::string>{"held:start", "held:end"}));
}

TEST_F(LifecycleTest, ChildrenFirstThenEffectsLastRegisteredFirst) {
  auto root = RuntimeScope::new_root("root");
  // The result is dereferenced unchecked, which relies on root being open at this point.
  auto child = *RuntimeScope::child(root, "child");
  ASSERT_TRUE(child->add_effect("child-effect", logging(log, "child-effect")).ok());
  ASSERT_TRUE(root->add_effect("A", logging(log, "A")).ok());
  ASSERT_TRUE(root->add_effect("B", logging(log, "B", /*fails=*/true)).ok());
  // Registered as A, B, C and so cleaned up as C, B, A, after the child's own effect. B fails in
  // the middle, which lets the log show that A still gets its turn.
  ASSERT_TRUE(root->add_effect("C", logging(log, "C")).ok());

  auto report = dispose(root);
  EXPECT_EQ(log->get(), (std::vector<std::string>{"child-effect", "C", "B", "A"}));
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0].resource, "B");
  EXPECT_EQ(report->errors[0].error.message, "B failed");
  EXPECT_EQ(report->disposed_scopes, 2u);
  // The failed effect is counted with the rest: one in the child and three in the root make 4.
  EXPECT_EQ(report->disposed_effects, 4u);
  EXPECT_EQ(root->state(), State::Disposed);
  EXPECT_EQ(child->state(), State::Disposed);
  // A disposed child is also taken off its parent's list.
  EXPECT_EQ(root->child_count(), 0u);
}

TEST_F(LifecycleTest, AThrowingEffectIsReportedAndTheOthersStillRun) {
  auto scope = RuntimeScope::new_root("s");
  ASSERT_TRUE(scope->add_effect("first", logging(log, "first")).ok());
  ASSERT_TRUE(scope
                  ->add_effect("throws", make_effect([]() -> Task<Status> {
                                 throw std::runtime_error("boom");
                                 // Never reached, but it makes the lambda a coroutine. Without it
                                 // the throw would happen while the task was being created, not
                                 // while the cleanup was being awaited.
                                 co_return Status{};
                               }))
                  .ok());
  auto report = dispose(scope);
  // "first" was registered before the throwing effect and therefore runs after it, so its entry
  // proves that disposal carried on past the exception.
  EXPECT_EQ(log->get(), (std::vector<std::string>{"first"}));
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0].resource, "throws");
  // The exception does not leave dispose(); it becomes an error entry with this code, under the
  // name of its resource.
  EXPECT_EQ(report->errors[0].error.code, kCleanupTaskFailedCode);
  EXPECT_EQ(report->disposed_effects, 2u);
  EXPECT_EQ(scope->state(), State::Disposed);
}

TEST_F(LifecycleTest, ConcurrentAndRepeatedDisposalsShareOneRun) {
  auto scope = RuntimeScope::new_root("s");
  auto release = make_oneshot<int>();
  ASSERT_TRUE(scope->add_effect("held", held_effect(log, std::move(release.rx))).ok());
  auto first = spawn(rt.executor(), scope->dispose());
  auto second = spawn(rt.executor(), scope->dispose());
  // Makes sure the shared run is parked in the effect before a third caller joins it and times
  // out.
  ASSERT_TRUE(eventually([&] { return !log->get().empty(); }));

  // A waiter that gives up does not stop the disposal.
  auto gave_up = await(timeout(20ms, scope->dispose()));
  EXPECT_FALSE(gave_up.ok());

  ASSERT_TRUE(release.tx.send(1));
  auto a = await(first.join());
  auto b = await(second.join());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());  // the very same report
  // Asking again after the end returns the stored report and runs nothing.
  EXPECT_EQ(dispose(scope).get(), a->get());
  // Four calls to dispose() were made in all, counting the one that timed out, and the cleanup
  // still ran once.
  EXPECT_EQ(log->get(), (std::vector<std::string>{"held:start", "held:end"}));
  EXPECT_EQ((*a)->disposed_effects, 1u);
}

TEST_F(LifecycleTest, CountsOfATreeAndOfAChildDisposedFirst) {
  // A bare scope.
  auto bare = RuntimeScope::new_root("bare");
  auto report = dispose(bare);
  EXPECT_TRUE(report->errors.empty());
  EXPECT_EQ(report->disposed_scopes, 1u);
  EXPECT_EQ(report->disposed_effects, 0u);
  EXPECT_EQ(bare->state(), State::Disposed);

  // Root, two sessions, one instance each with one effect.
  auto root = RuntimeScope::new_root("root");
  for (const char* s : {"a", "b"}) {
    auto session = *RuntimeScope::child(root, s);
    auto instance = *RuntimeScope::child(session, std::string(s) + "-1");
    ASSERT_TRUE(instance->add_effect("e", logging(log, s)).ok());
  }
  report = dispose(root);
  // One root, two sessions and two instances make 5 scopes; only the instances carry effects, one
  // each.
  EXPECT_EQ(report->disposed_scopes, 5u);
  EXPECT_EQ(report->disposed_effects, 2u);

  // A child disposed on its own leaves its parent and is not counted again.
  auto parent = RuntimeScope::new_root("parent");
  auto early = *RuntimeScope::child(parent, "early");
  ASSERT_TRUE(early->add_effect("e", logging(log, "early")).ok());
  auto kept = *RuntimeScope::child(parent, "kept");
  EXPECT_EQ(dispose(early)->disposed_scopes, 1u);
  // Down from 2 to 1: the early child detached itself when it was disposed.
  EXPECT_EQ(parent->child_count(), 1u);
  report = dispose(parent);
  // Only parent and kept are left to count. The effect of early was counted in its own report, so
  // this one shows 0 effects.
  EXPECT_EQ(report->disposed_scopes, 2u);
  EXPECT_EQ(report->disposed_effects, 0u);
  EXPECT_EQ(kept->state(), State::Disposed);

  // Pending and Failed scopes are disposed like any other.
  for (State s : {State::Pending, State::Failed}) {
    auto scope = in_state(s);
    dispose(scope);
    EXPECT_EQ(scope->state(), State::Disposed) << state_name(s);
  }
}

// Roots and children draw from one sequence. The ids are compared with each other and not with
// fixed numbers, since other tests in the same process may have used some already.
TEST_F(LifecycleTest, ScopeIdsIncreaseByOnePerScope) {
  auto a = RuntimeScope::new_root("a");
  auto b = *RuntimeScope::child(a, "b");
  auto c = RuntimeScope::new_root("c");
  EXPECT_EQ(b->id(), a->id() + 1);
  EXPECT_EQ(c->id(), b->id() + 1);
}

constexpr const char* kFreshIdsVariable = "CORVANE_TEST_FRESH_SCOPE_IDS";

// Reports through the exit status, 0 when root got id 1 and child got id 2, and leaves by _exit,
// which skips the rest of the test run and the exit handlers. A normal run does not set the
// variable and skips it.
TEST(LifecycleChild, FirstScopesOfAProcess) {
  if (!::getenv(kFreshIdsVariable)) GTEST_SKIP() << "only run as the child of FreshProcessStartsAtOne";
  auto root = RuntimeScope::new_root("root");
  auto child = *RuntimeScope::child(root, "child");
  ::_exit(root->id() == 1 && child->id() == 2 ? 0 : 1);
}

// The first id can only be seen in a process that has made no scope yet, so the test starts its
// own binary again with a filter for that one test.
TEST(LifecycleIds, FreshProcessStartsAtOne) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Has to match the suite and test name above exactly; rename both together.
  std::string filter = "--gtest_filter=LifecycleChild.FirstScopesOfAProcess";
  std::string variable = std::string(kFreshIdsVariable) + "=1";
  // posix_spawn takes pointers to writable characters and an array that ends in null, so the text
  // lives in std::string objects that stay alive past the call.
  char* argv[] = {self.data(), filter.data(), nullptr};
  // This is the child's whole environment. Nothing is inherited, so GoogleTest settings made
  // through variables for the outer run do not reach the child.
  char* envp[] = {variable.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails here
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LifecycleTest, BarrierSignalsAndFailures) {
  RuntimeReadiness barrier({0, 1, 2, 3});
  EXPECT_TRUE(barrier.signal_ready(2).ok());
  EXPECT_TRUE(barrier.signal_ready(2).ok());  // counted once
  auto unknown = barrier.signal_ready(7);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, kUnknownDependencyCode);
  EXPECT_EQ(unknown.error().message, "readiness signal does not belong to this barrier");
  EXPECT_TRUE(barrier.signal_ready(0).ok());
  EXPECT_TRUE(barrier.signal_ready(1).ok());
  // Four signals were accepted but only 0, 1 and 2 are distinct. A barrier that counted calls
  // would be complete now; this one still lacks 3.
  EXPECT_FALSE(barrier.is_complete());

  auto failed = RuntimeReadiness::for_connection();
  ASSERT_TRUE(failed->fail(1, lifecycle_error("FIRST", "first")).ok());
  // Both calls are made, left to right, before the loop body checks either result.
  for (Status s : {failed->signal_ready(0), failed->fail(2, lifecycle_error("SECOND", "second"))}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, kReadinessFailedCode);
    EXPECT_EQ(s.error().message, "required readiness has already failed");
  }
  // The second failure was refused and did not replace the first.
  EXPECT_EQ(failed->failure()->code, "FIRST");
  EXPECT_FALSE(failed->is_complete());

  // A failure after completion is still stored.
  auto done = RuntimeReadiness::for_connection();
  for (std::uint8_t n : {0, 1, 2, 3}) ASSERT_TRUE(done->signal_ready(n).ok());
  EXPECT_TRUE(done->is_complete());
  EXPECT_TRUE(done->fail(3, lifecycle_error("LATE", "late")).ok());
  // A stored failure outweighs the four signals: the barrier was complete and no longer is.
  EXPECT_FALSE(done->is_complete());
  EXPECT_EQ(done->failure()->code, "LATE");
}

TEST_F(LifecycleTest, BarrierCompletesOnlyAfterAllFourInAnyOrder) {
  // Must start sorted, because next_permutation goes up from the current order and returns false
  // after the last one. That gives all 24 orders of the four signals.
  std::vector<std::uint8_t> order{0, 1, 2, 3};
  do {
    auto barrier = RuntimeReadiness::for_connection();
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_FALSE(barrier->is_complete());
      ASSERT_TRUE(barrier->signal_ready(order[i]).ok());
    }
    EXPECT_TRUE(barrier->is_complete());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(LifecycleTest, BarrierWaitersWakeOnCompletionAndOnFailure) {
  // Many rounds of a signal racing the waiter's first look: the wait must never hang.
  for (int round = 0; round < 200; ++round) {
    auto barrier = RuntimeReadiness::for_connection();
    for (std::uint8_t n : {0, 1, 2}) ASSERT_TRUE(barrier->signal_ready(n).ok());
    auto waiter = spawn(rt.executor(), barrier->wait());
    // Sent right after the spawn, so it may land before, during or after the waiter's first look
    // at the barrier.
    ASSERT_TRUE(barrier->signal_ready(3).ok());
    // The deadline turns a lost wake-up into a failed assertion instead of a test that hangs.
    auto r = await(timeout(2s, waiter.join()));
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().text();
  }
  auto barrier = RuntimeReadiness::for_connection();
  auto waiter = spawn(rt.executor(), barrier->wait());
  ASSERT_TRUE(barrier->fail(3, lifecycle_error("X", "x")).ok());
  auto r = await(timeout(2s, waiter.join()));
  ASSERT_FALSE(r.ok());
  // The waiter gets the barrier's general failure code, not the stored "X"; the cause has to be
  // read through failure().
  EXPECT_EQ(r.error().code, kReadinessFailedCode);
}

TEST_F(LifecycleTest, ReadinessWrappersMoveTheInstanceScope) {
  auto make = [] {
    auto scope = RuntimeScope::new_root("acp-instance:1:g0");
    // The scope has to be in Loading first, since neither Active nor Failed can be reached from
    // Pending.
    EXPECT_TRUE(lifecycle_transition(*scope, State::Loading).ok());
    return LifecycleHandle{scope, RuntimeReadiness::for_connection()};
  };
  auto live = make();
  // The connection barrier knows 0 to 3, so 4 is the first number outside it.
  auto bad = signal_runtime_readiness(live, 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "readiness signal does not belong to this barrier");
  for (std::uint8_t n : {0, 1, 2}) {
    ASSERT_TRUE(signal_runtime_readiness(live, n).ok());
    EXPECT_EQ(live.scope->state(), State::Loading);
  }
  ASSERT_TRUE(signal_runtime_readiness(live, 3).ok());
  EXPECT_EQ(live.scope->state(), State::Active);
  // Repeating the last signal finds the scope already Active and must still succeed without moving
  // it.
  EXPECT_TRUE(signal_runtime_readiness(live, 3).ok());
  EXPECT_EQ(live.scope->state(), State::Active);

  auto failing = make();
  ASSERT_TRUE(signal_runtime_readiness_failure(
                  failing, 3, lifecycle_error("ACP_STARTUP_FAILED", "ACP connection failed before activation"))
                  .ok());
  EXPECT_EQ(failing.scope->state(), State::Failed);
  auto again = signal_runtime_readiness_failure(failing, 3, lifecycle_error("X", "x"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "required readiness has already failed");

  // A scope already disposing is left alone: no error, no change.
  auto disposing = make();
  dispose(disposing.scope);
  // All four signals go in, which would make a Loading scope Active, yet the disposed one stays as
  // it is.
  for (std::uint8_t n : {0, 1, 2, 3}) EXPECT_TRUE(signal_runtime_readiness(disposing, n).ok());
  EXPECT_EQ(disposing.scope->state(), State::Disposed);
}

TEST_F(LifecycleTest, AcpTreeNamesAndAClosedRootIsAnErrorNotACrash) {
  EXPECT_EQ(acp::instance_scope_name(7, 3), "acp-instance:7:g3");
  EXPECT_EQ(acp::session_scope_name("s1"), "acp-session:s1");

  auto adapter = acp::AcpLifecycleAdapter::new_root();
  EXPECT_EQ(adapter.root()->name(), "claude-acp-root");
  EXPECT_EQ(adapter.root()->state(), State::Active);

  auto first = adapter.create_instance("s1", 7, 3);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->scope->name(), "acp-instance:7:g3");
  EXPECT_EQ(first->scope->state(), State::Loading);
  auto session = *adapter.session_scope("s1");
  EXPECT_EQ(session->name(), "acp-session:s1");
  // The session scope is Active at once, while the instance below it waits in Loading for its own
  // barrier.
  EXPECT_EQ(session->state(), State::Active);
  auto second = adapter.create_instance("s1", 8, 3);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(session->child_count(), 2u);  // one session scope, reused
  // Instances of one session share the parent scope but not the barrier, so one becoming ready
  // says nothing about the other.
  EXPECT_NE(first->readiness, second->readiness);

  auto taken = adapter.take_session_scope("s1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->get(), session.get());
  // Taking removes the adapter's entry, so a second take finds nothing and the caller that got the
  // scope is the one to dispose it.
  EXPECT_FALSE(adapter.take_session_scope("s1").has_value());
  // The session and its two instances, 7 and 8, make 3.
  EXPECT_EQ(dispose(*taken)->disposed_scopes, 3u);

  dispose(adapter.root());
  // "s2" would need a new session scope under the disposed root; the refusal comes back as an
  // error value.
  auto late = adapter.create_instance("s2", 9, 0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, kScopeClosedCode);
}

}  // namespace lifecycle_scope_test
}  // namespace corvane::runtime_lifecycle
