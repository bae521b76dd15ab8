// Preparations: the pool's record of the window between a session's admission and the moment
// its work reaches the agent (a chat input being dispatched, or a model switch).
//
// A preparation gives its owner exclusive use of the session's next dispatch and remembers what
// the prepared work depends on (project path, endpoints, capabilities, reload generation). A
// reload that covers it, a stop and the retirement of the session's runtime spoil it; the owner
// finds out at its next check_preparation and reports ACP_PREPARATION_INVALIDATED.
//
// PreparationFlags are shared between the pool entry and the owner's PreparationGuard and are
// changed without the pool lock, each change one atomic store, exchange or compare-and-swap:
// the claim moves only from open, so committing and cancelling a model switch exclude each
// other. Flags only move forward. Dropping the guard ends the preparation (it touches only
// atomics and notifications, never the pool lock); the pool entry is pruned by the next pool
// operation that prunes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acp/ledger/admission.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/endpoints/session_selection.h"
#include "services/run_store/admission.h"

namespace corvane::services::endpoints {
struct AgentRuntimeConfig;
}

namespace corvane::acp {

inline constexpr std::string_view kPreparationOwnerMismatch =
    "RUN_PREPARATION_OWNER_MISMATCH: 发送准备未持有独占预留";
inline constexpr std::string_view kModelSwitchTakesNoInput =
    "RUN_PREPARATION_OWNER_MISMATCH: 选模准备不能接纳业务输入";
inline constexpr std::string_view kPreparationOwnerMismatchBare = "RUN_PREPARATION_OWNER_MISMATCH";

// A project folder as the pool keys it: its text and the known-Unicode flag.
using ProjectPath = services::endpoints::ProjectAssociation;

// The comparison key of a folder: text that is not UTF-8 replaced by U+FFFD, every leading
// "\\?\" removed, every backslash turned into a slash, all trailing slashes removed (so "/"
// gives the empty key); case is kept (Linux paths differ by case), nothing else is resolved.
std::string normalize_path_key(std::string_view path);

enum class PreparationKind : std::uint8_t { dispatch = 0, model_switch = 1 };

class PreparationFlags {
 public:
  enum Claim : std::uint8_t { open = 0, claimed = 1, cancelled = 2 };

  explicit PreparationFlags(PreparationKind kind) : kind_(kind) {}

  PreparationKind kind() const { return kind_; }
  bool active() const { return active_.load(); }
  bool invalidated() const { return invalidated_.load(); }
  bool wake_queue_on_end() const { return wake_queue_.load(); }
  Claim claim_state() const { return static_cast<Claim>(claim_.load()); }

  // Open -> claimed, only while active and not invalidated; else kPreparationInvalidated.
  Status claim();
  // Open -> cancelled; returns the state found (a claimed one stays claimed).
  Claim cancel_claim();
  void invalidate() {
    invalidated_.exchange(true);
    invalidated_signal_->notify_waiters();
    // Kept for a waiter that has looked but not yet begun to wait.
    invalidated_signal_->notify_one();
  }
  // Completes once the preparation has been invalidated (at once when it already is): a task
  // that waits on something else meanwhile (a transition waiting for its compaction) learns of
  // it without looking again. The flags must outlive the wait (the preparation's guard holds
  // them).
  Task<void> invalidation() const {
    auto signal = invalidated_signal_;
    while (!invalidated()) co_await signal->notified();
  }
  void mark_wake_queue() { wake_queue_.store(true); }
  void end() { active_.store(false); }

 private:
  const PreparationKind kind_;
  std::atomic<bool> active_{true};
  std::atomic<bool> invalidated_{false};
  std::atomic<bool> wake_queue_{false};
  std::atomic<std::uint8_t> claim_{open};
  std::shared_ptr<Notify> invalidated_signal_ = std::make_shared<Notify>();
};
using PreparationFlagsPtr = std::shared_ptr<PreparationFlags>;

// The stored value of a session's preparation.
struct DispatchPreparation {
  ProjectPath project_path;
  std::optional<std::string> bound_input;
  std::set<std::string> endpoint_ids;
  PreparationFlagsPtr flags;
  std::optional<std::set<std::string>> capability_ids;
};

// Owned by the preparing task; dropping it ends the preparation: a model switch's unclaimed
// claim is cancelled, `active` cleared, the gate signalled, and the queue too when a gate
// release asked for it while the preparation ran. Move-only.
class PreparationGuard {
 public:
  PreparationGuard(PreparationFlagsPtr flags, PoolNotificationsPtr notify, std::uint64_t generation)
      : flags_(std::move(flags)), notify_(std::move(notify)), generation_(generation) {}
  PreparationGuard(PreparationGuard&&) noexcept = default;
  PreparationGuard& operator=(PreparationGuard&& o) noexcept;
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;
  ~PreparationGuard() { end(); }

  const PreparationFlagsPtr& flags() const { return flags_; }
  PreparationKind kind() const { return flags_->kind(); }
  // The session's reload generation when the preparation began.
  std::uint64_t generation() const { return generation_; }

 private:
  void end();
  PreparationFlagsPtr flags_;
  PoolNotificationsPtr notify_;
  std::uint64_t generation_ = 0;
};

// The in-flight record of one input, registered by the chat send path.
struct InputReservation {
  std::string session_id;
  std::string input_id;
  std::string endpoint_id;
  std::string model_id;
  std::optional<std::string> dispatch_input;
  bool closed = false;
  bool endpoint_pinned = false;
  // The send path's admission request, as the run commands read it back.
  std::optional<services::run_store::RunAdmission> admission;
};

// What check_preparation compares a frozen configuration against: the session's entry of the
// captured runtime configuration and the generation it was captured for.
struct FrozenSessionEntry {
  std::string project_dir;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
};
struct FrozenConfiguration {
  std::uint64_t generation = 0;
  // Entry of the session being checked; none when the configuration has no entry for it.
  std::optional<FrozenSessionEntry> entry;

  // The share of `session` in a captured runtime configuration: its generation, and the
  // session's entry (project folder as text, the endpoint's id when the entry has an endpoint,
  // the model id when it has one).
  static FrozenConfiguration from_runtime_config(const services::endpoints::AgentRuntimeConfig& config,
                                                 const std::string& session);
};

}  // namespace corvane::acp
