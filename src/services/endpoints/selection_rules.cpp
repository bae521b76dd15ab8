/*
 * Compares a target endpoint and model with what the session row and the pool hold, without
 * changing either.
 */
#include "services/endpoints/selection_rules.h"

#include "core/json_strict.h"

namespace corvane::services::endpoints {

bool target_in_force(const SelectionView& v, const std::string& endpoint_id,
                     const std::string& model_id) {
  // The row must match exactly, so an absent stored value fails, while an absent pool value
  // passes.
  return v.stored_endpoint == endpoint_id && v.stored_model == model_id &&
         (!v.pool_endpoint || *v.pool_endpoint == endpoint_id) &&
         (!v.pool_model || *v.pool_model == model_id);
}

bool selection_needs_rebuild(const std::optional<std::string>& pool_endpoint,
                             const std::optional<std::string>& pool_model, bool has_expert,
                             const std::string& endpoint_id, const std::string& model_id) {
  // An endpoint change forces a rebuild with or without an expert.
  if (pool_endpoint && *pool_endpoint != endpoint_id) return true;
  return has_expert && pool_model && *pool_model != model_id;
}

}  // namespace corvane::services::endpoints
