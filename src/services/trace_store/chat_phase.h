// Chat phase events: the three marks of a prompt's road to the agent ("acp_ready",
// "request_dispatched", "request_sent"), each written as a "chat_phase" diagnostic record and
// pushed to the window as "chat://phase". Never fails towards the caller; the record is
// written before the event, so a failed emission still leaves the phase on the timeline.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "services/diagnostics/diagnostic_context.h"

namespace corvane::services {

inline constexpr const char* kChatPhaseEventName = "chat://phase";

struct PhaseMeasurements {
  std::optional<std::uint64_t> resource_prepare_ms;
  std::optional<std::uint64_t> resource_prepared_at_ms;
  std::optional<std::uint64_t> acp_ready_wait_ms;
  std::optional<std::uint64_t> available_skill_count;
  std::optional<std::uint64_t> configured_mcp_count;

  // Only the present members, in declared order; {} when none is.
  nlohmann::ordered_json to_json() const;
};

// `execution` is the run's event context in its JSON form ({"lease":{"runId","legId",
// "instanceId"},"inputId",...}) when the run is known.
void emit_chat_phase(EventSink& events, const DiagnosticContext& context,
                     std::string_view session_id, const std::optional<std::string>& input_id,
                     const std::optional<nlohmann::ordered_json>& execution,
                     std::string_view phase, const PhaseMeasurements& measurements);

}  // namespace corvane::services
