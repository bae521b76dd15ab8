/*
 * Reads two of the agent's payload values from JSON, a stop reason and a server readiness report,
 * where unknown stop reasons are tolerated but bad reports are refused whole.
 */
#include "acp/events/payload_types.h"

namespace corvane::acp::events {

using nlohmann::json;

// ---- AcpStopReason

std::string_view stop_reason_name(AcpStopReason reason) { return json_enum_name(reason); }

Result<AcpStopReason> read_stop_reason(const json& v) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  const auto& text = v.get_ref<const std::string&>();
  const auto& names = JsonEnumNames<AcpStopReason>::names;
  // The index is the enumerator's value, so names and enumerators must keep the same order:
  // "refusal" at 3 gives Refusal.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<AcpStopReason>(i);
  return AcpStopReason::Unknown;
}

// ---- McpReadiness

std::optional<McpReadiness> read_mcp_readiness(const json& value) {
  auto read = read_json_record<McpReadiness>(value);
  if (!read) return std::nullopt;
  // The limits are inclusive: 256 servers pass, 257 do not.
  if (read->servers.size() > kMaxReadinessServers) return std::nullopt;
  for (const auto& s : read->servers)
    if (s.name.size() > kMaxReadinessServerNameBytes) return std::nullopt;
  return std::move(*read);
}

}  // namespace corvane::acp::events
