// Legs of a run: binding a run to an agent instance, recording the process that serves it,
// marking the prompt as sent, and the small progress notes made while a turn streams.
//
// Who calls what
// - Chat dispatch, holding the session's agent connection: dispatch_run_leg (the revision it
//   read), then with the returned record's current lease bind_run_owner (the process group of
//   the agent process) or bind_run_job (an execution job name). When the connection fails
//   before the prompt went out it gives the leg up with mark_dispatch_unknown and dispatches
//   again on the new connection.
// - The session worker: advance_run_step when it hands the prompt to the agent,
//   next_turn_number once when an agent conversation starts.
// - The update path (ManagedRun::observe_update): note_run_step and note_run_effects.
//
// Every operation except next_turn_number is one run transition (RunStore::transition: load
// checked, check, change a copy, neighbours' hook, compare-and-set save, commit) and answers the
// record as saved. A repeated operation whose effect is already there writes nothing and keeps
// the revision. A lease that is not the run's current one is refused first
// ("RUN_STALE_INSTANCE: 执行实例或传输段已更换", "RUN_HANDOFF: 当前执行正在交接").
//
// Process identity of a leg: on Linux the agent process leads its own process group, recorded
// as UnixProcessGroup {pgid, bootId, leaderStartedMicros}; this is the identity the recovery
// probe (owner_probe.h) verifies. A Windows execution job name is still validated and recorded
// when a caller has one (runs imported from a Windows installation carry them), but nothing on
// this system can check it. A leg holds at most one identity, of one kind, set before the leg
// is dispatched and never changed.
//
// Refusals, in the order they are checked (the apply_* functions below list them):
//   dispatch:  "RUN_STALE: 执行记录已更新或需要恢复", "RUN_BUSY: 不可重复派发",
//              "RUN_INSTANCE_REQUIRED"
//   job:       "RUN_JOB_BINDING_CLOSED", "RUN_JOB_IDENTITY_INVALID", "RUN_INSTANCE_REQUIRED",
//              "RUN_JOB_BINDING_TOO_LATE", "RUN_JOB_IDENTITY_MISMATCH"
//   owner:     "RUN_OWNER_BINDING_CLOSED", "RUN_OWNER_IDENTITY_INVALID",
//              "RUN_INSTANCE_REQUIRED", "RUN_OWNER_BINDING_TOO_LATE",
//              "RUN_OWNER_IDENTITY_MISMATCH"
//   advance:   "RUN_NOT_RUNNING", "RUN_LEG_MISSING", "RUN_STEP_OVERFLOW"
//   give up:   "RUN_DISPATCH_UNKNOWN: 不可重试当前派发", "RUN_LEG_MISSING",
//              "RUN_DISPATCH_UNKNOWN: 输入可能已外发"
//   step:      "RUN_NOT_RUNNING"          effects: "RUN_NOT_RUNNING"
// Database failures keep SQLite's own text; every failure leaves the database as it was.
//
// Names: the step note is note_run_step and the effect note note_run_effects; the update
// observation (managed_run.h) knows them as record_run_step and mark_run_effects.
//
// Thread safety: the apply_* functions are pure; the store operations may be called from any
// task (their work is queued on the database thread). Keep the RunStore alive while awaiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/run_records.h"
#include "services/run_store/run_store.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::run_store {

// "Global\CorvaneACP-" followed by 32 hexadecimal digits (either case): 50 characters.
bool is_valid_job_name(std::string_view name);
// pgid (as a signed 32-bit number) at least 2, leaderStartedMicros not 0, bootId a UUID text
// (hyphenated, 32 plain digits, braced or "urn:uuid:" form) other than the all-zero one.
bool is_valid_process_group(const UnixProcessGroup& group);

// ---- the checks and changes of each operation, on a copy of the record -------------------
// The owner guard (lease) is the transition's and runs before these; dispatch has none.

// Appends a new open, undispatched leg with id `leg_id` on `instance_id` and moves the run to
// "running". The leg continues the run's step count when an earlier leg was dispatched.
Status apply_dispatch_run_leg(RunCheckpoint& run, std::uint64_t expected_revision,
                              std::string_view instance_id, std::string leg_id);
Status apply_bind_run_job(RunCheckpoint& run, std::string_view job_name);
Status apply_bind_run_owner(RunCheckpoint& run, const UnixProcessGroup& owner);
// Marks the last leg dispatched; lastStepNo becomes at least stepOffset + 1.
Status apply_advance_run_step(RunCheckpoint& run);
// Ends an undispatched last leg and returns the run to "preparing".
Status apply_mark_dispatch_unknown(RunCheckpoint& run);
// lastStepNo becomes the larger of itself and `step`.
Status apply_note_run_step(RunCheckpoint& run, std::uint64_t step);
// Sets the flags asked for; never clears one. A pending recovery does not prevent this note.
Status apply_note_run_effects(RunCheckpoint& run, bool has_output, bool has_tool_effects);

// The leg a steering acknowledgement opens inside the running turn: the current leg ends and a
// new one (id `leg_id`, input `steering_input_id`) continues on the same instance, model and
// process identity, already dispatched, its steps counted on from lastStepNo (from 1 when no
// step was counted yet). The acknowledgement's own checks are the steering store's; without a
// leg there is nothing to continue: "RUN_LEG_MISSING".
Status apply_open_steering_leg(RunCheckpoint& run, std::string_view steering_input_id,
                               std::string leg_id);

// ---- store operations ------------------------------------------------------------------

Task<Result<RunCheckpoint>> dispatch_run_leg(RunStore& store, std::string run_id,
                                             std::uint64_t expected_revision,
                                             std::string instance_id);
Task<Result<RunCheckpoint>> bind_run_job(RunStore& store, RunLease lease, std::string job_name);
Task<Result<RunCheckpoint>> bind_run_owner(RunStore& store, RunLease lease,
                                           UnixProcessGroup owner);
Task<Result<RunCheckpoint>> advance_run_step(RunStore& store, RunLease lease);
Task<Result<RunCheckpoint>> mark_dispatch_unknown(RunStore& store, RunLease lease);
Task<Result<RunCheckpoint>> note_run_step(RunStore& store, RunLease lease, std::uint64_t step);
Task<Result<RunCheckpoint>> note_run_effects(RunStore& store, RunLease lease, bool has_output,
                                             bool has_tool_effects);

// The highest turn number in the session's trace, 0 without trace events; the worker numbers
// the turns of a starting conversation on from it (and from 0 when this fails). A plain read,
// no transaction.
Task<Result<std::int64_t>> next_turn_number(std::shared_ptr<Database> db,
                                            std::string session_id);

}  // namespace corvane::services::run_store
