/*
 * Turns an endpoint row and a model id into a selection whose fingerprint hashes the endpoint's
 * settings, and checks a stored transition against the database by building both of its selections
 * again. Verification runs from cheap to costly: the record's own fields first, then the endpoint
 * rows, then the session's binding and native session id. It writes nothing, so a caller that acts
 * on the result has to do so on the same connection, within its own transaction.
 */
#include "services/compaction/context_transition_record.h"

#include <utility>

#include "core/hash.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/endpoints/session_selection.h"

namespace corvane::services::compaction {
namespace {

// The check of one side: its endpoint row, and a selection built from it that matches the stored one.
Status same_selection(const std::vector<ApiEndpoint>& rows, const ContextSelection& stored) {
  const ApiEndpoint* row = first_endpoint_row(rows, stored.endpoint_id);
  if (!row) return Error::bare(kTransitionEndpointUnavailable);
  auto built = build_context_selection(*row, stored.model_id);
  // An empty result means that no active model with a usable window matches any more. It is
  // reported with the same code as a selection that now differs.
  if (!built || *built != stored) return Error::bare(kTransitionConfigChanged);
  return {};
}

}  // namespace

std::string_view context_transition_phase_text(ContextTransitionPhase phase) {
  return json_enum_name(phase);
}

Result<ContextTransitionPhase> context_transition_phase_from_text(std::string_view text) {
  // The text is wrapped in a JSON string so that the enum's JSON reader decides which names are
  // accepted.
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

// "abc[x]" gives "abc". Without a bracket, find returns npos and substr keeps the whole id.
std::string_view model_base_id(std::string_view id) { return id.substr(0, id.find('[')); }

std::string endpoint_config_fingerprint(const ApiEndpoint& endpoint) {
  // The models keep their stored order, so reordering them changes the fingerprint even when no
  // model was edited.
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const ApiModel& m : endpoint.models) models.push_back(m.to_ordered_json());
  // The parts are told apart by position alone. Adding, dropping or moving one changes the hash
  // for unchanged endpoints, and selections already stored would then fail same_selection.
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
    // Suffixes are ignored on both sides: a request for "abc[x]" can match a row "abc" or
    // "abc[y]".
    if (!m.is_active || model_base_id(m.id) != base) continue;
    // A window out of range skips this model without ending the search, so a later one with the
    // same base id can still be taken.
    if (m.context_window < kSelectionMinCapacity || m.context_window > kSelectionMaxCapacity) continue;
    ContextSelection out;
    out.endpoint_id = endpoint.id;
    // The requested id is kept with its suffix, because verification compares it with the
    // session's stored model id.
    out.model_id = std::string(model_id);
    out.capacity = m.context_window;
    out.config_fingerprint = endpoint_config_fingerprint(endpoint);
    return out;
  }
  return std::nullopt;
}

// ---- checks ----------------------------------------------------------------------------------

Status verify_context_transition(db::Connection& conn, std::string_view session_id,
                                 const ContextTransition& t) {
  if (t.parent) return Error::bare(kTransitionLegacy);
  if (t.native_session_id.empty()) return Error::bare(kTransitionInvalid);
  // The target must be strictly smaller: 200000 to 200000 is refused. The source's range needs no
  // test here, since build_context_selection applies it when the source is rebuilt.
  if (t.target.capacity < kSelectionMinCapacity || t.target.capacity > kSelectionMaxCapacity ||
      t.target.capacity >= t.source.capacity) {
    return Error::bare(kTransitionInvalid);
  }
  // Both sides are checked against one read of the rows.
  auto rows = db::query_api_endpoints(conn);
  if (!rows) return std::move(rows).error();
  if (Status s = same_selection(*rows, t.source); !s) return s;
  if (Status s = same_selection(*rows, t.target); !s) return s;

  auto binding = endpoints::load_stored_binding(conn, session_id);
  if (!binding) return std::move(binding).error();
  // The session must still point at the source. Once its row has been switched to the target this
  // check fails, so verification has to come before the switch.
  if (binding->endpoint_id != t.source.endpoint_id || binding->model_id != t.source.model_id) {
    return Error::bare(kTransitionSourceChanged);
  }
  auto native = db::query_acp_session_id(conn, session_id);
  if (!native) return std::move(native).error();
  if (*native != t.native_session_id) return Error::bare(kTransitionHistoryChanged);
  return {};
}

Status verify_unbound_context_transition(db::Connection& conn, std::string_view session_id,
                                         const ContextTransition& transition) {
  if (transition.target_runtime) return Error::bare(kTransitionLegacy);
  return verify_context_transition(conn, session_id, transition);
}

}  // namespace corvane::services::compaction
