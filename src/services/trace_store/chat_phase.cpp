/*
 * Reports one phase of a prompt twice from the same arguments. emit_chat_phase first builds a flat
 * diagnostic record, with the lease ids lifted to top-level keys, and then an event payload that
 * nests the measurements and carries the whole execution document. The record is handed over
 * before the payload is built, so an exception in the second half cannot take it away.
 */
#include "services/trace_store/chat_phase.h"

#include "core/json_write.h"
#include "core/time_util.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics/operation_records.h"

namespace corvane::services {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A clock before the epoch counts as 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t now_epoch_ms() {
  const std::int64_t ms = now_epoch_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

ordered_json PhaseMeasurements::to_json() const {
  ordered_json j = ordered_json::object();
  // A measured 0 is still written, so a reader can tell it from a value that was not measured,
  // which has no key.
  auto put = [&](const char* name, const std::optional<std::uint64_t>& v) {
    if (v) j[name] = *v;
  };
  put("resourcePrepareMs", resource_prepare_ms);
  put("resourcePreparedAtMs", resource_prepared_at_ms);
  put("acpReadyWaitMs", acp_ready_wait_ms);
  put("availableSkillCount", available_skill_count);
  put("configuredMcpCount", configured_mcp_count);
  return j;
}

void emit_chat_phase(EventSink& events, const DiagnosticContext& context,
                     std::string_view session_id, const std::optional<std::string>& input_id,
                     const std::optional<ordered_json>& execution, std::string_view phase,
                     const PhaseMeasurements& measurements) {
  const json input = input_id ? json(*input_id) : json(nullptr);
  json fields = to_sorted_json(measurements.to_json());
  fields["source"] = "client_dispatch";
  fields["phase"] = std::string(phase);
  if (phase == "request_sent") fields["stage"] = "before_acp_request_future";
  fields["sessionId"] = std::string(session_id);
  fields["inputId"] = input;
  // Without an execution the three id keys stay out of the record; with one that has no usable
  // lease they are present as null.
  if (execution) {
    const auto lease = execution->find("lease");
    auto lease_member = [&](const char* name) -> json {
      // The end check must come first, since the iterator may not be dereferenced when there is no
      // lease member.
      if (lease == execution->end() || !lease->is_object() || !lease->contains(name)) return nullptr;
      return to_sorted_json((*lease)[name]);
    };
    fields["runId"] = lease_member("runId");
    fields["legId"] = lease_member("legId");
    fields["instanceId"] = lease_member("instanceId");
  }
  record_connection_diagnostic(context, "chat_phase", fields);

  try {
    ordered_json payload;
    payload["sessionId"] = std::string(session_id);
    payload["inputId"] = input_id ? ordered_json(*input_id) : ordered_json(nullptr);
    payload["execution"] = execution ? *execution : ordered_json(nullptr);
    payload["phase"] = std::string(phase);
    payload["atMs"] = now_epoch_ms();
    payload["measurements"] = measurements.to_json();
    events.emit(kChatPhaseEventName, to_sorted_json(payload));
  } catch (const std::exception& e) {
    record_operation_error(context, "projection", "chat_phase_emit", e.what(),
                           {{"sessionId", std::string(session_id)}, {"inputId", input}});
  }
}

}  // namespace corvane::services
