// The record of one context transition: the move of a session's conversation from the endpoint
// and model it uses (the source) to another one with a smaller window (the target), compacting
// the agent's native history first. It is never stored alone: it is the `contextTransition`
// member of the session's CompactionMaintenance record (compaction_records.h).
//
//   ContextTransitionPhase     where a transition stands; positions compare in declaration order
//   ContextTransitionRuntime   the runtime started for the target and its execution owner
//   ContextTransition          {source, target, nativeSessionId, phase, parent?, targetRuntime?}
//   build_context_selection    a ContextSelection from one stored endpoint row
//
// JSON forms. ContextTransition writes its members in the order above, leaving `parent` and
// `targetRuntime` out when absent; any other key, or a missing required one, fails the whole
// record. ContextTransitionRuntime always writes both owner members, as null when absent, and
// reads a missing one as absent. ContextSelection (endpoints/context_capacity.h) and
// ContextTransitionParent (run_records.h) keep their own forms. Type errors name the
// records as "struct ContextTransition", "struct ContextSelection", ...
//
// The selection's fingerprint is the lower-case hex SHA-256 of the compact JSON array
// [id, url, protocol, stored credential text, models (all eight members of each), sub-agent
// model]: a change of any of these makes a stored selection stale, a new name or status does
// not. It hashes the credential as stored (encrypted) and reveals nothing of it.
//
// Plain values and pure functions. The checks of a stored transition against the endpoints and
// the session are compaction/context_transition_checks.h.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/endpoints/context_capacity.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
struct ApiEndpoint;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::compaction {

// ---- codes -----------------------------------------------------------------------------------

inline constexpr const char* kTransitionLegacy = "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED";
inline constexpr const char* kTransitionInvalid = "CONTEXT_TRANSITION_INVALID";
inline constexpr const char* kTransitionEndpointUnavailable = "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE";
inline constexpr const char* kTransitionConfigChanged = "CONTEXT_TRANSITION_CONFIG_CHANGED";
inline constexpr const char* kTransitionSourceChanged = "CONTEXT_TRANSITION_SOURCE_CHANGED";
inline constexpr const char* kTransitionHistoryChanged = "CONTEXT_TRANSITION_HISTORY_CHANGED";

// The windows a selection may have, in tokens (both included).
inline constexpr std::uint64_t kSelectionMinCapacity = 64000;
inline constexpr std::uint64_t kSelectionMaxCapacity = 1000000;

// ---- the record ------------------------------------------------------------------------------

enum class ContextTransitionPhase : std::uint8_t {
  preparing,   // record opened, native compaction not yet sent
  compacting,  // "/compact" sent to the source agent
  checking,    // compaction confirmed and installed; the history is checked against the target
  applying,    // the target selection is being applied (a target runtime may be created)
  cancelling,  // a cancellation was asked for; settling makes it cancelled
  completed,   // end: the session uses the target
  cancelled,   // end: cancelled or interrupted
  failed,      // end: the session was not moved
};

}  // namespace corvane::services::compaction

namespace corvane {
template <>
struct JsonEnumNames<services::compaction::ContextTransitionPhase> {
  static constexpr std::array<std::string_view, 8> names{
      "preparing", "compacting", "checking", "applying",
      "cancelling", "completed", "cancelled", "failed"};
};
}  // namespace corvane

namespace corvane::services::compaction {

using endpoints::ContextSelection;
using run_store::ContextTransitionParent;

std::string_view context_transition_phase_text(ContextTransitionPhase phase);
// The reader's error ("unknown variant `x`, expected one of `preparing`, ...") for any other text.
Result<ContextTransitionPhase> context_transition_phase_from_text(std::string_view text);
// cancelling and the three end phases: a transition there can no longer go on.
inline bool phase_after_applying(ContextTransitionPhase p) {
  return p > ContextTransitionPhase::applying;
}

struct ContextTransitionRuntime {
  std::string instance_id;  // decimal runtime instance number
  std::optional<std::string> windows_job_name;
  std::optional<run_store::UnixProcessGroup> unix_process_group;

  static constexpr auto json_fields() {
    using R = ContextTransitionRuntime;
    return json_record<R>("ContextTransitionRuntime", json_field("instanceId", &R::instance_id),
                          json_field("windowsJobName", &R::windows_job_name, json_null_when_absent),
                          json_field("unixProcessGroup", &R::unix_process_group,
                                     json_null_when_absent))
        .refuse_unknown();
  }
  nlohmann::ordered_json serialize() const { return json_record_value(*this); }
  // Whether it names an execution owner (a job name or a process group).
  bool has_owner() const { return windows_job_name || unix_process_group; }
  bool operator==(const ContextTransitionRuntime&) const = default;
};

struct ContextTransition {
  ContextSelection source;
  ContextSelection target;
  std::string native_session_id;
  ContextTransitionPhase phase = ContextTransitionPhase::preparing;
  std::optional<ContextTransitionParent> parent;
  std::optional<ContextTransitionRuntime> target_runtime;

  static constexpr auto json_fields() {
    using R = ContextTransition;
    return json_record<R>("ContextTransition", json_field("source", &R::source),
                          json_field("target", &R::target),
                          json_field("nativeSessionId", &R::native_session_id),
                          json_field("phase", &R::phase,
                                     json_codec<JsonEnumString<ContextTransitionPhase>>),
                          json_field("parent", &R::parent),
                          json_field("targetRuntime", &R::target_runtime))
        .refuse_unknown();
  }
  static Result<ContextTransition> read_json(const nlohmann::json& v) {
    return read_json_record<ContextTransition>(v);
  }
  static Result<ContextTransition> from_json_text(std::string_view text);
  std::string to_json_text() const { return json_record_text(*this); }
  nlohmann::ordered_json to_value() const { return json_record_value(*this); }
  nlohmann::ordered_json serialize() const { return to_value(); }
  bool operator==(const ContextTransition&) const = default;
};

// ---- selections ------------------------------------------------------------------------------

// The text before the first "[" (the whole id without one).
std::string_view model_base_id(std::string_view id);
// The configuration fingerprint of an endpoint row (see the top of this file).
std::string endpoint_config_fingerprint(const ApiEndpoint& endpoint);
// The first row with the id (later rows with the same id are never looked at); null without one.
const ApiEndpoint* first_endpoint_row(const std::vector<ApiEndpoint>& rows, std::string_view id);
// The first active model of the row whose base id equals the requested one byte for byte and
// whose window is within 64000..1000000; none without one. `modelId` keeps the requested id.
std::optional<ContextSelection> build_context_selection(const ApiEndpoint& endpoint,
                                                        std::string_view model_id);

}  // namespace corvane::services::compaction
