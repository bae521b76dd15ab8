// The agent connection pool: the one record of everything the application knows about agent
// runtimes and about the work allowed to reach them, and the one reservation table.
//
// AcpConnectionManager holds, per chat session: its pooled runtime (at most one) and the order
// of use, its endpoint and model selection and project path, the admission gate, run
// reservations and run owners, inputs in flight and preparations, queue writes and recovery
// claims, and the reload bookkeeping. Every member is synchronous and never waits; callers take
// the pool lock (AcpPool::lock), call, and release it before they await anything, so a sequence
// of checks and updates made under one lock is atomic against every other caller.
//
// AcpPool is the shared object the application holds: the lock, the manager, the executor the
// reload worker runs on, and the seams the run store and the endpoints call (ExecutionPool,
// SelectionPool with SwitchPool and SwitchGuard, DispatchBinding, RuntimeReloads), so they all
// read and write this one record.
//
// Errors are texts (the constants of admission.h, preparations.h, reload_state.h and below).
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

#include "acp/ledger/admission.h"
#include "acp/ledger/preparations.h"
#include "acp/ledger/reload_state.h"
#include "acp/startup/timeout_table.h"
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

namespace corvane::acp {

inline constexpr std::string_view kTransitionOwnerChanged =
    "CONTEXT_TRANSITION_OWNER_CHANGED: 原准备归属已变化";
inline constexpr std::string_view kTransitionHoldChanged =
    "CONTEXT_TRANSITION_OWNER_CHANGED: 维护占用已变化";
inline constexpr std::string_view kTransitionReleaseChanged =
    "CONTEXT_TRANSITION_OWNER_CHANGED: 原维护归属已变化";
inline constexpr std::string_view kTransitionTargetChanged =
    "CONTEXT_TRANSITION_TARGET_CHANGED: 目标归属尚未登记或已变化";
inline constexpr std::string_view kTransitionRecoveryUnconfirmed =
    "CONTEXT_TRANSITION_RECOVERY_UNCONFIRMED";
inline constexpr std::string_view kRunInstanceChanged = "RUN_INSTANCE_CHANGED";
inline constexpr const char* kModeUnsupported = "MODE_SWITCH_FAILED: 当前运行时不支持切换权限模式";


// ---- limits ----------------------------------------------------------------------------------

// The ready time-out is not a pool limit: readiness_wait.h reads it, at each wait.
struct AcpPoolConfig {
  std::uint64_t max_pool_size = 5;

  // CORVANE_ACP_MAX_POOL_SIZE: an optional "+", digits and nothing else, within 64 bits and not
  // 0; anything else gives the default.
  static AcpPoolConfig from_env();
  static AcpPoolConfig from_values(const char* max_pool_size);
};

// ---- a pooled runtime --------------------------------------------------------------------------

// The command side of a live runtime's session worker, as the pool hands it out. Built by the
// session worker; the pool only forwards to it.
class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  // Sends the model switch through the worker's command channel and awaits its answer:
  // "Failed to send set_model: " + cause, "Model switch acknowledgement lost: " + cause, or the
  // worker's own answer.
  virtual Task<Status> set_model(std::string model_id) = 0;
  // Sends the agent's permission mode through the worker and awaits its answer; a runtime
  // without a worker has no mode to switch.
  virtual Task<Status> set_mode(std::string mode_id) {
    (void)mode_id;
    co_return Error::from_text(kModeUnsupported);
  }
  // The worker's context channel (inspect / capacity check).
  virtual services::endpoints::ContextChannel* context_channel() = 0;
  // The ACP session id the worker created or loaded; empty before that.
  virtual Task<std::string> read_agent_session_id() = 0;
  // The worker still accepts commands (its channel is open).
  virtual bool accepts_commands() const = 0;
  // Hands the user's answer to a pending permission or question to the worker and awaits the
  // result; a runtime without a worker has no permissions.
  virtual Task<Status> respond_permission(std::string request_id, std::string option_id,
                                          std::optional<nlohmann::json> answers) {
    (void)request_id;
    (void)option_id;
    (void)answers;
    co_return Error::plain("Mock connection does not support permissions");
  }
  // The stop that never waits: queues the stop command when the channel has room now, then
  // sets the cancel flag; "RUN_STOP_NOT_ENQUEUED: ..." (flag unchanged) when it is full or
  // closed.
  virtual Status try_send_stop() = 0;
  // The stop that waits for room: sets the cancel flag at once, then queues the stop command;
  // "Failed to stop: channel closed" when the worker has ended.
  virtual Task<Status> send_stop() = 0;
  // Hands a prompt to the worker's command channel and returns once it is queued (the turn
  // runs in the worker): worker::prompt_not_dispatched() when the worker no longer takes
  // commands, "Already streaming" during a turn. A runtime without an agent refuses.
  virtual Task<Status> send_prompt(std::string text, std::optional<nlohmann::json> blocks,
                                   std::optional<services::run_store::RunEventContext> run_context,
                                   std::optional<std::string> input_id);
  // Steering into the running turn (the worker's checks): nothing when an input may go in now,
  // else "STEER_UNSUPPORTED: ..." or "STEER_RUN_ENDED: ..."; probe_steering asks only whether the
  // runtime is ready and takes steering at all. A runtime without an agent takes none.
  virtual std::optional<std::string> check_steering() const;
  virtual bool probe_steering() const { return false; }
  // Hands the input to the worker's command channel: check_steering's refusal, or the closed
  // channel's error.
  virtual Task<Status> send_steer(std::string run_id, std::string input_id);
  // Hands a native compaction (its maintenance record's operation id and the command text) to
  // the worker as a turn: "COMPACTION_UNSUPPORTED: ..." without native compaction (and without
  // an agent), "Already streaming" during a turn, the closed channel's error.
  virtual Task<Status> start_native_compaction(std::string operation_id, std::string prompt);
  // The process group the agent runs in, once it has been spawned; none before and without an
  // agent.
  virtual std::optional<services::run_store::UnixProcessGroup> process_group() const { return std::nullopt; }
  // The agent session id published so far, read without waiting; empty before that and
  // without an agent.
  virtual std::string published_agent_session_id() const { return {}; }
  // The connection's shared state (its latest context usage report, the wake-up of its
  // compaction records); none without an agent.
  virtual const events::AcpSharedState* shared_state() const { return nullptr; }
};

struct AcpRuntimeHandle {
  enum class Kind { live, mock };
  Kind kind = Kind::live;
  std::uint64_t instance_id = 0;
  std::uint64_t generation = 0;
  // True while a turn runs on the runtime; set by the worker (or the mock).
  std::shared_ptr<std::atomic<bool>> turn_active = std::make_shared<std::atomic<bool>>(false);
  // True while that turn is the agent's own model cycle between prompts (set by the worker).
  std::shared_ptr<std::atomic<bool>> agent_cycle = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> native_compaction = std::make_shared<std::atomic<bool>>(false);
  // Live: false until the runtime is ready; closed when the worker ends.
  std::optional<WatchReceiver<bool>> ready;
  // Live: the session worker's command sender (a seam the worker fills).
  std::shared_ptr<RuntimeControl> control;
  // The runtime's instance scope, standing for "this instance" wherever a run is bound to it.
  // Filled by the lifecycle work.
  std::shared_ptr<services::run_store::OwnerScope> instance_scope;
  // Aborts the connection task; empty when none is installed. Filled by the lifecycle work.
  std::function<void()> abort_task;
  // Disposes the runtime's scope once it has left the pool. Filled by the lifecycle work.
  std::function<Task<void>()> dispose;
  std::optional<std::string> history_id;
  // Disposes the instance scope (joining a disposal already under way) and answers whether the
  // runtime is verified gone: the first cleanup failure as "CODE: summary". Filled by the
  // launcher; absent: nothing to wait for.
  std::function<Task<Status>()> verified_exit;
  // Live: its connection task has not ended; mock: its scope is open. Absent: alive.
  std::function<bool()> alive;

  // The agent's context facts (corvane/inspect_context through the session worker), bounded by
  // the reply deadline of `timeouts`; endpoints::kNeedsRealBudget for a mock runtime or one that
  // is not running. The returned task keeps the runtime's command side alive while it exists.
  Task<Result<services::endpoints::NativeContextFacts>> inspect_context(
      std::shared_ptr<const Timeouts> timeouts) const;

  bool is_alive() const { return !alive || alive(); }
  bool turn() const { return turn_active && turn_active->load(); }
  bool in_agent_cycle() const { return agent_cycle && agent_cycle->load(); }
  // Mock: always ready. Live: the readiness watch's value (false without one).
  bool is_ready() const;
  bool native_compaction_supported() const;
  // Live: the worker accepts commands; mock: its scope is open (here: always).
  bool accepts_control() const;
};
using AcpRuntimeHandlePtr = std::shared_ptr<AcpRuntimeHandle>;

// A runtime that has left the pool and is shutting down: the number it was released under (its
// instance id for an eviction, the switch number for a reload) and its verified exit.
struct ReleasedInstance {
  std::uint64_t number = 0;
  std::function<Task<Status>()> verified_exit;
  static ReleasedInstance from_handle(const AcpRuntimeHandle& handle, std::uint64_t number);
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

// A compaction maintenance record as the context-transition checks read it.
struct TransitionMaintenance {
  std::string operation_id;
  std::string session_id;
  std::optional<std::string> instance_id;
  bool closed = false;
  bool recovery_pending = false;
  struct Target {
    std::string instance_id;
    bool job_bound = false;    // windowsJobName present
    bool group_bound = false;  // unixProcessGroup present
  };
  struct Transition {
    std::string phase;  // preparing ... failed
    std::string source_endpoint_id;
    std::string source_model_id;
    std::optional<std::string> native_session_id;
    std::optional<Target> target_runtime;
  };
  std::optional<Transition> transition;

  // From the stored checkpoint JSON ({operationId, sessionId, instanceId, closed,
  // recoveryPending, contextTransition{phase, source{endpointId, modelId}, nativeSessionId,
  // targetRuntime{instanceId, windowsJobName, unixProcessGroup}}}).
  static TransitionMaintenance from_json(const nlohmann::json& record);
};

// ---- the record --------------------------------------------------------------------------------

class AcpConnectionManager {
 public:
  explicit AcpConnectionManager(AcpPoolConfig config = AcpPoolConfig::from_env());

  const AcpPoolConfig& pool_config() const { return config_; }
  const PoolNotificationsPtr& notifications() const { return notify_; }
  // Subscribe before inspecting the pool; await gate_changed after unlocking.
  WatchReceiver<std::uint64_t> gate_subscribe() const { return notify_->gate.subscribe(); }
  void signal_gate() { notify_->gate.signal(); }
  void signal_queue() { notify_->signal_queue(); }

  // Where a reload state changed outside the reload worker is told (remove_matching_instance);
  // none: nobody is. Set once, before the pool is shared.
  void set_events(EventSink* events) { events_ = events; }

  // Starts the reload worker: called (under the lock) when the flag was clear. Set by AcpPool.
  void set_reload_worker_starter(std::function<void()> start) { start_reload_worker_ = std::move(start); }
  // Sets the flag and starts the worker unless it runs already.
  void ensure_reload_worker();
  // The worker clears the flag when it ends its round.
  void reload_worker_ended() { reload_worker_running_ = false; }
  bool reload_worker_running() const { return reload_worker_running_; }

  bool startup_recovery_pending = false;

  // ---- record ------------------------------------------------------------------------------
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
  // How many runtimes the pool holds now.
  std::size_t connection_count() const { return connections_.size(); }
  std::optional<std::uint64_t> connection_instance(const std::string& session) const;
  std::optional<std::string> session_endpoint(const std::string& session) const;
  std::optional<std::string> session_model(const std::string& session) const;
  void set_session_endpoint(const std::string& session, const std::string& endpoint_id);
  void set_session_model(const std::string& session, const std::string& model_id);
  void touch_session(const std::string& session);
  const std::deque<std::string>& recency() const { return recency_; }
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

  // ---- admission gates and reservations ----------------------------------------------------
  Status check_reload_state(const std::string& session) const;
  Status check_pending_input(const std::string& session) const;
  Status admit_session_work(const std::string& session);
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

  bool admitted(const std::string& session) const { return admitted_.count(session) != 0; }
  // Marks the session admitted without the checks (the input-state command's hold).
  void hold_session_gate(const std::string& session) { admitted_.insert(session); }
  // Registers a queue write without the checks; its token.
  std::uint64_t register_queue_write(const std::string& session);
  std::optional<std::string> reservation_key(const std::string& session) const;
  std::optional<std::string> recovery_claim(const std::string& session) const;
  bool startup_reserved(const std::string& session) const { return startup_reserved_.count(session) != 0; }

  // ---- start-up reservations ---------------------------------------------------------------
  Status reserve_startup_run(const std::string& session, const std::string& key);
  Status reconcile_startup_reservations(const std::vector<services::run_store::RunCheckpoint>& runs,
                                        const std::vector<services::run_store::OpenMaintenance>& maintenance);
  // The session's reservation belongs to a compaction ("compaction:" and at least one byte).
  bool reservation_for(const std::string& session) const;
  // A queue write or a recovery claim is registered for the session.
  bool has_session(const std::string& session) const;

  // ---- inputs and preparations -------------------------------------------------------------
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

  // ---- reloads -----------------------------------------------------------------------------
  std::uint64_t request_runtime_reload(ReloadScope scope, std::string_view source,
                                       CallerLocation caller = CallerLocation::here());
  std::uint64_t request_reload_for_mutation(CallerLocation caller = CallerLocation::here());
  bool request_extension_reload();
  // The generations and the sessions' reload entries summed up at this instant: "reloading"
  // when a session switches, else "pending" when one waits, else "degraded" when one failed,
  // else "applied" (the applied generation then reads as the desired one). The error is the
  // first entry's that has one.
  RuntimeReloadStatus runtime_reload_summary() const;
  const std::optional<std::string>& runtime_fingerprint() const { return reload_.runtime_fingerprint; }
  void replace_runtime_fingerprint(std::string fingerprint) { reload_.runtime_fingerprint = std::move(fingerprint); }
  Status retry_runtime_reload(const std::string& session);
  SessionReloadState runtime_reload_status(const std::string& session) const;
  bool has_reload_state(const std::string& session) const { return session_reloads_.count(session) != 0; }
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
  bool is_release_pending(const std::string& session) const;
  // Removes every pending reload request of the session.
  void drop_pending_requests(const std::string& session);
  const ReloadRecord& reload_record() const { return reload_; }
  ReloadRecord& reload_record() { return reload_; }
  std::unordered_map<std::string, SessionReloadState>& session_reloads() { return session_reloads_; }
  std::vector<ReloadRequest>& pending_reload_requests() { return pending_requests_; }
  std::unordered_map<std::string, InstanceSwitch>& instance_switches() { return switches_; }
  std::unordered_map<std::string, std::uint64_t>& released_instances() { return released_; }
  std::unordered_map<std::string, std::uint64_t>& evicted_instances() { return evicted_; }
  // Ends a reload round: applied when every generation was applied, else degraded (some session
  // failed) or applied at the desired generation. A worker that still has work after the round
  // (the applied generation's database write) keeps itself running and releases later.
  void end_reload_round(bool release_worker = true);

  // ---- switches and idle eviction (reload_switch.cpp) ----------------------------------------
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
  void finish_isolated_reload(const std::string& session, std::uint64_t generation, std::uint64_t switch_number,
                              const Result<std::optional<std::uint64_t>>& outcome);
  // Makes room for one more runtime by evicting the least recently used idle, ready runtimes;
  // the exit tasks to start. kIdleAllBusy when none can go.
  Result<std::vector<IdleEviction>> evict_idle_for_capacity();
  // Records an evicted runtime's exit; true when the session's reload state changed.
  bool finish_idle_eviction(const IdleEviction& eviction, const Status& outcome);

  // ---- context transitions -----------------------------------------------------------------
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
  bool preparation_matches(const DispatchPreparation& prep, const ReloadScope& scope,
                           const std::string& session) const;

  AcpPoolConfig config_;
  PoolNotificationsPtr notify_ = std::make_shared<PoolNotifications>();
  std::function<void()> start_reload_worker_;
  bool reload_worker_running_ = false;
  EventSink* events_ = nullptr;
  // The lifecycle adapter (the root scope "claude-acp-root" and the session scopes): filled by
  // the lifecycle work.
  std::shared_ptr<void> lifecycle_;

  std::unordered_map<std::string, AcpRuntimeHandlePtr> connections_;
  std::deque<std::string> recency_;
  std::unordered_map<std::string, ProjectPath> project_paths_;
  std::unordered_map<std::string, std::string> session_endpoints_;
  std::unordered_map<std::string, std::string> session_models_;
  std::unordered_set<std::string> admitted_;
  std::unordered_map<std::string, std::string> run_reservations_;
  std::unordered_set<std::string> startup_reserved_;
  std::unordered_map<std::string, std::shared_ptr<services::run_store::OwnerScope>> run_owners_;
  struct InputKeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>()(k.first) * 31 ^ std::hash<std::string>()(k.second);
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, InputReservation, InputKeyHash> inputs_;
  std::unordered_map<std::string, DispatchPreparation> preparations_;
  std::unordered_map<std::string, std::uint64_t> queue_writes_;
  std::unordered_map<std::string, std::string> recovery_claims_;
  std::uint64_t last_write_token_ = 0;
  ReloadRecord reload_;
  std::unordered_map<std::string, SessionReloadState> session_reloads_;
  std::vector<ReloadRequest> pending_requests_;
  std::unordered_map<std::string, InstanceSwitch> switches_;
  std::unordered_map<std::string, std::uint64_t> released_;
  std::unordered_map<std::string, std::uint64_t> evicted_;
  std::unordered_map<std::string, std::set<std::string>> capability_sets_;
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

  // The record; only while holding lock().
  AcpConnectionManager& manager() { return manager_; }
  const AcpConnectionManager& manager() const { return manager_; }
  const Executor& executor() const { return executor_; }
  // Replaces the reload worker's body (the launcher installs the switching one); before the
  // pool is shared with running tasks.
  void set_reload_worker(ReloadWorker worker) { worker_ = std::move(worker); }
  // The named waits (tests shorten them); set before the pool is shared.
  void set_timeouts(std::shared_ptr<const Timeouts> timeouts) { timeouts_ = std::move(timeouts); }
  const Timeouts& timeouts() const { return *timeouts_; }

  // ---- run_store::ExecutionPool ----
  Task<Lock> lock() override;
  // Tasks queued for lock() now. The lock is granted in request order, so a test can order
  // two tasks by it instead of by time.
  std::size_t lock_waiters() const { return mutex_.waiter_count(); }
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

  // Test and send-path helpers, with the lock held.
  void register_input_admission(services::run_store::RunAdmission admission);
  std::uint64_t register_queue_write(const std::string& session_id);
  std::optional<std::string> reservation_key(const std::string& session_id) const;
  bool gate_held(const std::string& session_id) const;
  std::optional<std::string> recovery_claim(const std::string& session_id) const;
  // Signals so far: gate signals, wake_session_waiters calls, queue wake-ups.
  struct Wakes {
    std::uint64_t one = 0;
    std::uint64_t all = 0;
    std::uint64_t dispatcher = 0;
  };
  Wakes wakes() const;

 private:
  AcpPool(Executor executor, AcpPoolConfig config, ReloadWorker worker);
  class Selection;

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
