/*
 * Picks the model and endpoint of a new session through a chain of fallbacks over the endpoint
 * list, and separately stores a finished session record in one transaction. The choice touches no
 * database and keeps no state, so the same arguments give the same answer. The order of the
 * endpoint list matters, since the fallbacks take the first endpoint that fits.
 */
#include "services/db/session_create.h"

#include "core/text.h"
#include "services/db/session_store.h"

namespace corvane::services {

namespace {

constexpr std::string_view kAutoModel = "__auto__";

// The text of kAutoModel counts as no model, like a missing or blank one, so asking for it leads
// to the fallbacks.
bool usable(const std::optional<std::string>& text) {
  return text && !trim(*text).empty() && *text != kAutoModel;
}

bool present_non_blank(const std::optional<std::string>& text) {
  return text && !trim(*text).empty();
}

// An endpoint's own choice: its default model when it offers it, else its first active model.
std::optional<std::string> own_choice(const ApiEndpoint& e) {
  if (!e.default_model.empty() && e.offers(e.default_model)) return e.default_model;
  for (const ApiModel& m : e.models)
    if (m.is_active) return m.id;
  return std::nullopt;
}

std::optional<ModelSelection> scan(const std::vector<ApiEndpoint>& endpoints) {
  for (const ApiEndpoint& e : endpoints) {
    if (auto choice = own_choice(e)) return ModelSelection{*choice, e.id};
  }
  return std::nullopt;
}

const ApiEndpoint* first_offering(const std::vector<ApiEndpoint>& endpoints,
                                  std::string_view model) {
  for (const ApiEndpoint& e : endpoints)
    if (e.offers(model)) return &e;
  return nullptr;
}

}  // namespace

ModelSelection resolve_initial_model_selection(const std::vector<ApiEndpoint>& endpoints,
                                               const std::optional<std::string>& default_model,
                                               const std::optional<std::string>& requested_endpoint,
                                               const std::optional<std::string>& requested_model,
                                               const std::optional<std::string>& default_endpoint) {
  bool prefer_endpoint_default = false;
  if (usable(requested_model)) {
    // A named endpoint is taken as given: neither its id nor the model is looked up in the list.
    if (present_non_blank(requested_endpoint)) return {*requested_model, requested_endpoint};
    // When no endpoint offers the requested model, control falls through to the default model,
    // with the flag still false.
    if (const ApiEndpoint* e = first_offering(endpoints, *requested_model))
      return {*requested_model, e->id};
  } else if (default_endpoint) {
    const ApiEndpoint* found = nullptr;
    for (const ApiEndpoint& e : endpoints)
      if (e.id == *default_endpoint) found = &e;
    if (found) {
      if (usable(default_model) && found->offers(*default_model))
        return {*default_model, found->id};
      if (auto choice = own_choice(*found)) return {*choice, found->id};
    }
    if (auto hit = scan(endpoints)) return *hit;
  } else {
    prefer_endpoint_default = true;
  }
  if (usable(default_model)) {
    if (const ApiEndpoint* e = first_offering(endpoints, *default_model)) {
      std::string model = *default_model;
      // With default model m first offered by an endpoint whose own default is a1, a caller that
      // named no model gets a1 when no default endpoint is set; one whose requested model was not
      // found gets m.
      if (prefer_endpoint_default && e->offers(e->default_model)) model = e->default_model;
      return {model, e->id};
    }
  }
  if (auto hit = scan(endpoints)) return *hit;
  // The model stays empty here, and a requested endpoint is kept only if the list holds its id.
  ModelSelection none;
  if (present_non_blank(requested_endpoint)) {
    for (const ApiEndpoint& e : endpoints)
      if (e.id == *requested_endpoint) none.endpoint_id = requested_endpoint;
  }
  return none;
}

namespace db {

Status create_session_record(Connection& conn, const NewSessionRecord& record) {
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  // The row goes in first because the next call refers to it by id; an error from either returns
  // before the commit.
  if (auto s = insert_session(conn, record.session); !s) return s;
  std::optional<std::string> profile_id, snapshot;
  if (record.expert) {
    profile_id = record.expert->id;
    snapshot = record.expert->json_text;
  }
  if (auto s = set_session_expert(conn, record.session.id, profile_id, snapshot, record.endpoint_id);
      !s)
    return s;
  return tx->commit();
}

}  // namespace db
}  // namespace corvane::services
