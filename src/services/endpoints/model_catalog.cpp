/*
 * Turns provider answers into catalogue models and catalogues into what an agent session is told.
 * On the way in, a JSON body becomes entries, each entry a model with guessed capabilities, and
 * merge_discovered_model reconciles that model with the stored one. On the way out,
 * normalize_model_id supplies the base id on which agent_model_id and build_model_session_meta
 * both rely, so the id selected and the ids offered are spelled alike. No state is shared between
 * calls.
 */
#include "services/endpoints/model_catalog.h"

#include <algorithm>

#include "core/text.h"

namespace corvane::services::endpoints {
namespace {

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  // Tested first because is_number_integer also accepts unsigned values, and one above the int64
  // range would not survive the signed read. Then -5 gives nothing, as does the floating-point
  // 128000.0.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Malformed elements are skipped one by one, so a single bad entry does not cost the rest of the
// list. Repeated ids are kept, in the provider's order.
template <class WindowOf>
std::vector<ProviderModelEntry> read_entries(const nlohmann::json& body, WindowOf window_of) {
  std::vector<ProviderModelEntry> out;
  if (!body.is_object()) return out;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return out;
  for (const auto& el : *data) {
    if (!el.is_object()) continue;
    auto id = el.find("id");
    if (id == el.end() || !id->is_string()) continue;
    ProviderModelEntry e;
    e.id = id->get<std::string>();
    e.name = e.id;
    e.context_window = window_of(el);
    out.push_back(std::move(e));
  }
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// An answer with context_length "big" and context_window 32000 yields 128000, because the second
// key is read only when the first is absent. A literal 0 is a valid integer and stays 0.
std::vector<ProviderModelEntry> openai_model_entries(const nlohmann::json& body) {
  // The explicit return type is needed: the literal and the uint64 result would otherwise deduce
  // two different types.
  return read_entries(body, [](const nlohmann::json& el) -> std::uint64_t {
    // A present context_length decides alone, even when it is unusable.
    auto it = el.find("context_length");
    if (it == el.end()) it = el.find("context_window");
    if (it == el.end()) return 128000;
    return non_negative_integer(*it).value_or(128000);
  });
}

std::vector<ProviderModelEntry> anthropic_model_entries(const nlohmann::json& body) {
  return read_entries(body, [](const nlohmann::json& el) -> std::uint64_t {
    auto it = el.find("context_window");
    if (it == el.end()) return 200000;
    return non_negative_integer(*it).value_or(200000);
  });
}

// Matches plain substrings of the lowercased id and name; the space between them stops a word from
// matching across the join. The fast words are tried before the coding words, so
// "qwen-coder-turbo" becomes "fast", while "claude-sonnet-4-6" becomes "coding" with image
// support.
ModelCapabilities infer_model_capabilities(std::string_view id, std::string_view name) {
  std::string text(id);
  text += ' ';
  text += name;
  text = ascii_lowercase(text);
  ModelCapabilities c;
  c.supports_images =
      contains_any(text, {"vision", "-vl", "vl-", "gpt-4o", "gpt-4.1", "gemini", "claude"});
  if (contains_any(text, {"flash", "mini", "haiku", "turbo", "fast"})) {
    c.routing_role = "fast";
  } else if (contains_any(text, {"code", "coder", "sonnet", "opus", "pro", "reason"})) {
    c.routing_role = "coding";
  } else {
    c.routing_role = "balanced";
  }
  return c;
}

// The inferred values matter for new ids only; for a stored id merge_discovered_model puts the
// stored ones back.
ApiModel model_from_provider_entry(const ProviderModelEntry& entry) {
  ApiModel m;
  m.id = entry.id;
  m.name = entry.name;
  m.context_window = entry.context_window;
  m.is_active = true;
  m.source = "auto";
  m.supports_1m = false;
  auto caps = infer_model_capabilities(m.id, m.name);
  m.supports_images = caps.supports_images;
  m.routing_role = std::move(caps.routing_role);
  return m;
}

std::vector<ApiModel> keep_manual_models(const std::vector<ApiModel>& models) {
  std::vector<ApiModel> out;
  for (const auto& m : models)
    if (m.source == "manual") out.push_back(m);
  return out;
}

std::vector<ApiModel> remove_manual_model(std::vector<ApiModel> models, std::string_view model_id) {
  std::erase_if(models,
                [&](const ApiModel& m) { return m.id == model_id && m.source == "manual"; });
  return models;
}

std::vector<ApiModel> put_manual_model(std::vector<ApiModel> models, ApiModel model) {
  model.source = "manual";
  // Replacing in place keeps the model's position, which endpoint_runtime_changed compares. An
  // automatic model with this id turns manual here, and later refreshes then leave it untouched.
  auto it = std::find_if(models.begin(), models.end(),
                         [&](const ApiModel& m) { return m.id == model.id; });
  if (it != models.end()) {
    *it = std::move(model);
  } else {
    models.push_back(std::move(model));
  }
  return models;
}

ApiModel merge_discovered_model(const ApiModel& discovered, const std::vector<ApiModel>& stored) {
  auto it = std::find_if(stored.begin(), stored.end(),
                         [&](const ApiModel& m) { return m.id == discovered.id; });
  if (it == stored.end()) return discovered;
  // A manual model wins as a whole, including its name and window.
  if (it->source == "manual") return *it;
  // For an automatic model the provider decides name and window, while role, active flag, image
  // support and 1M flag stay as stored.
  ApiModel out = discovered;
  out.routing_role = it->routing_role;
  out.is_active = it->is_active;
  out.supports_images = it->supports_images;
  out.supports_1m = it->supports_1m;
  // The stored 1M flag overrides the provider's window: a reported 200000 becomes 1000000.
  if (it->supports_1m) out.context_window = kOneMillionWindow;
  return out;
}

bool endpoint_runtime_changed(const ApiEndpoint& a, const ApiEndpoint& b) {
  // The size test also guards the loop below, which indexes both lists by the length of the first.
  if (a.url != b.url || a.api_key != b.api_key || a.protocol != b.protocol ||
      a.default_model != b.default_model || a.default_subagent_model != b.default_subagent_model ||
      a.models.size() != b.models.size())
    return true;
  // Compares by position, so the same models in another order count as a change.
  for (std::size_t i = 0; i < a.models.size(); ++i) {
    const auto& x = a.models[i];
    const auto& y = b.models[i];
    if (x.id != y.id || x.name != y.name || x.supports_1m != y.supports_1m) return true;
  }
  return false;
}

// "opus[1M] " and "opus [1m]" both give "opus". One marker is removed per call, and an id without
// a marker comes back as given, trailing white space included.
std::string normalize_model_id(std::string_view id) {
  const std::string_view trimmed = trim_end(id);
  if (trimmed.size() >= kOneMillionMarker.size() &&
      equals_ignore_ascii_case(trimmed.substr(trimmed.size() - kOneMillionMarker.size()),
                               kOneMillionMarker)) {
    return std::string(trim_end(trimmed.substr(0, trimmed.size() - kOneMillionMarker.size())));
  }
  return std::string(id);
}

// The catalogue decides about the marker, not the selection: "m[1m]" becomes "m" when no model
// with base "m" supports 1M, and plain "m" becomes "m[1m]" when one does.
std::string agent_model_id(const std::vector<ApiModel>& models, std::string_view selected) {
  std::string base = normalize_model_id(selected);
  const bool one_million = std::any_of(models.begin(), models.end(), [&](const ApiModel& m) {
    return m.supports_1m && normalize_model_id(m.id) == base;
  });
  if (one_million && !base.empty()) base += kOneMillionMarker;
  return base;
}

std::pair<std::string, std::string> agent_model_ids(const std::vector<ApiModel>& models,
                                                    std::string_view selected) {
  return {agent_model_id(models, selected), normalize_model_id(selected)};
}

// The one-element inner list becomes the JSON array ["project"]; the outer pairs become an object.
nlohmann::ordered_json base_session_options() {
  // The agent would otherwise ask the user's endpoint, after every turn, for a suggested next
  // prompt that nothing here shows.
  return {{"settingSources", {"project"}},
          {"strictMcpConfig", true},
          {"allowDangerouslySkipPermissions", false},
          {"promptSuggestions", false}};
}

ModelSessionMeta build_model_session_meta(const std::vector<ApiModel>& models) {
  constexpr std::uint64_t kLargestExactJsonInteger = 9007199254740991ull;
  ModelSessionMeta meta;
  // Adds an id once and keeps first-seen order, since "m" and "m[1m]" may both be in the catalogue
  // and share a base.
  auto offer = [&meta](const std::string& id) {
    if (std::find(meta.available_models.begin(), meta.available_models.end(), id) ==
        meta.available_models.end())
      meta.available_models.push_back(id);
  };
  for (const auto& m : models) {
    const std::string base = normalize_model_id(m.id);
    std::string variant = base;
    if (m.supports_1m && !base.empty()) variant += kOneMillionMarker;
    // An inactive model, or one with window 0, is still offered below but adds no window. If
    // several models share a base, the last qualifying one sets its window.
    if (m.is_active && m.context_window >= 1 && m.context_window <= kLargestExactJsonInteger) {
      meta.context_windows[base] = m.context_window;
      meta.context_windows[variant] = m.context_window;
    }
    offer(base);
    meta.model_overrides[base] = base;
    // A 1M model "opus" is offered as "opus" and "opus[1m]", and both override to "opus".
    if (variant != base) {
      offer(variant);
      meta.model_overrides[variant] = base;
    }
  }
  return meta;
}

nlohmann::ordered_json builtin_models_json() {
  struct Builtin {
    const char* id;
    const char* name;
    const char* description;
  };
  static constexpr Builtin kModels[] = {
      {"claude-sonnet-4-6", "Claude Sonnet 4.6", "Best balance of speed and intelligence"},
      {"claude-opus-4-7", "Claude Opus 4.7", "Most capable model"},
      {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "Fastest responses"},
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& b : kModels) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = b.id;
    o["name"] = b.name;
    o["description"] = b.description;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace corvane::services::endpoints
