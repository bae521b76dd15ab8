/*
 * Collects the ready signals of a fixed set of dependencies behind one mutex and turns the outcome
 * into a scope transition. Waiters are woken by a bare epoch number and go back to the shared
 * state for the verdict. The two free functions at the end ask the barrier first and touch the
 * scope only if it accepted the call.
 */
#include "runtime_lifecycle/readiness.h"

#include <utility>

namespace corvane::runtime_lifecycle {

RuntimeReadiness::RuntimeReadiness(std::initializer_list<std::uint8_t> required)
    : required_(required), changes_(make_watch<std::uint64_t>(0).tx) {}

std::shared_ptr<RuntimeReadiness> RuntimeReadiness::for_connection() {
  return std::make_shared<RuntimeReadiness>(std::initializer_list<std::uint8_t>{0, 1, 2, 3});
}

Status RuntimeReadiness::signal_ready(std::uint8_t dependency) {
  std::lock_guard lk(mu_);
  if (failure_) return lifecycle_error(kReadinessFailedCode, std::string(kReadinessFailedSummary));
  if (!required_.count(dependency)) {
    return lifecycle_error(kUnknownDependencyCode, std::string(kUnknownDependencySummary));
  }
  const bool added = ready_.insert(dependency).second;
  // With 0, 1 and 2 recorded, signalling 3 makes four of four and sends epoch 1; a second 3 is not
  // added and wakes nobody.
  if (added && complete_locked()) changes_.send(++epoch_);
  return {};
}

Status RuntimeReadiness::fail(std::uint8_t dependency, Error error) {
  std::lock_guard lk(mu_);
  if (failure_) return lifecycle_error(kReadinessFailedCode, std::string(kReadinessFailedSummary));
  if (!required_.count(dependency)) {
    return lifecycle_error(kUnknownDependencyCode, std::string(kUnknownDependencySummary));
  }
  // This makes a completed barrier incomplete again, since complete_locked() needs failure_ to be
  // empty.
  failure_ = std::move(error);
  changes_.send(++epoch_);
  return {};
}

bool RuntimeReadiness::is_complete() const {
  std::lock_guard lk(mu_);
  return complete_locked();
}

std::optional<Error> RuntimeReadiness::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

Task<Status> RuntimeReadiness::wait() const {
  auto changes = changes_.subscribe();  // before looking: no signal can slip in between
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Waiters get this fixed error; the stored one, with its cause, is read through failure().
      if (failure_) {
        co_return lifecycle_error(kReadinessFailedCode, std::string(kReadinessFailedSummary));
      }
      if (complete_locked()) co_return Status{};
    }
    if (!co_await changes.changed()) {
      co_return lifecycle_error(kReadinessFailedCode, std::string(kReadinessFailedSummary));
    }
  }
}

Status signal_runtime_readiness(const LifecycleHandle& lifecycle, std::uint8_t node) {
  if (auto s = lifecycle.readiness->signal_ready(node); !s) return s;
  // Asked under a fresh lock, so a failure stored since the signal keeps the scope from turning
  // Active here.
  if (!lifecycle.readiness->is_complete()) return {};
  return transition_if_loading(*lifecycle.scope, LifecycleState::Active);
}

Status signal_runtime_readiness_failure(const LifecycleHandle& lifecycle, std::uint8_t node,
                                        Error error) {
  if (auto s = lifecycle.readiness->fail(node, std::move(error)); !s) return s;
  return transition_if_loading(*lifecycle.scope, LifecycleState::Failed);
}

}  // namespace corvane::runtime_lifecycle
