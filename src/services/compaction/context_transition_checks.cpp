/*
 * Compares a stored context transition with the current database rows and reports the first
 * mismatch as an error code. The record's own fields are judged before any read; then come the
 * endpoint rows, the session's binding and its agent session id.
 */
#include "services/compaction/context_transition_checks.h"

#include <utility>
#include <vector>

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
  // Rebuilding the selection and comparing it whole catches a change to the endpoint that keeps
  // its id but alters what the row yields.
  if (!built || *built != stored) return Error::bare(kTransitionConfigChanged);
  return {};
}

}  // namespace

Status verify_context_transition(db::Connection& conn, std::string_view session_id,
                                 const ContextTransition& t) {
  if (t.parent) return Error::bare(kTransitionLegacy);
  if (t.native_session_id.empty()) return Error::bare(kTransitionInvalid);
  // The target must be strictly smaller: 200000 to 200000 is refused, 200000 to 128000 passes.
  if (t.target.capacity < kSelectionMinCapacity || t.target.capacity > kSelectionMaxCapacity ||
      t.target.capacity >= t.source.capacity) {
    return Error::bare(kTransitionInvalid);
  }
  auto rows = db::query_api_endpoints(conn);
  if (!rows) return std::move(rows).error();
  if (Status s = same_selection(*rows, t.source); !s) return s;
  if (Status s = same_selection(*rows, t.target); !s) return s;

  auto binding = endpoints::load_stored_binding(conn, session_id);
  if (!binding) return std::move(binding).error();
  // Only endpoint and model are compared here; the source selection itself was already checked
  // against its endpoint row.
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
  // Tested first, so a record with a target runtime gets the legacy code even where the full check
  // would call it invalid.
  if (transition.target_runtime) return Error::bare(kTransitionLegacy);
  return verify_context_transition(conn, session_id, transition);
}

}  // namespace corvane::services::compaction
