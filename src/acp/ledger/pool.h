// The agent connection pool: the one record of everything the application knows about agent
// runtimes and about the work allowed to reach them, and the one reservation table.
//
// AcpConnectionManager is composed of five sections, each its own class:
//   RuntimeTable (runtime_table.h)        the pooled runtime of each session, the order of use,
//                                         the selection, project folder and capability set;
//   AdmissionBook (admission_book.h)      gates, run reservations and owners, start-up
//                                         reservations, queue writes, recovery claims;
//   PreparationBook (preparation_book.h)  preparations and the inputs in flight;
//   ReloadBook (reload_book.h)            the reload record, session reload entries, requests,
//                                         switches, released and evicted runtimes;
//   TransitionChecks (transition_checks.h) the context-transition checks.
// Each section changes only its own entries. The members of the manager are the operations
// that read or change more than one section (an admission looks at the reload entry, the
// preparation and the runtime's turn; removing a runtime settles its reload bookkeeping).
//
// One lock, on purpose. Every member is synchronous and never waits; callers take the pool lock
// (AcpPool::lock), call, and release it before they await anything, so a sequence of checks and
// updates made under one lock is atomic against every other caller. The sections share that
// lock instead of having their own: the checks span sections (a gate is admitted only when no
// reload, preparation, queue write or turn stands against it, and a switch takes the runtime,
// the reload entry and the request in one step), and a lock per section would let another
// caller change one section between the checks of another. Do not split it.
//
// AcpPool is the shared object the application holds: the lock, the manager, the executor the
// reload worker runs on, and the seams the run store and the endpoints call (ExecutionPool,
// SelectionPool with SwitchPool and SwitchGuard, DispatchBinding, RuntimeReloads), so they all
// read and write this one record.
//
// Errors are texts (the constants of admission.h, preparations.h, reload_state.h,
// transition_checks.h and below).
// Thread safety: AcpPool::lock and the notifications from any thread; the manager only by the
// holder of the lock. Nothing is awaited while the lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acp/startup/timeout_table.h"
#include "acp/ledger/admission.h"
#include "acp/ledger/admission_book.h"
#include "acp/ledger/preparation_book.h"
#include "acp/ledger/preparations.h"
#include "acp/ledger/reload_book.h"
#include "acp/ledger/reload_state.h"
#include "acp/ledger/runtime_table.h"
#include "acp/ledger/transition_checks.h"
#include "acp/events/shared_state.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/endpoints/context_capacity.h"
#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/model_switch.h"
#include "services/endpoints/session_identity.h"
#include "services/endpoints/session_selection.h"
#include "services/run_store/execution_pool.h"

namespace corvane::services::db {
class Connection;
}  // namespace corvane::services::db

namespace corvane {
// The set-ups and looks of the tests (tests/support/pool_test_peer.h).
struct AcpPoolTestPeer;
}  // namespace corvane

namespace corvane::acp {

// ---- limits ----------------------------------------------------------------------------------

// The ready time-out is not a pool limit: readiness_wait.h reads it, at each wait.
struct AcpPoolConfig {
  std::uint64_t max_pool_size = 5;

  // CORVANE_ACP_MAX_POOL_SIZE: an optional "+", digits and nothing else, within 64 bits and not
  // 0; anything else gives the default.
  static AcpPoolConfig from_env();
  static AcpPoolConfig from_values(const char* max_pool_size);
};

// One session's switch to a new runtime, owned by its isolated reload worker.
struct IsolatedReloadJob {
  AcpRuntimeHandlePtr runtime;  // the old runtime, while the job holds it
  // The new runtime the switch stored, until it is ready: a switch cut off by its deadline
  // takes it out of the pool again.
  AcpRuntimeHandlePtr launched;
  std::string session_id;
  ReloadRequest request;
  std::optional<ReleasedInstance> released;
  std::uint64_t switch_number = 0;
  std::uint64_t generation = 0;
  // The session's new configuration could not be prepared: the old runtime is not given back.
  bool unusable = false;
};

// What the exit task of an idle eviction is given.
struct IdleEviction {
  std::string session_id;
  ReleasedInstance released;
  std::uint64_t generation = 0;
  // The session owed no reload and had no switch in flight: its reload state is the eviction's.
  bool plain = false;
};

// The history identity a runtime tells about its conversation: a live runtime launched without
// a history id has none; otherwise the published agent session id, else the launch's history
// id, else unknown (a mock, or blanks).
HistoryIdentity runtime_history_identity(const AcpRuntimeHandle& handle);

// ---- the record --------------------------------------------------------------------------------

class AcpConnectionManager {
 public:
  explicit AcpConnectionManager(AcpPoolConfig config = AcpPoolConfig::from_env());
  // The transition checks hold references to the sections: a moved record gets its own.
  AcpConnectionManager(AcpConnectionManager&& other) noexcept;
  AcpConnectionManager& operator=(AcpConnectionManager&&) = delete;
  AcpConnectionManager(const AcpConnectionManager&) = delete;
  AcpConnectionManager& operator=(const AcpConnectionManager&) = delete;

  const AcpPoolConfig& pool_config() const { return config_; }
  const PoolNotificationsPtr& notifications() const { return notify_; }
  // Subscribe before inspecting the pool; await gate_changed after unlocking.
  WatchReceiver<std::uint64_t> gate_subscribe() const { return notify_->gate.subscribe(); }
  void signal_gate() { notify_->gate.signal(); }
  void signal_queue() { notify_->signal_queue(); }

  // Where a change of a session's shown reload state is told (chat://runtime-reload); none:
  // nobody is. Set once, before the pool is shared.
  void set_events(EventSink* events) { events_ = events; }
  // Tells the window of every session whose runtime_reload_status differs from what it was last
  // told, once each. AcpPool runs it whenever its lock is released, so every change made under
  // one lock is told once, after the change and before anyone changes it again. A session the
  // pool holds nothing of (no runtime, no reload entry) shows ready at the desired generation;
  // it is not told when only that generation moves.
  void publish_reload_changes();

  // Told of every runtime that leaves the pool, under the lock (RuntimeTable::RemovedObserver).
  // Set under the lock.
  void set_instance_removed_observer(RuntimeTable::RemovedObserver observer) {
    runtimes_.set_removed_observer(std::move(observer));
  }

  // Starts the reload worker: called (under the lock) when the flag was clear. Set by AcpPool.
  void set_reload_worker_starter(std::function<void()> start) { reloads_.set_worker_starter(std::move(start)); }
  // Sets the flag and starts the worker unless it runs already.
  void ensure_reload_worker() { reloads_.ensure_worker(); }
  // The worker clears the flag when it ends its round.
  void reload_worker_ended() { reloads_.worker_ended(); }

  // The sections, to read (their own operations and the checks across them are the members
  // below).
  const RuntimeTable& runtimes() const { return runtimes_; }
  const AdmissionBook& admissions() const { return admissions_; }
  const PreparationBook& preparations() const { return preparations_; }
  const ReloadBook& reloads() const { return reloads_; }

  bool startup_recovery_pending = false;

  // ---- the runtime table (runtime_table.h; pool.cpp) -----------------------------------------
  const AcpRuntimeHandle* session_entry(const std::string& session) const;
  // The identity of the session's pooled connection that its diagnostics carry: no batch, the
  // connection's instance and generation; all three absent without a connection.
  services::DiagnosticContext diagnostic_context(const std::string& session) const;
  std::vector<std::string> connected_sessions() const;
  // The sessions whose pooled connection is in a turn, each once, leaving out those whose
  // reservation a compaction holds (reservation_for); in no defined order.
  std::vector<std::string> active_session_ids() const;
  // A shared reference to the session's runtime (the launcher and tests fill its cells).
  AcpRuntimeHandlePtr connection(const std::string& session) const;
  std::optional<std::uint64_t> connection_instance(const std::string& session) const;
  std::optional<std::string> session_endpoint(const std::string& session) const;
  std::optional<std::string> session_model(const std::string& session) const;
  void set_session_endpoint(const std::string& session, const std::string& endpoint_id);
  void set_session_model(const std::string& session, const std::string& model_id);
  void touch_session(const std::string& session);
  void prune_preparations();
  void refresh_reload_selection(const std::string& session);
  std::uint64_t reload_generation_for(const std::string& session) const;
  std::optional<ProjectPath> project_path(const std::string& session) const;
  void set_project_path(const std::string& session, ProjectPath path);
  void set_capability_set(const std::string& session, std::set<std::string> ids);

  // Stores a runtime built by the launcher and touches the session. The runtime keeps the
  // generation its creation chose: what it was started from was prepared for that generation,
  // and its launch checks that the session still reports it. Replaces nothing: false when the
  // session already has one.
  bool store_connection(const std::string& session, AcpRuntimeHandlePtr handle);
  // Takes the runtime out when it is this instance; its instance scope, or none.
  AcpRuntimeHandlePtr remove_matching_instance(const std::string& session, std::uint64_t instance_id);
  // Takes the session's runtime and reload bookkeeping out; the runtime, or none. Selections,
  // admission, reservations and preparations stay.
  AcpRuntimeHandlePtr remove_connection(const std::string& session);
  // Invalidates the session's preparations, then remove_connection.
  AcpRuntimeHandlePtr retire_session(const std::string& session);

  // ---- admissions (admission_book.h; pool_admission.cpp) -------------------------------------
  Status check_reload_state(const std::string& session) const;
  Status check_pending_input(const std::string& session) const;
  Status admit_session_work(const std::string& session);
  // admit_session_work for a change of the session's endpoint or expert binding, which removes
  // its runtime anyway: a failed reload does not hold it back.
  Status admit_rebinding_work(const std::string& session);
  Status check_input_admission(const std::string& session);
  void release_session_gate(const std::string& session);
  Status check_run_reservation(const std::string& session, const std::string& run_id);
  Status check_compaction_reservation(const std::string& session, const std::string& operation_id);
  bool finish_run(const std::string& session, const std::string& run_id);
  bool finish_compaction_run(const std::string& session, const std::string& operation_id);
  Result<std::shared_ptr<services::run_store::OwnerScope>> check_recovery_owner(
      const std::string& session, const std::string& run_id) const;
  Status require_run_instance(const std::string& session, const std::string& run_id);
  Status require_compaction_instance(const std::string& session, const std::string& operation_id);
  struct RecoveryClaim {
    std::shared_ptr<services::run_store::OwnerScope> owner;
    std::function<void()> abort_task;
  };
  // Registers the session's recovery claim for `run_id` and hands out the run's owner scope.
  // With `takeover` (the user ends what still runs) a queue write is retired and, when the run
  // has an owner, the session's runtime is taken out of the pool with its task's abort; without
  // it the runtime stays in the pool, running.
  Result<RecoveryClaim> claim_run_recovery(const std::string& session, const std::string& run_id,
                                           const std::optional<std::string>& expected_instance,
                                           bool takeover);
  // Registers a recovery claim: refused (kRecoveryClaimPending) when one is registered, or a
  // queue write is and `takeover` is false; with `takeover` the queue write is retired.
  Status claim_recovery(const std::string& session, const std::string& claim, bool takeover);
  void release_recovery_claim(const std::string& session, const std::string& claim);
  Result<std::uint64_t> admit_queue_write(const std::string& session);
  Status check_queue_write(const std::string& session, std::uint64_t token) const;
  void release_queue_write(const std::string& session, std::uint64_t token);

  bool admitted(const std::string& session) const { return admissions_.admitted(session); }
  // Marks the session admitted without the checks (the input-state command's hold).
  void hold_session_gate(const std::string& session) { admissions_.admit(session); }
  // Registers a queue write without the checks; its token.
  std::uint64_t register_queue_write(const std::string& session);
  std::optional<std::string> reservation_key(const std::string& session) const;
  std::optional<std::string> recovery_claim(const std::string& session) const;
  bool startup_reserved(const std::string& session) const { return admissions_.startup_reserved(session); }

  // ---- start-up reservations (admission_book.h; pool.cpp) ------------------------------------
  Status reserve_startup_run(const std::string& session, const std::string& key);
  Status reconcile_startup_reservations(const std::vector<services::run_store::RunCheckpoint>& runs,
                                        const std::vector<services::run_store::OpenMaintenance>& maintenance);
  // The session's reservation belongs to a compaction ("compaction:" and at least one byte).
  bool reservation_for(const std::string& session) const;
  // A queue write or a recovery claim is registered for the session.
  bool has_session(const std::string& session) const;

  // ---- preparations (preparation_book.h; pool_preparations.cpp) ------------------------------
  void record_input_reservation(InputReservation reservation);
  void release_input_admission(const std::string& session, const std::string& input_id);
  std::optional<InputReservation> input_reservation(const std::string& session,
                                                    const std::string& input_id) const;
  Result<PreparationGuard> begin_preparation(const std::string& session, ProjectPath project,
                                             const std::optional<std::string>& endpoint_id,
                                             PreparationKind kind);
  Result<PreparationGuard> begin_dispatch_preparation(const std::string& session, ProjectPath project,
                                                      const std::optional<std::string>& endpoint_id);
  Result<PreparationGuard> begin_model_switch_preparation(const std::string& session, ProjectPath project,
                                                          const std::optional<std::string>& endpoint_id);
  Status attach_preparation_context(const std::string& session, const PreparationGuard& guard,
                                    const std::optional<std::string>& endpoint_id,
                                    const std::optional<std::set<std::string>>& capability_ids);
  Status check_preparation(const std::string& session, const PreparationGuard& guard,
                           const FrozenConfiguration* config) const;
  Status preparation_invalidated(const std::string& session) const;
  Status bind_input_preparation(const std::string& session, const PreparationGuard& guard,
                                const std::string& input_id);
  std::optional<InputReservation> prepared_input(const std::string& session) const;
  // The session's first input may still be on its way to its binding: the session is admitted
  // and not start-up reserved, or an input reservation names it (history_restore.cpp).
  bool has_pending_input_registration(const std::string& session) const;
  bool cancel_input_preparation(const std::string& session, const std::string& input_id);
  bool cancel_model_switch_preparation(const std::string& session);
  const DispatchPreparation* preparation(const std::string& session) const;

  // ---- the reload book (reload_book.h; pool_reloads.cpp) -------------------------------------
  std::uint64_t request_runtime_reload(ReloadScope scope, std::string_view source,
                                       CallerLocation caller = CallerLocation::here());
  std::uint64_t request_reload_for_mutation(CallerLocation caller = CallerLocation::here());
  bool request_extension_reload();
  // The generations and the sessions' reload entries summed up at this instant: "reloading"
  // when a session switches, else "pending" when one waits, else "degraded" when one failed,
  // else "applied" (the applied generation then reads as the desired one). The error is the
  // first entry's that has one.
  RuntimeReloadStatus runtime_reload_summary() const;
  void replace_runtime_fingerprint(std::string fingerprint) { reloads_.replace_fingerprint(std::move(fingerprint)); }
  Status retry_runtime_reload(const std::string& session);
  SessionReloadState runtime_reload_status(const std::string& session) const;
  Status check_reload_admission(const std::string& session) const;
  Status check_model_switch_admission(const std::string& session);
  struct SelectionInputs {
    std::vector<services::ApiEndpoint> endpoints;
    std::optional<std::string> default_model;
    std::optional<std::string> stored_endpoint_id;
    std::optional<std::string> stored_model_id;
  };
  // The inputs of the session's selection as the database holds them (a job for the database
  // thread; the stored pair counts only when both columns are set).
  static Result<SelectionInputs> read_selection_inputs(services::db::Connection& c,
                                                       const std::string& session);
  Result<std::string> resolve_session_selection(const std::string& session, const SelectionInputs& in);
  bool session_in_reload_scope(const ReloadScope& scope, const std::string& session) const;
  bool is_session_busy(const std::string& session) const;
  // Any work at all: start-up recovery pending, a run reserved, or a pooled connection in a turn.
  bool is_busy() const;
  bool is_release_pending(const std::string& session) const;
  // Removes every pending reload request of the session.
  void drop_pending_requests(const std::string& session);
  // The session's next runtime is started from `request` (its other requests go).
  void replace_reload_request(ReloadRequest request) { reloads_.replace_request(std::move(request)); }
  // Nothing runs that could hold the old configuration: the session's reload entry goes, and
  // its next runtime starts from the new one.
  void settle_reload(const std::string& session) { reloads_.erase_state(session); }
  // The configuration a reload would restore the session from is withdrawn or cannot be
  // prepared, and no runtime of it is left: the session starts cold, so its next work runs the
  // ordinary preparation checks and tells what to fix instead of a reload failure no retry can
  // mend. Nothing changes while a runtime, a switch or an exit of it is still around.
  void start_reload_cold(const std::string& session);
  // The session's reload fails with `error` unless a switch of it is in flight (the switch
  // then tells its own outcome).
  void fail_unswitched_reload(const std::string& session, std::string error);
  // Ends a reload round: applied when every generation was applied, else degraded (some session
  // failed) or applied at the desired generation. A worker that still has work after the round
  // (the applied generation's database write) keeps itself running and releases later.
  void end_reload_round(bool release_worker = true);

  // ---- switches and idle eviction (reload_book.h; reload_switch.cpp) -------------------------
  // Sessions the reload worker may switch now: owed (waitingForTurn or pending), no switch in
  // flight, not busy; at most `limit`.
  std::vector<std::string> reload_candidates(std::size_t limit) const;
  // Begins the session's switch: its runtime leaves the pool into the job, the phase becomes
  // switching under a new switch number, and the session's request is the job's. None when
  // there is nothing to switch: a session without request and project path fails with
  // kReloadContextMissingPlan, or, when it has no runtime either, is settled (its next start
  // uses the new configuration).
  std::optional<IsolatedReloadJob> plan_session_reload(const std::string& session);
  bool is_switch_current(const IsolatedReloadJob& job) const;
  bool is_switch_generation_current(const IsolatedReloadJob& job) const;
  bool commit_reload_request(const IsolatedReloadJob& job);
  void drop_released_instance(const std::string& session, std::uint64_t number);
  bool is_switch_instance_alive(const std::string& session, std::uint64_t instance_id,
                                std::uint64_t generation) const;
  // Gives the job's old runtime back to the pool when the switch is still current and the
  // session has no runtime.
  void restore_switched_runtime(IsolatedReloadJob& job);
  // Records a switch's outcome (the new instance id, none when superseded, or the error text).
  // A failure of an unusable configuration starts the session cold (start_reload_cold).
  void finish_isolated_reload(const std::string& session, std::uint64_t generation, std::uint64_t switch_number,
                              const Result<std::optional<std::uint64_t>>& outcome, bool unusable = false);
  // Makes room for one more runtime by evicting the least recently used idle, ready runtimes;
  // the exit tasks to start. kIdleAllBusy when none can go.
  Result<std::vector<IdleEviction>> evict_idle_for_capacity();
  // Records an evicted runtime's exit; true when the session's reload state changed.
  bool finish_idle_eviction(const IdleEviction& eviction, const Status& outcome);

  // ---- context transitions (transition_checks.h; pool.cpp) -----------------------------------
  Status check_transition_owner(const std::string& session, const std::string& operation_id,
                                const PreparationGuard& guard);
  Status check_transition_preparation(const std::string& session, const std::string& operation_id,
                                      const PreparationGuard& guard) const;
  // The checks of a target connection's creation; on success the caller creates it with
  // `target_instance` as its instance id.
  Status check_transition_target(const std::string& session, const std::string& native_session_id,
                                 const PreparationGuard& guard, std::uint64_t target_instance,
                                 const TransitionMaintenance& record) const;
  Status check_maintenance_owner(const std::string& session, const std::string& operation_id,
                                 const PreparationGuard& guard);
  Status confirm_transition_recovery(const TransitionMaintenance& record);

 private:
  friend struct ::corvane::AcpPoolTestPeer;

  bool preparation_matches(const DispatchPreparation& prep, const ReloadScope& scope,
                           const std::string& session) const;
  // Closes the gates of the sessions whose preparation ended, unless a run holds them.
  void close_ended_preparations(const std::vector<std::string>& sessions);

  AcpPoolConfig config_;
  PoolNotificationsPtr notify_ = std::make_shared<PoolNotifications>();
  EventSink* events_ = nullptr;
  // What the window was last told of each session the pool holds a runtime or a reload entry of.
  std::unordered_map<std::string, SessionReloadState> told_reloads_;
  // The lifecycle adapter (the root scope "claude-acp-root" and the session scopes): filled by
  // the lifecycle work.
  std::shared_ptr<void> lifecycle_;

  RuntimeTable runtimes_;
  AdmissionBook admissions_;
  PreparationBook preparations_;
  ReloadBook reloads_;
  TransitionChecks transitions_{admissions_, runtimes_};
};

// ---- the shared pool -------------------------------------------------------------------------------

class AcpPool final : public services::run_store::ExecutionPool,
                      public services::endpoints::DispatchBinding,
                      public services::endpoints::RuntimeReloads,
                      public std::enable_shared_from_this<AcpPool> {
 public:
  // The reload worker's body, started (at most one at a time) when a request asks for it. It
  // must call reload_worker_ended() under the lock when it ends.
  using ReloadWorker = std::function<Task<void>(std::shared_ptr<AcpPool>)>;

  // A pool with admissions blocked (startup_recovery_pending set before it is shared). Without
  // a worker given, reloads of sessions that have no runtime are settled by a small worker:
  // their next runtime starts from the new configuration anyway.
  static std::shared_ptr<AcpPool> create(Executor executor, AcpPoolConfig config = AcpPoolConfig::from_env(),
                                         ReloadWorker worker = {});
  ~AcpPool() override;

  const Executor& executor() const { return executor_; }
  // The pool's wake-ups, from any thread (the queue dispatcher waits on them).
  const PoolNotificationsPtr& notifications() const { return manager_.notifications(); }
  void signal_queue() { manager_.signal_queue(); }
  // Replaces the reload worker's body (the launcher installs the switching one); before the
  // pool is shared with running tasks.
  void set_reload_worker(ReloadWorker worker) { worker_ = std::move(worker); }
  // The named waits (tests shorten them); set before the pool is shared.
  void set_timeouts(std::shared_ptr<const Timeouts> timeouts) { timeouts_ = std::move(timeouts); }
  const Timeouts& timeouts() const { return *timeouts_; }

  // ---- run_store::ExecutionPool ----
  Task<Lock> lock() override;
  bool admissions_blocked() const override;
  Status reconcile_startup_reservations(
      const std::vector<services::run_store::RunCheckpoint>& open_runs,
      const std::vector<services::run_store::OpenMaintenance>& maintenance) override;
  Status reserve_startup_run(const std::string& session_id, const std::string& run_key) override;
  bool finish_run(const std::string& session_id, const std::string& run_id) override;
  bool session_runtime_active(const std::string& session_id) const override;
  Status check_pending_input(const std::string& session_id) override;
  void hold_session_gate(const std::string& session_id) override;
  void release_session_gate(const std::string& session_id) override;
  std::optional<services::run_store::RunAdmission> input_reservation(
      const std::string& session_id, const std::string& input_id) const override;
  void release_input_admission(const std::string& session_id, const std::string& input_id) override;
  Status claim_execution_recovery(const std::string& session_id, const std::string& run_id) override;
  void release_recovery_claim(const std::string& session_id, const std::string& run_id) override;
  Result<services::run_store::RecoveryRelease> release_recovery_for_stop(
      const std::string& session_id, const std::string& run_id,
      const std::optional<std::string>& instance_id, bool forced) override;
  void wake_session_waiters() override;

  // ---- endpoints::DispatchBinding ----
  Task<Check> check(std::string_view session_id, std::uint64_t instance_id) override;
  Task<std::string> read_agent_session_id(std::string_view session_id) override;

  // ---- endpoints::RuntimeReloads ----
  void request_endpoint_reload(std::string_view endpoint_id, std::string_view source) override;
  Task<void> revoke_endpoint(std::string endpoint_id, std::string source) override;
  // A change every session's runtime depends on (the saved TFS connection): the reload of every
  // session, requested like an endpoint's (never dropped, the caller does not wait).
  void request_all_reload(std::string_view source);

  // A withdrawn credential or capability: requests the reload of the sessions in the scope,
  // starts the worker, and shuts their runtimes down now (each bounded by the released-exit
  // wait); answers once every disposal ended or gave up. The sessions come back on fresh
  // runtimes through the reload worker.
  Task<void> apply_revocation(ReloadScope scope, std::string source);

  // The selection side (SelectionPool, SwitchPool, SwitchGuard) over this same record.
  std::shared_ptr<services::endpoints::SelectionPool> selection_pool();

  // Without the lock: removes the session's runtime when it is this instance, then disposes it.
  // None when nothing was removed; else how the disposal ended (the first cleanup failure as
  // "CODE: summary", success when the runtime is verified gone).
  Task<std::optional<Status>> remove_instance_and_dispose(std::string session_id, std::uint64_t instance_id);
  // Without the lock: true once no runtime of the session that left the pool through
  // remove_instance_and_dispose is still being disposed, false when `bound` passed first. A
  // recovery waits for it: until the disposal has ended, what is left of the runtime's process
  // group may still run (or be ending), and the group's state proves nothing yet.
  Task<bool> wait_for_disposals(std::string session_id, Duration bound);

  // The send path's record of a window input's saved selection, with the lock held.
  void register_input_admission(services::run_store::RunAdmission admission);

 private:
  AcpPool(Executor executor, AcpPoolConfig config, ReloadWorker worker);
  class Selection;
  // Only the acp layer's own code reaches the record: the ledgers below and PoolRecord
  // (pool_record.h) for the connection's launch, clean-up and reload work. Everything above
  // goes through their named operations.
  friend class SendTicket;
  friend class SessionLedger;
  friend class TransitionLedger;
  friend struct PoolRecord;
  friend struct ::corvane::AcpPoolTestPeer;

  // The record; only while holding lock().
  AcpConnectionManager& manager() { return manager_; }
  const AcpConnectionManager& manager() const { return manager_; }

  Executor executor_;
  AsyncMutex mutex_;
  AcpConnectionManager manager_;
  ReloadWorker worker_;
  std::shared_ptr<const Timeouts> timeouts_ = std::make_shared<Timeouts>();
  std::shared_ptr<Selection> selection_;
  std::atomic<std::uint64_t> wake_all_calls_{0};
  // Runtimes per session between leaving the pool and the end of their disposal.
  mutable std::mutex disposing_mu_;
  std::map<std::string, int, std::less<>> disposing_;
};

// The worker of a pool that no launcher serves (the launcher installs the switching one,
// reload_worker.h): every owed reload of a session without a runtime is settled (its next start
// uses the new configuration) once the session is not busy; sessions with a runtime keep their
// phase. Ends its round when nothing it can settle is left.
Task<void> settle_runtimeless_reloads(std::shared_ptr<AcpPool> pool);

}  // namespace corvane::acp
