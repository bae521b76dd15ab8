/*
 * Reads endpoint rows and rewrites them under the rules of model_catalog.h. The operations that
 * change an endpoint share one path: open an immediate transaction, load the row through
 * find_endpoint, refuse where a stored catalogue that does not read would be lost, compute the new
 * row, save it and commit. Failures return before the commit, which is what keeps a refused write
 * out of the table. Where running agents may be affected, the result carries runtime_changed;
 * acting on it is left to the caller.
 */
#include "services/endpoints/endpoint_store.h"

#include <algorithm>

#include "core/uuid.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::services::endpoints {
namespace {

// Moves the match out and leaves a moved-from element behind, so the vector must not be used
// afterwards.
std::optional<ApiEndpoint> take(std::vector<ApiEndpoint>& all, std::string_view id) {
  for (auto& e : all)
    if (e.id == id) return std::move(e);
  return std::nullopt;
}

bool same_catalogue(const std::vector<ApiModel>& a, const std::vector<ApiModel>& b) {
  return a == b;  // order and every member
}

// Refuses a write over a stored catalogue that does not read.
Status check_models_readable(db::Connection& conn, const ApiEndpoint& stored) {
  auto damaged = db::endpoint_models_damaged(conn, stored.id);
  if (!damaged) return std::move(damaged).error();
  if (*damaged)
    return Error(std::string(kModelsDamagedCode), fmt::format(kModelsDamaged, stored.name));
  return {};
}

}  // namespace

// Tells a failed read (an error) from an absent id (an empty optional); callers have to test both
// levels.
Result<std::optional<ApiEndpoint>> find_endpoint(db::Connection& conn, std::string_view id) {
  auto all = db::query_api_endpoints(conn);
  if (!all) return std::move(all).error();
  return take(*all, id);
}

Result<SavedEndpoint> save_endpoint(db::Connection& conn, const CredentialCodec& codec,
                                    ApiEndpoint e, bool set_as_default) {
  const bool is_new = e.id.empty();
  if (is_new) e.id = new_uuid_v4();

  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto stored = find_endpoint(conn, e.id);
  if (!stored) return std::move(stored).error();

  if (*stored) {
    const ApiEndpoint& old = **stored;
    // An empty catalogue may be the stand-in the list showed for a damaged one.
    if (e.models.empty()) {
      if (Status s = check_models_readable(conn, old); !s) return std::move(s).error();
    }
    if (e.api_key.find(kMaskBullet) != std::string::npos) e.api_key = old.api_key;
    // Runs after the mask test, so an empty and a masked key both end as the stored text.
    if (e.api_key.empty()) e.api_key = old.api_key;
    if (old.protocol != e.protocol) e.models = keep_manual_models(e.models);
  }
  if (is_new && e.api_key.empty()) return Error::plain(std::string(kApiKeyRequired));
  // A key copied from the stored row is already encoded; the test keeps it from being encoded a
  // second time.
  if (!e.api_key.empty() && !is_stored_credential(e.api_key)) e.api_key = codec.encode(e.api_key);

  SavedEndpoint out;
  // Has to follow the key handling, because the comparison is on stored key text. A row that was
  // not stored before counts as changed.
  out.runtime_changed = !*stored || endpoint_runtime_changed(**stored, e);

  if (Status s = db::save_endpoint_row(conn, e); !s) return std::move(s).error();
  if (set_as_default) {
    // Checked after the row was written, yet a refusal still leaves nothing behind, since it
    // returns without committing.
    if (!e.offers(e.default_model)) return Error::plain(std::string(kDefaultModelUnavailable));
    if (Status s = db::upsert_setting(conn, "defaultModel", e.default_model); !s)
      return std::move(s).error();
    if (Status s = db::upsert_setting(conn, "defaultEndpointId", e.id); !s)
      return std::move(s).error();
  }
  if (Status s = tx->commit(); !s) return std::move(s).error();
  out.endpoint = std::move(e);
  return out;
}

Result<CatalogueRefresh> apply_discovered_models(db::Connection& conn, const ApiEndpoint& snapshot,
                                                 std::vector<ApiModel> discovered) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto found = find_endpoint(conn, snapshot.id);
  if (!found) return std::move(found).error();
  if (!*found) return Error::plain(std::string(kEndpointDeleted));
  // Must precede the comparison below: a damaged catalogue lists as empty, so it could equal an
  // empty snapshot and then be overwritten by the merge.
  if (Status s = check_models_readable(conn, **found); !s) return std::move(s).error();
  ApiEndpoint row = std::move(**found);
  // The endpoint's name is not compared, so a rename during the provider call does not drop the
  // refresh; the new name survives because the update starts from the row just read.
  if (row.url != snapshot.url || row.api_key != snapshot.api_key ||
      row.protocol != snapshot.protocol || row.default_model != snapshot.default_model ||
      row.default_subagent_model != snapshot.default_subagent_model ||
      !same_catalogue(row.models, snapshot.models))
    return Error::plain(std::string(kEndpointChanged));

  // Provider order comes first, then the manual models the provider did not list. Stored [A auto,
  // B manual] with discovered [C] gives [C, B]: A is dropped, B is kept.
  std::vector<ApiModel> merged;
  merged.reserve(discovered.size() + row.models.size());
  for (const auto& d : discovered) merged.push_back(merge_discovered_model(d, row.models));
  for (const auto& m : row.models) {
    if (m.source != "manual") continue;
    const bool listed = std::any_of(merged.begin(), merged.end(),
                                    [&](const ApiModel& x) { return x.id == m.id; });
    if (!listed) merged.push_back(m);
  }

  ApiEndpoint updated = row;
  updated.models = merged;
  // Only an empty main default triggers this, but then the subagent default is replaced as well,
  // even if it was set.
  if (updated.default_model.empty() && !merged.empty()) {
    updated.default_model = merged.front().id;
    updated.default_subagent_model = merged.front().id;
  }

  CatalogueRefresh out;
  out.runtime_changed = endpoint_runtime_changed(snapshot, updated);
  // endpoint_runtime_changed ignores context windows, so they are compared here. When it reports
  // no change, both lists have equal length and the same id at each index, which makes comparing
  // by position valid.
  if (!out.runtime_changed) {
    for (std::size_t i = 0; i < merged.size() && i < snapshot.models.size(); ++i)
      if (merged[i].context_window != snapshot.models[i].context_window) {
        out.runtime_changed = true;
        break;
      }
  }
  if (Status s = db::save_endpoint_row(conn, updated); !s) return std::move(s).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  out.models = std::move(merged);
  return out;
}

Result<ApiEndpoint> edit_endpoint_models(
    db::Connection& conn, std::string_view id,
    const std::function<std::vector<ApiModel>(std::vector<ApiModel>)>& edit) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto found = find_endpoint(conn, id);
  if (!found) return std::move(found).error();
  if (!*found) return Error::plain(std::string(kEndpointNotFound));
  if (Status s = check_models_readable(conn, **found); !s) return std::move(s).error();
  ApiEndpoint e = std::move(**found);
  // The callback runs while the transaction is open, so a slow one holds up other writers.
  e.models = edit(std::move(e.models));
  if (Status s = db::save_endpoint_row(conn, e); !s) return std::move(s).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return e;
}

Status set_default_model(db::Connection& conn, std::string_view model_id) {
  return db::upsert_setting(conn, "defaultModel", model_id);
}

Result<std::string> plain_key(const CredentialCodec& codec, const std::string& stored) {
  if (stored.empty()) return std::string();
  auto plain = codec.decode(stored);
  // The codec's own error is replaced by the fixed text.
  if (!plain) return Error::from_text(kStoredKeyUnreadable);
  return std::move(*plain);
}

}  // namespace corvane::services::endpoints
