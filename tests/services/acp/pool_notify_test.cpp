// The pool's wake-ups and its reload worker seam, with real tasks on a runtime: a gate signal
// given between a waiter's check and its wait is never lost, one signal wakes every waiter,
// and owed reloads of sessions without a runtime are settled once the session is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "acp/ledger/pool.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "support/pool_test_peer.h"

namespace corvane::acp {
namespace pool_notify_test {

using namespace std::chrono_literals;

// Waits as a caller of the pool does: subscribe, check under the lock, unlock, wait. `between`
// runs after the check and before the wait (a signal there must still wake the waiter).
Task<bool> wait_for_admission(std::shared_ptr<AcpPool> pool, std::string session,
                              std::function<Task<void>()> between) {
  for (int round = 0; round < 4; ++round) {
    auto rx = AcpPoolTestPeer::manager(pool).gate_subscribe();
    {
      auto lock = co_await pool->lock();
      if (AcpPoolTestPeer::manager(pool).admit_session_work(session).ok()) co_return true;
    }
    if (between) co_await std::exchange(between, nullptr)();
    auto woke = co_await timeout(std::chrono::milliseconds(2000), gate_changed(rx));
    if (!woke) co_return false;
  }
  co_return false;
}

TEST(GateNotify, ASignalBetweenCheckAndWaitIsNotLost) {
  Runtime rt;
  auto pool = AcpPool::create(rt.executor(), AcpPoolConfig{});
  {
    auto lock = rt.block_on(pool->lock());
    ASSERT_TRUE(pool->reconcile_startup_reservations({}, {}).ok());
    ASSERT_TRUE(AcpPoolTestPeer::manager(pool).admit_session_work("s").ok());
  }
  // The gate is released by another task exactly between the waiter's check and its wait.
  auto release = [&]() -> Task<void> {
    auto lock = co_await pool->lock();
    AcpPoolTestPeer::manager(pool).release_session_gate("s");
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on(wait_for_admission(pool, "s", release)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "woken by the signal, not the time-out";
}

TEST(GateNotify, OneSignalWakesEveryWaiterAndWaitersRecheck) {
  Runtime rt;
  GateNotify gate;
  std::atomic<int> woken{0};
  auto waiter = [&](WatchReceiver<std::uint64_t> rx) -> Task<void> {
    if (co_await gate_changed(rx)) ++woken;
  };
  auto a = spawn(rt.executor(), waiter(gate.subscribe()));
  auto b = spawn(rt.executor(), waiter(gate.subscribe()));
  auto c = spawn(rt.executor(), waiter(gate.subscribe()));
  std::this_thread::sleep_for(20ms);
  gate.signal();
  (void)rt.block_on(a.join());
  (void)rt.block_on(b.join());
  (void)rt.block_on(c.join());
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(gate.epoch(), 1u);
}

TEST(PoolReloadWorker, StartsOnceAndSettlesRuntimelessSessionsWhenFree) {
  Runtime rt;
  std::atomic<int> started{0};
  // An injected worker: counts its starts, then ends its round.
  auto counting = [&](std::shared_ptr<AcpPool> p) -> Task<void> {
    ++started;
    auto lock = co_await p->lock();
    AcpPoolTestPeer::manager(p).reload_worker_ended();
  };
  auto injected = AcpPool::create(rt.executor(), AcpPoolConfig{}, counting);
  {
    auto lock = rt.block_on(injected->lock());
    AcpPoolTestPeer::put_reload_state(AcpPoolTestPeer::manager(injected), "s", SessionReloadState{SessionReloadPhase::failed, 1, "x"});
    ASSERT_TRUE(AcpPoolTestPeer::manager(injected).retry_runtime_reload("s").ok());
    ASSERT_TRUE(AcpPoolTestPeer::manager(injected).retry_runtime_reload("s").ok());
  }
  rt.block_on(sleep(50ms));
  EXPECT_EQ(started, 1) << "one worker at a time";

  auto pool = AcpPool::create(rt.executor(), AcpPoolConfig{});
  {
    auto lock = rt.block_on(pool->lock());
    auto& m = AcpPoolTestPeer::manager(pool);
    ASSERT_TRUE(m.reconcile_startup_reservations({}, {}).ok());
    m.set_session_endpoint("idle", "e1");
    m.set_session_endpoint("busy", "e1");
    m.set_session_endpoint("live", "e1");
    auto h = std::make_shared<AcpRuntimeHandle>();
    ASSERT_TRUE(m.store_connection("live", h));
    ASSERT_TRUE(m.admit_session_work("busy").ok());
    // Earlier failures, so that only the coming request can make them ready again.
    AcpPoolTestPeer::put_reload_state(m, "idle", SessionReloadState{SessionReloadPhase::failed, 0, std::string("old")});
    AcpPoolTestPeer::put_reload_state(m, "busy", SessionReloadState{SessionReloadPhase::failed, 0, std::string("old")});
  }
  pool->request_endpoint_reload("e1", "endpoint_save");
  auto status = [&](const std::string& s) {
    auto lock = rt.block_on(pool->lock());
    return AcpPoolTestPeer::manager(pool).runtime_reload_status(s);
  };
  auto eventually = [&](auto pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  EXPECT_TRUE(eventually([&] { return status("idle").status == SessionReloadPhase::ready; }))
      << "no runtime, not busy: settled for its next start";
  EXPECT_EQ(status("busy").status, SessionReloadPhase::waiting_for_turn);
  EXPECT_EQ(status("live").status, SessionReloadPhase::pending) << "a runtime waits for the switching worker";
  {
    auto lock = rt.block_on(pool->lock());
    AcpPoolTestPeer::manager(pool).release_session_gate("busy");
  }
  EXPECT_TRUE(eventually([&] { return status("busy").status == SessionReloadPhase::ready; }))
      << "settled once its work ended";
  EXPECT_TRUE(eventually([&] {
    auto lock = rt.block_on(pool->lock());
    return !AcpPoolTestPeer::manager(pool).reloads().worker_running();
  }));
  EXPECT_EQ(status("busy").generation, 1u);
}

}  // namespace pool_notify_test
}  // namespace corvane::acp
