// Pure rules over endpoint model catalogues: reading a provider's model list, the capability
// guess for a discovered model, the manual-model edits, the merge of a refreshed list with the
// stored one, what counts as a change for running agents, model ids with the 1M-context marker
// and the model part of the agent session meta, and the built-in model list.
//
// Every function is a pure function of its arguments: thread-safe, never throws.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/db/registry_records.h"

namespace corvane::services::endpoints {

// The marker that names the one-million-token variant of a model id.
inline constexpr std::string_view kOneMillionMarker = "[1m]";
inline constexpr std::uint64_t kOneMillionWindow = 1000000;

// One model of a provider's list, as read.
struct ProviderModelEntry {
  std::string id;
  std::string name;  // always the id
  std::uint64_t context_window = 0;
  bool operator==(const ProviderModelEntry&) const = default;
};

// Entries of an OpenAI-style answer ("data" array; window from context_length, else
// context_window, else 128000). A body without such an array gives no entries.
std::vector<ProviderModelEntry> openai_model_entries(const nlohmann::json& body);
// Entries of an Anthropic-style answer (window from context_window, else 200000).
std::vector<ProviderModelEntry> anthropic_model_entries(const nlohmann::json& body);

struct ModelCapabilities {
  bool supports_images = false;
  std::string routing_role;  // "fast", "balanced" or "coding"
};
ModelCapabilities infer_model_capabilities(std::string_view id, std::string_view name);

// A discovered model: active, source "auto", no 1M variant, capabilities inferred.
ApiModel model_from_provider_entry(const ProviderModelEntry& entry);

// Only the models whose source is exactly "manual", in order.
std::vector<ApiModel> keep_manual_models(const std::vector<ApiModel>& models);
// Removes every model with exactly this id whose source is exactly "manual".
std::vector<ApiModel> remove_manual_model(std::vector<ApiModel> models, std::string_view model_id);
// Puts a hand-made model (source forced to "manual") in place of the first model with its id,
// or at the end.
std::vector<ApiModel> put_manual_model(std::vector<ApiModel> models, ApiModel model);

// One discovered model merged with the stored catalogue (ids compared exactly).
ApiModel merge_discovered_model(const ApiModel& discovered, const std::vector<ApiModel>& stored);

// True when two endpoints differ in what running agents depend on: url, stored key text,
// protocol, the two default models, the number of models, or a model's id, name or supports1m.
bool endpoint_runtime_changed(const ApiEndpoint& before, const ApiEndpoint& after);

// ---- model ids ---------------------------------------------------------------------------------

// The base id: the marker (any letter case, after trailing white space) removed.
std::string normalize_model_id(std::string_view id);
// The id handed to the agent: base id plus the marker when the catalogue declares the 1M
// variant for that base id.
std::string agent_model_id(const std::vector<ApiModel>& models, std::string_view selected);
// (agent model id, base id).
std::pair<std::string, std::string> agent_model_ids(const std::vector<ApiModel>& models,
                                                    std::string_view selected);

struct ModelSessionMeta {
  std::vector<std::string> available_models;                // availableModels
  std::map<std::string, std::string> model_overrides;       // modelOverrides
  std::map<std::string, std::uint64_t> context_windows;     // corvaneModelContextWindows
};
ModelSessionMeta build_model_session_meta(const std::vector<ApiModel>& models);

// The agent options every new agent session starts from: the project's settings only, only the
// MCP servers handed over, and no mode that skips the permission requests. Corvane asks the
// user itself; and where the agent runs as root in a sandbox it would otherwise start its
// native program with a bypass flag that program refuses for root, and no session starts.
nlohmann::ordered_json base_session_options();

// ---- built-in models ---------------------------------------------------------------------------

// The answer of model_list: three {id, name, description} objects.
nlohmann::ordered_json builtin_models_json();

}  // namespace corvane::services::endpoints
