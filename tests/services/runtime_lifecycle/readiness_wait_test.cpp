/*
 * Checks how waiting for a connection ends: ready, timed out, closed, stalled, failed at startup
 * or cancelled, each with its error text and its pair of log records. A wait whose context names
 * no registered progress record runs on the plain time-out. With a record it polls that record,
 * whose time comes from a manual clock, so minutes of startup pass in milliseconds. Short real
 * sleeps between clock steps give the spawned waiter a chance to poll, so a test can see that it
 * is still waiting before it pushes the clock over the limit.
 */
#include "acp/startup/readiness_wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "core/timer.h"
#include "services/runtime_lifecycle/agent_log.h"
#include "support/test_util.h"

namespace corvane::acp {
namespace readiness_wait_test {

using namespace std::chrono_literals;
using services::DiagnosticContext;
using corvane::test::ScopedEnv;

class ReadinessWaitTest : public test::AgentLogTest {
 protected:
  template <class T>
  T await(Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // Blocks until the wait ends, so the flag must already be settled, be changed by another thread,
  // or run into the time-out.
  Status wait(DiagnosticContext ctx, ReadyReceiver rx, Duration timeout,
              std::string entry = "send") {
    return await(wait_for_connection_ready_alt(ctx, std::move(rx), timeout, std::move(entry), timeouts));
  }
  // A progress record of this file's own instance range, on the manual clock.
  RuntimeProgress::Ptr progress(std::uint64_t instance, Duration stall = 120s) {
    // The pair of instance and generation has to match the one in context(), as that is how a wait
    // finds its record. The record reads time from the fixture's clock through a pointer.
    return RuntimeProgress::register_for(800000 + instance, 1, stall, &clock);
  }
  DiagnosticContext context(std::uint64_t instance) {
    return DiagnosticContext{std::nullopt, 800000 + instance, 1};
  }
  template <class P>
  bool eventually(P pred) {
    return ::corvane::test::eventually(std::move(pred));
  }

  // Clears the time-out variable for the whole test, so a value set in the caller's environment
  // cannot change the results.
  ScopedEnv no_env{kReadyTimeoutEnv, std::nullopt};
  Runtime rt;
  Timeouts timeouts;
  // Moves only through advance(). The polling interval and the sleeps still run in real time.
  ManualClock clock;
};

TEST_F(ReadinessWaitTest, ReadyFlagClosesWithItsLastSender) {
  auto flag = make_ready_flag();
  ReadySender worker = flag.tx;  // the session worker's copy
  // The receiver is a parameter, not a capture, because a coroutine keeps its parameters in its
  // own frame. The lambda object is a temporary and its captures would be gone while the task
  // still ran.
  auto waiter = spawn(rt.executor(), [](ReadyReceiver rx) -> Task<Status> {
    co_return co_await wait_for_ready_flag(rx);
  }(flag.rx));
  flag.tx.release();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());  // one sender left: still open
  // This was the second of two senders, so only now is the flag closed and the waiter woken.
  worker.release();
  auto r = await(waiter.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Connection closed before ready");

  // True sent just before the last sender went still reads as ready.
  auto quick = make_ready_flag();
  auto rx = quick.rx;
  quick.tx.set(true);
  quick.tx.release();
  // The value is looked at before the closing, otherwise a fast startup would be reported as a
  // lost connection.
  EXPECT_TRUE(await(wait_for_ready_flag(rx)).ok());

  // A receiver taken from a released sender reads as closed, not as a crash.
  auto late = quick.tx.subscribe();
  Status closed = await(wait_for_ready_flag(late));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "Connection closed before ready");
}

TEST_F(ReadinessWaitTest, AlreadyReadyWritesStartedAndReady) {
  auto flag = make_ready_flag(true);
  flag.tx.release();  // a mock's flag: true, sender gone
  // The fields are batch, instance and generation in that order, as the record below shows: 4, 5
  // and 6.
  const DiagnosticContext ctx{4, 5, 6};
  ASSERT_TRUE(wait(ctx, flag.rx, 2s).ok());
  auto records = ready_waits();
  ASSERT_EQ(records.size(), 2u);
  // A reference into `records`, as is the next one; both end when `records` is assigned again
  // below.
  const auto& started = records[0]["fields"];
  const auto& ready = records[1]["fields"];
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(started["wait_id"], ready["wait_id"]);
  EXPECT_EQ(started["entry"], "send");
  EXPECT_EQ(started["budget_ms"], 2000);
  // Well under the budget of 2000 ms, so the wait returned on the flag and did not sit out its
  // time.
  EXPECT_LT(ready["elapsed_ms"].get<std::uint64_t>(), 500u);
  EXPECT_EQ(records[0]["event"], "connection_diagnostic");
  EXPECT_EQ(records[0]["kind"], "ready_wait");
  EXPECT_EQ(records[0]["context"].dump(), R"({"batch":4,"generation":6,"instance":5})");
  for (const char* key : {"budget_ms", "elapsed_ms", "entry", "status", "wait_id"}) {
    EXPECT_TRUE(ready.contains(key)) << key;
  }
  // Together with the loop above this pins the exact set: the five known keys and no others.
  EXPECT_EQ(ready.size(), 5u);
  // Copied out as a number before `records` is replaced, since `started` refers to the old
  // contents.
  const auto first_id = started["wait_id"].get<std::uint64_t>();

  // The next wait in the process takes the next number.
  ASSERT_TRUE(wait(ctx, flag.rx, 2s).ok());
  records = ready_waits();
  ASSERT_EQ(records.size(), 4u);
  // The numbers are consecutive only if no other wait starts in this process between the two.
  EXPECT_EQ(records[2]["fields"]["wait_id"].get<std::uint64_t>(), first_id + 1);
}

TEST_F(ReadinessWaitTest, PlainPathOutcomes) {
  // Time-out: a flag that never changes.
  auto idle = make_ready_flag();
  // The empty context names no instance, so there is no progress record to follow and the time-out
  // is real time.
  Status timed_out = wait({}, idle.rx, 60ms, "unspecified");
  ASSERT_FALSE(timed_out.ok());
  // The text gives whole seconds rounded down, so 60 ms reads as 0s.
  EXPECT_EQ(timed_out.error().text(), "Connection ready timeout (0s)");
  EXPECT_EQ(ready_wait_statuses(), (std::vector<std::string>{"started", "timeout"}));

  // Ready while waiting.
  auto later = make_ready_flag();
  auto setter = std::thread([tx = later.tx] {
    std::this_thread::sleep_for(20ms);
    tx.set(true);
  });
  EXPECT_TRUE(wait({}, later.rx, 5s).ok());
  // Joined before any ASSERT can return from the test, as destroying a thread that is still
  // joinable ends the process.
  setter.join();

  // The worker ended before readiness.
  auto ended = make_ready_flag();
  // Moved, not copied: a sender left behind in `ended` would keep the flag open, and the wait
  // would time out instead of closing.
  auto closer = std::thread([tx = std::move(ended.tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.release();
  });
  Status closed = wait({}, ended.rx, 5s);
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "Connection closed before ready");
  // The log builds up over the test, so all three waits show here in order.
  EXPECT_EQ(ready_wait_statuses(),
            (std::vector<std::string>{"started", "timeout", "started", "ready", "started",
                                      "closed_before_ready"}));
}

TEST_F(ReadinessWaitTest, ReadyTimeoutFromTheEnvironment) {
  // Set to a value no table entry spells out, so 250 ms in a result means that the variable was
  // rejected.
  timeouts.set(kReadyTimeoutName, 250ms);
  // Accepted are whole seconds with an optional plus sign, above 0 and up to 999999999. Spaces,
  // signs alone, units, fractions, a minus and larger numbers fall back to the configured
  // time-out.
  struct Case {
    std::optional<std::string> env;
    Duration expected;
  } cases[] = {
      {std::nullopt, 250ms}, {"2", 2s},  {"+7", 7s},    {"0", 250ms},  {"", 250ms},
      {" 7", 250ms},         {"-1", 250ms}, {"abc", 250ms}, {"99999999999999999999", 250ms},
      {"1.5", 250ms},        {"+", 250ms},  {"7 ", 250ms},  {"2s", 250ms},
      {"999999999", std::chrono::seconds(999999999)},       {"1000000000", 250ms},
      {"18446744073709551615", 250ms},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kReadyTimeoutEnv, c.env);
    EXPECT_EQ(ready_timeout(timeouts), c.expected) << c.env.value_or("<unset>");
  }
  // Fresh settings and no variable, so this is the built-in default.
  Timeouts production;
  EXPECT_EQ(ready_timeout(production), 60s);
  EXPECT_EQ(ready_timeout_text(2s), "Connection ready timeout (2s)");
  EXPECT_EQ(ready_timeout_text(60s + 999ms), "Connection ready timeout (60s)");

  // The variable wins over the configured 250 ms, which the logged budget of 2000 ms confirms.
  ScopedEnv two(kReadyTimeoutEnv, "2");
  auto ready = make_ready_flag(true);
  // The short form takes neither context nor entry, so the record shows nulls and "unspecified".
  ASSERT_TRUE(await(wait_for_connection_ready(ready.rx, timeouts)).ok());
  auto records = ready_waits();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["fields"]["budget_ms"], 2000);
  EXPECT_EQ(records.front()["fields"]["entry"], "unspecified");
  EXPECT_EQ(records.front()["context"].dump(), R"({"batch":null,"generation":null,"instance":null})");
}

TEST_F(ReadinessWaitTest, ResourceTimeNeverUsesUpTheReadyTimeout) {
  timeouts.set(kReadyPollName, 2ms);
  auto p = progress(1);
  auto flag = make_ready_flag();
  auto waiter = spawn(rt.executor(), wait_for_connection_ready_alt(context(1), flag.rx, 60s, "send",
                                                                   timeouts));
  // 10 s connecting, 10 minutes of resource work with steady progress, 20 s restoring.
  clock.advance(10s);
  p->transition(Phase::Resources);
  // Adds 600 s in steps of 10 s. Each step stays far below the 120 s stall window because progress
  // is marked right after it.
  for (int i = 0; i < 60; ++i) {
    clock.advance(10s);
    p->counters()->mark_progress();
    std::this_thread::sleep_for(1ms);
  }
  p->transition(Phase::Restoring);
  clock.advance(20s);
  std::this_thread::sleep_for(20ms);
  // The clock has moved 630 s, but only the 10 s of connecting and the 20 s of restoring count,
  // which is 30 of the 60 allowed.
  EXPECT_FALSE(waiter.is_finished());
  flag.tx.set(true);
  auto r = await(timeout(5s, waiter.join()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ready_wait_statuses(), (std::vector<std::string>{"started", "ready"}));
}

TEST_F(ReadinessWaitTest, ProgressPathTimeoutCountsOnlyConnectingAndRestoring) {
  timeouts.set(kReadyPollName, 2ms);
  auto p = progress(2);
  auto flag = make_ready_flag();
  auto waiter = spawn(rt.executor(), wait_for_connection_ready_alt(context(2), flag.rx, 60s, "send",
                                                                   timeouts));
  clock.advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  // Brings connecting to exactly 60 s; reaching the limit is enough to time out.
  clock.advance(1s);
  auto r = await(timeout(5s, waiter.join()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Connection ready timeout (60s)");
  EXPECT_EQ(ready_wait_statuses(), (std::vector<std::string>{"started", "timeout"}));
}

TEST_F(ReadinessWaitTest, StalledResourceWorkEndsTheWait) {
  timeouts.set(kReadyPollName, 2ms);
  auto p = progress(3);
  p->transition(Phase::Resources);
  auto flag = make_ready_flag();
  // A ready time-out far shorter than the stall window does not end a resource phase.
  auto waiter = spawn(rt.executor(), wait_for_connection_ready_alt(context(3), flag.rx, 1s, "send",
                                                                   timeouts));
  clock.advance(100s);
  // Starts the stall window again at 100 s. Without it the next step would put the silence at 219
  // s, past the 120 s allowed.
  p->counters()->mark_progress();  // the last advance
  clock.advance(119s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  // Now 120 s have gone by since the last mark, so the wait ends at the full window, not after it.
  clock.advance(1s);
  auto r = await(timeout(5s, waiter.join()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "RESOURCE_PREPARATION_STALLED: no filesystem progress observed");
  EXPECT_EQ(ready_wait_statuses(), (std::vector<std::string>{"started", "resource_stalled"}));
}

TEST_F(ReadinessWaitTest, ARecordedFailureEndsTheWaitWithinAPoll) {
  auto p = progress(4);  // default poll: 100 ms
  auto flag = make_ready_flag();
  auto waiter = spawn(rt.executor(), wait_for_connection_ready_alt(context(4), flag.rx, 60s, "send",
                                                                   timeouts));
  std::this_thread::sleep_for(20ms);
  // Taken before the failure is stored, so the measured time covers the whole delay until the
  // waiter has returned. It is real time, as the manual clock does not move in this test.
  const auto failed_at = SteadyClock::now();
  p->fail("CONTEXT_WINDOW_TOO_LARGE: compact first");
  auto r = await(timeout(5s, waiter.join()));
  const auto took = SteadyClock::now() - failed_at;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "CONTEXT_WINDOW_TOO_LARGE: compact first");  // raw, not mapped
  // Leaves room for the 100 ms poll and a slow machine, but is far from the 60 s time-out.
  EXPECT_LT(took, 400ms);
  EXPECT_EQ(ready_wait_statuses(), (std::vector<std::string>{"started", "startup_failed"}));
}

TEST_F(ReadinessWaitTest, ClosedOnTheProgressPathCarriesTheFailureText) {
  timeouts.set(kReadyPollName, 10s);  // only the close can wake the waiter
  auto p = progress(5);
  auto flag = make_ready_flag();
  auto waiter = spawn(rt.executor(), wait_for_connection_ready_alt(context(5), flag.rx, 60s, "send",
                                                                   timeouts));
  // Parked before the failure is stored (a waiter that starts late reads the failure first).
  ASSERT_TRUE(eventually([&] { return ready_wait_statuses().size() == 1; }));
  std::this_thread::sleep_for(20ms);
  // The connection task stores the code before it drops its sender.
  p->fail("ACP_STARTUP_FAILED: agent exited before ready; inspect diagnostics");
  // The order matters: the close wakes the waiter, which then looks for a failure text. Released
  // first, it could find none and report a plain close.
  flag.tx.release();
  auto r = await(timeout(5s, waiter.join()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ACP_STARTUP_FAILED: agent exited before ready; inspect diagnostics");
  // The status tells how the wait ended, by a close, even though the error text comes from the
  // recorded failure.
  EXPECT_EQ(ready_wait_statuses(), (std::vector<std::string>{"started", "closed_before_ready"}));

  // Without a failure text the close reads as the plain one.
  auto q = progress(6);
  auto other = make_ready_flag();
  auto second = spawn(rt.executor(), wait_for_connection_ready_alt(context(6), other.rx, 60s, "send",
                                                                   timeouts));
  std::this_thread::sleep_for(20ms);
  other.tx.release();
  auto s = await(timeout(5s, second.join()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Connection closed before ready");
}

TEST_F(ReadinessWaitTest, ADroppedWaitWritesCancelled) {
  auto flag = make_ready_flag();
  auto waiter = spawn(rt.executor(), wait_for_connection_ready_alt({}, flag.rx, 60s, "send", timeouts));
  // The started record shows that the wait is under way; aborting before that would leave no begun
  // wait to cancel.
  ASSERT_TRUE(eventually([&] { return ready_wait_statuses().size() == 1; }));
  waiter.abort();
  (void)await(waiter.join());
  EXPECT_EQ(ready_wait_statuses(), (std::vector<std::string>{"started", "cancelled"}));
  // Also prepares the next step, which waits on this same flag.
  flag.tx.set(true);  // nothing further is written
  EXPECT_EQ(ready_wait_statuses().size(), 2u);

  // A caller giving up through a deadline cancels the same way.
  auto again = await(timeout(30ms, wait_for_connection_ready_alt({}, flag.rx, 60s, "send", timeouts)));
  EXPECT_TRUE(again.ok());  // the flag is true now: ready at once
  auto idle = make_ready_flag();
  auto gave_up = await(timeout(30ms, wait_for_connection_ready_alt({}, idle.rx, 60s, "send", timeouts)));
  EXPECT_FALSE(gave_up.ok());
  // Giving up at the deadline destroys the wait, and that writes the record, as with abort above.
  EXPECT_EQ(ready_wait_statuses().back(), "cancelled");
}

TEST_F(ReadinessWaitTest, SourceReadinessBeforeAModelSwitch) {
  auto mock = make_ready_flag(true);
  mock.tx.release();
  EXPECT_TRUE(await(confirm_source_session_ready(mock.rx, timeouts)).ok());

  auto live = make_ready_flag();
  live.tx.set(true);  // ready long ago: the flag has not changed since
  // Subscribed after the change, so the check has to read the current value; waiting for the next
  // change would time out.
  auto rx = live.tx.subscribe();
  EXPECT_TRUE(await(confirm_source_session_ready(rx, timeouts)).ok());

  auto ended = make_ready_flag();
  ended.tx.release();
  Status closed = await(confirm_source_session_ready(ended.rx, timeouts));
  ASSERT_FALSE(closed.ok());
  // The code and the advice come first and the plain wait error is added at the end, so the cause
  // stays visible.
  EXPECT_EQ(closed.error().text(),
            "CONTEXT_WINDOW_UNCONFIRMED: 原会话准备未完成，保留原模型，请核对准备状态；Connection closed before ready");

  // This call takes no time-out of its own and uses the configured one; 40 ms again reads as 0s.
  timeouts.set(kReadyTimeoutName, 40ms);
  auto never = make_ready_flag();
  Status timed = await(confirm_source_session_ready(never.rx, timeouts));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().text(),
            "CONTEXT_WINDOW_UNCONFIRMED: 原会话准备未完成，保留原模型，请核对准备状态；Connection ready timeout (0s)");
  auto statuses = ready_wait_statuses();
  // Each of the four confirmations went through the logged wait, so there are four pairs.
  EXPECT_EQ(statuses, (std::vector<std::string>{"started", "ready", "started", "ready", "started",
                                                "closed_before_ready", "started", "timeout"}));
}

}  // namespace readiness_wait_test
}  // namespace corvane::acp
