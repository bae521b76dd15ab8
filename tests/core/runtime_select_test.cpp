// select_biased / select_fair: the first branch wins, the others are cancelled, awaited, and
// lose nothing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/channel.h"
#include "core/select.h"
#include "core/sync.h"
#include "core/timer.h"
#include "runtime_support.h"

namespace corvane::testing {
namespace {

TEST_F(RuntimeTest, SelectPicksTheReadyBranchAndCancelsTheOther) {
  auto [tx, rx] = make_channel<int>(1);
  // The message is buffered before the select begins, so the receive can finish without waiting.
  ASSERT_TRUE(tx.try_send(4).ok());
  auto unwound = make_flag();
  auto t0 = SteadyClock::now();
  auto r = run(select_biased(rx.recv(), park_forever(unwound)));
  EXPECT_LT(SteadyClock::now() - t0, 1s);
  ASSERT_EQ(r.index(), 0u);
  // The count drops to 1 when the test holds the last copy. Unlike the flag itself, this also
  // covers a loser whose body never ran and so never built its guard.
  EXPECT_EQ(std::get<0>(r), 4);
  // The loser never started (the receive was ready) or has unwound: either way its frame is gone.
  EXPECT_EQ(unwound.use_count(), 1) << "the loser is gone before select returns";
}

TEST_F(RuntimeTest, SelectWaitsForAStartedLoserToUnwind) {
  auto unwound = make_flag();
  // The parked branch comes first and gets started, then the timer wins as index 1. The loser
  // therefore has a live frame that must unwind, and the flag has to be set.
  auto r = run(select_biased(park_forever(unwound), sleep(2ms)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(unwound->load());
}

TEST_F(RuntimeTest, SelectBiasedPrefersTheEarliestReadyBranchAndTheLoserKeepsItsMessage) {
  auto [tx1, rx1] = make_channel<int>(4);
  auto [tx2, rx2] = make_channel<int>(4);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(tx1.try_send(i).ok());
    ASSERT_TRUE(tx2.try_send(100 + i).ok());
    auto r = run(select_biased(rx1.recv(), rx2.recv()));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), i);
    // In round 3, for example, the select yields 3 and the second channel must still hold 103.
    // Taking it here also empties both channels, so their capacity of 4 is never reached.
    EXPECT_EQ(rx2.try_recv(), 100 + i) << "the losing receive left its message in place";
  }
}

TEST_F(RuntimeTest, SelectFairGivesEveryReadyBranchItsTurnAndLosesNothing) {
  auto [tx1, rx1] = make_channel<int>(4);
  auto [tx2, rx2] = make_channel<int>(4);
  int wins[2] = {0, 0};
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(tx1.try_send(1).ok());
    ASSERT_TRUE(tx2.try_send(2).ok());
    auto r = run(select_fair(rx1.recv(), rx2.recv()));
    // Both channels are ready in each of the 64 rounds, so a fixed preference would leave one
    // counter at zero. The exact split is left open.
    ++wins[r.index()];
    auto& loser = r.index() == 0 ? rx2 : rx1;
    EXPECT_EQ(loser.try_recv(), r.index() == 0 ? 2 : 1);
  }
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST_F(RuntimeTest, SelectTimerWinsAndTheCancelledReceiveLosesNothing) {
  auto [tx, rx] = make_channel<int>(1);
  auto r = run(select_biased(rx.recv(), sleep(3ms)));
  EXPECT_EQ(r.index(), 1u);
  ASSERT_TRUE(tx.try_send(8).ok());
  // The message is sent after the receive was cancelled. If that receive were still registered as
  // a waiter, it could swallow the 8 and this call would hang.
  EXPECT_EQ(run(rx.recv()), 8);
}

TEST_F(RuntimeTest, SelectRethrowsTheExceptionOfTheFirstBranchToEnd) {
  auto unwound = make_flag();
  EXPECT_THROW(run(select_biased(
                   []() -> Task<int> {
                     throw std::runtime_error("branch failed");
                     co_return 0;
                   }(),
                   park_forever(unwound))),
               std::runtime_error);
  EXPECT_EQ(unwound.use_count(), 1);
}

TEST_F(RuntimeTest, CancellingTheCallerCancelsEveryBranch) {
  auto a = make_flag();
  auto b = make_flag();
  auto h = spawn(ex(), [](auto a, auto b) -> Task<void> {
    co_await select_fair(park_forever(a), park_forever(b));
  }(a, b));
  // Gives both branches time to start. Their flags are set by a guard inside the body, which
  // exists only once the body has begun to run.
  std::this_thread::sleep_for(2ms);
  h.abort();
  EXPECT_EQ(join(h).error().message, kTaskCancelled);
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
}

TEST_F(RuntimeTest, SelectOverLocksAndPermitsPassesLostGrantsOn) {
  AsyncMutex m;
  Semaphore s(0);
  auto held = m.try_lock();
  // The mutex is held and the semaphore has no permits, so the timer at index 2 is the one branch
  // that can finish. The other two must leave their queues when they are cancelled.
  auto r = run(select_biased(m.lock(), s.acquire(), sleep(3ms)));
  EXPECT_EQ(r.index(), 2u);
  EXPECT_EQ(m.waiter_count(), 0u);
  EXPECT_EQ(s.waiter_count(), 0u);
  held.reset();
  EXPECT_TRUE(m.try_lock()) << "the cancelled lock() did not keep the mutex";
}

// A producer thread races a consumer whose every receive competes with a short timer, so
// receives are cancelled at every possible moment. Every message must still arrive, once.
TEST_F(RuntimeTest, RacingReceivesAgainstTimersLosesNoMessage) {
  auto [tx, rx] = make_unbounded_channel<int>();
  constexpr int kCount = 3000;
  // The sender moves into the thread and is destroyed with it, which closes the channel. The
  // consumer then receives an empty optional and leaves its loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      (void)tx.send(i);
      // The pauses let the consumer run dry now and then, so that receives really wait and compete
      // with the 20us timer.
      if (i % 64 == 0) std::this_thread::sleep_for(50us);
    }
  });
  std::vector<int> got = run([](Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await select_fair(rx.recv(), sleep(std::chrono::microseconds(20)));
      if (r.index() == 1) continue;
      auto v = std::get<0>(std::move(r));
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), std::size_t{kCount});
  // Comparing by position checks the order as well: a lost, doubled or swapped message would shift
  // the values.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace corvane::testing
