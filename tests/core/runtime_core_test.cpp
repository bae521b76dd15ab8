// Runtime, blocking pool, spawn/join/abort, sleep, timeout and interval.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/runtime.h"
#include "core/task.h"
#include "core/timer.h"
#include "runtime_support.h"

namespace corvane::testing {
namespace {

TEST_F(RuntimeTest, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(run([]() -> Task<int> { co_return 7; }()), 7);
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the lambda would be a plain function that throws at the call, before run has a task to
  // drive.
  EXPECT_THROW(run([]() -> Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST_F(RuntimeTest, BlockingRunsOffTheIoThreadsAndResumesOnThem) {
  // The lambda captures by reference and is itself a temporary, so the coroutine reads rt through
  // an object that lives only until the end of this statement. That is long enough because run
  // blocks until the coroutine has ended.
  auto [inside_on_io, after_on_io] = run([&]() -> Task<std::pair<bool, bool>> {
    // Closures are named before being awaited: GCC 12 destroys a capturing lambda twice when it
    // is created inside a co_await expression.
    auto probe = [&io = rt.io()] { return io.get_executor().running_in_this_thread(); };
    bool inside = co_await rt.blocking(probe);
    co_return std::pair{inside, rt.io().get_executor().running_in_this_thread()};
  }());
  EXPECT_FALSE(inside_on_io);
  EXPECT_TRUE(after_on_io);
}

TEST_F(RuntimeTest, BlockingClosureFinishesAfterItsCallerGaveUp) {
  std::promise<void> gate;
  // A shared future can be copied into the closure, which then waits on state it co-owns instead
  // of on this test's locals.
  auto opened = gate.get_future().share();
  auto finished = make_flag();
  // The closure owns text and reads it after the 5ms limit has passed, so its captures must
  // outlive the task that was waiting for it.
  Result<std::size_t> r = run(timeout(5ms, rt.blocking([opened, finished, text = std::string(64, 'x')] {
    opened.wait();
    finished->store(true);
    return text.size();
  })));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kDeadlineElapsed);
  // This cannot race with the closure, which stays blocked in opened.wait() until the gate is set
  // below.
  EXPECT_FALSE(finished->load());
  gate.set_value();  // the caller is long gone; the closure must still run and drop its result
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST_F(RuntimeTest, BlockingExceptionBecomesErrorOrIsRethrown) {
  // A closure that returns a Result has room for a failure, so the exception arrives as a plain
  // error carrying its what() text. The int closure further down has no such room, and its
  // exception comes out of the co_await instead.
  Result<int> as_result = run(rt.blocking([]() -> Result<int> { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(as_result.ok());
  EXPECT_EQ(as_result.error(), Error::plain("disk gone"));

  std::string caught = run([&]() -> Task<std::string> {
    try {
      auto job = []() -> int { throw std::runtime_error("bad read"); };
      co_await rt.blocking(job);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(caught, "bad read");
}

TEST(Runtime, ShutdownFinishesHandedOverWorkAndIsIdempotent) {
  // The test builds its own runtime because shutdown is final: afterwards post_blocking refuses
  // work and block_on throws.
  Runtime rt(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  auto started = make_flag();
  auto finished = make_flag();
  // State goes in as parameters, which are copied into the coroutine frame. Captures would stay in
  // the lambda object, a temporary that is gone after this statement while the detached task still
  // runs.
  spawn_detached(rt.executor(), [](Runtime& rt, auto started, auto finished) -> Task<void> {
    auto job = [started, finished] {
      started->store(true);
      std::this_thread::sleep_for(20ms);
      finished->store(true);
    };
    co_await rt.blocking(job);
  }(rt, started, finished));
  // Shutdown must find the job already running. Without this wait it could come before the
  // coroutine had handed the job over.
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  rt.shutdown();
  // The job sleeps 20ms between its two flags, so finding this one set right after shutdown shows
  // that shutdown waited for it.
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(rt.is_shut_down());
  rt.shutdown();
  EXPECT_FALSE(rt.post_blocking([] {}));
  EXPECT_THROW(rt.block_on([]() -> Task<int> { co_return 1; }()), boost::system::system_error);
}

// ---- the lone loop ---------------------------------------------------------------------------

TEST_F(RuntimeTest, LoneExecutorRunsOnOneThreadOfItsOwnAndWaitsAcrossLoops) {
  auto [tx, rx] = make_unbounded_channel<std::thread::id>();
  // Woken by the main loop (the channel), by its own timer and by a join of a main-loop task.
  auto lone = spawn(rt.lone_executor(), [](Executor main, Receiver<std::thread::id> rx) -> Task<std::vector<std::thread::id>> {
    // The result has six entries: 0 to 3 are the thread this task runs on at the start, after the
    // channel, after the timer and after the join. Entry 4 is the sender's thread and entry 5 the
    // thread of the joined task.
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    auto main_thread = co_await rx.recv();
    seen.push_back(std::this_thread::get_id());
    co_await sleep(1ms);
    seen.push_back(std::this_thread::get_id());
    auto other = spawn(main, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto joined = co_await other.join();
    seen.push_back(std::this_thread::get_id());
    // A closed channel or a failed join is recorded as the default thread id, which belongs to no
    // running thread, so the list keeps its six entries.
    seen.push_back(main_thread.value_or(std::thread::id()));
    seen.push_back(joined ? *joined : std::thread::id());
    co_return seen;
  }(ex(), std::move(rx)));
  spawn_detached(ex(), [](UnboundedSender<std::thread::id> tx) -> Task<void> {
    (void)tx.send(std::this_thread::get_id());
    co_return;
  }(tx));
  auto seen = join(lone);
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen->size(), 6u);
  const auto lone_thread = seen->front();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*seen)[i], lone_thread) << i;
  // The main executor has two io threads, so entries 4 and 5 may differ from each other. Each is
  // compared with the lone thread and not with its neighbour.
  EXPECT_NE((*seen)[4], lone_thread);
  EXPECT_NE((*seen)[5], lone_thread);
  EXPECT_NE((*seen)[4], std::thread::id());
  // One loop however often it is asked for.
  EXPECT_TRUE(rt.lone_executor() == rt.lone_executor());
}

// A task parked on one loop whose wake-up is held by a task of the other, both left running at
// shutdown: unwinding the holder while the runtime is destroyed posts into the other loop,
// which must still be there to drop the post, and with it the parked task. Both ways round.
TEST(Runtime, DestroyedWithTasksParkedAcrossTheLoops) {
  for (bool holder_on_lone : {false, true}) {
    // Both flags are declared outside the inner block, because they are read after the runtime in
    // that block has been destroyed.
    auto holder_unwound = make_flag();
    auto waiter_unwound = make_flag();
    {
      Runtime rt(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
      auto [tx, rx] = make_unbounded_channel<int>();
      auto holding = make_flag();
      auto waiting = make_flag();
      const Executor lone = rt.lone_executor();
      spawn_detached(holder_on_lone ? lone : rt.executor(),
                     [](UnboundedSender<int> held, std::shared_ptr<std::atomic<bool>> holding,
                        std::shared_ptr<std::atomic<bool>> unwound) -> Task<void> {
                       holding->store(true);
                       // The guard that sets the flag lives in the frame of park_forever, while
                       // the sender is a parameter of this outer frame. The send after the wait
                       // keeps the sender in use; the test never gets that far, as the wait lasts
                       // an hour.
                       co_await park_forever(std::move(unwound));
                       (void)held.send(0);
                     }(tx, holding, holder_unwound));
      spawn_detached(holder_on_lone ? rt.executor() : lone,
                     [](Receiver<int> rx, std::shared_ptr<std::atomic<bool>> waiting,
                        std::shared_ptr<std::atomic<bool>> unwound) -> Task<void> {
                       UnwindFlag guard{std::move(unwound)};
                       waiting->store(true);
                       (void)co_await rx.recv();
                     }(std::move(rx), waiting, waiter_unwound));
      // Drops the test's own sender, so the copy in the holder's frame is the last one and its
      // destruction is what closes the channel for the parked receiver.
      tx = {};
      // Both parked: a task destroyed before its first step has no frame to unwind yet.
      ASSERT_TRUE(eventually([&] { return holding->load() && waiting->load(); }));
    }
    EXPECT_TRUE(holder_unwound->load()) << holder_on_lone;
    EXPECT_TRUE(waiter_unwound->load()) << holder_on_lone;
  }
}

// ---- spawn ----------------------------------------------------------------------------------

TEST_F(RuntimeTest, JoinReportsValueErrorOrException) {
  auto value = spawn(ex(), []() -> Task<int> { co_return 42; }());
  // A task that returns a Result is joined as that same Result, not as a Result inside another, so
  // its own error and a thrown exception are read in the same way.
  auto own_error = spawn(ex(), []() -> Task<Result<int>> { co_return fail("NOT_FOUND", "没有"); }());
  auto threw = spawn(ex(), []() -> Task<int> {
    throw std::runtime_error("exploded");
    co_return 0;
  }());
  auto nothing = spawn(ex(), []() -> Task<void> { co_return; }());

  Result<int> v = join(value);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  Result<int> e = join(own_error);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), Error("NOT_FOUND", "没有"));
  Result<int> t = join(threw);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), Error::plain("exploded"));
  EXPECT_TRUE(join(nothing).ok());
  EXPECT_TRUE(value.is_finished());

  // The first join moved the value out. A second one must not wait for a result that will never
  // come again, so it ends at once with an error.
  Result<int> again = run(value.join());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "task result already taken");
}

TEST_F(RuntimeTest, AbortStopsATaskLoopingOverAwaits) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto unwound = make_flag();
  auto h = spawn(ex(), [](auto ticks, auto unwound) -> Task<void> {
    UnwindFlag guard{unwound};
    for (;;) {
      co_await sleep(1ms);
      ++*ticks;
    }
  }(ticks, unwound));
  // Three ticks prove that the loop has passed through several awaits, so the abort hits a task in
  // mid-cycle and not one that has yet to start.
  ASSERT_TRUE(eventually([&] { return ticks->load() >= 3; }));
  EXPECT_FALSE(h.is_finished());

  std::thread([&] { h.abort(); }).join();  // abort is callable from any thread
  h.abort();                                // and idempotent
  Status st = join(h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, kTaskCancelled);
  // The guard sits in the task's frame, so the flag shows that the frame had already unwound when
  // join returned.
  EXPECT_TRUE(unwound->load());
  EXPECT_TRUE(h.is_finished());
  int seen = ticks->load();
  // Ten milliseconds would be room for several more 1ms rounds, so an unchanged count means the
  // loop has really ended.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks->load(), seen);
  h.abort();  // after the end: nothing happens
}

TEST_F(RuntimeTest, AbortReachesATaskWaitingOnAChannel) {
  // The sender stays in scope to the end of the test. If it were dropped, the channel would close
  // and the receive could end by itself with an empty optional, leaving nothing to abort.
  auto [tx, rx] = make_channel<int>(1);
  auto h = spawn(ex(), [](Receiver<int> rx) -> Task<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  std::this_thread::sleep_for(2ms);
  h.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kTaskCancelled);
}

TEST_F(RuntimeTest, AbortRightAfterSpawnCancelsTheFirstWait) {
  auto h = spawn(ex(), []() -> Task<int> {
    // One second is shorter than the 2s guard in join, so a lost abort would show up as the value
    // 1 and not as a timeout of the guard.
    co_await sleep(1s);
    co_return 1;
  }());
  h.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kTaskCancelled);
}

TEST_F(RuntimeTest, DroppingTheHandleDetachesTheTask) {
  auto done = make_flag();
  {
    // The handle dies at the end of this block while the task is still in its 3ms sleep. The flag
    // can be set later only if dropping the handle leaves the task running.
    auto h = spawn(ex(), [](auto done) -> Task<void> {
      co_await sleep(3ms);
      done->store(true);
    }(done));
  }
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

// ---- time -----------------------------------------------------------------------------------

TEST_F(RuntimeTest, SleepWaitsAtLeastItsDuration) {
  auto t0 = SteadyClock::now();
  run(sleep(10ms));
  EXPECT_GE(SteadyClock::now() - t0, 10ms);
}

TEST_F(RuntimeTest, TimeoutPassesTheValueOrCancelsTheTask) {
  struct Case {
    Duration work;
    Duration limit;
    bool in_time;
  };
  // The first two cases finish well inside their 1s limit, one of them with a zero sleep. The
  // third wants an hour and is cut off after 5ms.
  for (Case c : {Case{0ms, 1s, true}, Case{1ms, 1s, true}, Case{1h, 5ms, false}}) {
    auto unwound = make_flag();
    Result<int> r = run(timeout(c.limit, [](Duration work, auto unwound) -> Task<int> {
      UnwindFlag guard{unwound};
      co_await sleep(work);
      co_return 5;
    }(c.work, unwound)));
    EXPECT_EQ(r.ok(), c.in_time);
    if (c.in_time) {
      EXPECT_EQ(*r, 5);
    } else {
      EXPECT_EQ(r.error(), Error::plain(kDeadlineElapsed, kDeadlineReason));
    }
    EXPECT_TRUE(unwound->load()) << "the inner task has unwound before timeout returns";
  }
}

TEST_F(RuntimeTest, TimeoutKeepsTheInnerResultType) {
  Result<int> r = run(timeout(1s, []() -> Task<Result<int>> { co_return fail("BUSY", "忙"); }()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error("BUSY", "忙"));
  // A task without a value has nothing to wrap, so its timeout yields a Status.
  Status s = run(timeout(1s, []() -> Task<void> { co_return; }()));
  EXPECT_TRUE(s.ok());
}

TEST_F(RuntimeTest, DeadlineInThePastStillLetsAReadyTaskWin) {
  auto past = SteadyClock::now() - 1s;
  // This task ends without ever suspending, so its value is there although the deadline passed a
  // second ago. The next one suspends for an hour and therefore loses to the same deadline.
  Result<int> ready = run(deadline(past, []() -> Task<int> { co_return 3; }()));
  EXPECT_TRUE(ready.ok());
  Result<int> slow = run(deadline(past, []() -> Task<int> {
    co_await sleep(1h);
    co_return 3;
  }()));
  EXPECT_FALSE(slow.ok());
}

TEST_F(RuntimeTest, QuietSleepTellsFiredFromAbortedWithoutUnwinding) {
  EXPECT_TRUE(run(sleep_unless_cancelled(1ms)));

  // Aborted while it waits: the wait reports false and the task ends normally.
  auto started = make_flag();
  // Minus one means the task never got past its wait. After it, 1 stands for a timer that fired
  // and 0 for an abort.
  auto seen = std::make_shared<std::atomic<int>>(-1);
  auto h = spawn(ex(), [](auto started, auto seen) -> Task<void> {
    started->store(true);  // the abort is posted to this strand: it lands once the wait parks
    const bool fired = co_await sleep_unless_cancelled(1h);
    seen->store(fired ? 1 : 0);
  }(started, seen));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  h.abort();
  // Unlike sleep, this wait does not unwind the task on abort, so the coroutine reaches its end
  // and join reports success instead of kTaskCancelled.
  EXPECT_TRUE(join(h).ok());
  EXPECT_EQ(seen->load(), 0);
}

TEST_F(RuntimeTest, AbortedCallerOfATimeoutIsCancelledNotTimedOut) {
  auto started = make_flag();
  auto h = spawn(ex(), [](auto started) -> Task<int> {
    started->store(true);
    // Both the limit and the inner sleep last an hour, so nothing but the abort can end this wait
    // during the test.
    Result<int> r = co_await timeout(1h, []() -> Task<int> {
      co_await sleep(1h);
      co_return 1;
    }());
    co_return r.ok() ? 1 : 2;  // neither: the abort unwinds this task
  }(started));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  h.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kTaskCancelled);
}

// Busy for `late` after the first tick, then records the scheduled instants of further ticks.
Task<std::vector<TimePoint>> ticks_after_stall(Interval& iv, Duration late, int n) {
  std::vector<TimePoint> out;
  // tick returns the instant the tick was scheduled for, not the time of waking, so the spacing
  // can be checked exactly even on a slow machine.
  out.push_back(co_await iv.tick());
  co_await sleep(late);
  for (int i = 0; i < n; ++i) out.push_back(co_await iv.tick());
  co_return out;
}

TEST_F(RuntimeTest, IntervalBurstFiresEveryMissedTick) {
  Interval iv(10ms, MissedTickPolicy::Burst);
  // Counted from the first tick, the stall ends at 45ms with the ticks for 10, 20, 30 and 40
  // overdue. Burst hands out all four one after the other, each still carrying its own instant.
  auto t = run(ticks_after_stall(iv, 45ms, 4));
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 10ms);
}

TEST_F(RuntimeTest, IntervalSkipDropsMissedTicksAndKeepsTheGrid) {
  Interval iv(10ms, MissedTickPolicy::Skip);
  auto before = SteadyClock::now();
  TimePoint first_woke{};
  auto stalled = [&]() -> Task<std::vector<TimePoint>> {
    std::vector<TimePoint> out;
    out.push_back(co_await iv.tick());
    // Records when the task really woke, to be compared with the scheduled instant in t[0] and so
    // to measure how late the machine was.
    first_woke = SteadyClock::now();
    co_await sleep(45ms);
    for (int i = 0; i < 2; ++i) out.push_back(co_await iv.tick());
    co_return out;
  };
  auto t = run(stalled());
  ASSERT_EQ(t.size(), 3u);
  // A loaded machine can wake the first tick itself a period late; the skip then rightly
  // happens there, and the stall this test makes proves nothing.
  if (first_woke - t[0] >= 10ms) GTEST_SKIP() << "the machine woke the first tick a period late";
  EXPECT_EQ(t[1] - t[0], 10ms) << "the first late tick fires at once";
  // Counted from the first tick, the late tick reports 10ms. If the task wakes soon after 45ms,
  // the next grid point is 50ms, which gives a gap of 40ms; more delay only adds whole periods.
  auto gap = t[2] - t[1];
  EXPECT_GE(gap, 30ms) << "missed ticks are skipped";
  EXPECT_EQ(gap % 10ms, 0ms) << "the schedule stays on the original grid";
  EXPECT_GT(t[2], before + 45ms);
}

TEST_F(RuntimeTest, CancelledTickLeavesTheScheduleAlone) {
  Interval iv(20ms);
  // The 2ms limit is far below the 20ms period, so the tick is cancelled while it waits. The two
  // ticks that follow must still lie exactly one period apart.
  Result<TimePoint> cut = run(timeout(2ms, iv.tick()));
  EXPECT_FALSE(cut.ok());
  TimePoint first = run(iv.tick());
  TimePoint second = run(iv.tick());
  EXPECT_EQ(second - first, 20ms);
}

}  // namespace
}  // namespace corvane::testing
