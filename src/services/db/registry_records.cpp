#include "services/db/registry_records.h"

#include <array>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/db/credential_codec.h"

namespace corvane::services {

// ---- endpoints -------------------------------------------------------------------------------

nlohmann::ordered_json ApiModel::to_ordered_json() const { return json_record_value(*this); }

Result<ApiEndpoint> ApiEndpoint::read_json(const nlohmann::json& v) {
  JsonObjectReader r(v, "ApiEndpoint", JsonRecordForm::object_or_array);
  ApiEndpoint e;
  e.id = r.required<std::string>("id");
  e.name = r.required<std::string>("name");
  e.url = r.required<std::string>("url");
  e.api_key = r.defaulted<std::string>("apiKey", "");
  e.protocol = r.defaulted<std::string>("protocol", "anthropic");
  e.status = r.required<std::string>("status");
  e.latency = r.optional<std::uint64_t>("latency");
  e.models = r.required<std::vector<ApiModel>>("models");
  e.default_model = r.required<std::string>("defaultModel");
  e.default_subagent_model = r.required<std::string>("defaultSubagentModel");
  return r.finish(std::move(e));
}

nlohmann::ordered_json ApiEndpoint::to_ordered_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["url"] = url;
  out["protocol"] = protocol;
  out["status"] = status;
  if (latency) {
    out["latency"] = *latency;
  } else {
    out["latency"] = nullptr;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ApiModel& m : models) list.push_back(m.to_ordered_json());
  out["models"] = std::move(list);
  out["defaultModel"] = default_model;
  out["defaultSubagentModel"] = default_subagent_model;
  return out;
}

bool ApiEndpoint::offers(std::string_view model_id) const {
  for (const ApiModel& m : models)
    if (m.is_active && m.id == model_id) return true;
  return false;
}

// ---- extension registry ----------------------------------------------------------------------

nlohmann::ordered_json CommandError::to_ordered_json() const { return json_record_value(*this); }

nlohmann::ordered_json ExtensionRuntimeInfo::to_ordered_json() const { return json_record_value(*this); }

ExtensionRuntimeInfo parse_extension_runtime_state(const std::optional<std::string>& state,
                                                   const std::optional<std::string>& error,
                                                   bool reload_required,
                                                   const std::optional<std::string>& last_at) {
  ExtensionRuntimeInfo info;
  if (state) {
    const std::string& s = *state;
    if (s == "loading")
      info.state = ExtensionRuntimeState::loading;
    else if (s == "active")
      info.state = ExtensionRuntimeState::active;
    else if (s == "unloading")
      info.state = ExtensionRuntimeState::unloading;
    else if (s == "failed")
      info.state = ExtensionRuntimeState::failed;
    else if (s == "reloadRequired" || s == "reload_required")
      info.state = ExtensionRuntimeState::reload_required;
  }
  if (error) {
    auto parsed = read_json_text<CommandError>(*error);
    info.error = parsed ? std::move(*parsed) : CommandError{"runtime_error", *error};
  }
  info.reload_required = reload_required;
  info.last_runtime_at = last_at;
  return info;
}

nlohmann::ordered_json ExtensionResource::to_ordered_json() const { return json_record_value(*this); }

std::vector<std::string> parse_front_matter_list(std::string_view value) {
  std::string_view rest = trim(value);
  while (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  auto strip = [](std::string_view piece, char quote) {
    while (!piece.empty() && piece.front() == quote) piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == quote) piece.remove_suffix(1);
    return piece;
  };
  std::vector<std::string> out;
  for (std::string_view piece : split(rest, ",")) {
    piece = strip(strip(trim(piece), '"'), '\'');
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

nlohmann::ordered_json McpServerConfig::to_ordered_json() const {
  McpServerConfig shown = *this;
  shown.spec = mask_mcp_spec_secrets(spec);
  if (spec_error) shown.runtime.error = spec_error;
  return json_record_value(shown);
}

namespace {

bool is_secret_map(const std::string& key, const nlohmann::json& v) {
  return (key == "env" || key == "headers") && v.is_object();
}

std::string masked_value(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() ? text : mask_secret(text);
  }
  return mask_secret(dump_compact(value));
}

void mask_in_place(nlohmann::json& v) {
  if (v.is_array()) {
    for (auto& e : v) mask_in_place(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (is_secret_map(it.key(), *it)) {
      for (auto& value : *it)
        if (!value.is_null()) value = masked_value(value);
    } else {
      mask_in_place(*it);
    }
  }
}

void restore_in_place(nlohmann::json& submitted, const nlohmann::json& stored) {
  if (submitted.is_array() && stored.is_array()) {
    for (std::size_t i = 0; i < submitted.size() && i < stored.size(); ++i)
      restore_in_place(submitted[i], stored[i]);
    return;
  }
  if (!submitted.is_object() || !stored.is_object()) return;
  for (auto it = submitted.begin(); it != submitted.end(); ++it) {
    auto old = stored.find(it.key());
    if (old == stored.end()) continue;
    if (is_secret_map(it.key(), *it) && old->is_object()) {
      for (auto entry = it->begin(); entry != it->end(); ++entry) {
        auto real = old->find(entry.key());
        if (real == old->end() || real->is_null() || !entry->is_string()) continue;
        if (entry->get_ref<const std::string&>() == masked_value(*real)) *entry = *real;
      }
    } else {
      restore_in_place(*it, *old);
    }
  }
}

}  // namespace

nlohmann::json mask_mcp_spec_secrets(const nlohmann::json& spec) {
  nlohmann::json copy = spec;
  mask_in_place(copy);
  return copy;
}

nlohmann::json restore_masked_mcp_secrets(const nlohmann::json& submitted,
                                          const nlohmann::json& stored) {
  nlohmann::json copy = submitted;
  restore_in_place(copy, stored);
  return copy;
}

nlohmann::json enabled_mcp_server_specs(const std::vector<McpServerConfig>& servers) {
  nlohmann::json out = nlohmann::json::array();
  for (const McpServerConfig& s : servers)
    if (s.enabled) out.push_back({{"id", s.id}, {"spec", s.spec}});
  return out;
}

// ---- experts -----------------------------------------------------------------------------

Result<std::optional<ExpertHandoffReference>> parse_handoff_references(
    const std::optional<nlohmann::json>& blocks) {
  using Found = std::optional<ExpertHandoffReference>;
  if (!blocks) return Found();
  auto is_handoff = [](const nlohmann::json& b) {
    auto t = b.is_object() ? b.find("type") : b.end();
    return b.is_object() && t != b.end() && t->is_string() && *t == "expert_handoff";
  };
  if (blocks->is_object()) {
    if (is_handoff(*blocks)) return Error::plain("Expert 交接引用必须位于消息 blocks 数组中");
    return Found();
  }
  if (!blocks->is_array()) return Found();
  const nlohmann::json* found = nullptr;
  for (const auto& b : *blocks) {
    if (!is_handoff(b)) continue;
    if (found) return Error::plain("一条消息只能包含一个 Expert 交接引用");
    found = &b;
  }
  if (!found) return Found();
  auto block = read_json_record<ExpertHandoffBlock>(*found);
  if (!block) return Error::plain("Expert 交接引用格式无效");
  return Found(std::move(block->reference));
}

}  // namespace corvane::services
