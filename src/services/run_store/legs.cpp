/*
 * Moves a run and its last leg from dispatch to streaming. Dispatch appends an open leg and sets
 * the run running, a bind records the process behind it, and a step advance marks the leg
 * dispatched, after which it can no longer be bound or given up. Giving up an undispatched leg
 * returns the run to preparing, from where dispatch can append another. The apply_* functions hold
 * the checks and edit a record in memory; the coroutines hand them to RunStore::transition
 * together with the lease or, for dispatch, no guard.
 */
#include "services/run_store/legs.h"

#include <limits>
#include <utility>

#include "core/uuid.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"

namespace corvane::services::run_store {
namespace {

constexpr std::string_view kJobPrefix = "Global\\CorvaneACP-";
constexpr std::size_t kJobDigits = 32;

// MAX over no rows still gives one row, holding NULL, which COALESCE turns into 0, so a session
// without trace events yields a number instead of an empty result.
constexpr std::string_view kTurnNumberSql =
    "SELECT COALESCE(MAX(turn_no), 0) FROM session_trace_events WHERE session_id = ?1";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Shared gate of the two binds and the two step operations; apply_note_run_effects tests the phase
// alone.
bool open_for_binding(const RunCheckpoint& run) {
  return run.phase == RunPhase::running && !run.recovery_pending;
}

}  // namespace

bool is_valid_job_name(std::string_view name) {
  // With the length settled first, both substr calls stay in range and the loop sees exactly 32
  // characters.
  if (name.size() != kJobPrefix.size() + kJobDigits) return false;
  if (name.substr(0, kJobPrefix.size()) != kJobPrefix) return false;
  for (char c : name.substr(kJobPrefix.size())) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool is_valid_process_group(const UnixProcessGroup& group) {
  // Values with the top bit set turn negative in the cast and are refused together with 0 and 1.
  if (static_cast<std::int32_t>(group.pgid) < 2) return false;
  if (group.leader_started_micros == 0) return false;
  auto boot = Uuid::parse(group.boot_id);
  return boot.ok() && !boot->is_nil();
}

Status apply_dispatch_run_leg(RunCheckpoint& run, std::uint64_t expected_revision,
                              std::string_view instance_id, std::string leg_id) {
  // Dispatch has no lease guard, so the revision its caller read stands in for one: of two
  // dispatches that both read revision 4, the first saves a newer revision and the second is
  // refused here. A pending recovery gives the same error.
  if (run.revision != expected_revision || run.recovery_pending) {
    return run_stale_or_recovery_error();
  }
  if (run.phase != RunPhase::preparing && run.phase != RunPhase::awaiting_retry) {
    return Error("RUN_BUSY", "不可重复派发");
  }
  if (instance_id.empty()) return Error::bare("RUN_INSTANCE_REQUIRED");

  // Taken before the new leg is appended. After a dispatched leg with last_step_no 7 the new leg
  // gets offset 7, and its advance makes the step at least 8; when no earlier leg was dispatched
  // the offset is 0 and the advance asks for at least step 1.
  const bool continues = run.any_leg_dispatched();
  RunLeg leg;
  leg.leg_id = std::move(leg_id);
  leg.input_id = run.input_id;
  leg.instance_id = std::string(instance_id);
  leg.model_id = run.model_id;
  leg.step_offset = continues ? run.last_step_no : 0;
  run.legs.push_back(std::move(leg));
  run.phase = RunPhase::running;
  return {};
}

Status apply_bind_run_job(RunCheckpoint& run, std::string_view job_name) {
  if (!open_for_binding(run)) return Error::bare("RUN_JOB_BINDING_CLOSED");
  if (!is_valid_job_name(job_name)) return Error::bare("RUN_JOB_IDENTITY_INVALID");
  if (run.legs.empty()) return Error::bare("RUN_INSTANCE_REQUIRED");
  RunLeg& leg = run.legs.back();
  // Tested before the comparison below, so even the name already bound is refused once the leg is
  // dispatched.
  if (leg.dispatched) return Error::bare("RUN_JOB_BINDING_TOO_LATE");
  if (leg.unix_process_group) return Error::bare("RUN_JOB_IDENTITY_MISMATCH");
  if (leg.windows_job_name) {
    // Binding the same name again succeeds without touching the record, which leaves the
    // transition nothing to save.
    if (*leg.windows_job_name != job_name) return Error::bare("RUN_JOB_IDENTITY_MISMATCH");
    return {};
  }
  leg.windows_job_name = std::string(job_name);
  return {};
}

Status apply_bind_run_owner(RunCheckpoint& run, const UnixProcessGroup& owner) {
  if (!open_for_binding(run)) return Error::bare("RUN_OWNER_BINDING_CLOSED");
  if (!is_valid_process_group(owner)) return Error::bare("RUN_OWNER_IDENTITY_INVALID");
  if (run.legs.empty()) return Error::bare("RUN_INSTANCE_REQUIRED");
  RunLeg& leg = run.legs.back();
  if (leg.dispatched) return Error::bare("RUN_OWNER_BINDING_TOO_LATE");
  if (leg.windows_job_name) return Error::bare("RUN_OWNER_IDENTITY_MISMATCH");
  if (leg.unix_process_group) {
    const UnixProcessGroup& bound = *leg.unix_process_group;
    // A process group number can be reused by a later process, so the leader's start time and the
    // boot id have to agree as well before a repeat counts as the same owner.
    if (bound.pgid != owner.pgid || bound.leader_started_micros != owner.leader_started_micros ||
        bound.boot_id != owner.boot_id) {
      return Error::bare("RUN_OWNER_IDENTITY_MISMATCH");
    }
    return {};
  }
  leg.unix_process_group = owner;
  return {};
}

Status apply_advance_run_step(RunCheckpoint& run) {
  if (!open_for_binding(run)) return Error::bare("RUN_NOT_RUNNING");
  if (run.legs.empty()) return Error::bare("RUN_LEG_MISSING");
  RunLeg& leg = run.legs.back();
  leg.dispatched = true;
  // At the maximum, step_offset + 1 below would wrap to 0 and the advance would silently count
  // nothing.
  if (leg.step_offset == std::numeric_limits<std::uint64_t>::max()) {
    return Error::bare("RUN_STEP_OVERFLOW");
  }
  // Offset 7 gives at least 8, but a last_step_no of 10 already noted from the stream stays 10, so
  // repeating the advance never moves the count back.
  run.last_step_no = std::max(run.last_step_no, leg.step_offset + 1);
  return {};
}

Status apply_mark_dispatch_unknown(RunCheckpoint& run) {
  const Error not_retryable("RUN_DISPATCH_UNKNOWN", "不可重试当前派发");
  if (run.phase != RunPhase::running) return not_retryable;
  // Output, tool effects, a terminal, a blocker or a pending recovery each show that the run got
  // further than an unsent prompt; dispatching again could then do the same work twice.
  if (run.recovery_pending || run.has_output || run.has_tool_effects || run.terminal ||
      !run.blockers.empty()) {
    return not_retryable;
  }
  if (run.legs.empty()) return Error::bare("RUN_LEG_MISSING");
  RunLeg& leg = run.legs.back();
  if (leg.dispatched) return Error("RUN_DISPATCH_UNKNOWN", "输入可能已外发");
  // The abandoned leg stays in the list, ended and undispatched. Preparing is one of the two
  // phases apply_dispatch_run_leg accepts, so the next dispatch appends a fresh leg after it.
  leg.ended = true;
  run.phase = RunPhase::preparing;
  return {};
}

Status apply_note_run_step(RunCheckpoint& run, std::uint64_t step) {
  if (!open_for_binding(run)) return Error::bare("RUN_NOT_RUNNING");
  run.last_step_no = std::max(run.last_step_no, step);
  return {};
}

Status apply_note_run_effects(RunCheckpoint& run, bool has_output, bool has_tool_effects) {
  if (run.phase != RunPhase::running) return Error::bare("RUN_NOT_RUNNING");
  run.has_output = run.has_output || has_output;
  run.has_tool_effects = run.has_tool_effects || has_tool_effects;
  return {};
}

Status apply_open_steering_leg(RunCheckpoint& run, std::string_view steering_input_id,
                               std::string leg_id) {
  if (run.legs.empty()) return Error::bare("RUN_LEG_MISSING");
  // Copying the whole leg carries over the process identity; it could not be bound afterwards,
  // because the new leg starts out dispatched and both binds refuse that.
  RunLeg next = run.legs.back();
  run.legs.back().ended = true;
  next.leg_id = std::move(leg_id);
  next.input_id = std::string(steering_input_id);
  next.ended = false;
  next.dispatched = true;
  next.step_offset = run.last_step_no == 0 ? 1 : run.last_step_no;
  run.legs.push_back(std::move(next));
  return {};
}

Task<Result<RunCheckpoint>> dispatch_run_leg(RunStore& store, std::string run_id,
                                             std::uint64_t expected_revision,
                                             std::string instance_id) {
  // The leg id is drawn before the transaction so the database thread only does database work.
  auto mutate = [expected_revision, instance_id = std::move(instance_id),
                 leg_id = new_record_id()](RunCheckpoint& run) -> Status {
    return apply_dispatch_run_leg(run, expected_revision, instance_id, leg_id);
  };
  co_return co_await store.transition(std::move(run_id), RunGuard::none(), std::move(mutate));
}

Task<Result<RunCheckpoint>> bind_run_job(RunStore& store, RunLease lease, std::string job_name) {
  auto mutate = [job_name = std::move(job_name)](RunCheckpoint& run) -> Status {
    return apply_bind_run_job(run, job_name);
  };
  co_return co_await store.transition(std::move(lease), std::move(mutate));
}

Task<Result<RunCheckpoint>> bind_run_owner(RunStore& store, RunLease lease,
                                           UnixProcessGroup owner) {
  auto mutate = [owner = std::move(owner)](RunCheckpoint& run) -> Status {
    return apply_bind_run_owner(run, owner);
  };
  co_return co_await store.transition(std::move(lease), std::move(mutate));
}

Task<Result<RunCheckpoint>> advance_run_step(RunStore& store, RunLease lease) {
  co_return co_await store.transition(std::move(lease), &apply_advance_run_step);
}

Task<Result<RunCheckpoint>> mark_dispatch_unknown(RunStore& store, RunLease lease) {
  co_return co_await store.transition(std::move(lease), &apply_mark_dispatch_unknown);
}

Task<Result<RunCheckpoint>> note_run_step(RunStore& store, RunLease lease, std::uint64_t step) {
  auto mutate = [step](RunCheckpoint& run) -> Status { return apply_note_run_step(run, step); };
  co_return co_await store.transition(std::move(lease), std::move(mutate));
}

Task<Result<RunCheckpoint>> note_run_effects(RunStore& store, RunLease lease, bool has_output,
                                             bool has_tool_effects) {
  auto mutate = [has_output, has_tool_effects](RunCheckpoint& run) -> Status {
    return apply_note_run_effects(run, has_output, has_tool_effects);
  };
  co_return co_await store.transition(std::move(lease), std::move(mutate));
}

Task<Result<std::int64_t>> next_turn_number(std::shared_ptr<Database> db,
                                            std::string session_id) {
  // The lambda owns session_id because the query runs on the database thread while this coroutine
  // is suspended.
  auto job = [session_id = std::move(session_id)](db::Connection& conn) {
    return conn.query_i64(kTurnNumberSql, {session_id});
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::run_store
