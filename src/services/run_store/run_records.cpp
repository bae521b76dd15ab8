/*
 * Converts run records between JSON and their structs, and holds the rules by which a checkpoint
 * may be closed as never sent. Reading goes through a JsonObjectReader that is asked for each
 * member and gives its verdict at finish, so a half-read record is never returned. Enums are
 * stored as names from the tables below, which serve both directions. The checkpoint nests the
 * smaller records and calls their serialize in turn. Its leg list is ordered, and the last leg is
 * treated as the current one by the methods that derive a lease, an event context or a close.
 */
#include "services/run_store/run_records.h"

#include <span>
#include <utility>

#include "core/json_write.h"
#include "core/uuid.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The position of a name is the numeric value of its enumerator: to_text indexes the table and
// read_enum casts the index back. "running" at index 1 therefore has to be the enumerator with
// value 1. Reordering one side alone would silently change the meaning of stored records. The same
// holds for the tables below.
constexpr std::array<std::string_view, 5> kPhaseNames{"preparing", "running", "awaiting_retry",
                                                      "finalizing", "closed"};
constexpr std::array<std::string_view, 2> kOriginNames{"local_ui", "gateway"};
// The array size is spelled out, so a surplus name does not compile, but a missing one leaves an
// empty string_view at the end. Change the count together with the names.
constexpr std::array<std::string_view, 8> kTerminalReasonNames{
    "completed", "cancelled",    "refused",  "max_tokens",
    "error",     "disconnected", "not_sent", "interrupted_incomplete"};
constexpr std::array<std::string_view, 2> kStageNames{"initial_prepare", "auto_retry_prepare"};
constexpr std::array<std::string_view, 5> kBlockerNames{"question", "permission", "compaction",
                                                        "reload", "legacy_question"};
constexpr std::array<std::string_view, 4> kLegacyStateNames{"pending", "claimed", "settled",
                                                            "cancelled"};

// Maps a stored name to its enumerator through the position in the table. A non-string value or a
// name the table lacks becomes an error, never a default enumerator.
template <class E, std::size_t N>
Result<E> read_enum(const json& v, const std::array<std::string_view, N>& names) {
  // A one-key object naming a variant is a form of other records, never of these.
  if (!v.is_string()) return json_invalid_type(v, "variant identifier");
  auto index = read_variant(v, std::span<const std::string_view>(names));
  if (!index) return std::move(index).error();
  // The cast is valid only while the table follows the enumerator order from 0 without gaps.
  return static_cast<E>(*index);
}

// Writes an absent value as an explicit null, so the key stays in the record. Members that should
// vanish when absent are written under an if instead: an unset modelId of a retry decision gives
// "modelId": null, while an unset inputId of a leg gives no key. Records are serialized through
// their own method, plain values through the JSON constructor.
template <class T>
ordered_json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (requires { v->serialize(); }) {
    return v->serialize();
  } else {
    return ordered_json(*v);
  }
}

ordered_json text_array(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed JSON
  // value would be null, which is not the list that the readers require.
  ordered_json out = ordered_json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

std::string new_record_id() { return new_uuid_v4(); }

// The index is not range-checked here, so the value must be a declared enumerator. The returned
// view points into a static table and stays valid for the life of the program.
std::string_view to_text(RunPhase v) { return kPhaseNames[static_cast<std::size_t>(v)]; }
std::string_view to_text(RunOrigin v) { return kOriginNames[static_cast<std::size_t>(v)]; }
std::string_view to_text(RunTerminalReason v) {
  return kTerminalReasonNames[static_cast<std::size_t>(v)];
}
std::string_view to_text(RunPreparationStage v) {
  return kStageNames[static_cast<std::size_t>(v)];
}
std::string_view to_text(RunBlockerKind v) { return kBlockerNames[static_cast<std::size_t>(v)]; }
std::string_view to_text(LegacyQuestionState v) {
  return kLegacyStateNames[static_cast<std::size_t>(v)];
}

// ---- RunLease ----------------------------------------------------------------------------

Result<RunLease> RunLease::read_json(const json& v) {
  // Each read returns a plain value and nothing is checked in between; a missing or mistyped
  // member surfaces at finish. Without a deny_unknown call, this record does not ask for extra
  // members to be refused.
  JsonObjectReader r(v, "RunLease");
  RunLease out;
  out.run_id = r.required<std::string>("runId");
  out.leg_id = r.required<std::string>("legId");
  out.instance_id = r.required<std::string>("instanceId");
  return r.finish(std::move(out));
}

ordered_json RunLease::serialize() const {
  ordered_json out = ordered_json::object();
  out["runId"] = run_id;
  out["legId"] = leg_id;
  out["instanceId"] = instance_id;
  return out;
}

// ---- UnixProcessGroup --------------------------------------------------------------------

Result<UnixProcessGroup> UnixProcessGroup::read_json(const json& v) {
  JsonObjectReader r(v, "UnixProcessGroup");
  UnixProcessGroup out;
  out.pgid = r.required<std::uint32_t>("pgid");
  out.boot_id = r.required<std::string>("bootId");
  out.leader_started_micros = r.required<std::uint64_t>("leaderStartedMicros");
  // Unlike a lease or a leg, this record refuses members it does not know. A new field therefore
  // has to be read above before anything writes it, or the leg holding the group stops loading.
  r.deny_unknown();
  return r.finish(std::move(out));
}

ordered_json UnixProcessGroup::serialize() const {
  ordered_json out = ordered_json::object();
  out["pgid"] = pgid;
  out["bootId"] = boot_id;
  out["leaderStartedMicros"] = leader_started_micros;
  return out;
}

// ---- RunLeg ------------------------------------------------------------------------------

Result<RunLeg> RunLeg::read_json(const json& v) {
  JsonObjectReader r(v, "RunLeg");
  RunLeg out;
  out.leg_id = r.required<std::string>("legId");
  out.input_id = r.optional<std::string>("inputId");
  out.instance_id = r.required<std::string>("instanceId");
  out.model_id = r.required<std::string>("modelId");
  out.ended = r.required<bool>("ended");
  // A leg stored without this member counts as not dispatched, which is what any_leg_dispatched
  // and close_unsent then act on. serialize writes the flag every time, so saving such a leg makes
  // the default explicit; stepOffset behaves the same way with 0.
  out.dispatched = r.defaulted<bool>("dispatched", false);
  out.windows_job_name = r.optional<std::string>("windowsJobName");
  out.unix_process_group = r.optional<UnixProcessGroup>("unixProcessGroup");
  out.step_offset = r.defaulted<std::uint64_t>("stepOffset", 0);
  return r.finish(std::move(out));
}

ordered_json RunLeg::serialize() const {
  ordered_json out = ordered_json::object();
  out["legId"] = leg_id;
  // Left out when absent, not written as null; the job name and process group below follow the
  // same rule.
  if (input_id) out["inputId"] = *input_id;
  out["instanceId"] = instance_id;
  out["modelId"] = model_id;
  out["ended"] = ended;
  out["dispatched"] = dispatched;
  if (windows_job_name) out["windowsJobName"] = *windows_job_name;
  if (unix_process_group) out["unixProcessGroup"] = unix_process_group->serialize();
  out["stepOffset"] = step_offset;
  return out;
}

// ---- RunEventContext ---------------------------------------------------------------------

Result<RunEventContext> RunEventContext::read_json(const json& v) {
  JsonObjectReader r(v, "RunEventContext");
  RunEventContext out;
  out.lease = r.required<RunLease>("lease");
  out.input_id = r.required<std::string>("inputId");
  out.result_message_ids = r.required<std::vector<std::string>>("resultMessageIds");
  out.terminal_event_id = r.optional<std::string>("terminalEventId");
  out.handoff_from = r.optional<RunLease>("handoffFrom");
  out.step_offset = r.defaulted<std::uint64_t>("stepOffset", 0);
  // Defaults to false, the same value event_context leaves for a run with a single leg.
  out.continues_run = r.defaulted<bool>("continuesRun", false);
  return r.finish(std::move(out));
}

ordered_json RunEventContext::serialize() const {
  ordered_json out = ordered_json::object();
  out["lease"] = lease.serialize();
  out["inputId"] = input_id;
  out["resultMessageIds"] = text_array(result_message_ids);
  if (terminal_event_id) out["terminalEventId"] = *terminal_event_id;
  if (handoff_from) out["handoffFrom"] = handoff_from->serialize();
  out["stepOffset"] = step_offset;
  out["continuesRun"] = continues_run;
  return out;
}

// ---- ContextTransitionParent -------------------------------------------------------------

Result<ContextTransitionParent> ContextTransitionParent::read_json(const json& v) {
  JsonObjectReader r(v, "ContextTransitionParent");
  ContextTransitionParent out;
  out.run_id = r.required<std::string>("runId");
  out.input_id = r.required<std::string>("inputId");
  out.revision = r.required<std::uint64_t>("revision");
  // Strict like the process group: an extra member fails the read.
  r.deny_unknown();
  return r.finish(std::move(out));
}

ordered_json ContextTransitionParent::serialize() const {
  ordered_json out = ordered_json::object();
  out["runId"] = run_id;
  out["inputId"] = input_id;
  out["revision"] = revision;
  return out;
}

// ---- nested parts of the checkpoint ------------------------------------------------------

Result<RunTerminal> RunTerminal::read_json(const json& v) {
  JsonObjectReader r(v, "RunTerminal");
  RunTerminal out;
  out.event_id = r.required<std::string>("eventId");
  out.reason = r.required<RunTerminalReason>("reason");
  return r.finish(std::move(out));
}

ordered_json RunTerminal::serialize() const {
  ordered_json out = ordered_json::object();
  out["eventId"] = event_id;
  // Stored by name, so the text has to stay one that read_enum finds in the same table.
  out["reason"] = to_text(reason);
  return out;
}

Result<RunHostFailure> RunHostFailure::read_json(const json& v) {
  JsonObjectReader r(v, "RunHostFailure");
  RunHostFailure out;
  out.stage = r.required<RunPreparationStage>("stage");
  out.expected_revision = r.required<std::uint64_t>("expectedRevision");
  return r.finish(std::move(out));
}

ordered_json RunHostFailure::serialize() const {
  ordered_json out = ordered_json::object();
  out["stage"] = to_text(stage);
  out["expectedRevision"] = expected_revision;
  return out;
}

Result<RunAutoPolicy> RunAutoPolicy::read_json(const json& v) {
  JsonObjectReader r(v, "RunAutoPolicy");
  RunAutoPolicy out;
  out.candidate_ids = r.required<std::vector<std::string>>("candidateIds");
  out.routing_role = r.required<std::string>("routingRole");
  out.requires_images = r.required<bool>("requiresImages");
  return r.finish(std::move(out));
}

ordered_json RunAutoPolicy::serialize() const {
  ordered_json out = ordered_json::object();
  out["candidateIds"] = text_array(candidate_ids);
  out["routingRole"] = routing_role;
  out["requiresImages"] = requires_images;
  return out;
}

Result<RunRetryDecision> RunRetryDecision::read_json(const json& v) {
  JsonObjectReader r(v, "RunRetryDecision");
  RunRetryDecision out;
  out.from = r.required<RunLease>("from");
  // No model is a legitimate decision: it is written back as null by serialize and read here as an
  // empty optional.
  out.model_id = r.optional<std::string>("modelId");
  return r.finish(std::move(out));
}

ordered_json RunRetryDecision::serialize() const {
  ordered_json out = ordered_json::object();
  out["from"] = from.serialize();
  out["modelId"] = optional_value(model_id);
  return out;
}

Result<LegacyFollowup> LegacyFollowup::read_json(const json& v) {
  JsonObjectReader r(v, "LegacyFollowup");
  LegacyFollowup out;
  out.call_id = r.required<std::string>("callId");
  out.text = r.required<std::string>("text");
  // Kept as free-form JSON; its shape is not checked here.
  out.options = r.optional<json>("options");
  out.revision = r.required<std::uint64_t>("revision");
  out.state = r.required<LegacyQuestionState>("state");
  out.answer_run_id = r.optional<std::string>("answerRunId");
  return r.finish(std::move(out));
}

ordered_json LegacyFollowup::serialize() const {
  ordered_json out = ordered_json::object();
  out["callId"] = call_id;
  out["text"] = text;
  // The default nlohmann::json keeps object keys sorted, so objects inside the options come out in
  // key order, not in the order they were first written.
  out["options"] = options ? to_ordered_json(*options) : ordered_json(nullptr);
  out["revision"] = revision;
  out["state"] = to_text(state);
  out["answerRunId"] = optional_value(answer_run_id);
  return out;
}

Result<LegacyQuestionRef> LegacyQuestionRef::read_json(const json& v) {
  JsonObjectReader r(v, "LegacyQuestionRef");
  LegacyQuestionRef out;
  out.run_id = r.required<std::string>("runId");
  out.call_id = r.required<std::string>("callId");
  out.question_revision = r.required<std::uint64_t>("questionRevision");
  return r.finish(std::move(out));
}

ordered_json LegacyQuestionRef::serialize() const {
  ordered_json out = ordered_json::object();
  out["runId"] = run_id;
  out["callId"] = call_id;
  out["questionRevision"] = question_revision;
  return out;
}

// ---- RunCheckpoint -----------------------------------------------------------------------

Result<RunCheckpoint> RunCheckpoint::from_json(std::string_view text) {
  return read_json_text<RunCheckpoint>(text);
}

// Checks the members one by one but not how they fit together: a closed phase without a terminal,
// for example, passes here. The rules between fields live in the methods that change the record.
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
  // Order carries meaning: the last element is the current leg and the one before it is where a
  // handoff came from.
  out.legs = r.required<std::vector<RunLeg>>("legs");
  out.result_message_ids = r.required<std::vector<std::string>>("resultMessageIds");
  out.terminal = r.optional<RunTerminal>("terminal");
  out.host_failure = r.optional<RunHostFailure>("hostFailure");
  // A set: repeats and order of the stored array do not matter.
  for (RunBlockerKind kind : r.required<std::vector<RunBlockerKind>>("blockers")) {
    // A stored list of "reload", "question", "reload" ends up as two blockers, and is saved that
    // way next time.
    out.blockers.insert(kind);
  }
  out.has_output = r.required<bool>("hasOutput");
  out.has_tool_effects = r.required<bool>("hasToolEffects");
  out.retry_used = r.required<bool>("retryUsed");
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

ordered_json RunCheckpoint::serialize() const {
  ordered_json out = ordered_json::object();
  out["runId"] = run_id;
  out["sessionId"] = session_id;
  out["inputId"] = input_id;
  out["userMessageId"] = optional_value(user_message_id);
  out["origin"] = to_text(origin);
  out["endpointId"] = endpoint_id;
  out["admissionModelId"] = admission_model_id;
  out["modelId"] = model_id;
  out["auto"] = auto_model;
  out["phase"] = to_text(phase);
  out["revision"] = revision;
  ordered_json leg_array = ordered_json::array();
  for (const auto& leg : legs) leg_array.push_back(leg.serialize());
  out["legs"] = std::move(leg_array);
  out["resultMessageIds"] = text_array(result_message_ids);
  out["terminal"] = optional_value(terminal);
  // Omitted when absent, although terminal just above is written as null. Keep each member's form
  // if the stored text must stay the same.
  if (host_failure) out["hostFailure"] = host_failure->serialize();
  ordered_json blocker_array = ordered_json::array();
  for (RunBlockerKind kind : blockers) blocker_array.push_back(to_text(kind));  // set order
  out["blockers"] = std::move(blocker_array);
  out["hasOutput"] = has_output;
  out["hasToolEffects"] = has_tool_effects;
  out["retryUsed"] = retry_used;
  out["retryOffer"] = retry_offer;
  out["autoPolicy"] = optional_value(auto_policy);
  out["retryDecision"] = optional_value(retry_decision);
  out["lastStepNo"] = last_step_no;
  out["recoveryPending"] = recovery_pending;
  out["incompleteReason"] = optional_value(incomplete_reason);
  if (legacy_followup) out["legacyFollowup"] = legacy_followup->serialize();
  // An empty list has no key, and the reader's default turns the missing key back into an empty
  // list.
  if (!legacy_call_order.empty()) out["legacyCallOrder"] = text_array(legacy_call_order);
  if (legacy_parent) out["legacyParent"] = legacy_parent->serialize();
  return out;
}

std::string RunCheckpoint::to_json() const { return dump_compact(serialize()); }

// Combines the run's id with the ids of its newest leg. A run still without legs has no identity
// to give, so callers must handle nullopt.
std::optional<RunLease> RunCheckpoint::last_leg_identity() const {
  if (legs.empty()) return std::nullopt;
  return RunLease{run_id, legs.back().leg_id, legs.back().instance_id};
}

// Looks at all legs, not just the newest: a run whose first leg went out and whose retry leg did
// not still counts as dispatched.
bool RunCheckpoint::any_leg_dispatched() const {
  for (const RunLeg& leg : legs) {
    if (leg.dispatched) return true;
  }
  return false;
}

// Derives the context from the checkpoint alone. Gateway runs and runs without a leg have none.
std::optional<RunEventContext> RunCheckpoint::event_context() const {
  if (origin != RunOrigin::local_ui || legs.empty()) return std::nullopt;
  RunEventContext ctx;
  // legs is known to be non-empty after the check above, so the optional holds a value.
  ctx.lease = *last_leg_identity();
  ctx.input_id = input_id;
  ctx.result_message_ids = result_message_ids;
  if (terminal) ctx.terminal_event_id = terminal->event_id;
  if (legs.size() >= 2) {
    const RunLeg& previous = legs[legs.size() - 2];
    ctx.handoff_from = RunLease{run_id, previous.leg_id, previous.instance_id};
    // The newest leg is left out, because its own dispatch does not make it a continuation. With
    // legs A (dispatched), B (not dispatched) and C, handoff_from names B while continues_run is
    // true because of A.
    for (std::size_t i = 0; i + 1 < legs.size(); ++i) {
      if (legs[i].dispatched) ctx.continues_run = true;
    }
  }
  ctx.step_offset = legs.back().step_offset;
  return ctx;
}

// Closes the run in memory as not sent, or refuses. Every check precedes the first assignment, so
// a refusal leaves the record unchanged. pause_queue_after_stop reads the codes RUN_STALE and
// RUN_PENDING_RESPONSE as "leave the run open" and passes other errors on, so a changed code would
// change what a stop does. The revision is compared but not advanced here.
Status RunCheckpoint::close_unsent(std::uint64_t expected_revision) {
  // Makes a repeated close succeed without a second terminal id. After a close at revision 7,
  // another call with 7 returns at once even if the record has since moved to 8; a call with 8
  // falls through and is refused because the terminal is set.
  if (phase == RunPhase::closed && host_failure &&
      host_failure->expected_revision == expected_revision) {
    return {};
  }
  // Output, tool effects or a terminal contradict "not sent". recovery_pending is refused as well,
  // so a run marked by mark_run_interrupted cannot be closed this way while the mark stands.
  if (expected_revision != revision || recovery_pending || has_output || has_tool_effects ||
      terminal) {
    return Error("RUN_STALE", "不能将已派发输入标为未发送");
  }

  const RunLeg* last = legs.empty() ? nullptr : &legs.back();
  const Error bound("RUN_STALE", "执行已绑定实例或不处于准备阶段");
  // The first attempt is recorded as initial_prepare with not_sent. Once the retry is used, it is
  // auto_retry_prepare with error, since the run then failed after an earlier attempt.
  RunPreparationStage stage =
      retry_used ? RunPreparationStage::auto_retry_prepare : RunPreparationStage::initial_prepare;
  RunTerminalReason reason = retry_used ? RunTerminalReason::error : RunTerminalReason::not_sent;
  switch (phase) {
    case RunPhase::preparing:
      // Allowed with no leg at all, or when the newest leg has ended without being dispatched. A
      // leg that is still open, or that was dispatched, refuses the close. Earlier legs are not
      // examined, so a caller that cares about them has to ask any_leg_dispatched itself, as
      // pause_queue_after_stop does.
      if (last && !(last->ended && !last->dispatched)) return bound;
      break;
    case RunPhase::running:
      // A running phase needs a leg, and it may still be open as long as it was not dispatched.
      if (!last || last->dispatched) return bound;
      break;
    case RunPhase::awaiting_retry:
      // Here the newest leg is the attempt being retried: it must have ended, but whether it was
      // dispatched is not tested.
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

  // From here on nothing can be refused. The terminal gets a fresh event id, so this part must run
  // only once per close.
  terminal = RunTerminal{new_record_id(), reason};
  // Stores the caller's revision, which the first test of this method compares on a repeated call.
  host_failure = RunHostFailure{stage, expected_revision};
  // A closed run keeps no open leg, including one that was running but never dispatched.
  for (RunLeg& leg : legs) leg.ended = true;
  result_message_ids.clear();
  phase = RunPhase::closed;
  retry_offer = false;
  return {};
}

}  // namespace corvane::services::run_store

namespace corvane {

namespace rs = services::run_store;

// These readers supply the enum members requested from JsonObjectReader above. They sit in the
// outer namespace with JsonRead but use read_enum and the name tables from the unnamed namespace,
// so they have to be defined in this same source file.
Result<rs::RunPhase> JsonRead<rs::RunPhase>::read(const nlohmann::json& v) {
  return rs::read_enum<rs::RunPhase>(v, rs::kPhaseNames);
}
Result<rs::RunOrigin> JsonRead<rs::RunOrigin>::read(const nlohmann::json& v) {
  return rs::read_enum<rs::RunOrigin>(v, rs::kOriginNames);
}
Result<rs::RunTerminalReason> JsonRead<rs::RunTerminalReason>::read(const nlohmann::json& v) {
  return rs::read_enum<rs::RunTerminalReason>(v, rs::kTerminalReasonNames);
}
Result<rs::RunPreparationStage> JsonRead<rs::RunPreparationStage>::read(const nlohmann::json& v) {
  return rs::read_enum<rs::RunPreparationStage>(v, rs::kStageNames);
}
// Applied to each element of the blockers list, so a single unknown name makes the checkpoint
// unreadable instead of dropping that blocker.
Result<rs::RunBlockerKind> JsonRead<rs::RunBlockerKind>::read(const nlohmann::json& v) {
  return rs::read_enum<rs::RunBlockerKind>(v, rs::kBlockerNames);
}
Result<rs::LegacyQuestionState> JsonRead<rs::LegacyQuestionState>::read(const nlohmann::json& v) {
  return rs::read_enum<rs::LegacyQuestionState>(v, rs::kLegacyStateNames);
}

}  // namespace corvane
