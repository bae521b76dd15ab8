/*
 * Keeps a tree of scopes that own named cleanups and tears it down from the leaves up. The first
 * dispose(), on a scope or on its parent, starts the scope's one disposal task, and later callers
 * share the result. That task closes the scope, waits for its children, runs its own effects and
 * hands up a report that sums the subtree. No scope mutex is held across a wait.
 */
#include "runtime_lifecycle/scope.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>

#include <fmt/format.h>

namespace corvane::runtime_lifecycle {

namespace {

// Siblings take their ids under the parent's lock, so ascending id is also their order of
// creation.
std::atomic<std::uint64_t> g_next_scope_id{1};

Error invalid_transition(LifecycleState from, LifecycleState to) {
  return lifecycle_error(kInvalidTransitionCode,
                         fmt::format("runtime lifecycle transition {} -> {} is not allowed",
                                     state_name(from), state_name(to)));
}

// Pending leads only to Loading, Loading to any state but itself, and the rest nowhere. Disposal
// does not ask here: run_effects writes state_ directly, so an Active or Failed scope can still be
// unloaded.
bool transition_allowed(LifecycleState from, LifecycleState to) {
  switch (from) {
    case LifecycleState::Pending:
      return to == LifecycleState::Loading;
    case LifecycleState::Loading:
      return to != LifecycleState::Loading;
    default:
      return false;
  }
}

// Replaces a report that never came: one scope, no effects and one error, so a parent can add it
// up like any other.
ScopeDisposeReportPtr cleanup_task_failed_report() {
  auto report = std::make_shared<ScopeDisposeReport>();
  report->errors.push_back(ScopeFailure{
      std::string(kCleanupResource),
      lifecycle_error(kCleanupTaskFailedCode, std::string(kCleanupTaskFailedSummary))});
  report->disposed_scopes = 1;
  report->disposed_effects = 0;
  return report;
}

}  // namespace

std::string_view state_name(LifecycleState state) {
  switch (state) {
    case LifecycleState::Pending:
      return "Pending";
    case LifecycleState::Loading:
      return "Loading";
    case LifecycleState::Active:
      return "Active";
    case LifecycleState::Failed:
      return "Failed";
    case LifecycleState::Unloading:
      return "Unloading";
    case LifecycleState::Disposed:
      return "Disposed";
  }
  return "Unknown";
}

std::string lifecycle_error_debug(const Error& error) {
  return fmt::format("RuntimeLifecycleError {{ code: \"{}\", summary: \"{}\" }}", error.code,
                     error.message);
}

RuntimeScope::RuntimeScope(Token, std::string name, std::weak_ptr<RuntimeScope> parent)
    : name_(std::move(name)),
      id_(g_next_scope_id.fetch_add(1, std::memory_order_relaxed)),
      parent_(std::move(parent)) {}

RuntimeScope::Ptr RuntimeScope::new_root(std::string name) {
  return std::make_shared<RuntimeScope>(Token{}, std::move(name), std::weak_ptr<RuntimeScope>());
}

Result<RuntimeScope::Ptr> RuntimeScope::child(const Ptr& parent, std::string name) {
  std::lock_guard lk(parent->mu_);
  if (!parent->open_locked()) {
    return lifecycle_error(kScopeClosedCode, std::string(kScopeClosedSummary));
  }
  // Built under the parent's lock, before anyone else can see it, so only one scope lock is
  // ever held at a time.
  auto scope = std::make_shared<RuntimeScope>(Token{}, std::move(name), parent);
  // The parent owns the child while the child points back weakly, so the two form no reference
  // cycle.
  parent->children_[scope->id_] = scope;
  return scope;
}

Status RuntimeScope::add_effect(std::string name, ScopeEffectPtr effect) {
  {
    std::lock_guard lk(mu_);
    if (open_locked()) {
      effects_.emplace_back(std::move(name), std::move(effect));
      return {};
    }
  }
  // Destroyed here, outside the lock: an effect's destructor may do anything.
  effect.reset();
  return lifecycle_error(kScopeClosedCode, std::string(kScopeClosedSummary));
}

bool RuntimeScope::open_locked() const {
  return accepting_ && state_ != LifecycleState::Unloading && state_ != LifecycleState::Disposed;
}

bool RuntimeScope::is_open() const {
  std::lock_guard lk(mu_);
  return state_ != LifecycleState::Unloading && state_ != LifecycleState::Disposed;
}

LifecycleState RuntimeScope::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::size_t RuntimeScope::child_count() const {
  std::lock_guard lk(mu_);
  return children_.size();
}

Status lifecycle_transition(RuntimeScope& scope, LifecycleState target) {
  std::lock_guard lk(scope.mu_);
  if (!transition_allowed(scope.state_, target)) return invalid_transition(scope.state_, target);
  scope.state_ = target;
  return {};
}

Status transition_if_loading(RuntimeScope& scope, LifecycleState target) {
  std::lock_guard lk(scope.mu_);
  if (scope.state_ != LifecycleState::Loading) return {};
  if (!transition_allowed(scope.state_, target)) return invalid_transition(scope.state_, target);
  scope.state_ = target;
  return {};
}

void RuntimeScope::detach_from_parent() {
  auto parent = parent_.lock();
  if (!parent) return;
  Ptr removed;  // released after the parent's lock
  {
    std::lock_guard lk(parent->mu_);
    // A parent already being disposed has swapped its map away, so nothing is found and its task's
    // local copy holds the child instead.
    auto it = parent->children_.find(id_);
    if (it != parent->children_.end() && it->second.get() == this) {
      removed = std::move(it->second);
      parent->children_.erase(it);
    }
  }
}

SharedFuture<ScopeDisposeReportPtr> RuntimeScope::start_disposal(const Executor& ex) {
  std::lock_guard lk(disposal_mu_);
  if (!disposal_) {
    // The first caller's executor runs the disposal. A direct dispose() racing with the parent's
    // finds disposal_ set and gets the same future, so no effect runs twice.
    auto task = spawn(ex, run_effects(shared_from_this()));
    disposal_ = share(ex, await_disposal(std::move(task)));
  }
  return *disposal_;
}

Task<ScopeDisposeReportPtr> RuntimeScope::await_disposal(JoinHandle<ScopeDisposeReportPtr> task) {
  auto result = co_await task.join();
  if (!result.ok() || !*result) co_return cleanup_task_failed_report();
  co_return std::move(*result);
}

Task<ScopeDisposeReportPtr> RuntimeScope::dispose() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto future = start_disposal(ex);
  auto report = co_await future.wait();
  // The wrapper never fails; a broken promise would be a runtime shutting down under us.
  if (!report.ok()) co_return cleanup_task_failed_report();
  co_return std::move(*report);
}

// `self` lives in the coroutine frame and keeps the scope alive after parent and callers let go.
// An effect must not await dispose() of its own scope or of an ancestor: that result waits for
// this very task.
Task<ScopeDisposeReportPtr> RuntimeScope::run_effects(Ptr self) {
  std::map<std::uint64_t, Ptr> children;
  std::vector<std::pair<std::string, ScopeEffectPtr>> effects;
  {
    // Closing and emptying under one lock leaves no gap: a concurrent add_effect() or child()
    // either lands first and is collected here, or is refused.
    std::lock_guard lk(self->mu_);
    self->state_ = LifecycleState::Unloading;
    self->accepting_ = false;
    children.swap(self->children_);
    effects.swap(self->effects_);
  }

  auto ex = co_await boost::asio::this_coro::executor;
  // Started together, awaited in ascending id order: siblings are torn down in parallel.
  std::vector<SharedFuture<ScopeDisposeReportPtr>> pending;
  pending.reserve(children.size());
  for (auto& [id, child] : children) pending.push_back(child->start_disposal(ex));

  auto report = std::make_shared<ScopeDisposeReport>();
  report->disposed_scopes = 1;
  for (auto& future : pending) {
    auto child_report = co_await future.wait();
    ScopeDisposeReportPtr r = child_report.ok() && *child_report ? std::move(*child_report)
                                                                 : cleanup_task_failed_report();
    // A root with one effect and two children holding one and two effects reports 1 + 1 + 1 = 3
    // scopes and, once its own effect is counted below, 1 + 2 + 1 = 4 effects.
    report->disposed_scopes += r->disposed_scopes;
    report->disposed_effects += r->disposed_effects;
    report->errors.insert(report->errors.end(), r->errors.begin(), r->errors.end());
  }
  children.clear();

  // Newest first, so an effect may rely on those registered before it. The count rises before the
  // call, so a failed cleanup is counted too.
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    ++report->disposed_effects;
    Status outcome;
    try {
      outcome = co_await it->second->cleanup();
    } catch (const std::exception&) {
      // One effect that throws must not keep the others (an agent's process group, say)
      // from being cleaned up.
      outcome = lifecycle_error(kCleanupTaskFailedCode, std::string(kCleanupTaskFailedSummary));
    }
    if (!outcome.ok()) report->errors.push_back(ScopeFailure{it->first, std::move(outcome).error()});
    // Frees the effect and its captures before the next older one is cleaned up.
    it->second.reset();
  }

  {
    std::lock_guard lk(self->mu_);
    self->state_ = LifecycleState::Disposed;
  }
  // Takes the parent's lock, so the scope's own must be released by now.
  self->detach_from_parent();
  co_return report;
}

}  // namespace corvane::runtime_lifecycle
