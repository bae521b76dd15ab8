// The store of steering inputs: inputs the user sends into a run that is still running, kept as
// `session_inputs` rows with purpose 'steering', each bound to its run. It registers them (new,
// or a pending queued input taken over), marks one as being handed to the agent, records the
// agent's acknowledgement (which also opens the run's next leg and stores the user message),
// cancels one never sent, settles one whose hand-over failed, gives one the installed agent
// refused back to its queue, and records the user's review of an unclear outcome.
//
// What it promises
// - Every write is one transaction on the database thread; a refusal leaves everything as it
//   was. Every write raises the row's revision and sets updated_at.
// - Inputs of a run go out strictly in sequence order: only the first open one (pending,
//   dispatching or delivery_unknown) is marked dispatching, and only the first pending or
//   dispatching one is acknowledged.
// - Steering exists for runs started from the window only: every operation that names a session
//   refuses another session's run and a gateway run with "STEER_OWNER_MISMATCH".
// - The store sends no events: callers publish the answered view ("chat://steering").
//
// Other names of the same operations: the worker's claim of an input is mark_steering_dispatched
// (its draft is the claimed input's), the delivery acknowledgement is acknowledge_steering_input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/run_store/run_inputs.h"
#include "services/run_records/input_records.h"
#include "services/run_records/run_records.h"

namespace corvane::services::db {
class Connection;
}

namespace corvane::services::run_store {

inline constexpr const char* kPauseSteeringNotSent = "steering_not_sent";

// The run and its steering inputs; refuses a run of another session or of the gateway.
//   the load errors of the run ("RUN_NOT_FOUND: 执行记录不存在", ...), "STEER_OWNER_MISMATCH",
//   the listing's errors.
Result<SteeringView> list_run_steering(db::Connection& conn, std::string_view session_id,
                                       std::string_view run_id);
// The same when one of the run's steering inputs is `input_id`; otherwise the run alone (no
// inputs listed, none of their drafts read): what a new input's replay check needs.
Result<SteeringView> list_run_steering_holding(db::Connection& conn, std::string_view session_id,
                                               std::string_view run_id, std::string_view input_id);

// Registers `draft` as a pending steering input of `run_id`; with `queued_revision` the pending
// queued input of the same id is taken over instead (moved behind every other input, the
// session's queue revision raised). A repeat with the same session, text and blocks answers the
// stored view without writing.
//   validate_queue_draft's texts; the run's load errors; "STEER_OWNER_MISMATCH";
//   "STEER_QUEUE_MISSING: 待发输入已不存在，请重新查看"; "STEER_INPUT_CONFLICT: 输入身份已绑定其他
//   内容或执行"; "STEER_QUEUE_STALE: 待发输入已变化，请重新查看"; "STEER_CONFIG_CHANGED: 待发内容或
//   配置已变化，请先核对"; "QUEUE_SESSION_UNAVAILABLE: 会话不存在或已归档"; "STEER_RUN_BLOCKED: 当前
//   回合已结束或正在待答、压缩或恢复"; "STEER_CONFIG_CHANGED: 引导不能切换端点或模型";
//   "STEER_INPUT_CONFLICT: 输入身份已被使用".
// A registration that writes hands `before_commit` the view it is about to commit, before the
// commit: work on the view (its text) may then run beside the commit's sync. The view is never
// written again; nothing of it is durable until the answer is there, so it is not published
// from the hook. A failed commit answers its error as any other refusal.
using BeforeRegistrationCommit = std::function<void(std::shared_ptr<const SteeringView>)>;
Result<std::shared_ptr<const SteeringView>> register_steering_input(
    db::Connection& conn, std::optional<std::uint64_t> queued_revision, std::string_view run_id,
    const QueueDraft& draft, const BeforeRegistrationCommit& before_commit = {});

// The input becomes dispatching just before the worker sends it: none (nothing written) while
// the run does not take steering, the input is not pending or an earlier input of the run is
// still open. "STEER_INPUT_NOT_FOUND", the lease refusals, ensure_session_active's.
Result<std::optional<QueuedInput>> mark_steering_dispatched(db::Connection& conn, const RunLease& lease,
                                                            std::string_view input_id);

// The agent took the input: delivered, its user message stored and the run's next leg opened,
// all or nothing. None when the id is no steering input of the run; the current view for a
// repeat. "STEER_OWNER_MISMATCH", the lease refusals, "STEER_RUN_CLOSED", "STEER_NOT_DISPATCHED",
// "STEER_ACK_OUT_OF_ORDER", "STEER_LEG_MISSING", the message store's and the save's errors.
Result<std::optional<SteeringView>> acknowledge_steering_input(db::Connection& conn, const RunLease& lease,
                                                               std::string_view session_id,
                                                               std::string_view input_id);

// The user withdraws a pending input (cancelled, counted as reviewed); a repeat answers the view.
//   "STEER_INPUT_NOT_FOUND", "STEER_INPUT_STALE: 引导状态已变化，请重新核对",
//   "STEER_ALREADY_DISPATCHED: 引导已开始交付，不能单独撤销；可结束原回合后核对".
Result<SteeringView> cancel_steering_input(db::Connection& conn, std::string_view run_id,
                                           std::string_view session_id, std::string_view input_id,
                                           std::uint64_t revision);

// The hand-over to the connection failed: a still pending, undispatched input is cancelled (not
// reviewed) and the session queue paused "steering_not_sent". "RUN_SESSION_UNAVAILABLE".
Result<SteeringView> mark_steering_not_sent(db::Connection& conn, std::string_view run_id,
                                            std::string_view session_id, std::string_view input_id);

// The agent answered that its turn had already ended and left the input to the client: the
// dispatching input leaves the run and becomes the pending head of the session's queue again
// (undispatched, its text and configuration kept), so the queue sends it as the next prompt.
// Answers the run's view without it. The lease refusals, "STEER_INPUT_NOT_FOUND",
// "STEER_NOT_DISPATCHED", bump_queue_revision's.
Result<SteeringView> return_steering_to_queue(db::Connection& conn, const RunLease& lease,
                                              std::string_view session_id, std::string_view input_id);

// The user has seen an unclear outcome of a closed run; a repeat answers the view.
//   "STEER_RECOVERY_REQUIRED: 请先结束原回合的恢复核对", "STEER_INPUT_NOT_FOUND", "STEER_INPUT_STALE",
//   "STEER_REVIEW_NOT_REQUIRED".
Result<SteeringView> review_steering_input(db::Connection& conn, std::string_view run_id,
                                           std::string_view session_id, std::string_view input_id,
                                           std::uint64_t revision);

// One view for every run of the session with an unreviewed delivery_unknown, cancelled or failed
// steering input (in no promised order). The first failing load or listing is the answer.
Result<std::vector<SteeringView>> list_unresolved_steering_runs(db::Connection& conn, std::string_view session_id);

}  // namespace corvane::services::run_store
