// Reconnect delays, Retry-After and the wait that gives way to shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.h"
#include "core/timer.h"
#include "services/gateway/reconnect.h"

namespace corvane::services::gateway {
namespace {

using namespace std::chrono_literals;

// Works through the waiting between connection attempts: how long the next delay is, what a
// Retry-After header adds, and how the wait ends early. next_reconnect_delay takes a counter that
// the caller keeps and that it updates itself, so consecutive calls in the first test depend on
// one another. fixed() replaces the random jitter with a chosen number, and StepLog replaces
// sleeping with a clock moved by hand. The last tests use real time, because they change the
// shutdown signal while a wait is running.
JitterSource fixed(std::uint16_t r) {
  return [r] { return r; };
}

TEST(GatewayReconnect, BackOffGrowsIsCappedAndRestartsAfterALongConnection) {
  std::uint32_t counter = 0;
  // r = 0: no jitter; r = 250: the largest (a quarter).
  EXPECT_EQ(next_reconnect_delay(counter, 0s, std::nullopt, fixed(0)), 1s);
  EXPECT_EQ(counter, 1u);
  // The base doubles from 1 s, and r adds r thousandths of it: 2 s * 1.250 = 2500 ms here, and 8 s
  // * 1.100 = 8800 ms further down.
  EXPECT_EQ(next_reconnect_delay(counter, 0s, std::nullopt, fixed(250)), 2500ms);
  EXPECT_EQ(next_reconnect_delay(counter, 0s, std::nullopt, fixed(251)), 4s) << "251 mod 251 is 0";
  EXPECT_EQ(next_reconnect_delay(counter, 0s, std::nullopt, fixed(100)), 8800ms);
  EXPECT_EQ(next_reconnect_delay(counter, 59s, std::nullopt, fixed(0)), 16s) << "59 s continues the sequence";
  EXPECT_EQ(next_reconnect_delay(counter, 0s, std::nullopt, fixed(0)), 30s) << "32 s is capped";
  // The cap applies after the jitter, so even the largest r does not go beyond 30 s.
  EXPECT_EQ(next_reconnect_delay(counter, 0s, std::nullopt, fixed(250)), 30s);
  EXPECT_EQ(counter, 7u);
  EXPECT_EQ(next_reconnect_delay(counter, 60s, std::nullopt, fixed(0)), 1s) << "a minute up restarts it";
  EXPECT_EQ(counter, 1u);
  // A longer Retry-After wins and is not capped; a shorter one changes nothing.
  EXPECT_EQ(next_reconnect_delay(counter, 0s, Nanos(120s), fixed(0)), 120s);
  // The call before raised the counter to 2, so the base is 4 s and the header's 1 s loses.
  EXPECT_EQ(next_reconnect_delay(counter, 0s, Nanos(1s), fixed(0)), 4s);
  // The counter stops at its largest value.
  counter = std::numeric_limits<std::uint32_t>::max();
  // Wrapping round to 0 would bring the delay back to 1 s after a very long run of failures.
  EXPECT_EQ(next_reconnect_delay(counter, 0s, std::nullopt, fixed(0)), 30s);
  EXPECT_EQ(counter, std::numeric_limits<std::uint32_t>::max());
  // The operating system's source stays within the first wait's range.
  for (int i = 0; i < 50; ++i) {
    std::uint32_t first = 0;
    const Nanos d = next_reconnect_delay(first, 0s, std::nullopt);
    EXPECT_GE(d, 1s);
    EXPECT_LE(d, 1250ms);
  }
}

TEST(GatewayReconnect, RetryAfterTable) {
  // A fixed time makes the dates in the table exact: 23:13:20 is 3600 s ahead of it.
  const SystemTime now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20 GMT
  struct Case {
    const char* name;
    HandshakeAnswer answer;
    std::optional<Nanos> expected;
  };
  // Just status 429 yields a delay. 30 s is both the floor, so "5" is raised to it, and the answer
  // for a header that is absent, unreadable or in the past. The three date rows name the same
  // moment in the three forms HTTP allows.
  const Case cases[] = {
      {"no answer", {std::nullopt, "120"}, std::nullopt},
      {"other status", {503, "120"}, std::nullopt},
      {"seconds", {429, "120"}, Nanos(120s)},
      {"plus and blanks", {429, " +45 \t"}, Nanos(45s)},
      {"short", {429, "5"}, Nanos(30s)},
      {"missing", {429, std::nullopt}, Nanos(30s)},
      {"letters", {429, "soon"}, Nanos(30s)},
      {"empty", {429, ""}, Nanos(30s)},
      {"sign only", {429, "-"}, Nanos(30s)},
      {"negative", {429, "-60"}, Nanos(30s)},
      {"control byte", {429, "120\x01"}, Nanos(30s)},
      {"overflowing digits", {429, "99999999999999999999999"}, Nanos(30s)},
      {"date one hour ahead", {429, "Tue, 14 Nov 2023 23:13:20 GMT"}, Nanos(3600s)},
      {"rfc 850 date", {429, "Tuesday, 14-Nov-23 23:13:20 GMT"}, Nanos(3600s)},
      {"asctime date", {429, "Tue Nov 14 23:13:20 2023"}, Nanos(3600s)},
      {"date in the past", {429, "Tue, 14 Nov 2023 21:00:00 GMT"}, Nanos(30s)},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_from_response(c.answer, now), c.expected) << c.name;
  // This is the largest unsigned 64-bit number, so it still parses, but as seconds it does not fit
  // into nanoseconds. The longer row of nines in the table does not parse and falls back to 30 s.
  EXPECT_EQ(retry_after_from_response({429, "18446744073709551615"}, now), Nanos::max()) << "saturates";
}

TEST(GatewayReconnect, AnnouncedSecondsRoundUp) {
  // Rounding down would announce a shorter wait than the real one, and 0 for a wait of 1 ns.
  EXPECT_EQ(whole_seconds_up(1200ms), 2u);
  EXPECT_EQ(whole_seconds_up(30s), 30u);
  EXPECT_EQ(whole_seconds_up(0s), 0u);
  EXPECT_EQ(whole_seconds_up(1ns), 1u);
}

// Steps of a fake sleep that move a ManualClock; each step finishes at once.
struct StepLog {
  ManualClock clock;
  std::vector<Nanos> steps;
  StepSleeper sleeper() {
    // The coroutine reaches `this` through the lambda object, so the sleeper and the StepLog must
    // both live until the task is done.
    return [this](Nanos d) -> Task<void> {
      steps.push_back(d);
      clock.advance(std::chrono::duration_cast<Duration>(d));
      co_return;
    };
  }
};

TEST(GatewayReconnect, WaitsInStepsAndGivesWayToShutdown) {
  Runtime rt;
  auto signal = make_watch<bool>(false);
  StepLog log;
  const TimePoint start = log.clock.steady_now();
  // 120 s: two steps of 60 s, the whole delay passes.
  EXPECT_TRUE(rt.block_on(wait_before_reconnect(Nanos(120s), signal.tx.subscribe(), log.sleeper())));
  // A step is at most 60 s long, so a long delay is cut up and not slept in one go.
  EXPECT_EQ(log.steps, (std::vector<Nanos>{Nanos(60s), Nanos(60s)}));
  EXPECT_EQ(log.clock.steady_now() - start, Duration(120s));
  EXPECT_TRUE(rt.block_on(wait_before_reconnect(Nanos(0), signal.tx.subscribe(), log.sleeper())));

  // Shutdown during a 30 s wait ends it at once; a change that leaves it false restarts the step.
  auto real = [](Nanos d) { return real_sleep(d); };
  auto rx = signal.tx.subscribe();
  auto waiting = spawn(rt.executor(), wait_before_reconnect(Nanos(30s), rx, real));
  // Gives the spawned task time to start waiting, so that the next send arrives during the wait.
  std::this_thread::sleep_for(20ms);
  signal.tx.send(false);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  const auto before = std::chrono::steady_clock::now();
  signal.tx.send(true);
  // The timeout keeps a wait that misses the signal from holding the test for 30 s. An ok result
  // means the task ended in time; its value, false, means it gave way.
  auto r = rt.block_on(timeout(2s, waiting.join()));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The signal is already true, so the answer is false even though there is no delay to wait for.
  EXPECT_FALSE(rt.block_on(wait_before_reconnect(Nanos(0), signal.tx.subscribe(), real))) << "already shut down";
}

TEST(GatewayReconnect, AGoneSignalEndsTheWait) {
  Runtime rt;
  // Held in an optional so that reset() can destroy the sender while the receiver is still
  // waiting.
  std::optional<Watch<bool>> signal(make_watch<bool>(false));
  auto rx = signal->tx.subscribe();
  auto waiting = spawn(rt.executor(), wait_before_reconnect(Nanos(30s), rx, [](Nanos d) { return real_sleep(d); }));
  std::this_thread::sleep_for(20ms);
  signal.reset();
  auto r = rt.block_on(timeout(2s, waiting.join()));
  ASSERT_TRUE(r.ok());
  // A sender that is gone can no longer announce a shutdown, so its end is answered like one:
  // false, without sitting out the 30 s.
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace corvane::services::gateway
