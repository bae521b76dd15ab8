/*
 * Turns run records into JSON and back, and holds the rules that `RunCheckpoint` derives from its
 * own legs. The small records go through a shared record helper, while the checkpoint is read and
 * written member by member, so a new checkpoint field has to be added to both `read_json` and
 * `serialize`. Enum values are read strictly by `read_enum`, which the `RunRecordEnumRead`
 * instantiations at the end make available outside. The identity and event context are computed
 * from the order of `legs`, whose last element is the current one. `close_unsent` is the one
 * method here that changes an existing checkpoint.
 */
#include "services/run_records/run_records.h"

#include <span>
#include <utility>

#include "core/json_write.h"
#include "core/uuid.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Maps a JSON string to the enumerator at the same position in `JsonEnumNames<E>::names`: the
// third name has index 2 and becomes the enumerator of value 2. The names must therefore stand in
// enumerator order, with values counting up from 0; reordering one side alone would silently
// change what stored text means.
template <class E>
Result<E> read_enum(const json& v) {
  // A one-key object naming a variant is a form of other records, never of these.
  if (!v.is_string()) return json_invalid_type(v, "variant identifier");
  auto index = read_variant(v, std::span<const std::string_view>(JsonEnumNames<E>::names));
  if (!index) return std::move(index).error();
  return static_cast<E>(*index);
}

}  // namespace

std::string new_record_id() { return new_uuid_v4(); }

std::string_view to_text(RunPhase v) { return json_enum_name(v); }
std::string_view to_text(RunOrigin v) { return json_enum_name(v); }
std::string_view to_text(RunTerminalReason v) { return json_enum_name(v); }
std::string_view to_text(RunPreparationStage v) { return json_enum_name(v); }
std::string_view to_text(RunBlockerKind v) { return json_enum_name(v); }
std::string_view to_text(LegacyQuestionState v) { return json_enum_name(v); }

// ---- declared records ----------------------------------------------------------------------

ordered_json RunLease::serialize() const { return json_record_value(*this); }
ordered_json UnixProcessGroup::serialize() const { return json_record_value(*this); }
ordered_json RunLeg::serialize() const { return json_record_value(*this); }
ordered_json RunEventContext::serialize() const { return json_record_value(*this); }
ordered_json ContextTransitionParent::serialize() const { return json_record_value(*this); }
ordered_json RunTerminal::serialize() const { return json_record_value(*this); }
ordered_json RunHostFailure::serialize() const { return json_record_value(*this); }
ordered_json RunAutoPolicy::serialize() const { return json_record_value(*this); }
ordered_json RunRetryDecision::serialize() const { return json_record_value(*this); }
ordered_json LegacyFollowup::serialize() const { return json_record_value(*this); }
ordered_json LegacyQuestionRef::serialize() const { return json_record_value(*this); }

// ---- RunCheckpoint -----------------------------------------------------------------------

Result<RunCheckpoint> RunCheckpoint::from_json(std::string_view text) {
  return read_json_text<RunCheckpoint>(text);
}

// Members are assigned without checking each one; `finish` alone decides whether the caller gets
// the record or an error, so `out` must not be used before it.
Result<RunCheckpoint> RunCheckpoint::read_json(const json& v) {
  JsonObjectReader r(v, "RunCheckpoint");
  RunCheckpoint out;
  out.run_id = r.required<std::string>("runId");
  out.session_id = r.required<std::string>("sessionId");
  out.input_id = r.required<std::string>("inputId");
  out.user_message_id = r.optional<std::string>("userMessageId");
  out.origin = r.required<RunOrigin>("origin");
  out.endpoint_id = r.required<std::string>("endpointId");
  out.admission_model_id = r.required<std::string>("admissionModelId");
  out.model_id = r.required<std::string>("modelId");
  out.auto_model = r.required<bool>("auto");
  out.phase = r.required<RunPhase>("phase");
  out.revision = r.required<std::uint64_t>("revision");
  out.legs = r.required<std::vector<RunLeg>>("legs");
  out.result_message_ids = r.required<std::vector<std::string>>("resultMessageIds");
  out.terminal = r.optional<RunTerminal>("terminal");
  out.host_failure = r.optional<RunHostFailure>("hostFailure");
  // A set: repeats and order of the stored array do not matter.
  for (RunBlockerKind kind : r.required<std::vector<RunBlockerKind>>("blockers")) {
    out.blockers.insert(kind);
  }
  out.has_output = r.required<bool>("hasOutput");
  out.has_tool_effects = r.required<bool>("hasToolEffects");
  out.retry_used = r.required<bool>("retryUsed");
  // `retryOffer`, `lastStepNo` and `legacyCallOrder` may be missing from the stored text and then
  // take the default given here; making one of them required would reject such records.
  out.retry_offer = r.defaulted<bool>("retryOffer", false);
  out.auto_policy = r.optional<RunAutoPolicy>("autoPolicy");
  out.retry_decision = r.optional<RunRetryDecision>("retryDecision");
  out.last_step_no = r.defaulted<std::uint64_t>("lastStepNo", 0);
  out.recovery_pending = r.required<bool>("recoveryPending");
  out.incomplete_reason = r.optional<std::string>("incompleteReason");
  out.legacy_followup = r.optional<LegacyFollowup>("legacyFollowup");
  out.legacy_call_order = r.defaulted<std::vector<std::string>>("legacyCallOrder", {});
  out.legacy_parent = r.optional<LegacyQuestionRef>("legacyParent");
  return r.finish(std::move(out));
}

// `ordered_json` keeps insertion order, so the order of these statements is the key order of the
// stored text.
ordered_json RunCheckpoint::serialize() const {
  ordered_json out = ordered_json::object();
  out["runId"] = run_id;
  out["sessionId"] = session_id;
  out["inputId"] = input_id;
  out["userMessageId"] = json_value_of(user_message_id);
  out["origin"] = json_value_of(origin);
  out["endpointId"] = endpoint_id;
  out["admissionModelId"] = admission_model_id;
  out["modelId"] = model_id;
  out["auto"] = auto_model;
  out["phase"] = json_value_of(phase);
  out["revision"] = revision;
  out["legs"] = json_value_of(legs);
  out["resultMessageIds"] = json_value_of(result_message_ids);
  out["terminal"] = json_value_of(terminal);
  // Unlike `terminal` or `autoPolicy`, whose keys are written even without a value, this key and
  // the legacy ones below are left out when there is nothing to store. `read_json` accepts their
  // absence.
  if (host_failure) out["hostFailure"] = json_value_of(*host_failure);
  out["blockers"] = json_value_of(blockers);  // once each, in enumeration order
  out["hasOutput"] = has_output;
  out["hasToolEffects"] = has_tool_effects;
  out["retryUsed"] = retry_used;
  out["retryOffer"] = retry_offer;
  out["autoPolicy"] = json_value_of(auto_policy);
  out["retryDecision"] = json_value_of(retry_decision);
  out["lastStepNo"] = last_step_no;
  out["recoveryPending"] = recovery_pending;
  out["incompleteReason"] = json_value_of(incomplete_reason);
  if (legacy_followup) out["legacyFollowup"] = json_value_of(*legacy_followup);
  if (!legacy_call_order.empty()) out["legacyCallOrder"] = json_value_of(legacy_call_order);
  if (legacy_parent) out["legacyParent"] = json_value_of(*legacy_parent);
  return out;
}

std::string RunCheckpoint::to_json() const { return dump_compact(serialize()); }

// Names the run together with its newest leg, whether or not that leg has ended; none before the
// first leg exists.
std::optional<RunLease> RunCheckpoint::last_leg_identity() const {
  if (legs.empty()) return std::nullopt;
  return RunLease{run_id, legs.back().leg_id, legs.back().instance_id};
}

bool RunCheckpoint::any_leg_dispatched() const {
  for (const RunLeg& leg : legs) {
    if (leg.dispatched) return true;
  }
  return false;
}

// Gives a context only to a `local_ui` run with at least one leg. The leg check also guarantees
// that `last_leg_identity` holds a value when it is dereferenced.
std::optional<RunEventContext> RunCheckpoint::event_context() const {
  if (origin != RunOrigin::local_ui || legs.empty()) return std::nullopt;
  RunEventContext ctx;
  ctx.lease = *last_leg_identity();
  ctx.input_id = input_id;
  ctx.result_message_ids = result_message_ids;
  if (terminal) ctx.terminal_event_id = terminal->event_id;
  // With legs A, B and C, the handoff comes from B, and `continues_run` is set if A or B was
  // dispatched. C is left out of the loop because the current leg's own dispatch does not make it
  // a continuation.
  if (legs.size() >= 2) {
    const RunLeg& previous = legs[legs.size() - 2];
    ctx.handoff_from = RunLease{run_id, previous.leg_id, previous.instance_id};
    for (std::size_t i = 0; i + 1 < legs.size(); ++i) {
      if (legs[i].dispatched) ctx.continues_run = true;
    }
  }
  ctx.step_offset = legs.back().step_offset;
  return ctx;
}

// Closes a run whose input is to count as not sent. Every refusal returns before the first
// assignment, so a failed call leaves the checkpoint as it was. `revision` is compared but not
// advanced here.
Status RunCheckpoint::close_unsent(std::uint64_t expected_revision) {
  // Repeating a close that already succeeded with the same revision is a success and keeps the
  // first terminal record. This has to come before the next check, which would refuse the repeat
  // because `terminal` is now set.
  if (phase == RunPhase::closed && host_failure &&
      host_failure->expected_revision == expected_revision) {
    return {};
  }
  if (expected_revision != revision || recovery_pending || has_output || has_tool_effects ||
      terminal) {
    return Error("RUN_STALE", "不能将已派发输入标为未发送");
  }

  const RunLeg* last = legs.empty() ? nullptr : &legs.back();
  const Error bound("RUN_STALE", "执行已绑定实例或不处于准备阶段");
  // Once the retry has been used, the close is recorded as an error of the retry's preparation;
  // otherwise as `not_sent` in the initial one.
  RunPreparationStage stage =
      retry_used ? RunPreparationStage::auto_retry_prepare : RunPreparationStage::initial_prepare;
  RunTerminalReason reason = retry_used ? RunTerminalReason::error : RunTerminalReason::not_sent;
  switch (phase) {
    case RunPhase::preparing:
      // No leg yet is fine, and so is a last leg that ended without being dispatched. A leg still
      // open or already dispatched refuses the close.
      if (last && !(last->ended && !last->dispatched)) return bound;
      break;
    case RunPhase::running:
      if (!last || last->dispatched) return bound;
      break;
    case RunPhase::awaiting_retry:
      // Here a dispatched last leg is allowed, as long as it has ended and the retry is used.
      if (!retry_used || !last || !last->ended) return bound;
      stage = RunPreparationStage::auto_retry_prepare;
      reason = RunTerminalReason::error;
      break;
    case RunPhase::finalizing:
    case RunPhase::closed:
      return bound;
  }
  // A reload or a legacy question does not depend on this turn's input having gone out.
  if (has_blocker(RunBlockerKind::question) || has_blocker(RunBlockerKind::permission) ||
      has_blocker(RunBlockerKind::compaction)) {
    return Error("RUN_PENDING_RESPONSE", "仍有问题、权限或压缩未结束");
  }

  terminal = RunTerminal{new_record_id(), reason};
  // Keeps the caller's revision, which the repeat check at the top compares against.
  host_failure = RunHostFailure{stage, expected_revision};
  for (RunLeg& leg : legs) leg.ended = true;
  result_message_ids.clear();
  phase = RunPhase::closed;
  retry_offer = false;
  return {};
}

}  // namespace corvane::services::run_store

namespace corvane {

namespace rs = services::run_store;

template <class E>
Result<E> RunRecordEnumRead<E>::read(const nlohmann::json& v) {
  return rs::read_enum<E>(v);
}

// The body of `read` is visible only in this source file, so each enum read elsewhere needs its
// instantiation here; without it the program fails to link.
template struct RunRecordEnumRead<rs::RunPhase>;
template struct RunRecordEnumRead<rs::RunOrigin>;
template struct RunRecordEnumRead<rs::RunTerminalReason>;
template struct RunRecordEnumRead<rs::RunPreparationStage>;
template struct RunRecordEnumRead<rs::RunBlockerKind>;
template struct RunRecordEnumRead<rs::LegacyQuestionState>;

}  // namespace corvane
