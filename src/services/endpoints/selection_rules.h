// The pool-independent rules of a session's endpoint and model selection: the selection a
// window saved an input under, whether a target selection is already in force, and whether a
// new selection needs the running agent rebuilt. The guarded operations that apply them live
// with the connection pool, which owns the state they compare.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::services::endpoints {

// chat_save_message's `input_selection`: {endpointId, modelId, auto}, or the 3-element array.
struct SavedInputSelection {
  std::string endpoint_id;
  std::string model_id;
  bool auto_choice = false;

  static constexpr auto json_fields() {
    return json_record<SavedInputSelection>(
               "SavedInputSelection", json_field("endpointId", &SavedInputSelection::endpoint_id),
               json_field("modelId", &SavedInputSelection::model_id),
               json_field("auto", &SavedInputSelection::auto_choice))
        .object_or_array();
  }
  static Result<SavedInputSelection> read_json(const nlohmann::json& v) {
    return read_json_record<SavedInputSelection>(v);
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
  bool operator==(const SavedInputSelection&) const = default;
};

// One side of the comparison: what the session row and the pool hold (either may be absent).
struct SelectionView {
  std::optional<std::string> stored_endpoint, stored_model;  // the session row
  std::optional<std::string> pool_endpoint, pool_model;      // the connection pool
};

// The target needs no capacity check: the row holds it and the pool holds nothing else.
bool target_in_force(const SelectionView& view, const std::string& endpoint_id,
                     const std::string& model_id);

// The running agent must be rebuilt: another endpoint, or (for an expert session) another
// model. An absent pool value never counts as a change; a plain session switches its model in
// place.
bool selection_needs_rebuild(const std::optional<std::string>& pool_endpoint,
                             const std::optional<std::string>& pool_model, bool has_expert,
                             const std::string& endpoint_id, const std::string& model_id);

}  // namespace corvane::services::endpoints
