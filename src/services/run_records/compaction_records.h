// The records of the agent's context compactions and of the user's maintenance operations.
//
//   CompactionMode, CompactionStatus, CompactionInstallation   the operation's enumerations
//   CompactionEventKind       one step of an operation as the agent reports it
//   CompactionNotification    the agent's `_meta.corvaneCompaction` object (read only)
//   CompactionObservation     a checked step bound to a session, runtime instance and run
//   CompactionOperation       one compaction, folded from its observations; row of
//                             session_compaction_operations and `operation` of the window's
//                             compaction_update
//   CompactionMaintenance     one manual compaction (or context transition) the user started;
//                             row of session_compaction_maintenance
//   CompactionMaintenanceState {maintenance, operation}: what every maintenance step answers
//
// JSON rules (the declarations below are the one statement of each form):
// - CompactionOperation writes its 17 members in declaration order; runId, startedAt,
//   beforeTokens and afterTokens as null when none, failureReason left out when none. Reading
//   ignores unknown keys and also takes the positional form (an array of all 17 values).
// - CompactionMaintenance writes its 13 members in order; instanceId, windowsJobName and error
//   as null when none, unixProcessGroup and contextTransition left out. Reading refuses unknown
//   keys, in the record and in its transition (context_transition_record.h).
// - Enumerations are their lower-case names, compared exactly.
// - Integers have no sign or fraction; a counter above 2^64-1 fails.
//
// Revisions. The columns holding revisions are signed 64-bit, so the largest revision stored is
// 2^63-1 (kMaxStoredRevision): raising it further answers "COMPACTION_REVISION_OVERFLOW".
//
// Plain values and pure functions: thread-safe, never throw.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/run_records/context_transition_record.h"
#include "services/run_records/run_records.h"

namespace corvane::services::compaction {

// ---- texts ----------------------------------------------------------------------------------

inline constexpr const char* kRevisionOverflow = "COMPACTION_REVISION_OVERFLOW";
inline constexpr const char* kCheckpointInvalidCode = "COMPACTION_CHECKPOINT_INVALID";
inline constexpr const char* kCheckpointUnreadable = "压缩状态不可读取";
inline constexpr const char* kCheckpointMismatch = "压缩身份或版本不一致";
inline constexpr const char* kUncorrelatedCode = "COMPACTION_UNCORRELATED";
inline constexpr const char* kUncorrelated = "压缩结果缺少可信操作关联";
inline constexpr const char* kInvalidCode = "COMPACTION_INVALID";
inline constexpr const char* kIdentityIncomplete = "压缩事件身份不完整";
inline constexpr const char* kStaleCode = "COMPACTION_STALE";
inline constexpr const char* kStaleIdentity = "压缩操作或实例身份不匹配";
inline constexpr const char* kStaleRun = "压缩回合归属不匹配";
inline constexpr const char* kStaleRecord = "压缩记录已更新";

// ---- the operation --------------------------------------------------------------------------

enum class CompactionMode : std::uint8_t { automatic, manual };
enum class CompactionStatus : std::uint8_t { running, succeeded, failed, interrupted, unknown };
enum class CompactionInstallation : std::uint8_t { pending, installed, skipped, unverified };

}  // namespace corvane::services::compaction

namespace corvane {
template <>
struct JsonEnumNames<services::compaction::CompactionMode> {
  static constexpr std::array<std::string_view, 2> names{"auto", "manual"};
};
template <>
struct JsonEnumNames<services::compaction::CompactionStatus> {
  static constexpr std::array<std::string_view, 5> names{"running", "succeeded", "failed",
                                                         "interrupted", "unknown"};
};
template <>
struct JsonEnumNames<services::compaction::CompactionInstallation> {
  static constexpr std::array<std::string_view, 4> names{"pending", "installed", "skipped",
                                                         "unverified"};
};
}  // namespace corvane

namespace corvane::services::compaction {

// Each enumeration alone by its text (case-sensitive); the reader's "unknown variant" error.
std::string_view compaction_text(CompactionMode v);
std::string_view compaction_text(CompactionStatus v);
std::string_view compaction_text(CompactionInstallation v);
Result<CompactionMode> compaction_mode_from_text(std::string_view text);
Result<CompactionStatus> compaction_status_from_text(std::string_view text);
Result<CompactionInstallation> compaction_installation_from_text(std::string_view text);

// One event of an operation: an object tagged by `kind`, or the positional array
// [kind, fields...]. started, succeeded, interrupted and unverified ignore other keys; failed
// {reason?}, boundary {before_tokens?, after_tokens?} and fence {verified_skip} refuse them.
struct CompactionEventKind {
  enum class Kind : std::uint8_t { started, succeeded, failed, interrupted, unverified, boundary, fence };
  Kind kind = Kind::started;
  std::optional<std::string> reason;            // failed
  std::optional<std::uint64_t> before_tokens;   // boundary
  std::optional<std::uint64_t> after_tokens;    // boundary
  bool verified_skip = false;                   // fence

  static Result<CompactionEventKind> read_json(const nlohmann::json& v);
  bool operator==(const CompactionEventKind&) const = default;
};

// The agent's `_meta.corvaneCompaction` object; any key besides the nine fails. The
// positional form is the nine values in order, `continues` may be left off.
struct CompactionNotification {
  std::uint8_t v = 0;
  std::string operation_id;
  std::uint64_t generation = 0;
  CompactionMode mode = CompactionMode::automatic;
  std::uint64_t source_sequence = 0;
  std::string observed_at;
  CompactionEventKind event;
  std::optional<std::string> anomaly;
  bool continues = false;

  static Result<CompactionNotification> read_json(const nlohmann::json& v);
  bool operator==(const CompactionNotification&) const = default;
};

// One checked step, bound to its session, runtime instance and run (none: no run).
struct CompactionObservation {
  CompactionEventKind event;
  std::string operation_id;
  std::string session_id;
  std::string instance_id;
  std::string observed_at;
  std::optional<std::string> run_id;
  std::uint64_t generation = 0;
  std::uint64_t source_sequence = 0;
  CompactionMode mode = CompactionMode::automatic;
  bool continues = false;  // carried for the run-bound recording; the merge ignores it
};

struct CompactionOperation {
  std::string operation_id;
  std::string session_id;
  std::string instance_id;
  std::optional<std::string> run_id;
  std::uint64_t generation = 0;
  std::uint64_t source_sequence = 0;
  std::uint64_t revision = 0;
  CompactionMode mode = CompactionMode::automatic;
  CompactionStatus status = CompactionStatus::unknown;
  CompactionInstallation installation = CompactionInstallation::pending;
  std::optional<std::string> started_at;
  std::string observed_at;
  std::optional<std::uint64_t> before_tokens;
  std::optional<std::uint64_t> after_tokens;
  bool fenced = false;
  bool protocol_anomaly = false;
  std::optional<std::string> failure_reason;

  static constexpr auto json_fields() {
    using R = CompactionOperation;
    return json_record<R>(
               "CompactionOperation", json_field("operationId", &R::operation_id),
               json_field("sessionId", &R::session_id), json_field("instanceId", &R::instance_id),
               json_field("runId", &R::run_id, json_null_when_absent),
               json_field("generation", &R::generation),
               json_field("sourceSequence", &R::source_sequence),
               json_field("revision", &R::revision), json_field("mode", &R::mode, json_codec<JsonEnumString<CompactionMode>>),
               json_field("status", &R::status, json_codec<JsonEnumString<CompactionStatus>>),
               json_field("installation", &R::installation,
                          json_codec<JsonEnumString<CompactionInstallation>>),
               json_field("startedAt", &R::started_at, json_null_when_absent),
               json_field("observedAt", &R::observed_at),
               json_field("beforeTokens", &R::before_tokens, json_null_when_absent),
               json_field("afterTokens", &R::after_tokens, json_null_when_absent),
               json_field("fenced", &R::fenced),
               json_field("protocolAnomaly", &R::protocol_anomaly),
               json_field("failureReason", &R::failure_reason))
        .object_or_array();
  }

  // Reading: an object, or the array of all 17 values.
  static Result<CompactionOperation> read_json(const nlohmann::json& v);
  static Result<CompactionOperation> from_json_text(std::string_view text);
  std::string to_json_text() const { return json_record_text(*this); }
  nlohmann::ordered_json to_value() const { return json_record_value(*this); }

  // A new record at revision 1 from an operation's first accepted observation:
  // "COMPACTION_UNCORRELATED: 压缩结果缺少可信操作关联" (an automatic one that neither starts
  // nor reports its boundary), "COMPACTION_INVALID: 压缩事件身份不完整".
  static Result<CompactionOperation> from_observation(const CompactionObservation& observation);
  // Folds a later observation in; true when the record changed (a sequence not above the
  // stored one changes nothing). "COMPACTION_STALE: 压缩操作或实例身份不匹配",
  // "COMPACTION_REVISION_OVERFLOW"; on error the record is as it was.
  Result<bool> apply_observation(const CompactionObservation& observation);
  // Closes an open record as interrupted at `now`; false for a fenced one.
  // "COMPACTION_REVISION_OVERFLOW".
  Result<bool> fence_interrupted(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  bool operator==(const CompactionOperation&) const = default;
};

// ---- the maintenance record -----------------------------------------------------------------

struct CompactionMaintenance {
  std::string operation_id;
  std::string session_id;
  std::uint64_t revision = 0;
  std::string request_fingerprint;
  std::optional<std::string> instance_id;
  std::optional<std::string> windows_job_name;
  std::optional<run_store::UnixProcessGroup> unix_process_group;
  bool dispatched = false;
  bool request_ended = false;
  bool closed = false;
  bool recovery_pending = false;
  std::optional<std::string> error;
  // None for a manual compaction.
  std::optional<ContextTransition> context_transition;

  static constexpr auto json_fields() {
    using R = CompactionMaintenance;
    return json_record<R>(
               "CompactionMaintenance", json_field("operationId", &R::operation_id),
               json_field("sessionId", &R::session_id), json_field("revision", &R::revision),
               json_field("requestFingerprint", &R::request_fingerprint),
               json_field("instanceId", &R::instance_id, json_null_when_absent),
               json_field("windowsJobName", &R::windows_job_name, json_null_when_absent),
               json_field("unixProcessGroup", &R::unix_process_group),
               json_field("dispatched", &R::dispatched),
               json_field("requestEnded", &R::request_ended), json_field("closed", &R::closed),
               json_field("recoveryPending", &R::recovery_pending),
               json_field("error", &R::error, json_null_when_absent),
               json_field("contextTransition", &R::context_transition))
        .refuse_unknown();
  }

  static Result<CompactionMaintenance> read_json(const nlohmann::json& v);
  static Result<CompactionMaintenance> from_json_text(std::string_view text);
  std::string to_json_text() const { return json_record_text(*this); }
  nlohmann::ordered_json to_value() const { return json_record_value(*this); }

  // The transition's phase; none for a manual compaction.
  std::optional<ContextTransitionPhase> transition_phase() const {
    if (!context_transition) return std::nullopt;
    return context_transition->phase;
  }

  bool operator==(const CompactionMaintenance&) const = default;
};

// The record and the operation of the same id (none until the agent reported one).
struct CompactionMaintenanceState {
  CompactionMaintenance maintenance;
  std::optional<CompactionOperation> operation;

  static constexpr auto json_fields() {
    using R = CompactionMaintenanceState;
    return json_record<R>("CompactionMaintenanceState",
                          json_field("maintenance", &R::maintenance),
                          json_field("operation", &R::operation, json_null_when_absent));
  }
  std::string to_json_text() const { return json_record_text(*this); }
  nlohmann::ordered_json to_value() const { return json_record_value(*this); }
  bool operator==(const CompactionMaintenanceState&) const = default;
};

}  // namespace corvane::services::compaction
