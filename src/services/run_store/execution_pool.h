// What the run commands need of the agent connection pool: the seam between the run store's
// execution commands (listing, finalising and recovering runs) and the pool that admits agent
// work, holds one connection per session and reserves sessions for their runs.
//
// The agent connection pool (acp/ledger/pool.h) implements ExecutionPool over its one
// record of sessions, reservations and connections.
//
// Locking. The pool is behind one asynchronous lock, lock(). Every operation below is called
// with that lock held, except those marked "unlocked". Callers take the lock only around reads
// and writes of the pool, never across a database operation, a probe or a wait, and check again
// after every wait what they rely on.
//
// Session gate. A session whose gate is held admits no new send: the send path holds it while it
// prepares and dispatches an input, a start-up reservation holds it until its run finishes, and
// an input-state check holds it while it decides. Every gate waiter is woken by the pool's own
// releases and by wake_session_waiters(), and re-checks under the lock.
//
// Thread safety: lock() and the unlocked operations may be called from any task; the locked
// operations only by the task that holds the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/run_records/compaction_records.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_queries.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::run_store {

class DisposalSlot;

// ---- refusal texts ---------------------------------------------------------------------------

inline constexpr const char* kStartupRecoveryPendingCode = "RUN_STARTUP_RECOVERY_PENDING";
inline constexpr const char* kStartupRecoveryPending =
    "RUN_STARTUP_RECOVERY_PENDING: 启动执行状态尚未核对";
inline constexpr const char* kReservationMismatch = "RUN_RESERVATION_MISMATCH";
inline constexpr const char* kInputPending =
    "RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合";
// A prompt while the session's compaction maintenance holds it.
inline constexpr const char* kCompactionMaintenanceBusy =
    "COMPACTION_MAINTENANCE_BUSY: 会话压缩尚未结束，请在桌面端继续";
inline constexpr const char* kRecoveryOtherSend =
    "RUN_RECOVERY_OWNER_UNKNOWN: 会话已有其他发送，不能结束旧回合";
inline constexpr const char* kRecoveryOwnerUnverified =
    "RUN_RECOVERY_OWNER_UNKNOWN: 原执行实例尚未完成归属核对";
inline constexpr const char* kRecoveryInstanceChanged =
    "RUN_RECOVERY_OWNER_UNKNOWN: 当前连接已变化，不能终止其他执行实例";
inline constexpr const char* kQueueWritePending =
    "QUEUE_WRITE_PENDING: 本会话正在保存或恢复，请稍后重试";

// ---- records ---------------------------------------------------------------------------------

// An open compaction maintenance operation, as far as the start-up reconciliation looks at it.
struct OpenMaintenance {
  std::string operation_id;
  std::string session_id;
  // The run the operation continues once it is done, when it holds one (run, input and the
  // revision the operation saw).
  std::optional<ContextTransitionParent> continuation;
};

// The operation as the reconciliation sees it: the continuation is the `parent` of the record's
// `contextTransition`, when it has one (the record's reader already refused one that does not
// read as {runId, inputId, revision}).
OpenMaintenance open_maintenance_of(const compaction::CompactionMaintenance& record);
std::vector<OpenMaintenance> open_maintenance_of(
    const std::vector<compaction::CompactionMaintenance>& records);

// The reservation key of a maintenance operation: "compaction:" and its id.
std::string maintenance_reservation_key(const std::string& operation_id);

// True when `run` is `maintenance`'s own continuation that nothing has touched yet: same run,
// input and revision, still "preparing", no leg, blocker, output, terminal or legacy part. Such
// a run is reserved through its maintenance operation, not on its own.
bool is_untouched_continuation(const RunCheckpoint& run, const OpenMaintenance& maintenance);

// The lifecycle scope that owned a run's execution (its agent connection and worker).
class OwnerScope {
 public:
  virtual ~OwnerScope() = default;
  // Unlocked. Resolves once the scope has closed: true when it closed cleanly, false when it
  // ended with a failure. Stays pending while the scope is open, so callers bound it with a
  // time limit; a cancelled wait completes with operation_aborted at once.
  virtual Task<bool> wait_closed() = 0;
  // Where the disposal of the scope's runtime leaves its outcome, for the owner probe; null
  // when the scope runs no disposal.
  virtual DisposalSlot* disposal() = 0;
  // Unlocked. Removes the scope from its parent scope's children, when the parent still
  // exists.
  virtual void detach() = 0;
};

// What a recovery gets when it takes a session out of the pool for stopping.
struct RecoveryRelease {
  // The owner scope of the run's execution; none when the pool has none registered.
  std::shared_ptr<OwnerScope> owner_scope;
  // Aborts the task of the connection that was taken out of the pool; empty when no live
  // connection was removed (nor when it was left running). Unlocked; harmless after the task
  // ended.
  std::function<void()> stop_task;
};

// ---- the seam --------------------------------------------------------------------------------

class ExecutionPool {
 public:
  using Lock = AsyncMutex::Guard;

  virtual ~ExecutionPool() = default;

  // The pool's lock. FIFO; a cancelled wait takes nothing.
  virtual Task<Lock> lock() = 0;

  // True while admissions are blocked because the start-up reconciliation has not completed.
  virtual bool admissions_blocked() const = 0;

  // Start-up reconciliation. Does nothing when admissions are not blocked. Otherwise reserves
  // the session of every open run for that run (reserve_startup_run with the run id), except a
  // run that an open maintenance operation of its session holds as its untouched continuation,
  // then the session of every maintenance operation under maintenance_reservation_key. The
  // first refusal is returned and admissions stay blocked (reservations made so far stay); on
  // success admissions are unblocked and the gate waiters are woken.
  virtual Status reconcile_startup_reservations(
      const std::vector<RunCheckpoint>& open_runs,
      const std::vector<OpenMaintenance>& maintenance) = 0;

  // Reserves the session for `run_key` and takes its gate; both stay until finish_run for that
  // key. A session already reserved for the same key is accepted unchanged. A session reserved
  // for another key, holding its gate or streaming a prompt: "RUN_RESERVATION_MISMATCH".
  virtual Status reserve_startup_run(const std::string& session_id, const std::string& run_key) = 0;

  // When the session's reservation names `run_id`: removes it with the session's related
  // entries and the run's owner scope, releases the session gate and wakes the queue
  // dispatcher; true then. Otherwise nothing changes and false.
  virtual bool finish_run(const std::string& session_id, const std::string& run_id) = 0;

  // The pool holds a connection for the session and that connection is streaming a prompt.
  virtual bool session_runtime_active(const std::string& session_id) const = 0;

  // Whether a new input of the session could be checked now:
  //   admissions blocked                                     kStartupRecoveryPending
  //   a queue write or recovery claim registered, the gate
  //   held, or streaming                                     kInputPending
  virtual Status check_pending_input(const std::string& session_id) = 0;

  // Marks the session's gate as held (released by release_session_gate).
  virtual void hold_session_gate(const std::string& session_id) = 0;

  // Asks the queue to be woken when an active preparation of the session ends; unless a run
  // reservation or a preparation still holds the session, releases its gate and wakes the gate
  // waiters.
  virtual void release_session_gate(const std::string& session_id) = 0;

  // A copy of the admission that the send path registered for the input before the store
  // recorded its run, if any.
  virtual std::optional<RunAdmission> input_reservation(const std::string& session_id,
                                                        const std::string& input_id) const = 0;

  // Removes the admission record of the input.
  virtual void release_input_admission(const std::string& session_id,
                                       const std::string& input_id) = 0;

  // Takes the session's recovery claim for ending a closed run:
  //   admissions blocked                                    bare "RUN_STARTUP_RECOVERY_PENDING"
  //   reserved for another run, gate held, or streaming     kRecoveryOtherSend
  //   another recovery claim holds the session              kQueueWritePending
  // Taking it removes a queue-write registration of the session.
  virtual Status claim_execution_recovery(const std::string& session_id,
                                          const std::string& run_id) = 0;

  // Removes the session's recovery claim when it names `run_id`; in every case wakes the gate
  // waiters and the queue dispatcher.
  virtual void release_recovery_claim(const std::string& session_id, const std::string& run_id) = 0;

  // Takes the session's recovery claim for stopping the run's execution:
  //   admissions blocked                                    kStartupRecoveryPending
  //   the session is not reserved for this run              kRecoveryOwnerUnverified
  //   `instance_id` given and the session's connection is another instance
  //                                                         kRecoveryInstanceChanged
  //   another recovery claim holds the session              kQueueWritePending
  //     (with `forced` a queue-write registration is removed; without, it refuses too)
  // The run's owner scope is returned when the pool holds one. With `forced` the session's
  // connection is then taken out of the pool (only while its instance still matches) and its
  // task's stop handle returned with it; without, the connection stays in the pool, running.
  virtual Result<RecoveryRelease> release_recovery_for_stop(
      const std::string& session_id, const std::string& run_id,
      const std::optional<std::string>& instance_id, bool forced) = 0;

  // Unlocked: wakes every task waiting for a session gate at once.
  virtual void wake_session_waiters() = 0;
};

// ---- giving a pool mark back ------------------------------------------------------------------

// Gives back a mark a task took in the pool (a recovery claim, a session gate) however the task
// ends. The normal path gives it back with release(), or with release_locked() while it already
// holds the pool lock and has more to do under it. When the task ends first (an error unwinding,
// a cancellation, or release() itself cancelled while it waits for the lock), the destructor
// hands the release to a detached task on `executor` that takes the lock, since a destructor
// cannot await it; the pool is shared so that task may outlive the owner. Work the owner already
// handed to the database runs to its end either way, and the database runs jobs in order, so
// whatever the pool admits after the release cannot overtake it.
//
// Not thread-safe: one task owns it.
class PoolMarkGuard {
 public:
  // What giving the mark back does; called with the pool lock held, at most once.
  using Release = std::function<void(ExecutionPool&)>;

  // The session's recovery claim for the run (release_recovery_claim).
  static Release recovery_claim(std::string session_id, std::string run_id);
  // The session's gate (release_session_gate).
  static Release session_gate(std::string session_id);

  PoolMarkGuard(Executor executor, std::shared_ptr<ExecutionPool> pool, Release release);
  PoolMarkGuard(const PoolMarkGuard&) = delete;
  PoolMarkGuard& operator=(const PoolMarkGuard&) = delete;
  ~PoolMarkGuard();

  // Takes the pool lock and gives the mark back; nothing when it was given back already.
  Task<void> release();
  // The same, for a caller that holds the pool lock.
  void release_locked();

 private:
  Executor executor_;
  std::shared_ptr<ExecutionPool> pool_;
  Release release_;
  bool released_ = false;
};

// ---- start-up ---------------------------------------------------------------------------------

// How the start-up reconciliation of runs and pool reservations ended.
enum class StartupReconciliation {
  reconciled,               // every open run and maintenance operation reserved; admissions open
  checkpoints_unavailable,  // the restart pause or a load failed; admissions stay blocked
  reservations_refused,     // the pool refused a reservation; admissions stay blocked
};

// The open runs and open compaction maintenance records, oldest first, after the queues the
// restart interrupted were paused ("restart"; "configuration_changed" stays). Three database
// jobs, one after the other; the first failure is the answer.
struct StartupExecutionCheckpoints {
  std::vector<RunCheckpoint> runs;
  std::vector<compaction::CompactionMaintenance> maintenance;
};
Task<Result<StartupExecutionCheckpoints>> load_startup_execution_checkpoints(
    std::shared_ptr<Database> db);

// How the reconciliation ended, with what it read and why it failed.
struct StartupReconciliationReport {
  StartupReconciliation outcome = StartupReconciliation::reconciled;
  // checkpoints_unavailable because the restart pause of the interrupted queues failed
  // (nothing was loaded then).
  bool queues_not_paused = false;
  // The first failure (the pause's, a load's or the pool's refusal); none when reconciled.
  std::optional<Error> error;
  // The open runs as loaded, oldest first; empty when the load failed.
  std::vector<RunCheckpoint> runs;
};

// load_startup_execution_checkpoints, then the pool's reconcile_startup_reservations under its
// lock (which does nothing once admissions are open). The maintenance records are dropped
// afterwards; the open runs are kept in the report.
Task<StartupReconciliationReport> reconcile_startup_executions_reported(
    std::shared_ptr<Database> db, ExecutionPool& pool);

// The same, only its outcome.
Task<StartupReconciliation> reconcile_startup_executions(std::shared_ptr<Database> db,
                                                         ExecutionPool& pool);

}  // namespace corvane::services::run_store
