// The real agent connection pool, with runtimes a test gives its sessions: one that streams a
// turn, one of a given instance number, one that executes a reserved run under an owner scope
// and whose task abort the test observes. The pool members the tests call are forwarded; the
// ExecutionPool the commands see is `real`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "acp/ledger/pool.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/run_store/owner_probe.h"
#include "support/pool_test_peer.h"

namespace corvane::test {

// An owner scope that closes when the test says so: never, cleanly, or with a failure.
class FakeOwnerScope : public services::run_store::OwnerScope {
 public:
  enum class Close { never, clean, failed };
  std::atomic<Close> close{Close::never};
  services::run_store::DisposalSlot slot;
  std::atomic<int> detached{0};

  Task<bool> wait_closed() override {
    // An open scope never resolves; the caller's time limit cancels the wait.
    if (close == Close::never) co_await sleep(std::chrono::hours(1));
    co_return close == Close::clean;
  }
  services::run_store::DisposalSlot* disposal() override { return &slot; }
  void detach() override { ++detached; }
};

class ConnectedPool {
 public:
  explicit ConnectedPool(Runtime& rt) : real(acp::AcpPool::create(rt.executor())), rt_(rt) {}

  std::shared_ptr<acp::AcpPool> real;

  // Forwarded; the caller holds the lock as with the pool itself.
  Task<services::run_store::ExecutionPool::Lock> lock() { return real->lock(); }
  Status reconcile_startup_reservations(const std::vector<services::run_store::RunCheckpoint>& runs,
                                        const std::vector<services::run_store::OpenMaintenance>& m) {
    return real->reconcile_startup_reservations(runs, m);
  }
  Status reserve_startup_run(const std::string& s, const std::string& key) { return real->reserve_startup_run(s, key); }
  bool finish_run(const std::string& s, const std::string& run) { return real->finish_run(s, run); }
  void hold_session_gate(const std::string& s) { real->hold_session_gate(s); }
  void release_session_gate(const std::string& s) { real->release_session_gate(s); }
  bool admissions_blocked() const { return real->admissions_blocked(); }
  std::optional<std::string> reservation_key(const std::string& s) const {
    return AcpPoolTestPeer::reservation_key(*real, s);
  }
  std::optional<std::string> recovery_claim(const std::string& s) const {
    return AcpPoolTestPeer::recovery_claim(*real, s);
  }
  bool gate_held(const std::string& s) const { return AcpPoolTestPeer::gate_held(*real, s); }
  AcpPoolTestPeer::Wakes wakes() const { return AcpPoolTestPeer::wakes(*real); }
  void register_input_admission(services::run_store::RunAdmission a) { real->register_input_admission(std::move(a)); }
  std::optional<services::run_store::RunAdmission> input_reservation(const std::string& s,
                                                                     const std::string& input) const {
    return real->input_reservation(s, input);
  }
  // Takes the lock itself.
  void register_queue_write(const std::string& s) {
    auto lock = rt_.block_on(real->lock());
    AcpPoolTestPeer::register_queue_write(*real, s);
  }

  // The session's runtime (instance 7 when it has none) runs a turn. Takes the lock.
  void stream(const std::string& session) {
    auto lock = rt_.block_on(real->lock());
    runtime(session)->turn_active->store(true);
  }
  // The session's runtime is `instance` (an older one is replaced). Takes the lock.
  void connect(const std::string& session, std::uint64_t instance) {
    auto lock = rt_.block_on(real->lock());
    auto& m = AcpPoolTestPeer::manager(real);
    if (auto id = m.connection_instance(session); id && *id != instance) m.remove_matching_instance(session, *id);
    runtime(session, instance);
  }
  // The session's runtime executes `run_id` (already reserved) under `scope`; aborting its task
  // calls `on_abort`. Takes the lock.
  void own(const std::string& session, const std::string& run_id,
           std::shared_ptr<services::run_store::OwnerScope> scope, std::function<void()> on_abort) {
    auto lock = rt_.block_on(real->lock());
    auto h = runtime(session);
    h->instance_scope = std::move(scope);
    h->abort_task = std::move(on_abort);
    Status bound = AcpPoolTestPeer::manager(real).require_run_instance(session, run_id);
    if (!bound) ADD_FAILURE() << bound.error().text();
  }

 private:
  acp::AcpRuntimeHandlePtr runtime(const std::string& session, std::uint64_t instance = 7) {
    auto& m = AcpPoolTestPeer::manager(real);
    if (!m.session_entry(session)) {
      auto h = std::make_shared<acp::AcpRuntimeHandle>();
      h->instance_id = instance;
      m.store_connection(session, h);
    }
    return m.connection(session);
  }

  Runtime& rt_;
};

}  // namespace corvane::test
