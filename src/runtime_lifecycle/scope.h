// The lifecycle tree of agent runtimes: named scopes that own child scopes and cleanup effects.
//
// A scope is shared by reference counting; a parent holds its children strongly, a child refers
// to its parent weakly. Every scope gets an id from one process-wide counter (1, 2, 3, ...;
// never reused). A scope's state moves Pending -> Loading -> Active | Failed through
// lifecycle_transition, and Unloading -> Disposed through its disposal, which may begin from
// any state.
//
// Disposal (RuntimeScope::dispose) runs once per scope, as a task of its own: it closes the
// scope to new children and effects, disposes every child concurrently, then runs the scope's
// own effects one at a time, last registered first, marks the scope Disposed and detaches it
// from its parent. Every caller, concurrent or later, receives the same shared report; a caller
// that stops waiting does not stop the disposal. If the disposal task itself ends abnormally,
// the report holds one failure ("runtime-cleanup", RUNTIME_CLEANUP_TASK_FAILED).
//
// Failures are core Errors with the codes of runtime_lifecycle/effect.h; nothing here ends the
// process. A refused child or effect leaves the scope unchanged (a refused effect is destroyed
// without running).
//
// Thread safety: every member may be called from any thread or task. Each scope has one short
// mutex, never held across a wait or while another scope's mutex is taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "runtime_lifecycle/effect.h"

namespace corvane::runtime_lifecycle {

enum class LifecycleState : std::uint8_t {
  Pending = 0,
  Loading = 1,
  Active = 2,
  Failed = 3,
  Unloading = 4,
  Disposed = 5,
};

// "Pending", "Loading", ...: the texts messages print for a state.
std::string_view state_name(LifecycleState state);

struct ScopeFailure {
  std::string resource;  // the effect's name, or "runtime-cleanup"
  Error error;
  bool operator==(const ScopeFailure&) const = default;
};

struct ScopeDisposeReport {
  // Children's failures first (children in ascending id), then this scope's own failed
  // effects in the order they ran (reverse registration order).
  std::vector<ScopeFailure> errors;
  std::uint64_t disposed_scopes = 0;   // this scope and every descendant disposed with it
  std::uint64_t disposed_effects = 0;  // effects whose cleanup was started
};

using ScopeDisposeReportPtr = std::shared_ptr<const ScopeDisposeReport>;

class RuntimeScope : public std::enable_shared_from_this<RuntimeScope> {
 public:
  using Ptr = std::shared_ptr<RuntimeScope>;

  // A Pending scope without parent.
  static Ptr new_root(std::string name);
  // A Pending child of an open parent; RUNTIME_SCOPE_CLOSED otherwise.
  static Result<Ptr> child(const Ptr& parent, std::string name);

  // Registers a cleanup on an open scope; RUNTIME_SCOPE_CLOSED otherwise (the effect is then
  // destroyed without running).
  Status add_effect(std::string name, ScopeEffectPtr effect);

  // False once disposal has begun (state Unloading or Disposed).
  bool is_open() const;
  LifecycleState state() const;
  const std::string& name() const { return name_; }
  std::uint64_t id() const { return id_; }
  std::size_t child_count() const;

  // Disposes the scope and its subtree once; see the file comment. Awaiting it from several
  // tasks is fine; cancelling one waiter stops only that wait.
  Task<ScopeDisposeReportPtr> dispose();

  // Removes this scope from its parent's children, if the parent still exists.
  void detach_from_parent();

  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  struct Token {};

 public:
  RuntimeScope(Token, std::string name, std::weak_ptr<RuntimeScope> parent);

 private:
  friend Status lifecycle_transition(RuntimeScope& scope, LifecycleState target);
  friend Status transition_if_loading(RuntimeScope& scope, LifecycleState target);

  SharedFuture<ScopeDisposeReportPtr> start_disposal(const Executor& ex);
  static Task<ScopeDisposeReportPtr> run_effects(Ptr self);
  static Task<ScopeDisposeReportPtr> await_disposal(JoinHandle<ScopeDisposeReportPtr> task);
  bool open_locked() const;

  const std::string name_;
  const std::uint64_t id_;
  const std::weak_ptr<RuntimeScope> parent_;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, ScopeEffectPtr>> effects_;
  std::map<std::uint64_t, Ptr> children_;
  bool accepting_ = true;
  LifecycleState state_ = LifecycleState::Pending;

  std::mutex disposal_mu_;
  std::optional<SharedFuture<ScopeDisposeReportPtr>> disposal_;
};

// Pending -> Loading; Loading -> any state but Loading; nothing from Active, Failed, Unloading
// or Disposed. A refused step changes nothing and answers RUNTIME_INVALID_TRANSITION with
// "runtime lifecycle transition <current> -> <target> is not allowed".
Status lifecycle_transition(RuntimeScope& scope, LifecycleState target);

// The same step, taken only while the scope is Loading (checked under the same lock); a scope
// in any other state is left alone and the answer is success. The readiness wrappers use it,
// so a disposal that begins between their check and their step is never reported as an error.
Status transition_if_loading(RuntimeScope& scope, LifecycleState target);

}  // namespace corvane::runtime_lifecycle
