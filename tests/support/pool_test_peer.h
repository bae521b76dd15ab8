// What the tests set up in the pool's record and look at in it, beside the named operations the
// application uses: the record itself (only while holding the pool's lock), a reload entry or a
// switch placed as the reload work leaves them, and the pool's marks and wake-up counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "acp/ledger/pool.h"

namespace corvane {

struct AcpPoolTestPeer {
  static acp::AcpConnectionManager& manager(acp::AcpPool& pool) { return pool.manager(); }
  static const acp::AcpConnectionManager& manager(const acp::AcpPool& pool) { return pool.manager(); }
  static acp::AcpConnectionManager& manager(const std::shared_ptr<acp::AcpPool>& pool) { return pool->manager(); }

  // ---- the record, with the lock held ----
  static void put_reload_state(acp::AcpConnectionManager& m, const std::string& session,
                               acp::SessionReloadState state) {
    m.reloads_.set_state(session, std::move(state));
  }
  static void put_switch(acp::AcpConnectionManager& m, const std::string& session, std::uint64_t switch_number) {
    m.reloads_.begin_switch(session, switch_number);
  }
  static void forget_switch(acp::AcpConnectionManager& m, const std::string& session) {
    m.reloads_.forget_switch(session);
  }

  // ---- the pool, with the lock held ----
  static std::uint64_t register_queue_write(acp::AcpPool& pool, const std::string& session) {
    return pool.manager_.register_queue_write(session);
  }
  static std::optional<std::string> reservation_key(const acp::AcpPool& pool, const std::string& session) {
    return pool.manager_.reservation_key(session);
  }
  static bool gate_held(const acp::AcpPool& pool, const std::string& session) {
    return pool.manager_.admitted(session);
  }
  static std::optional<std::string> recovery_claim(const acp::AcpPool& pool, const std::string& session) {
    return pool.manager_.recovery_claim(session);
  }

  // ---- without the lock ----
  // Tasks queued for lock() now. The lock is granted in request order, so a test can order two
  // tasks by it instead of by time.
  static std::size_t lock_waiters(const acp::AcpPool& pool) { return pool.mutex_.waiter_count(); }
  // Signals so far: gate signals, wake_session_waiters calls, queue wake-ups.
  struct Wakes {
    std::uint64_t one = 0;
    std::uint64_t all = 0;
    std::uint64_t dispatcher = 0;
  };
  static Wakes wakes(const acp::AcpPool& pool) {
    Wakes w;
    w.one = pool.manager_.notifications()->gate.epoch();
    w.all = pool.wake_all_calls_.load(std::memory_order_relaxed);
    w.dispatcher = pool.manager_.notifications()->queue_signals.load(std::memory_order_relaxed);
    return w;
  }
};

}  // namespace corvane
