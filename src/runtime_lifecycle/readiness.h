// The readiness barrier of one agent instance, and the two signals that move its instance
// scope out of Loading.
//
// A barrier knows a fixed set of dependency numbers (an agent connection's barrier expects 0,
// 1, 2 and 3). It is complete once each of them has been signalled, in any order, with no
// failure stored; a failure is final and is stored even after completion. Signalling a number
// twice counts it once.
//
// wait() registers before it looks, so a signal that lands between a waiter's check and its
// wait is never lost; every waiter re-checks after each wake-up.
//
// The wrappers signal_runtime_readiness / signal_runtime_readiness_failure also move the
// instance scope: Loading -> Active when a signal completes the barrier, Loading -> Failed
// after a failure. A scope that is no longer Loading (say, already disposing) is left alone.
//
// Thread safety: every member may be called from any thread or task; the barrier's mutex is
// held only for a few field updates.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "runtime_lifecycle/scope.h"

namespace corvane::runtime_lifecycle {

class RuntimeReadiness {
 public:
  explicit RuntimeReadiness(std::initializer_list<std::uint8_t> required);
  // The barrier of an agent connection: dependencies 0, 1, 2 and 3.
  static std::shared_ptr<RuntimeReadiness> for_connection();

  // RUNTIME_READINESS_FAILED after a failure, RUNTIME_UNKNOWN_DEPENDENCY for a number the
  // barrier does not expect; else records it and wakes the waiters when it completes.
  Status signal_ready(std::uint8_t dependency);
  // RUNTIME_READINESS_FAILED when a failure is already stored (the new one is dropped),
  // RUNTIME_UNKNOWN_DEPENDENCY for an unknown number; else stores `error` and wakes the waiters.
  Status fail(std::uint8_t dependency, Error error);

  bool is_complete() const;
  std::optional<Error> failure() const;

  // Waits until the barrier completes (success) or fails (RUNTIME_READINESS_FAILED).
  // Cancel-safe. The barrier is shared: keep a reference while waiting.
  Task<Status> wait() const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> failure_;
  std::set<std::uint8_t> required_;
  std::set<std::uint8_t> ready_;
  // Bumped after every change that can end a wait; a waiter subscribes before it looks.
  WatchSender<std::uint64_t> changes_;
  std::uint64_t epoch_ = 0;

  bool complete_locked() const { return !failure_ && ready_.size() == required_.size(); }
};

// What an agent connection carries of its lifecycle: its instance scope and its barrier.
struct LifecycleHandle {
  RuntimeScope::Ptr scope;
  std::shared_ptr<RuntimeReadiness> readiness;
};

// Signals `node`; when that completes the barrier and the scope is Loading, moves it to Active.
// An error's summary (Error::message) is the text to report.
Status signal_runtime_readiness(const LifecycleHandle& lifecycle, std::uint8_t node);
// Fails `node` with `error`; when the scope is Loading, moves it to Failed.
Status signal_runtime_readiness_failure(const LifecycleHandle& lifecycle, std::uint8_t node,
                                        Error error);

}  // namespace corvane::runtime_lifecycle
