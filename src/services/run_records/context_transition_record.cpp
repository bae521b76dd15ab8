#include "services/run_records/context_transition_record.h"

#include <utility>

#include "core/hash.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/db/registry_records.h"

namespace corvane::services::compaction {
std::string_view context_transition_phase_text(ContextTransitionPhase phase) {
  return json_enum_name(phase);
}

Result<ContextTransitionPhase> context_transition_phase_from_text(std::string_view text) {
  return JsonEnumString<ContextTransitionPhase>::read(nlohmann::json(std::string(text)));
}

Result<ContextTransition> ContextTransition::from_json_text(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::move(value).error();
  return read_json(*value);
}

// ---- selections ------------------------------------------------------------------------------

const ApiEndpoint* first_endpoint_row(const std::vector<ApiEndpoint>& rows, std::string_view id) {
  for (const ApiEndpoint& row : rows)
    if (row.id == id) return &row;
  return nullptr;
}

std::string_view model_base_id(std::string_view id) { return id.substr(0, id.find('[')); }

std::string endpoint_config_fingerprint(const ApiEndpoint& endpoint) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const ApiModel& m : endpoint.models) models.push_back(m.to_ordered_json());
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  parts.push_back(endpoint.id);
  parts.push_back(endpoint.url);
  parts.push_back(endpoint.protocol);
  parts.push_back(endpoint.api_key);
  parts.push_back(std::move(models));
  parts.push_back(endpoint.default_subagent_model);
  return sha256_hex(dump_compact(parts));
}

std::optional<ContextSelection> build_context_selection(const ApiEndpoint& endpoint,
                                                        std::string_view model_id) {
  const std::string_view base = model_base_id(model_id);
  for (const ApiModel& m : endpoint.models) {
    if (!m.is_active || model_base_id(m.id) != base) continue;
    if (m.context_window < kSelectionMinCapacity || m.context_window > kSelectionMaxCapacity) continue;
    ContextSelection out;
    out.endpoint_id = endpoint.id;
    out.model_id = std::string(model_id);
    out.capacity = m.context_window;
    out.config_fingerprint = endpoint_config_fingerprint(endpoint);
    return out;
  }
  return std::nullopt;
}

}  // namespace corvane::services::compaction
