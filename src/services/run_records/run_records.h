// services/run_records holds the records of a run and of what hangs on it, below every store
// that keeps or reads them: the run checkpoint (here) and the checked load and save of its row
// (run_row.h), the session's inputs and queue snapshot (input_records.h), the compaction
// operation and maintenance records (compaction_records.h) and the context transition
// (context_transition_record.h). They include only core, the database layer and the endpoint
// selection record, so the run store, the input store, compaction, the trace and the queue can
// all build on them without including one another.
//
// The durable record of one agent turn (a run) and the small records it is built from.
//
// RunCheckpoint is stored as JSON text in `session_run_checkpoints.checkpoint_json`, and the
// same object is what the window receives wherever a command or event carries a run. Other
// subsystems read members straight out of the stored text with SQLite's JSON functions, so
// member names, value texts and JSON types are part of the contract, not an implementation
// detail: booleans are JSON true/false, enumerations are JSON strings, `blockers` is an array
// of strings written once each in enumeration order.
//
// Reading is strict:
// - the text is exactly one JSON value (blanks around it allowed); a key given twice, text
//   after the value or a byte order mark make it unreadable;
// - keys are matched byte for byte; unknown members are skipped, except in UnixProcessGroup
//   and ContextTransitionParent, which refuse them;
// - null means "none" only where a member is optional; a member with a default (retryOffer,
//   lastStepNo, legacyCallOrder, dispatched, stepOffset, continuesRun) may be absent but not
//   null;
// - integers have no sign, fraction or exponent and fit their unsigned range; enumerations
//   are exact, case-sensitive strings (no other JSON form names a variant);
// - errors are the strict reader's texts ("missing field `runId`", "unknown variant ...").
// Writing never fails and gives the compact text form; reading a written record gives an equal
// record (a LegacyFollowup `options` holding JSON null reads back as none).
//
// Equality compares every member, `blockers` as a set; the revisioned save relies on it to
// skip writing an unchanged record.
//
// Everything here is plain values and pure functions: thread-safe, never throws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_strict.h"
#include "core/record_codec.h"

namespace corvane::services::run_store {

// ---- enumerations (values in the declared order; that order also sorts `blockers`) ----------

enum class RunPhase { preparing, running, awaiting_retry, finalizing, closed };
enum class RunOrigin { local_ui, gateway };
enum class RunTerminalReason {
  completed,
  cancelled,
  refused,
  max_tokens,
  error,
  disconnected,
  not_sent,
  interrupted_incomplete,
};
enum class RunPreparationStage { initial_prepare, auto_retry_prepare };
enum class RunBlockerKind { question, permission, compaction, reload, legacy_question };
enum class LegacyQuestionState { pending, claimed, settled, cancelled };

std::string_view to_text(RunPhase v);
std::string_view to_text(RunOrigin v);
std::string_view to_text(RunTerminalReason v);
std::string_view to_text(RunPreparationStage v);
std::string_view to_text(RunBlockerKind v);
std::string_view to_text(LegacyQuestionState v);

// A random version-4 UUID, lower-case hyphenated: run ids, reserved result message ids,
// terminal event ids, leg ids.
std::string new_record_id();

// ---- records -----------------------------------------------------------------------------

// Names the run, its leg and that leg's agent instance: the identity an owner acts under.
struct RunLease {
  std::string run_id;
  std::string leg_id;
  std::string instance_id;

  static constexpr auto json_fields() {
    return json_record<RunLease>("RunLease", json_field("runId", &RunLease::run_id),
                                 json_field("legId", &RunLease::leg_id),
                                 json_field("instanceId", &RunLease::instance_id));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const RunLease&) const = default;
};

// Process-group identity of a leg's agent process. Stricter than the platform's own reader:
// pgid is unsigned 32-bit and unknown members are refused. Reading checks only the types; the
// binding operation checks the values.
struct UnixProcessGroup {
  std::uint32_t pgid = 0;
  std::string boot_id;
  std::uint64_t leader_started_micros = 0;

  static constexpr auto json_fields() {
    return json_record<UnixProcessGroup>(
               "UnixProcessGroup", json_field("pgid", &UnixProcessGroup::pgid),
               json_field("bootId", &UnixProcessGroup::boot_id),
               json_field("leaderStartedMicros", &UnixProcessGroup::leader_started_micros))
        .refuse_unknown();
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const UnixProcessGroup&) const = default;
};

// The owner a leg records for its dispatch.
struct ExecutionOwner {
  std::optional<std::string> windows_job_name;
  std::optional<UnixProcessGroup> unix_process_group;
};

// One binding of a run to an agent instance. Legs are only ever appended.
struct RunLeg {
  std::string leg_id;
  std::optional<std::string> input_id;
  std::string instance_id;
  std::string model_id;
  bool ended = false;
  bool dispatched = false;
  std::optional<std::string> windows_job_name;
  std::optional<UnixProcessGroup> unix_process_group;
  std::uint64_t step_offset = 0;

  static constexpr auto json_fields() {
    return json_record<RunLeg>(
        "RunLeg", json_field("legId", &RunLeg::leg_id), json_field("inputId", &RunLeg::input_id),
        json_field("instanceId", &RunLeg::instance_id), json_field("modelId", &RunLeg::model_id),
        json_field("ended", &RunLeg::ended),
        json_field("dispatched", &RunLeg::dispatched, json_defaulted),
        json_field("windowsJobName", &RunLeg::windows_job_name),
        json_field("unixProcessGroup", &RunLeg::unix_process_group),
        json_field("stepOffset", &RunLeg::step_offset, json_defaulted));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const RunLeg&) const = default;
};

// The snapshot of a run that events carry.
struct RunEventContext {
  RunLease lease;
  std::string input_id;
  std::vector<std::string> result_message_ids;
  std::optional<std::string> terminal_event_id;
  std::optional<RunLease> handoff_from;
  std::uint64_t step_offset = 0;
  bool continues_run = false;

  static constexpr auto json_fields() {
    return json_record<RunEventContext>(
        "RunEventContext", json_field("lease", &RunEventContext::lease),
        json_field("inputId", &RunEventContext::input_id),
        json_field("resultMessageIds", &RunEventContext::result_message_ids),
        json_field("terminalEventId", &RunEventContext::terminal_event_id),
        json_field("handoffFrom", &RunEventContext::handoff_from),
        json_field("stepOffset", &RunEventContext::step_offset, json_defaulted),
        json_field("continuesRun", &RunEventContext::continues_run, json_defaulted));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const RunEventContext&) const = default;
};

// The run on whose behalf a context transition runs (carried by compaction's record).
struct ContextTransitionParent {
  std::string run_id;
  std::string input_id;
  std::uint64_t revision = 0;

  static constexpr auto json_fields() {
    return json_record<ContextTransitionParent>(
               "ContextTransitionParent", json_field("runId", &ContextTransitionParent::run_id),
               json_field("inputId", &ContextTransitionParent::input_id),
               json_field("revision", &ContextTransitionParent::revision))
        .refuse_unknown();
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const ContextTransitionParent&) const = default;
};

struct RunTerminal {
  std::string event_id;
  RunTerminalReason reason = RunTerminalReason::completed;

  static constexpr auto json_fields() {
    return json_record<RunTerminal>("RunTerminal", json_field("eventId", &RunTerminal::event_id),
                                    json_field("reason", &RunTerminal::reason));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const RunTerminal&) const = default;
};

// Why the store closed a run whose input never went out, and under which revision.
struct RunHostFailure {
  RunPreparationStage stage = RunPreparationStage::initial_prepare;
  std::uint64_t expected_revision = 0;

  static constexpr auto json_fields() {
    return json_record<RunHostFailure>(
        "RunHostFailure", json_field("stage", &RunHostFailure::stage),
        json_field("expectedRevision", &RunHostFailure::expected_revision));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const RunHostFailure&) const = default;
};

struct RunAutoPolicy {
  std::vector<std::string> candidate_ids;
  std::string routing_role;
  bool requires_images = false;

  static constexpr auto json_fields() {
    return json_record<RunAutoPolicy>(
        "RunAutoPolicy", json_field("candidateIds", &RunAutoPolicy::candidate_ids),
        json_field("routingRole", &RunAutoPolicy::routing_role),
        json_field("requiresImages", &RunAutoPolicy::requires_images));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const RunAutoPolicy&) const = default;
};

// A decision on a retry offer; no model means the retry was declined.
struct RunRetryDecision {
  RunLease from;
  std::optional<std::string> model_id;

  static constexpr auto json_fields() {
    return json_record<RunRetryDecision>(
        "RunRetryDecision", json_field("from", &RunRetryDecision::from),
        json_field("modelId", &RunRetryDecision::model_id, json_null_when_absent));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const RunRetryDecision&) const = default;
};

// A question of the older question protocol, on the run that asked it.
struct LegacyFollowup {
  std::string call_id;
  std::string text;
  std::optional<nlohmann::json> options;  // any JSON value; JSON null is none
  std::uint64_t revision = 0;
  LegacyQuestionState state = LegacyQuestionState::pending;
  std::optional<std::string> answer_run_id;

  static constexpr auto json_fields() {
    return json_record<LegacyFollowup>(
        "LegacyFollowup", json_field("callId", &LegacyFollowup::call_id),
        json_field("text", &LegacyFollowup::text),
        json_field("options", &LegacyFollowup::options, json_null_when_absent),
        json_field("revision", &LegacyFollowup::revision),
        json_field("state", &LegacyFollowup::state),
        json_field("answerRunId", &LegacyFollowup::answer_run_id, json_null_when_absent));
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const LegacyFollowup&) const = default;
};

// A reference to one revision of a legacy question; also read as [runId, callId,
// questionRevision] (the window may send either form).
struct LegacyQuestionRef {
  std::string run_id;
  std::string call_id;
  std::uint64_t question_revision = 0;

  static constexpr auto json_fields() {
    return json_record<LegacyQuestionRef>(
        "LegacyQuestionRef", json_field("runId", &LegacyQuestionRef::run_id),
        json_field("callId", &LegacyQuestionRef::call_id),
        json_field("questionRevision", &LegacyQuestionRef::question_revision))
        .object_or_array();
  }
  nlohmann::ordered_json serialize() const;
  bool operator==(const LegacyQuestionRef&) const = default;
};

// The whole durable state of one run. `run_id`, `session_id`, `input_id`, `user_message_id`,
// `phase` and `revision` repeat columns of its row. Its reader and writer stay written out:
// `legacyCallOrder` is left out while it is empty (a member with a default is otherwise always
// written), and the stored texts of runs without legacy questions never held it.
struct RunCheckpoint {
  std::string run_id;
  std::string session_id;
  std::string input_id;
  std::optional<std::string> user_message_id;
  RunOrigin origin = RunOrigin::local_ui;
  std::string endpoint_id;
  std::string admission_model_id;
  std::string model_id;
  bool auto_model = false;  // member `auto`
  RunPhase phase = RunPhase::preparing;
  std::uint64_t revision = 0;
  std::vector<RunLeg> legs;
  std::vector<std::string> result_message_ids;
  std::optional<RunTerminal> terminal;
  std::optional<RunHostFailure> host_failure;
  std::set<RunBlockerKind> blockers;
  bool has_output = false;
  bool has_tool_effects = false;
  bool retry_used = false;
  bool retry_offer = false;
  std::optional<RunAutoPolicy> auto_policy;
  std::optional<RunRetryDecision> retry_decision;
  std::uint64_t last_step_no = 0;
  bool recovery_pending = false;
  std::optional<std::string> incomplete_reason;
  std::optional<LegacyFollowup> legacy_followup;
  std::vector<std::string> legacy_call_order;
  std::optional<LegacyQuestionRef> legacy_parent;

  // Text to record; the error is the strict reader's own text.
  static Result<RunCheckpoint> from_json(std::string_view text);
  static Result<RunCheckpoint> read_json(const nlohmann::json& v);
  // The stored form: compact, members in declared order.
  std::string to_json() const;
  // The same members and omissions as an in-memory value, for embedding in larger payloads.
  nlohmann::ordered_json serialize() const;

  // The current lease: the run with its last leg's ids; none without legs.
  std::optional<RunLease> last_leg_identity() const;
  // Whether any leg's input went out.
  bool any_leg_dispatched() const;
  // What events carry for this run; none for a gateway run or a run without legs.
  std::optional<RunEventContext> event_context() const;

  // Closes a run whose current dispatch never went out, under the revision the caller saw
  // (`expected_revision`); the caller saves. Repeating the same close changes nothing.
  //   other revision, recovery pending, output, tool effects or a terminal:
  //     "RUN_STALE: 不能将已派发输入标为未发送"
  //   a phase or last leg that shows the input may have gone out:
  //     "RUN_STALE: 执行已绑定实例或不处于准备阶段"
  //   an open question, permission or compaction:
  //     "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束"
  Status close_unsent(std::uint64_t expected_revision);

  bool has_blocker(RunBlockerKind kind) const { return blockers.count(kind) != 0; }
  bool operator==(const RunCheckpoint&) const = default;
};

}  // namespace corvane::services::run_store

namespace corvane {

// Enumerations are read from JSON strings only (the generic enum reader also accepts a
// one-key object, which the run records refuse).
template <class E>
struct RunRecordEnumRead {
  static Result<E> read(const nlohmann::json& v);
};
template <>
struct JsonRead<services::run_store::RunPhase> : RunRecordEnumRead<services::run_store::RunPhase> {};
template <>
struct JsonRead<services::run_store::RunOrigin> : RunRecordEnumRead<services::run_store::RunOrigin> {};
template <>
struct JsonRead<services::run_store::RunTerminalReason> : RunRecordEnumRead<services::run_store::RunTerminalReason> {};
template <>
struct JsonRead<services::run_store::RunPreparationStage> : RunRecordEnumRead<services::run_store::RunPreparationStage> {};
template <>
struct JsonRead<services::run_store::RunBlockerKind> : RunRecordEnumRead<services::run_store::RunBlockerKind> {};
template <>
struct JsonRead<services::run_store::LegacyQuestionState> : RunRecordEnumRead<services::run_store::LegacyQuestionState> {};

// The names, in the order of the values, that the records are written with.
template <>
struct JsonEnumNames<services::run_store::RunPhase> {
  static constexpr std::array<std::string_view, 5> names{"preparing", "running", "awaiting_retry",
                                                         "finalizing", "closed"};
};

template <>
struct JsonEnumNames<services::run_store::RunOrigin> {
  static constexpr std::array<std::string_view, 2> names{"local_ui", "gateway"};
};

template <>
struct JsonEnumNames<services::run_store::RunTerminalReason> {
  static constexpr std::array<std::string_view, 8> names{
      "completed", "cancelled",    "refused",  "max_tokens",
      "error",     "disconnected", "not_sent", "interrupted_incomplete"};
};

template <>
struct JsonEnumNames<services::run_store::RunPreparationStage> {
  static constexpr std::array<std::string_view, 2> names{"initial_prepare", "auto_retry_prepare"};
};

template <>
struct JsonEnumNames<services::run_store::RunBlockerKind> {
  static constexpr std::array<std::string_view, 5> names{"question", "permission", "compaction",
                                                         "reload", "legacy_question"};
};

template <>
struct JsonEnumNames<services::run_store::LegacyQuestionState> {
  static constexpr std::array<std::string_view, 4> names{"pending", "claimed", "settled",
                                                         "cancelled"};
};

}  // namespace corvane
